// Requests as coroutines on the event loops, through a real socket, the server on one loop: a
// request waiting for the database holds its own coroutine only, whatever happens to the
// statement, the client or the sessions meanwhile.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "api/http_server.h"
#include "http_client.h"
#include "pg_harness.h"
#include "process.h"
#include "server/config.h"
#include "server/sql_filter.h"

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {
Answer Sleep(Context& c) {
    db::Connection conn(db::kErp);
    db::Query q(conn);
    q.Sql("SELECT pg_sleep(CAST(:ms AS float8) / 1000) IS NULL AS slept").SetInteger("ms", c.Int("ms"));
    q.Open();
    return RenderText("slept");
}
Answer Quick(Context&) {
    db::Connection conn(db::kErp);
    return RenderText(conn.Open("SELECT 41 + 1 AS v").FieldAt(0).AsString());
}
Answer BackendPid(Context&) {
    db::Connection conn(db::kErp);
    return RenderText(conn.Open("SELECT pg_backend_pid() AS pid").FieldAt(0).AsString());
}
// Two inserts of one transaction with a wait between them.
Answer SlowWrite(Context& c) {
    db::Connection conn(db::kErp);
    db::TxGuard tx(conn);
    db::Query q(conn);
    q.Sql("INSERT INTO coroutine_marks (tag, step) VALUES (:tag, 1)").SetText("tag", c.Text("tag")).Execute();
    conn.Execute("SELECT pg_sleep(0.5)");
    q.Sql("INSERT INTO coroutine_marks (tag, step) VALUES (:tag, 2)").SetText("tag", c.Text("tag")).Execute();
    tx.Commit();
    return RenderText("written");
}
// The deepest recursion a request may reach: a filter nested as far as it is allowed, and one
// level past it.
Answer DeepFilter(Context& c) {
    const int depth = c.Int("depth");
    const std::string text = std::string(static_cast<std::size_t>(depth), '(') + "a = 1" +
                             std::string(static_cast<std::size_t>(depth), ')');
    return RenderText(std::to_string(CompileFilter(text, {{"", {"a"}}}, false).sql.size()));
}

using G = ErrorGroup;
const Route kRoutes[] = {
    {"GET", "/api/test/sleep/($ms)", "I", &Sleep, G::G1, Auth::None},
    {"GET", "/api/test/quick", "", &Quick, G::G1, Auth::None},
    {"GET", "/api/test/pid", "", &BackendPid, G::G1, Auth::None},
    {"GET", "/api/test/checked", "", &Quick, G::G1, Auth::Basic},
    {"GET", "/api/test/slowwrite/($tag)", "S", &SlowWrite, G::G1, Auth::None},
    {"GET", "/api/test/deepfilter/($depth)", "I", &DeepFilter, G::G1, Auth::None},
};

class CoroutineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbs_.Register({.enabled = true, .size = 24, .waitMs = 5000, .statementTimeoutMs = 60000, .connectTimeoutS = 2});
        dbs_.ExecErp("CREATE TABLE coroutine_marks (tag text, step int)");
        savedIoThreads_ = Settings.ioThreads;
        Settings.ioThreads = 1;  // every request on one loop
        WebSettings ws;
        ws.serverName = "TESTSERVER";
        ws.accessLog = false;
        ws.apiUser = "app";
        ws.apiPasswordHash = HashApiPassword("s3cret");
        ws.authCheckRate = 1000;  // every check below is made, none refused for the rate
        ws.authCheckBurst = 1000;
        port_ = FreePort();
        server_ = CreateHttpHost(port_, ws, kRoutes, 2);
        server_->Start();
    }
    void TearDown() override {
        server_->Stop();
        Settings.ioThreads = savedIoThreads_;
        db::ConnectionManager::Instance().Close();
    }
    HttpResult Get(const std::string& path) {
        HttpClient c(port_);
        return c.Get(path);
    }
    // The server's sessions on the ERP's database that run `like` now.
    std::string Active(const std::string& like) {
        return AdminQueryValue(dbs_.Erp(), fmt::format("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE "
                                                       "application_name = 'dozadenfce' AND state = 'active' AND "
                                                       "datname = current_database() AND query LIKE '{}'", like));
    }
    // Waits (up to 10 s) until the pools have no session in use.
    bool PoolsIdle() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            bool idle = true;
            for (const auto& s : db::ConnectionManager::Instance().Stats()) idle = idle && s.inUse == 0;
            if (idle) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TestDatabases dbs_;
    int savedIoThreads_ = 0;
    int port_ = 0;
    std::unique_ptr<HttpHost> server_;
};

