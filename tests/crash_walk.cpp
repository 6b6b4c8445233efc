// The process dies at every statement of the forecourt writes in turn (the test build of the
// program ends itself at once, no destructors, as SIGKILL or a power cut would), is started
// again, and within the reconciler's bound every fill is in exactly one place and sold exactly
// when a live sale holds it, with no fill move left unsettled. The device's retry of the request
// is then answered as a repeated request is, and leaves the sale as the request means it.
// With the reconciler switched off the same walk finds fills sold without a sale.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "forecourt_fixture.h"
#include "services/coupon/fill_journal.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kCrashExit = 70;

class CrashWalkTest : public ForecourtTest {
protected:
    void SetUp() override {
        ForecourtTest::SetUp();
        dir_ = MakeTempDir();
        program_ = dir_ + "/dozadenfce";
        fs::copy_file(NFCE_CRASHABLE_BINARY, program_);
        db::Connection fe(db::kFrontEnd);
        fill_journal::Ensure(fe);
    }
    void TearDown() override {
        child_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
        else {
            KeepLogsOnly(dir_);
            std::printf("the server's logs are kept in %s\n", dir_.c_str());
        }
        ForecourtTest::TearDown();
    }

    // The program on the test's databases; `crashAt` > 0 arms its crash switch for requests
    // under `path`.
    void StartChild(int crashAt, const std::string& path, bool reconciler) {
        const PgCluster& pg = TestCluster();
        childPort_ = FreePort();
        std::map<std::string, std::string> env = {
            {"NFCE_ERP_HOST", pg.host}, {"NFCE_ERP_DB", dbs_.Erp()}, {"NFCE_FE_HOST", pg.host},
            {"NFCE_FE_DB", dbs_.Fe()}, {"NFCE_DB_PORT", std::to_string(pg.port)}, {"NFCE_DB_USER", pg.user},
            {"NFCE_DB_PASSWORD", ""}, {"NFCE_PORT", std::to_string(childPort_)}, {"NFCE_API_USER", "app"},
            {"NFCE_API_PASSWORD", "pw"}, {"NFCE_ACCESS_LOG", "N"}, {"NFCE_POOL_SIZE", "4"},
            {"NFCE_LOG_FILE", dir_ + "/server.log"}, {"NFCE_TEST_RECONCILE_MS", "200"},
            {"NFCE_TEST_NO_RECONCILER", reconciler ? "" : "1"},
            {"NFCE_TEST_CRASH_AT", crashAt > 0 ? std::to_string(crashAt) : ""}, {"NFCE_TEST_CRASH_PATH", path}};
        child_ = std::make_unique<Child>(program_, std::vector<std::string>{}, env);
        child_->CloseInput();
        ASSERT_TRUE(child_->WaitFor("#> done!\n")) << child_->Output();
    }
    void StopChild() {
        child_->Signal(SIGTERM);
        child_->Wait();
        child_.reset();
    }
    HttpResult Call(const std::string& method, const std::string& path, const std::string& body) {
        HttpClient c(childPort_);
        return c.Request(method, path, BasicHeader("app", "pw") + "Content-Type: application/json\r\n", body);
    }

