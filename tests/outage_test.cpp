// The database goes away under load: while devices read the catalogue and run the whole forecourt
// road (coupon, closing, card payment, NFC-e), the server's database sessions are killed and
// PostgreSQL is restarted (fast, then immediate). The server stays up, answers errors while the
// database is away, serves again within seconds of its return, and what the writes left behind
// holds together: every fill in one place and sold exactly when a live sale holds it, no sale
// half closed, every queued NFC-e request with its document.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kImei = "356938035643809";  // terminal 001 of the demo
// Fills for the load's roads (two a road): the load is bounded by them, not only by its time, so a
// fast machine never asks for a fill the fixture does not have. A road that fails pauses as a
// device would before its next one, so the outage does not burn fills by the thousand.
constexpr int kFirstFill = 200000, kFills = 200000;

std::string Script() { return std::string(NFCE_SOURCE_DIR) + "/scripts/pgcluster.sh"; }

class OutageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // A cluster of its own: restarting it must not touch any other test's databases.
        ASSERT_EQ(std::system(fmt::format("'{}' start '{}/pg' > '{}/port'", Script(), dir_, dir_).c_str()), 0);
        std::ifstream(dir_ + "/port") >> pgPort_;
        Psql("postgres", "CREATE DATABASE \"OUT_ERP\" TEMPLATE nfce_erp_tpl; CREATE DATABASE \"OUT_FE\" TEMPLATE nfce_fe_tpl");
        PsqlFile("OUT_ERP", std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql");
        PsqlFile("OUT_FE", std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql");
        Psql("OUT_FE", fmt::format(
            "INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf) "
            "SELECT n, 'B01', current_date, '08:00:00', 1, 0, 20, 'N', 0, 20, '' FROM generate_series({0}, {1}) n; "
            "INSERT INTO arqconsole (numaba, status) SELECT n, 'PENDENTE' FROM generate_series({0}, {1}) n",
            kFirstFill, kFirstFill + kFills - 1));
        port_ = FreePort();
        const std::string program = CopyOfProgram(dir_);
        server_ = std::make_unique<Child>(
            program, std::vector<std::string>{},
            std::map<std::string, std::string>{
                {"NFCE_ERP_HOST", "127.0.0.1"}, {"NFCE_ERP_DB", "OUT_ERP"}, {"NFCE_FE_HOST", "127.0.0.1"},
                {"NFCE_FE_DB", "OUT_FE"}, {"NFCE_PORT", std::to_string(port_)},
                {"NFCE_DB_PORT", std::to_string(pgPort_)}, {"NFCE_DB_USER", "postgres"}, {"NFCE_DB_PASSWORD", ""},
                {"NFCE_API_USER", "app"}, {"NFCE_API_PASSWORD", "pw"}, {"NFCE_ACCESS_LOG", "N"},
                {"NFCE_POOL_SIZE", "8"}, {"NFCE_POOL_WAIT_MS", "2000"}, {"NFCE_CONNECT_TIMEOUT_S", "2"},
                {"NFCE_STATEMENT_TIMEOUT_MS", "5000"}, {"NFCE_LOG_FILE", dir_ + "/server.log"}});
        server_->CloseInput();
        ASSERT_TRUE(server_->WaitFor("#> done!\n")) << server_->Output();
        auth_ = BasicHeader("app", "pw");
    }
    void TearDown() override {
        if (server_) {
            server_->Signal(SIGTERM);
            server_->Wait();
        }
        // A cluster that is already down is fine here.
        [[maybe_unused]] int stopped = std::system(fmt::format("'{}' stop '{}/pg' >/dev/null 2>&1", Script(), dir_).c_str());
        if (HasFailure() || std::getenv("NFCE_KEEP_TEST_DIR")) {
            if (!std::getenv("NFCE_KEEP_TEST_DIR")) KeepLogsOnly(dir_);
            std::printf("the server's log is kept in %s\n", dir_.c_str());
            return;
        }
        fs::remove_all(dir_);
    }

    std::string PgEnv() const { return fmt::format("PGHOST=127.0.0.1 PGPORT={} PGUSER=postgres", pgPort_); }
    void Psql(const std::string& db, const std::string& sql) {
        const std::string file = dir_ + "/stmt.sql";
        std::ofstream(file) << sql;
        PsqlFile(db, file);
    }
    void PsqlFile(const std::string& db, const std::string& file) {
        ASSERT_EQ(std::system(fmt::format("{} psql -q -v ON_ERROR_STOP=1 -d {} -f '{}' >/dev/null", PgEnv(), db, file).c_str()), 0);
    }
    // One column of a query, one value a line.
    std::vector<std::string> Column(const std::string& db, const std::string& sql) {
        const std::string out = dir_ + "/out.txt";
        // A failed query leaves the file empty: no rows.
        [[maybe_unused]] int ran = std::system(fmt::format("{} psql -At -d {} -c \"{}\" > '{}'", PgEnv(), db, sql, out).c_str());
        std::ifstream in(out);
        std::vector<std::string> rows;
        for (std::string line; std::getline(in, line);) rows.push_back(line);
        return rows;
    }
    void Restart(const char* mode) {
        ASSERT_EQ(std::system(fmt::format("'{}' restart '{}/pg' {} 2", Script(), dir_, mode).c_str()), 0);
    }

    HttpResult Get(const std::string& path) {
        HttpClient c(port_);
        return c.Get(path, auth_);
    }
    // Seconds from now until a catalogue read is answered again.
    double SecondsToServe() {
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::seconds(30)) {
            try {
                if (Get("/api/produto/1").status == 200) break;
            } catch (const std::exception&) {  // nothing listens: counted by the load threads
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

    std::string dir_, auth_;
    int pgPort_ = 0, port_ = 0;
    std::unique_ptr<Child> server_;
};

// One forecourt road: a coupon of two fills, its closing, a card payment and its NFC-e. Empty when
// every step succeeded, else the step that did not with its answer.
std::string Road(int port, const std::string& auth, int fill, int sale) {
    const std::string json = auth + "Content-Type: application/json\r\n";
    const std::string item = R"({"codgru":"0001","codpro":"000001","nompro":"GASOLINA COMUM","codbom":"B01",)"
                             R"("codbompaf":"01","codbicpaf":"01","codtan":"T01","qtdbai":20,"leiini":0,"leifin":20,"numaba":)";
    auto failed = [&](const char* step, const HttpResult& r) {
        return fmt::format("sale {}, {}: {} {}", sale, step, r.status, r.body.substr(0, 300));
    };
    HttpClient c(port);
    HttpResult open = c.Request("POST", "/api/cupom/abrir", json,
                                fmt::format(R"({{"numorc":{},"nivel":"1","codecf":"001","codusuinc":2,"codcli":"999999",)"
                                            R"("nomcli":"CONSUMIDOR FINAL","condicoes":"V","Itens":[{}{}}},{}{}}}]}})",
                                            sale, item, fill, item, fill + 1));
    if (open.body.find("SUCESSO") == std::string::npos) return failed("opening", open);
    HttpResult close = c.Get("/api/cupom/fechar/" + std::to_string(sale), auth);
    if (!close.body.empty()) return failed("closing", close);
    HttpResult tef = c.Request("POST", "/api/cupom/registrartef", json,
                               fmt::format(R"({{"numorc":{},"nomrede":"VISA CREDITO","numparc":3,"valtransacao":100,)"
                                           R"("numaut":"A{}","numecf":"1","numcai":1,"codusu":2,)"
                                           R"("datmov":"2026-12-15T00:00:00.000Z","imei":"{}"}})",
                                           sale, sale, kImei));
    if (tef.body.find("SUCESSO") == std::string::npos) return failed("card payment", tef);
    HttpResult nfce = c.Get(fmt::format("/api/nfce/gerar/{}/false/2/{}", sale, kImei), auth);
    if (nfce.body.find("SUCESSO") == std::string::npos) return failed("NFC-e", nfce);
    return {};
}
}  // namespace

TEST_F(OutageTest, TheDatabaseGoesAwayUnderLoadAndComesBack) {
    std::atomic<bool> stop{false};
    std::atomic<int> nextFill{kFirstFill}, nextSale{900000};
    // Two fills for a road, or none once they run out (the last pair is kept for the road after the load).
    auto takeFills = [&]() -> std::optional<int> {
        const int f = nextFill.fetch_add(2);
        if (f + 1 < kFirstFill + kFills - 2) return f;
        return std::nullopt;
    };
    std::atomic<bool> ranOut{false};
    std::atomic<int> reads{0}, readErrors{0}, roads{0}, roadErrors{0}, crashes{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 3; ++t)
        load.emplace_back([&, t] {
            while (!stop) {
                try {
                    HttpResult r = Get(t == 0 ? "/api/posto/abastecidas//10/" + std::string(kImei) : "/api/produto/1");
                    (r.status == 200 ? reads : readErrors)++;
                } catch (const std::exception&) {
                    ++crashes;  // no connection at all: the server is gone
                }
            }
        });
    for (int t = 0; t < 4; ++t)
        load.emplace_back([&] {
            while (!stop) {
                const auto fill = takeFills();
                if (!fill) {
                    ranOut = true;
                    break;
                }
                try {
                    if (Road(port_, auth_, *fill, nextSale.fetch_add(1)).empty()) {
                        ++roads;
                        continue;
                    }
                    ++roadErrors;
                } catch (const std::exception&) {
                    ++crashes;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    Psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'dozadenfce'");
    const double afterKill = SecondsToServe();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Restart("fast");
    const double afterFast = SecondsToServe();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Restart("immediate");
    const double afterImmediate = SecondsToServe();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : load) t.join();
    std::printf("reads %d (errors %d), roads %d (errors %d)%s; serving again %.2f s after the kill, %.2f s after the "
                "fast restart, %.2f s after the immediate one\n",
                reads.load(), readErrors.load(), roads.load(), roadErrors.load(),
                ranOut ? ", the fills ran out before the load ended" : "", afterKill, afterFast, afterImmediate);

    EXPECT_EQ(crashes, 0) << "the server stayed up";
    ASSERT_TRUE(::kill(server_->Pid(), 0) == 0) << "the server process is gone: " << server_->Output();
    EXPECT_GT(roads, 0);
    EXPECT_GT(readErrors + roadErrors, 0) << "errors were answered while the database was away";
    for (double s : {afterKill, afterFast, afterImmediate}) EXPECT_LT(s, 5.0);
    // No broken session stays in the pool, nor on an event loop: every one of many reads is
    // served, and product reads are batched on the loops' own sessions again.
    auto batched = [&] {
        const std::string m = Get("/metrics").body;
        const auto at = m.find("\nnfce_batched_reads_total ");
        return at == std::string::npos ? -1L : std::stol(m.substr(at + 26));
    };
    const long batchedBefore = batched();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Get("/api/produto/1").status, 200) << i;
    EXPECT_GT(batched(), batchedBefore) << "the loops' sessions came back after the restarts";
    EXPECT_EQ(Road(port_, auth_, kFirstFill + kFills - 2, nextSale.fetch_add(1)), "") << "the whole road works again";

    // Within the reconciler's bound (30 s): every fill in one place, sold exactly when a live sale
    // holds it, and no fill move left unsettled.
    std::vector<std::string> both, soldOnly, heldOnly, unsettled;
    const auto settling = Clock::now();
    do {
        both = Column("OUT_FE", "SELECT numaba FROM arqabastecidas INTERSECT SELECT numaba FROM anoabastecidas");
        unsettled = Column("OUT_FE", "SELECT numaba FROM dozadenfce_movabastecidas UNION ALL "
                                     "SELECT numaba FROM dozadenfce_devolabastecidas");
        const auto soldRows = Column("OUT_FE", fmt::format("SELECT numaba FROM anoabastecidas WHERE numaba >= {}", kFirstFill));
        const auto heldRows = Column(
            "OUT_ERP", fmt::format("SELECT numaba FROM arqorcusu WHERE numaba >= {0} UNION ALL "
                                   "SELECT numaba FROM arqbai WHERE numaba >= {0} AND tiporc <> 'C'", kFirstFill));
        const std::multiset<std::string> sold(soldRows.begin(), soldRows.end()), held(heldRows.begin(), heldRows.end());
        soldOnly.clear();
        heldOnly.clear();
        std::set_difference(sold.begin(), sold.end(), held.begin(), held.end(), std::back_inserter(soldOnly));
        std::set_difference(held.begin(), held.end(), sold.begin(), sold.end(), std::back_inserter(heldOnly));
        if (both.empty() && soldOnly.empty() && heldOnly.empty() && unsettled.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() - settling < std::chrono::seconds(30));
    std::printf("fills settled %.1f s after the load\n", std::chrono::duration<double>(Clock::now() - settling).count());
    EXPECT_THAT(both, ::testing::IsEmpty()) << "fills in both tables";
    EXPECT_THAT(soldOnly, ::testing::IsEmpty()) << "fills sold without a sale";
    EXPECT_THAT(heldOnly, ::testing::IsEmpty()) << "sale items whose fill is not sold (or twice)";
    EXPECT_THAT(unsettled, ::testing::IsEmpty()) << "fill moves left unsettled";
    // No sale half closed.
    EXPECT_THAT(Column("OUT_ERP", "SELECT numorc FROM arqfec WHERE numorc IN (SELECT numorc FROM arqorcusud)"), ::testing::IsEmpty());
    EXPECT_THAT(Column("OUT_ERP", "SELECT f.numorc FROM arqfec f WHERE (SELECT count(*) FROM arqfecdia d WHERE d.numorc = f.numorc) <> 1 "
                                  "OR (SELECT count(*) FROM arqbai b WHERE b.numorc = f.numorc) <> 2"),
                ::testing::IsEmpty());
    EXPECT_THAT(Column("OUT_ERP", "SELECT numorc FROM arqorcusud h WHERE (SELECT count(*) FROM arqorcusu i WHERE i.numorc = h.numorc) <> 2"),
                ::testing::IsEmpty());
    // Card payments whole; every queued NFC-e request with its document.
    EXPECT_THAT(Column("OUT_ERP", "SELECT t.numorc FROM arqtranstef t WHERE (SELECT count(*) FROM arqdocconvenios d "
                                  "WHERE d.numorc = t.numorc) NOT IN (0, 3) OR (SELECT count(*) FROM anoentconvenios a "
                                  "WHERE a.numorc = t.numorc) <> (SELECT count(*) FROM arqdocconvenios d WHERE d.numorc = t.numorc)"),
                ::testing::IsEmpty());
    EXPECT_THAT(Column("OUT_ERP", "SELECT r.numctr FROM srvnfe_arqremessa r WHERE NOT EXISTS (SELECT 1 FROM arqnfc n "
                                  "WHERE n.numctr = r.numctr)"),
                ::testing::IsEmpty());
}