TEST_F(CoroutineTest, RequestsWaitingForTheDatabaseLeaveTheLoopToTheOthers) {
    // Twenty statements of two seconds on one loop end together, and a quick request meanwhile
    // is answered long before them: none of them holds the loop while it waits.
    const auto start = Clock::now();
    std::vector<std::thread> sleepers;
    std::atomic<int> slept{0};
    for (int i = 0; i < 20; ++i)
        sleepers.emplace_back([&] {
            if (Get("/api/test/sleep/2000").body == "slept") ++slept;
        });
    while (Active("%pg_sleep%").empty() && Clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto quickStart = Clock::now();
    EXPECT_EQ(Get("/api/test/quick").body, "42");
    EXPECT_LT(Clock::now() - quickStart, std::chrono::milliseconds(1500));
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(slept.load(), 20);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));  // one after the other: 40 s
}

TEST_F(CoroutineTest, AStatementCancelledWhileItsRequestWaitsEndsThatRequestAlone) {
    HttpResult cancelled;
    std::thread waiting([&] { cancelled = Get("/api/test/sleep/30000"); });
    std::string pid;
    for (int i = 0; i < 500 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = Active("%pg_sleep%");
    }
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(Get("/api/test/quick").body, "42");  // served while the other waits
    AdminExec(dbs_.Erp(), "SELECT pg_cancel_backend(" + pid + ")");
    waiting.join();
    EXPECT_EQ(cancelled.status, 500);
    EXPECT_THAT(cancelled.body, HasSubstr("canceling statement due to user request"));
    // The session it ran on is back in the pool, and good.
    EXPECT_TRUE(PoolsIdle());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/api/test/quick").body, "42");
}

TEST_F(CoroutineTest, AClientGoneMidTransactionLeavesItWholeAndTheSessionClean) {
    {
        HttpClient c(port_);
        c.Send("GET /api/test/slowwrite/gone HTTP/1.1\r\nHost: x\r\n\r\n");
        for (int i = 0; i < 500 && Active("%pg_sleep%").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }  // the client goes while its transaction waits between its inserts
    ASSERT_TRUE(PoolsIdle());
    const std::int64_t rows = dbs_.CountErp("coroutine_marks", "tag = 'gone'");
    EXPECT_TRUE(rows == 0 || rows == 2) << rows;
    EXPECT_EQ(AdminQueryValue(dbs_.Erp(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                          "'dozadenfce' AND state LIKE 'idle in transaction%' AND "
                                          "datname = current_database()"),
              "0");
    EXPECT_EQ(Get("/api/test/slowwrite/after").body, "written");
    EXPECT_EQ(dbs_.CountErp("coroutine_marks", "tag = 'after'"), 2);
}

TEST_F(CoroutineTest, TheLoopsSessionsKilledUnderLoadFailOnlyTheRequestsOnThem) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, unanswered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            while (!stop) {
                HttpResult r = Get(i % 2 ? "/api/test/quick" : "/api/test/sleep/20");
                if (r.status == 200 || r.status == 500) ++answered;
                else ++unanswered;
            }
        });
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        AdminExec(dbs_.Erp(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                              "'dozadenfce' AND datname = current_database()");
    }
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);  // every request was answered: with its rows or its error
    ASSERT_TRUE(PoolsIdle());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Get("/api/test/quick").body, "42");
}