    // What is wrong with the fills of the walk (numaba from `first`) and the sales: empty when
    // every fill is in one place, sold exactly when a live sale holds it, no sale is both open
    // and closed, and no fill move is left unsettled.
    std::string Problems(int first) {
        const std::string fe = AdminQueryValue(
            dbs_.Fe(), fmt::format("SELECT concat_ws(' ', "
                                   "(SELECT 'in both tables: ' || string_agg(numaba::text, ',') FROM (SELECT numaba "
                                   "FROM arqabastecidas INTERSECT SELECT numaba FROM anoabastecidas) x), "
                                   "(SELECT 'moves unsettled: ' || count(*) FROM {} HAVING count(*) > 0), "
                                   "(SELECT 'give-backs not done: ' || count(*) FROM {} HAVING count(*) > 0))",
                                   fill_journal::kTable, fill_journal::kIntentTable));
        const std::string sold = AdminQueryValue(
            dbs_.Fe(), fmt::format("SELECT COALESCE(string_agg(numaba::text, ',' ORDER BY numaba), '') "
                                   "FROM anoabastecidas WHERE numaba >= {}", first));
        const std::string held = AdminQueryValue(
            dbs_.Erp(), fmt::format("SELECT COALESCE(string_agg(numaba::text, ',' ORDER BY numaba), '') FROM "
                                    "(SELECT numaba FROM arqorcusu WHERE numaba >= {0} UNION ALL SELECT numaba "
                                    "FROM arqbai WHERE numaba >= {0} AND tiporc <> 'C') x", first));
        const std::string both = AdminQueryValue(
            dbs_.Erp(), "SELECT COALESCE(string_agg(numorc::text, ','), '') FROM arqfec "
                        "WHERE numorc IN (SELECT numorc FROM arqorcusud)");
        std::string out = fe;
        if (sold != held) out += fmt::format(" sold [{}] but held by live sales [{}]", sold, held);
        if (!both.empty()) out += " open and closed: " + both;
        return out;
    }
    // Problems() once it is empty, or when `patience` has passed.
    std::string SettledWithin(int first, std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            std::string p = Problems(first);
            if (p.empty() || Clock::now() >= deadline) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    struct Operation {
        const char* name;
        std::string method, path, crashPath;
        std::function<void(int key)> setUp;                   // through the in-process server
        std::function<std::string(int key)> body;
        std::function<void(int key, const HttpResult& retry)> after;  // the retry's answer and effect
    };

    // Two pending fills per key (AddFillPair), numbered from kFirst.
    static constexpr int kFirst = 30000;
    static int A(int key) { return kFirst + 2 * key; }
    static int Sale(int key) { return 80000 + key; }
    void Fills(int key) { AddFillPair(A(key)); }
    std::string CouponOf(int key) { return Coupon(Sale(key), {{A(key), "G"}, {A(key) + 1, "E"}}); }

    HttpResult Request(const Operation& op, int key) {
        if (op.method == "GET") return Call("GET", op.path + std::to_string(Sale(key)) + op.body(key), "");
        return Call(op.method, op.path, op.body(key));
    }

    // Crashes `op` at its statements 1, 2, ... until it runs to its end. Returns the crash points
    // whose state was not settled within `patience` after the restart.
    std::vector<std::string> Walk(const Operation& op, int firstKey, bool reconciler, bool retry,
                                  std::chrono::milliseconds patience) {
        std::vector<std::string> unsettled;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(fmt::format("{}: crash before statement {}", op.name, n));
            const int key = firstKey + n;
            op.setUp(key);
            StartChild(n, op.crashPath, reconciler);
            bool answered = true;
            try {
                answered = !Request(op, key).closed;  // closed: the connection ended without an answer
            } catch (const std::exception&) {
                answered = false;
            }
            if (answered) {
                StopChild();
            } else {
                EXPECT_EQ(child_->Wait(), kCrashExit) << child_->Output();
                child_.reset();
            }
            StartChild(0, "", reconciler);
            if (std::string p = SettledWithin(kFirst, patience); !p.empty())
                unsettled.push_back(fmt::format("statement {}: {}", n, p));
            if (retry) {
                const HttpResult again = Request(op, key);
                op.after(key, again);
                EXPECT_EQ(Problems(kFirst), "") << "after the retry";
            }
            StopChild();
            if (answered) {
                std::printf("%s: killed before each of its %d statements\n", op.name, n - 1);
                return unsettled;
            }
            if (n > 200) {
                ADD_FAILURE() << "the operation never ends";
                return unsettled;
            }
        }
    }

