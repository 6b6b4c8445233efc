// Two server instances (the real program, twice) behind nginx with the configuration of
// docs/nginx/dozadenfce.conf, on one pair of databases: two devices run the forecourt road
// through nginx at the same time and the databases hold each sale once; a device's session
// cookie keeps it on one instance, where the cookie alone is enough; different devices land on
// both instances.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>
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

// A handheld: Basic credentials on every request, and the session cookie the server last set.
struct Device {
    int port;
    std::string cookie;
    std::set<std::string> upstreams;  // instances that answered it

    HttpResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                    bool withHeader = true) {
        std::string headers = withHeader ? BasicHeader("app", "pw") : "";
        if (!cookie.empty()) headers += "Cookie: dtsessionid=" + cookie + "\r\n";
        HttpClient c(port);
        HttpResult r = method == "GET" ? c.Get(path, headers)
                                       : c.Request(method, path, headers + "Content-Type: application/json\r\n", body);
        std::smatch m;
        const std::string set = r.Header("set-cookie");
        if (std::regex_search(set, m, std::regex("dtsessionid=([^;]+)"))) cookie = m[1];
        upstreams.insert(r.Header("x-upstream"));
        return r;
    }
    // Until the instance that the cookie leads to knows it: it then sets no new one.
    bool Settle() {
        for (int i = 0; i < 20; ++i) {
            HttpResult r = Call("GET", "/api/posto/fuelempausa");
            if (r.status == 200 && r.Header("set-cookie").empty() && !cookie.empty()) return true;
        }
        return false;
    }
};

class TwoInstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ::chmod(dir_.c_str(), 0755);
        program_ = CopyOfProgram(dir_);
        dbs_.ExecErp(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql"));
        dbs_.ExecFe(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql"));
        const PgCluster& pg = TestCluster();
        for (const char* name : {"A", "B"}) {
            const int port = FreePort();
            ports_.push_back(port);
            std::map<std::string, std::string> env = {
                {"NFCE_ERP_HOST", pg.host}, {"NFCE_ERP_DB", dbs_.Erp()}, {"NFCE_FE_HOST", pg.host},
                {"NFCE_FE_DB", dbs_.Fe()}, {"NFCE_DB_PORT", std::to_string(pg.port)}, {"NFCE_DB_USER", pg.user},
                {"NFCE_PORT", std::to_string(port)}, {"NFCE_API_USER", "app"}, {"NFCE_API_PASSWORD", "pw"},
                {"NFCE_SERVER_NAME", std::string("DOZADENFCE-") + name}, {"NFCE_TRUSTED_PROXIES", "127.0.0.1"},
                {"NFCE_POOL_SIZE", "4"}, {"NFCE_LOG_FILE", dir_ + "/" + name + ".log"}};
            auto& c = instances_.emplace_back(std::make_unique<Child>(program_, std::vector<std::string>{}, env));
            c->CloseInput();
            ASSERT_TRUE(c->WaitFor("#> done!\n")) << c->Output();
        }

        // nginx with the documented configuration, on free ports, and a header naming the
        // instance that answered (for the test only).
        std::string site = ReadFile(std::string(NFCE_SOURCE_DIR) + "/docs/nginx/dozadenfce.conf");
        port_ = FreePort();
        Replace(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(ports_[0]));
        Replace(site, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(ports_[1]));
        Replace(site, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
        Replace(site, "location / {", "location / {\n        add_header X-Upstream $upstream_addr always;");
        fs::create_directories(dir_ + "/nginx/tmp");
        fs::permissions(dir_ + "/nginx/tmp", fs::perms::all);
        const std::string n = dir_ + "/nginx";
        std::ofstream(n + "/site.conf") << site;
        std::ofstream(n + "/nginx.conf") << (::getuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
                                         << "pid " << n << "/nginx.pid;\nerror_log " << n << "/error.log;\n"
                                         << "events { worker_connections 512; }\nhttp {\n"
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
    void TearDown() override {
        if (nginx_) {
            nginx_->Signal(SIGQUIT);
            nginx_->Wait();
        }
        for (auto& c : instances_) {
            c->Signal(SIGTERM);
            EXPECT_EQ(c->Wait(), 0);
        }
        fs::remove_all(dir_);
    }

    // The forecourt road of one device: pick two fills, open the coupon, recover it, close it,
    // pay by card. Returns the sale number.
    int Road(Device& d, const std::string& imei, const std::string& terminal, int user, int fillA, int fillB) {
        EXPECT_EQ(d.Call("GET", "/api/posto/abastecidas//0/" + imei).status, 200);
        for (int fill : {fillA, fillB}) {
            HttpResult r = d.Call("GET", "/api/posto/selecionarabastecida/" + std::to_string(fill) + "/" + imei);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "") << "selected";
        }
        HttpResult id = d.Call("GET", "/api/gerarid/NUMORC");
        EXPECT_EQ(id.status, 200);
        const int numorc = std::stoi(id.body);
        json::array items;
        for (int fill : {fillA, fillB}) {
            // Fill n of the demo is on pump B0(1 + n % 4); B01 and B02 draw gasoline, B03 ethanol,
            // B04 diesel.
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
        HttpResult closed = d.Call("GET", "/api/cupom/fechar/" + std::to_string(numorc));
        EXPECT_EQ(closed.status, 200);
        EXPECT_EQ(closed.body, "") << "closed";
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

TEST_F(TwoInstancesTest, TheForecourtRoadThroughNginxWritesEachSaleOnce) {
    Device one{port_, {}, {}}, two{port_, {}, {}};
    int n1 = 0, n2 = 0;
    std::thread t1([&] { n1 = Road(one, "356938035643809", "001", 1, 1012, 1011); });
    std::thread t2([&] { n2 = Road(two, "356938035643817", "002", 2, 1010, 1009); });
    t1.join();
    t2.join();
    ASSERT_NE(n1, n2);
    const std::string sales = std::to_string(n1) + "," + std::to_string(n2);
    EXPECT_EQ(dbs_.CountErp("arqfec", "numorc IN (" + sales + ")"), 2);
    EXPECT_EQ(dbs_.CountErp("arqbai", "numorc IN (" + sales + ")"), 4);
    EXPECT_EQ(dbs_.CountErp("arqorcusud"), 0) << "both coupons closed";
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba IN (1009, 1010, 1011, 1012)"), 0) << "out of the board";
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba IN (1009, 1010, 1011, 1012)"), 4) << "in a coupon, once";
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba IN (1011, 1012) AND numorc = " + std::to_string(n1)), 2);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba IN (1009, 1010) AND numorc = " + std::to_string(n2)), 2);
    EXPECT_EQ(dbs_.CountFe("arqabastecidas"), 8) << "the other fills still pending";
}

TEST_F(TwoInstancesTest, ASessionCookieKeepsADeviceOnOneInstanceWhereTheCookieAloneIsEnough) {
    std::set<std::string> used;
    for (int device = 0; device < 16; ++device) {
        Device d{port_, {}, {}};
        ASSERT_TRUE(d.Settle()) << "device " << device;
        d.upstreams.clear();
        for (int i = 0; i < 4; ++i) {
            HttpResult r = d.Call("GET", "/api/posto/fuelempausa", "", /*withHeader=*/false);
            EXPECT_EQ(r.status, 200) << "the cookie alone, on the instance that knows it";
            EXPECT_EQ(r.body, R"({"result":false})");
        }
        EXPECT_EQ(d.upstreams.size(), 1u) << "one instance for one session";
        used.insert(d.upstreams.begin(), d.upstreams.end());
    }
    EXPECT_EQ(used.size(), 2u) << "devices are spread over both instances";
}
