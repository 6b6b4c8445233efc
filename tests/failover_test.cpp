// A database failover under the forecourt road: the server is configured with a primary and its
// synchronous streaming standby as the hosts of both databases. While devices open and close
// coupons, the primary is stopped (immediate) and the standby promoted. The server serves again
// within seconds of the promotion without a change of configuration, every coupon answered
// SUCESSO before the stop is on the new primary, and every fill is in one place.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "process.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kDevices = 8;
constexpr int kPairsPerDevice = 24;  // fills enough for the sales and those the outage spoils
constexpr int kSalesPerDevice = 12;
constexpr int kFirstFill = 3001;

std::string Script() { return std::string(NFCE_SOURCE_DIR) + "/scripts/pgcluster.sh"; }

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // A primary that commits only what its standby has (synchronous_commit on), of its own.
        ASSERT_EQ(std::system(fmt::format("PG_EXTRA_OPTS='-c synchronous_commit=on' '{}' start '{}/primary' > '{}/p'",
                                          Script(), dir_, dir_)
                                  .c_str()),
                  0);
        std::ifstream(dir_ + "/p") >> primaryPort_;
        Psql(primaryPort_, "postgres",
             "CREATE DATABASE \"FO_ERP\" TEMPLATE nfce_erp_tpl; CREATE DATABASE \"FO_FE\" TEMPLATE nfce_fe_tpl");
        PsqlFile(primaryPort_, "FO_ERP", std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql");
        PsqlFile(primaryPort_, "FO_FE", std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql");
        Psql(primaryPort_, "FO_FE", fmt::format(
            "INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf) "
            "SELECT n, 'B01', current_date, '08:00:00', 1, 0, 20, 'N', 0, 20, '' FROM generate_series({0}, {1}) n; "
            "INSERT INTO arqconsole (numaba, status) SELECT n, 'PENDENTE' FROM generate_series({0}, {1}) n",
            kFirstFill, LastFill()));
        ASSERT_EQ(std::system(fmt::format("'{}' standby '{}/standby' '{}/primary' > '{}/s'", Script(), dir_, dir_, dir_)
                                  .c_str()),
                  0);
        std::ifstream(dir_ + "/s") >> standbyPort_;

        port_ = FreePort();
        // The standby first: only asking for a writable server keeps the sessions off it.
        const std::string hosts = "127.0.0.1,127.0.0.1";
        server_ = std::make_unique<Child>(
            CopyOfProgram(dir_), std::vector<std::string>{},
            std::map<std::string, std::string>{
                {"NFCE_ERP_HOST", hosts}, {"NFCE_ERP_DB", "FO_ERP"}, {"NFCE_FE_HOST", hosts}, {"NFCE_FE_DB", "FO_FE"},
                {"NFCE_DB_PORT", fmt::format("{},{}", standbyPort_, primaryPort_)}, {"NFCE_PORT", std::to_string(port_)},
                {"NFCE_DB_USER", "postgres"}, {"NFCE_DB_PASSWORD", ""}, {"NFCE_API_USER", "app"},
                {"NFCE_API_PASSWORD", "pw"}, {"NFCE_STATUS_USER", "tecnico"}, {"NFCE_STATUS_PASSWORD", "tpw"},
                {"NFCE_ACCESS_LOG", "N"}, {"NFCE_POOL_SIZE", "8"},
                {"NFCE_POOL_WAIT_MS", "2000"}, {"NFCE_CONNECT_TIMEOUT_S", "2"}, {"NFCE_STATEMENT_TIMEOUT_MS", "5000"},
                {"NFCE_LOG_FILE", dir_ + "/server.log"}});
        server_->CloseInput();
        ASSERT_TRUE(server_->WaitFor("#> done!\n")) << server_->Output();
        auth_ = BasicHeader("app", "pw");
    }
    void TearDown() override {
        if (server_) {
            server_->Signal(SIGTERM);
            server_->Wait();
        }
        for (const char* c : {"primary", "standby"})
            [[maybe_unused]] int stopped =
                std::system(fmt::format("'{}' stop '{}/{}' >/dev/null 2>&1", Script(), dir_, c).c_str());
        if (HasFailure() || std::getenv("NFCE_KEEP_TEST_DIR")) {
            if (!std::getenv("NFCE_KEEP_TEST_DIR")) KeepLogsOnly(dir_);
            std::printf("the server's log is kept in %s\n", dir_.c_str());
            return;
        }
        fs::remove_all(dir_);
    }

    static int LastFill() { return kFirstFill + 2 * kDevices * kPairsPerDevice - 1; }
    static std::string PgEnv(int port) { return fmt::format("PGHOST=127.0.0.1 PGPORT={} PGUSER=postgres", port); }
    void Psql(int port, const std::string& db, const std::string& sql) {
        const std::string file = dir_ + "/stmt.sql";
        std::ofstream(file) << sql;
        PsqlFile(port, db, file);
    }
    void PsqlFile(int port, const std::string& db, const std::string& file) {
        ASSERT_EQ(std::system(fmt::format("{} psql -q -v ON_ERROR_STOP=1 -d {} -f '{}' >/dev/null", PgEnv(port), db, file)
                                  .c_str()),
                  0);
    }
    std::string Value(int port, const std::string& db, const std::string& sql) {
        const std::string out = dir_ + "/out.txt";
        [[maybe_unused]] int ran =
            std::system(fmt::format("{} psql -At -d {} -c \"{}\" > '{}'", PgEnv(port), db, sql, out).c_str());
        std::string v;
        std::getline(std::ifstream(out), v);
        return v;
    }

    HttpResult Get(const std::string& path) {
        HttpClient c(port_);
        return c.Get(path, auth_);
    }
    // The host the status page says a database is on.
    std::string StatusHost(const char* key) {
        HttpClient c(port_);
        const std::string page = c.Get("/status", BasicHeader("tecnico", "tpw")).body;
        std::smatch m;
        if (std::regex_search(page, m, std::regex(std::string("id=\"db-") + key + "-server\">([^<]*)<"))) return m[1];
        return "";
    }

    std::string dir_, auth_;
    int primaryPort_ = 0, standbyPort_ = 0, port_ = 0;
    std::unique_ptr<Child> server_;
};

