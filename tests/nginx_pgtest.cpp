// Three server instances (the real program, three times) behind nginx with the configuration of
// docs/nginx/dozadenfce.conf (round robin, no stickiness), on one pair of databases and one session
// key: 32 devices run the forecourt road at once, sending their credentials once and then only
// the session cookie, whichever instance answers; one instance is killed mid-run and started
// again; the databases hold every fill in one place.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "pg_harness.h"
#include "process.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
void Replace(std::string& s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
}

// A handheld: its credentials on the first request, then only the session cookie it was given.
// Like a device on flaky Wi-Fi it repeats a request whose answer it lost (no answer, or nginx's
// 502/504 when the instance died under it).
struct Device {
    int port;
    std::string imei;
    std::string cookie;
    int lost = 0;                        // requests repeated because their answer was lost
    int refused = 0;                     // 401s: a cookie an instance did not take
    std::vector<std::string> answeredBy;  // the instance of each answer, in order
    std::atomic<int>* answered = nullptr;

    HttpResult Call(const std::string& method, const std::string& path, const std::string& body = "") {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string headers =
                cookie.empty() ? BasicHeader("app", "pw") : "Cookie: dtsessionid=" + cookie + "\r\n";
            HttpResult r;
            try {
                HttpClient c(port);
                r = method == "GET" ? c.Get(path, headers)
                                    : c.Request(method, path, headers + "Content-Type: application/json\r\n", body);
            } catch (const std::exception&) {
                r.status = 0;
            }
            if (r.status == 0 || r.status == 502 || r.status == 504) {
                ++lost;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (r.status == 401) ++refused;
            std::smatch m;
            const std::string set = r.Header("set-cookie");
            if (std::regex_search(set, m, std::regex("dtsessionid=([^;]+)"))) cookie = m[1];
            answeredBy.push_back(r.Header("x-upstream"));
            if (answered) ++*answered;
            return r;
        }
        ADD_FAILURE() << method << " " << path << ": no answer after 100 attempts";
        return {};
    }
};

class ThreeInstancesTest : public ::testing::Test {
protected:
    static constexpr int kInstances = 3;

