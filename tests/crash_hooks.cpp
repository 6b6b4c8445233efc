// The test switches of the program's test build, read from the environment at start-up:
//   NFCE_TEST_CRASH_AT=N, NFCE_TEST_CRASH_PATH=/api/...  end the process at once before the Nth
//                                                        statement of requests under that path
//   NFCE_TEST_RECONCILE_MS=M                             the fill reconciler's period
//   NFCE_TEST_NO_RECONCILER=1                            no fill reconciler
#include <chrono>
#include <cstdlib>
#include <string>

#include "server/db.h"
#include "services/coupon/fill_journal.h"

extern "C" void nfce_test_hooks() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    if (!env("NFCE_TEST_RECONCILE_MS").empty())
        fill_journal::Reconciler::SetDefaultPeriod(std::chrono::milliseconds(std::stoi(env("NFCE_TEST_RECONCILE_MS"))));
    if (env("NFCE_TEST_NO_RECONCILER") == "1") fill_journal::Reconciler::Disable();
    if (!env("NFCE_TEST_CRASH_AT").empty())
        db::faults::ArmCrash(std::stoi(env("NFCE_TEST_CRASH_AT")), env("NFCE_TEST_CRASH_PATH"));
}