// What one device saw.
struct Sales {
    std::vector<int> opened;  // coupons answered SUCESSO
    std::vector<int> closed;  // and then closed (200, empty answer)
    std::vector<Clock::time_point> openedAt;
};

// A device's forecourt road, repeated: a sale number, a coupon of its next two fills, its
// closing. A step that fails (the database away) is not repeated on the same fills: the device
// moves on to its next pair, as an attendant would start the sale again.
void RunDevice(int port, const std::string& auth, int device, Sales& out, std::atomic<int>& openedCount) {
    const int user = device + 1;
    const std::string terminal = fmt::format("{:03d}", user);
    auto get = [&](const std::string& path) {
        try {
            HttpClient c(port);
            return c.Get(path, auth);
        } catch (const std::exception&) {
            return HttpResult{};
        }
    };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int pair = 0; pair < kPairsPerDevice && static_cast<int>(out.closed.size()) < kSalesPerDevice &&
                       Clock::now() < deadline;
         ++pair) {
        const int fillA = kFirstFill + 2 * (device * kPairsPerDevice + pair), fillB = fillA + 1;
        // A sale number first; while the database is away, asked again (it spoils no fill).
        int numorc = 0;
        while (numorc <= 0 && Clock::now() < deadline) {
            HttpResult id = get("/api/gerarid/NUMORC");
            numorc = id.status == 200 ? std::atoi(id.body.c_str()) : 0;
            if (numorc <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        json::array items;
        for (int fill : {fillA, fillB})
            items.push_back(json::object{{"numaba", fill}, {"codgru", "0001"}, {"codpro", "000001"},
                                         {"nompro", "GASOLINA"}, {"codbom", "B01"}, {"qtdbai", 20}, {"leiini", 0},
                                         {"leifin", 20}});
        json::object coupon{{"numorc", numorc}, {"nivel", "1"},     {"codecf", terminal},
                            {"codusuinc", user}, {"codcli", "999999"}, {"nomcli", "CONSUMIDOR FINAL"},
                            {"condicoes", "V"},  {"Itens", items}};
        HttpResult opened;
        try {
            HttpClient c(port);
            opened = c.Request("POST", "/api/cupom/abrir", auth + "Content-Type: application/json\r\n",
                               json::serialize(coupon));
        } catch (const std::exception&) {
        }
        if (opened.status != 200 || opened.body.find("\"SUCESSO\"") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        out.opened.push_back(numorc);
        out.openedAt.push_back(Clock::now());
        ++openedCount;
        HttpResult closed = get("/api/cupom/fechar/" + std::to_string(numorc));
        if (closed.status == 200 && closed.body.empty()) out.closed.push_back(numorc);
    }
}
}  // namespace

TEST_F(FailoverTest, APromotedStandbyTakesOverWithoutAChangeOfConfiguration) {
    const std::string onPrimary = "127.0.0.1:" + std::to_string(primaryPort_);
    const std::string onStandby = "127.0.0.1:" + std::to_string(standbyPort_);
    EXPECT_EQ(StatusHost("erp"), onPrimary) << "the standby, listed first, takes no writes: the sessions are on the primary";
    EXPECT_EQ(StatusHost("fe"), onPrimary);

    std::atomic<int> opened{0};
    std::vector<Sales> sales(kDevices);
    std::vector<std::thread> devices;
    for (int d = 0; d < kDevices; ++d)
        devices.emplace_back([&, d] { RunDevice(port_, auth_, d, sales[d], opened); });

    // A few sales in, the primary goes down at once and two seconds later the standby is promoted.
    const auto t0 = Clock::now();
    while (opened.load() < kDevices * 2 && Clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::system(fmt::format("'{}' halt '{}/primary'", Script(), dir_).c_str()), 0);
    const auto stopped = Clock::now();
    // As long as it takes to notice the primary is gone: meanwhile the standby refuses writes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(std::system(fmt::format("'{}' promote '{}/standby'", Script(), dir_).c_str()), 0);
    const auto promoted = Clock::now();

    // Serving again: a read of each database answered.
    double servesAfter = -1;
    while (Clock::now() - promoted < std::chrono::seconds(30)) {
        HttpResult erp, fe;
        try {
            erp = Get("/api/produto/1");
            fe = Get("/api/posto/fuelempausa");
        } catch (const std::exception&) {
        }
        if (erp.status == 200 && fe.status == 200) {
            servesAfter = std::chrono::duration<double>(Clock::now() - promoted).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& t : devices) t.join();

    EXPECT_GE(servesAfter, 0) << "the server never served again";
    EXPECT_LE(servesAfter, 10.0) << "seconds from the promotion to serving";
    EXPECT_EQ(StatusHost("erp"), onStandby) << "the status page names the new primary";
    EXPECT_EQ(StatusHost("fe"), onStandby);

    // Every coupon answered SUCESSO before the stop, and every close answered, is on the new primary.
    int openedBefore = 0, openedAfter = 0, closedTotal = 0, missingOpened = 0, missingClosed = 0;
    for (const auto& s : sales) {
        for (std::size_t i = 0; i < s.opened.size(); ++i) {
            const bool before = s.openedAt[i] < stopped;
            (before ? openedBefore : openedAfter)++;
            const std::string n = std::to_string(s.opened[i]);
            if (Value(standbyPort_, "FO_ERP",
                      "SELECT (SELECT count(*) FROM arqorcusud WHERE numorc = " + n +
                          ") + (SELECT count(*) FROM arqfec WHERE numorc = " + n + ")") == "0")
                ++missingOpened;
        }
        for (int numorc : s.closed) {
            ++closedTotal;
            if (Value(standbyPort_, "FO_ERP", "SELECT count(*) FROM arqfec WHERE numorc = " + std::to_string(numorc)) !=
                "1")
                ++missingClosed;
        }
    }
    EXPECT_GT(openedBefore, 0);
    EXPECT_GT(openedAfter, 0) << "sales went on after the promotion";
    EXPECT_EQ(missingOpened, 0) << "coupons answered SUCESSO but not on the new primary";
    EXPECT_EQ(missingClosed, 0) << "closes answered but not on the new primary";

    // Every fill in one place: on the board or in one coupon (the reconciler settles a move the
    // stop cut between the databases within seconds).
    const std::string misplaced = fmt::format(
        "SELECT count(*) FROM generate_series({}, {}) n WHERE (SELECT count(*) FROM arqabastecidas WHERE numaba = n) + "
        "(SELECT count(*) FROM anoabastecidas WHERE numaba = n) <> 1",
        kFirstFill, LastFill());
    std::string bad;
    for (int i = 0; i < 50 && (bad = Value(standbyPort_, "FO_FE", misplaced)) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(bad, "0") << "fills not in exactly one place";
    std::printf("[ figures ] %d coupons opened before the stop, %d after the promotion, %d closed; serving again "
                "%.2f s after the promotion (the stop and the promotion took %.2f s)\n",
                openedBefore, openedAfter, closedTotal, servesAfter,
                std::chrono::duration<double>(promoted - stopped).count());
}