    void SetUp() override {
        dir_ = MakeTempDir();
        ::chmod(dir_.c_str(), 0755);
        program_ = CopyOfProgram(dir_);
        dbs_.ExecErp(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql"));
        dbs_.ExecFe(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql"));
        for (int i = 0; i < kInstances; ++i) {
            ports_.push_back(FreePort());
            instances_.emplace_back();
            ASSERT_NO_FATAL_FAILURE(Start(i));
        }
        StartNginx();
    }
    void TearDown() override {
        if (nginx_) {
            nginx_->Signal(SIGQUIT);
            nginx_->Wait();
        }
        for (auto& c : instances_) {
            if (!c) continue;
            c->Signal(SIGTERM);
            EXPECT_EQ(c->Wait(), 0);
        }
        if (HasFailure()) {
            KeepLogsOnly(dir_);
            std::printf("the instances' logs are kept in %s\n", dir_.c_str());
            return;
        }
        fs::remove_all(dir_);
    }

    // Instance i, on its port, with the installation's session key.
    void Start(int i) {
        const PgCluster& pg = TestCluster();
        const std::string name = std::string(1, static_cast<char>('A' + i));
        std::map<std::string, std::string> env = {
            {"NFCE_ERP_HOST", pg.host}, {"NFCE_ERP_DB", dbs_.Erp()}, {"NFCE_FE_HOST", pg.host},
            {"NFCE_FE_DB", dbs_.Fe()}, {"NFCE_DB_PORT", std::to_string(pg.port)}, {"NFCE_DB_USER", pg.user},
            {"NFCE_PORT", std::to_string(ports_[i])}, {"NFCE_API_USER", "app"}, {"NFCE_API_PASSWORD", "pw"},
            {"NFCE_SESSION_KEY", "one key for every instance of the shop"},
            {"NFCE_SERVER_NAME", "DOZADENFCE-" + name}, {"NFCE_TRUSTED_PROXIES", "127.0.0.1"},
            {"NFCE_POOL_SIZE", "4"}, {"NFCE_LOG_FILE", dir_ + "/" + name + ".log"}};
        instances_[i] = std::make_unique<Child>(program_, std::vector<std::string>{}, env);
        instances_[i]->CloseInput();
        ASSERT_TRUE(instances_[i]->WaitFor("#> done!\n")) << instances_[i]->Output();
    }

    // nginx with the documented configuration, on free ports, and a header naming the instance
    // that answered (for the test only).
    void StartNginx() {
        std::string site = ReadFile(std::string(NFCE_SOURCE_DIR) + "/docs/nginx/dozadenfce.conf");
        port_ = FreePort();
        for (int i = 0; i < kInstances; ++i)
            Replace(site, fmt::format("127.0.0.1:{}", 8081 + i), "127.0.0.1:" + std::to_string(ports_[i]));
        Replace(site, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
        Replace(site, "location / {", "location / {\n        add_header X-Upstream $upstream_addr always;");
        fs::create_directories(dir_ + "/nginx/tmp");
        fs::permissions(dir_ + "/nginx/tmp", fs::perms::all);
        const std::string n = dir_ + "/nginx";
        std::ofstream(n + "/site.conf") << site;
        std::ofstream(n + "/nginx.conf") << (::getuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
                                         << "pid " << n << "/nginx.pid;\nerror_log " << n << "/error.log;\n"
                                         << "events { worker_connections 1024; }\nhttp {\n"
                                         << "  access_log " << n << "/access.log;\n"
                                         << "  client_body_temp_path " << n << "/tmp/body;\n"
                                         << "  proxy_temp_path " << n << "/tmp/proxy;\n"
                                         << "  fastcgi_temp_path " << n << "/tmp/fastcgi;\n"
                                         << "  uwsgi_temp_path " << n << "/tmp/uwsgi;\n"
                                         << "  scgi_temp_path " << n << "/tmp/scgi;\n"
                                         << "  include " << n << "/site.conf;\n}\n";
        nginx_ = std::make_unique<Child>("/usr/sbin/nginx",
                                         std::vector<std::string>{"-p", n, "-c", n + "/nginx.conf", "-g", "daemon off;"},
                                         std::map<std::string, std::string>{});
        for (int i = 0; i < 100; ++i) {
            try {
                HttpClient c(port_);
                if (c.Get("/healthz").status == 200) return;
            } catch (const std::exception&) {  // not listening yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "nginx did not come up: " << nginx_->Output() << ReadFile(n + "/error.log");
    }

    // The forecourt road of one device: pick two fills, open the coupon, recover it, close it,
    // pay by card. Returns the sale number.
    static int Road(Device& d, const std::string& terminal, int user, int fillA, int fillB) {
        const std::string& imei = d.imei;
        HttpResult board = d.Call("GET", "/api/posto/abastecidas//0/" + imei);
        EXPECT_EQ(board.status, 200) << board.body;
        for (int fill : {fillA, fillB})
            EXPECT_EQ(d.Call("GET", "/api/posto/selecionarabastecida/" + std::to_string(fill) + "/" + imei).status, 200);
        HttpResult id = d.Call("GET", "/api/gerarid/NUMORC");
        EXPECT_EQ(id.status, 200);
        const int numorc = std::atoi(id.body.c_str());
        json::array items;
        for (int fill : {fillA, fillB}) {
            // Fill n is on pump B0(1 + n % 4); B01 and B02 draw gasoline, B03 ethanol, B04 diesel.
            const int pump = 1 + (fill - 1000) % 4;
            const char* pro = pump <= 2 ? "000001" : pump == 3 ? "000002" : "000003";
            items.push_back(json::object{{"numaba", fill}, {"codgru", "0001"}, {"codpro", pro}, {"nompro", "COMBUSTIVEL"},
                                         {"codbom", "B0" + std::to_string(pump)}, {"qtdbai", 10}, {"leiini", 1000},
                                         {"leifin", 1010}});
        }
        json::object coupon{{"numorc", numorc}, {"nivel", "1"},     {"codecf", terminal},
                            {"codusuinc", user}, {"codcli", "999999"}, {"nomcli", "CONSUMIDOR FINAL"},
                            {"condicoes", "V"},  {"Itens", items}};
        HttpResult opened = d.Call("POST", "/api/cupom/abrir", json::serialize(coupon));
        EXPECT_EQ(opened.status, 200) << opened.body;
        HttpResult recovered = d.Call("GET", "/api/cupom/recuperar/" + std::to_string(user) + "/" + imei);
        EXPECT_THAT(recovered.body, HasSubstr("\"numorc\":" + std::to_string(numorc)));
        EXPECT_EQ(d.Call("GET", "/api/cupom/fechar/" + std::to_string(numorc)).status, 200);
        json::object tef{{"numorc", numorc}, {"nomrede", "VISA CREDITO"}, {"numparc", 1},   {"valtransacao", 50},
                         {"numaut", "123"},  {"numecf", "1"},              {"numcai", 1},   {"codusu", user},
                         {"imei", imei}};
        EXPECT_EQ(d.Call("POST", "/api/cupom/registrartef", json::serialize(tef)).status, 200);
        return numorc;
    }

    TestDatabases dbs_;
    std::string dir_, program_;
    std::vector<int> ports_;
    int port_ = 0;
    std::vector<std::unique_ptr<Child>> instances_;
    std::unique_ptr<Child> nginx_;
};
}  // namespace

TEST_F(ThreeInstancesTest, AnyInstanceServesAnyDeviceThroughAKillAndARestart) {
    constexpr int kDevices = 32;
    // Two fills of today for every device (2001..2064), on the four pumps in turn.
    dbs_.ExecFe(R"(
        INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf)
        SELECT 2000 + n, (ARRAY['B01','B02','B03','B04'])[1 + n % 4], current_date, to_char(now(), 'HH24:MI:SS'),
               1, 0, 10, 'N', 100000 + n * 50, 100000 + n * 50 + 10, ''
        FROM generate_series(1, 64) AS n;
        INSERT INTO arqconsole (numaba, status) SELECT numaba, 'PENDENTE' FROM arqabastecidas WHERE numaba > 2000;)");
    // The devices, each with its user and NFC-e terminal.
    dbs_.ExecErp(R"(
        INSERT INTO sistemamobile (descricao, imei, acessomobile, codusu, data, hora, ativo, xNumTerminalNFCe, corform,
                                   cortituloform)
        SELECT 'PISTA ' || n, '3569380356' || lpad(n::text, 5, '0'), 'S', n + 1, now(), to_char(now(), 'HH24:MI:SS'),
               'S', lpad((n + 1)::text, 3, '0'), '', ''
        FROM generate_series(0, 31) AS n;)");

    std::atomic<int> answered{0};
    std::vector<Device> devices(kDevices);
    std::vector<int> sales(kDevices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
        devices[i] = Device{port_, fmt::format("3569380356{:05d}", i), {}, 0, 0, {}, &answered};
        threads.emplace_back([&, i] {
            sales[i] = Road(devices[i], fmt::format("{:03d}", i + 1), i + 1, 2001 + 2 * i, 2002 + 2 * i);
        });
    }
    // A third of the way in, instance B dies with requests on it, and comes back a second later.
    while (answered.load() < kDevices * 8 / 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    instances_[1]->Signal(SIGKILL);
    instances_[1]->Wait();
    const int answeredAtTheKill = answered.load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_NO_FATAL_FAILURE(Start(1));
    for (auto& t : threads) t.join();
    EXPECT_LT(answeredAtTheKill, kDevices * 8) << "the kill came while the devices ran";

    // After the return every device's cookie is taken by every instance, B among them once nginx
    // tries it again (an instance that failed is left out for its fail_timeout, 10 s).
    const std::string b = "127.0.0.1:" + std::to_string(ports_[1]);
    int answeredByB = 0, later = 0;
    const auto returned = std::chrono::steady_clock::now();
    while (answeredByB < kDevices && std::chrono::steady_clock::now() - returned < std::chrono::seconds(25)) {
        for (auto& d : devices) {
            HttpResult r = d.Call("GET", "/api/posto/fuelempausa");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, R"({"result":false})");
            answeredByB += d.answeredBy.back() == b;
            ++later;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(answeredByB, kDevices) << "the restarted instance takes the cookies it opened before and the others'";

    int lost = 0;
    std::set<std::string> instancesSeen;
    for (const auto& d : devices) {
        EXPECT_EQ(d.refused, 0) << "a cookie refused on " << d.imei;
        EXPECT_GT(std::set<std::string>(d.answeredBy.begin(), d.answeredBy.end()).size(), 1u)
            << "no stickiness: a device meets several instances";
        lost += d.lost;
        instancesSeen.insert(d.answeredBy.begin(), d.answeredBy.end());
    }
    EXPECT_LE(lost, kDevices) << "only the requests in flight on the killed instance are lost";
    EXPECT_GE(instancesSeen.size(), 3u);
    std::cout << "[ figures ] " << answered.load() << " answers, " << lost << " lost at the kill, " << answeredByB
              << " of " << later << " later requests answered by the restarted instance\n";

    // Every sale once; every fill in one coupon, out of the board, once in the console.
    std::set<int> distinct(sales.begin(), sales.end());
    ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kDevices));
    std::string list;
    for (int s : sales) list += (list.empty() ? "" : ",") + std::to_string(s);
    const std::string fills = "numaba BETWEEN 2001 AND 2064";
    // A move the kill cut between the two databases is settled by the reconciler within seconds.
    for (int i = 0; i < 100 && dbs_.CountFe("arqconsole", fills + " AND numorc IN (" + list + ")") != 64; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(dbs_.CountErp("arqfec", "numorc IN (" + list + ")"), kDevices);
    EXPECT_EQ(dbs_.CountErp("arqbai", "numorc IN (" + list + ")"), 2 * kDevices);
    EXPECT_EQ(dbs_.CountErp("arqorcusud"), 0) << "every coupon closed";
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", fills), 0) << "out of the board";
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", fills), 2 * kDevices) << "in a coupon, once";
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(dbs_.CountFe("arqconsole", fmt::format("numaba IN ({}, {}) AND numorc = {}", 2001 + 2 * i,
                                                         2002 + 2 * i, sales[i])),
                  2)
            << "device " << i;
    EXPECT_EQ(dbs_.CountFe("arqabastecidas"), 12) << "the demo's own fills still pending";
}