TEST_F(CoroutineTest, PasswordChecksUnderWayStallNoOtherRequest) {
    // Twenty headers never seen (twenty users), each an argon2id check, and then requests without
    // credentials on the same loop: those are all answered while most checks still run.
    std::atomic<int> refused{0};
    std::atomic<int> refusedWhenQuickDone{-1};
    std::vector<std::thread> checked;
    for (int i = 0; i < 20; ++i)
        checked.emplace_back([&, i] {
            HttpClient c(port_);
            if (c.Get("/api/test/checked", BasicHeader(fmt::format("user{}", i), "wrong")).status == 401) ++refused;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Get("/api/test/quick").body, "42");
    refusedWhenQuickDone = refused.load();
    for (auto& t : checked) t.join();
    EXPECT_EQ(refused.load(), 20);
    EXPECT_LT(refusedWhenQuickDone.load(), 10) << "the quick requests waited behind the checks";
}

TEST_F(CoroutineTest, TheDeepestFilterFitsACoroutinesStack) {
    EXPECT_EQ(Get("/api/test/deepfilter/64").status, 200);
    HttpResult past = Get("/api/test/deepfilter/65");
    EXPECT_NE(past.status, 200);
    EXPECT_THAT(past.body, HasSubstr("parênteses demais"));
}
}  // namespace

// A pooled session stays registered with the loop that waited on it last: the one session of a
// pool of one serves requests of every loop in turn (each connection goes to the next loop), and
// outlives the loops when the server stops and starts again, without being connected anew.
TEST_F(CoroutineTest, OneSessionServesEveryLoopAndOutlivesThem) {
    server_->Stop();
    dbs_.Register({.enabled = true, .size = 1, .waitMs = 5000, .statementTimeoutMs = 60000, .connectTimeoutS = 2});
    Settings.ioThreads = 4;
    std::string pid;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "after a stop and a start");
        WebSettings quiet;
        quiet.accessLog = false;
        server_ = CreateHttpHost(port_, quiet, kRoutes, 2);
        server_->Start();
        std::vector<std::thread> clients;
        std::atomic<int> wrong{0};
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&] {
                for (int i = 0; i < 25; ++i)
                    if (Get("/api/test/quick").body != "42") ++wrong;
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(wrong.load(), 0);
        for (int i = 0; i < 8; ++i) {  // one connection each: every loop twice
            const std::string now = Get("/api/test/pid").body;
            if (pid.empty()) pid = now;
            EXPECT_EQ(now, pid) << "the session was replaced";
        }
        server_->Stop();
    }
}

// Requests waiting in line for a pooled session when the server stops (their loops go with them)
// leave the line as they are unwound: after a start the pool serves at once, with nobody left in
// line and no wake lost.
TEST_F(CoroutineTest, RequestsInLineWhenTheServerStopsLeaveThePoolSound) {
    server_->Stop();
    dbs_.Register({.enabled = true, .size = 1, .waitMs = 20000, .statementTimeoutMs = 60000, .connectTimeoutS = 2});
    WebSettings quiet;
    quiet.accessLog = false;
    server_ = CreateHttpHost(port_, quiet, kRoutes, 2);
    server_->Start();
    std::vector<std::thread> clients;
    clients.emplace_back([&] {  // holds the only session past the stop's grace of 5 s
        try {
            Get("/api/test/sleep/7000");
        } catch (const std::exception&) {  // the connection closes with the server
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            try {
                Get("/api/test/quick");
            } catch (const std::exception&) {
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_->Stop();  // six in line, one holding the session
    for (auto& t : clients) t.join();
    server_ = CreateHttpHost(port_, quiet, kRoutes, 2);
    server_->Start();
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/api/test/quick").body, "42");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "a request waited for a session nobody held";
    EXPECT_TRUE(PoolsIdle());
}
