// The test switches of the data layer: injected failures and the crash before a statement.
#include "server/db_session.h"
#include "server/db_statement.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "server/error.h"

namespace db {

namespace {
// Fault injection (tests only).
std::atomic<bool> g_faultArmed{false};
std::atomic<int> g_faultAt{0};
std::atomic<bool> g_faultLostCommit{false};
std::atomic<int> g_faultCount{0};
std::atomic<int> g_faultRun{1};  // statements that fail in a row from g_faultAt
// Crash mode: the process ends before the g_crashAt-th statement of requests under g_crashPath.
std::atomic<int> g_crashAt{0};
std::atomic<int> g_crashCount{0};
std::string g_crashPath;
}  // namespace

namespace faults {
void Arm(int failAt, bool lostCommit, int inARow) {
    g_faultCount = 0;
    g_faultAt = failAt;
    g_faultRun = std::max(1, inARow);
    g_faultLostCommit = lostCommit;
    g_faultArmed = true;
}
void Disarm() { g_faultArmed = false; }
int Statements() { return g_faultCount.load(); }

void ArmCrash(int at, std::string pathPrefix) {
    g_crashPath = std::move(pathPrefix);
    g_crashCount = 0;
    g_crashAt = at;
}

RequestScope::RequestScope(std::string_view path) {
    counted_ = g_crashAt.load(std::memory_order_relaxed) > 0 && path.substr(0, g_crashPath.size()) == g_crashPath;
    if (counted_) Current().crashCounted = true;
}
RequestScope::~RequestScope() {
    if (counted_) Current().crashCounted = false;
}
}  // namespace faults

// The test hooks: a simulated power cut before a statement, or an injected failure. True when
// this statement is a COMMIT whose answer is to be lost.
bool Connection::InjectedFault(const std::string& sql) {
    if (Current().crashCounted && ++g_crashCount == g_crashAt.load()) {
        std::fprintf(stderr, "crash before statement %d: %s\n", g_crashAt.load(), sql.c_str());
        std::_Exit(70);  // no destructors, no flush: as if the power went
    }
    if (g_faultArmed.load(std::memory_order_relaxed) && sql != "ROLLBACK") {
        const int n = ++g_faultCount;
        const int at = g_faultAt.load();
        if (n >= at && n < at + g_faultRun.load()) {
            if (n == at && g_faultLostCommit && sql == "COMMIT") return true;
            throw EDatabaseError(fmt::format("injected fault at statement {}", n));
        }
    }
    return false;
}

}  // namespace db