    Operation Opening() {
        return {"opening", "POST", "/api/cupom/abrir", "/api/cupom/abrir", [&](int key) { Fills(key); },
                [&](int key) { return CouponOf(key); },
                [&](int key, const HttpResult& retry) {
                    EXPECT_THAT(retry.body, HasSubstr("SUCESSO"));
                    EXPECT_EQ(dbs_.CountErp("arqorcusu", fmt::format("numorc = {}", Sale(key))), 2);
                    EXPECT_EQ(dbs_.CountFe("anoabastecidas", fmt::format("numaba IN ({}, {})", A(key), A(key) + 1)), 2);
                }};
    }
    Operation Closing() {
        return {"closing", "GET", "/api/cupom/fechar/", "/api/cupom/fechar",
                [&](int key) {
                    Fills(key);
                    ASSERT_THAT(Post("/api/cupom/abrir", CouponOf(key)).body, HasSubstr("SUCESSO"));
                },
                [](int) { return std::string(); },
                [&](int key, const HttpResult& retry) {
                    EXPECT_EQ(retry.body, "");
                    EXPECT_EQ(dbs_.CountErp("arqbai", fmt::format("numorc = {}", Sale(key))), 2);
                }};
    }
    Operation Cancellation(bool temporary) {
        return {temporary ? "temporary cancellation" : "definitive cancellation", "GET", "/api/cupom/cancelar/",
                "/api/cupom/cancelar",
                [&, temporary](int key) {
                    Fills(key);
                    ASSERT_THAT(Post("/api/cupom/abrir", CouponOf(key)).body, HasSubstr("SUCESSO"));
                    if (!temporary) {
                        ASSERT_EQ(Body("/api/cupom/fechar/" + std::to_string(Sale(key))), "");
                    }
                },
                [temporary](int) { return fmt::format("/IMEI1/{}", temporary); },
                [&](int key, const HttpResult& retry) {
                    EXPECT_EQ(retry.body, R"({"mensagem":"SUCESSO"})");
                    EXPECT_EQ(dbs_.CountFe("arqabastecidas", fmt::format("numaba IN ({}, {})", A(key), A(key) + 1)), 2);
                }};
    }

    std::string dir_, program_;
    int childPort_ = 0;
    std::unique_ptr<Child> child_;
};
}  // namespace

TEST_F(CrashWalkTest, EveryForecourtWriteSettlesAfterACrashAtAnyStatement) {
    const auto bound = std::chrono::seconds(30);
    int firstKey = 0;
    for (const Operation& op : {Opening(), Closing(), Cancellation(true), Cancellation(false)}) {
        EXPECT_THAT(Walk(op, firstKey, true, true, bound), ::testing::IsEmpty()) << op.name;
        firstKey += 1000;
    }
}

// Without the reconciler, the device's repeat of a cancellation killed anywhere (its fills' give-back
// recorded but not done, say, after the sale was stored cancelled) finishes it and answers SUCESSO.
TEST_F(CrashWalkTest, WithoutTheReconcilerARepeatedCancellationSettlesItsFills) {
    Walk(Cancellation(false), 5000, false, true, std::chrono::milliseconds(0));
}

// The crash switch exists only in the test build: the installed program ignores its variables.
TEST_F(CrashWalkTest, TheInstalledProgramCannotBeArmed) {
    fs::remove(program_);
    fs::copy_file(NFCE_BINARY, program_);
    Fills(1);
    StartChild(1, "/api/cupom/abrir", true);
    EXPECT_THAT(Request(Opening(), 1).body, HasSubstr("SUCESSO"));
    StopChild();
}

TEST_F(CrashWalkTest, WithoutTheReconcilerFillsStaySoldWithoutASale) {
    const auto unsettled = Walk(Opening(), 0, false, false, std::chrono::seconds(1));
    EXPECT_THAT(unsettled, ::testing::Contains(HasSubstr(" sold ["))) << "some crash leaves fills sold without a sale";
}
