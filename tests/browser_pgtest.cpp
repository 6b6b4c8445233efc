// A browser on the shop's network can never be made to write. Headless Chromium reaches the server
// by a LAN name (posto.lan), where a plain-HTTP origin is not a trustworthy one and the browser
// sends no Sec-Fetch-* headers, and visits a page of another name (evil.lan) that navigates,
// posts forms, fetches and loads images and scripts against write routes. The browser holds
// either the technician's credentials (the status page's) or the devices' (typed into the index
// page's URL); over plain HTTP and over TLS; with a Referer and without one. No row changes in
// either database, the technician's pages still work, and a handheld writing meanwhile still writes.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forecourt_fixture.h"
#include "tls_fixture.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kSale = 4242;  // the open coupon the pages try to cancel and close

// Every row of every table of a database, one digest a table (the rows of `skipped` left aside).
std::map<std::string, std::string> Snapshot(const std::string& database, const std::string& skipped = "") {
    std::map<std::string, std::string> out;
    const std::string tables =
        AdminQueryValue(database, "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'");
    std::stringstream list(tables);
    for (std::string t; std::getline(list, t, ',');) {
        const std::string where = t == "sistemamobile" && !skipped.empty() ? " WHERE " + skipped : "";
        out[t] = AdminQueryValue(database, "SELECT md5(COALESCE(string_agg(r::text, '|' ORDER BY r::text), '')) FROM \"" +
                                               t + "\" r" + where);
    }
    return out;
}
// The tables whose rows differ between two snapshots.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [table, digest] : after)
        if (auto it = before.find(table); it == before.end() || it->second != digest) out.push_back(table);
    return out;
}
}  // namespace

class BrowserTest : public WithTlsPort<ForecourtTest> {
protected:
    void SetUp() override {
        ForecourtTest::SetUp();
        dbs_.ExecErp("INSERT INTO sistemamobile (imei, corform, cortituloform) VALUES ('IMEI9', 'AZUL', 'VERDE')");
        ASSERT_EQ(Post("/api/cupom/abrir", Coupon(kSale, {{1001, "G"}})).status, 200);
        site_ = MakeTempDir();
        sitePort_ = FreePort();
        other_ = std::make_unique<Child>("/usr/bin/python3",
                                         std::vector<std::string>{"-m", "http.server", std::to_string(sitePort_), "--bind",
                                                                  "127.0.0.1", "--directory", site_},
                                         std::map<std::string, std::string>{});
        for (int i = 0; i < 100; ++i) {
            try {
                HttpClient probe(sitePort_);
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    void TearDown() override {
        other_.reset();
        fs::remove_all(site_);
        ForecourtTest::TearDown();
    }

    // The other name's page: every way a page can reach the server on its own, against `target`.
    std::string AttackPage(const std::string& site, const std::string& name, const std::string& target, bool noReferrer) {
        const std::string colours = target + "/api/parametro/gravartemamobile/IMEI9/";
        std::ofstream(site_ + "/" + name) << "<html><head>"
                                          << (noReferrer ? R"(<meta name="referrer" content="no-referrer">)" : "") << R"(
</head><body>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe>
<iframe src=")" << colours << R"(FRAME/FRAME"></iframe>
<form id="plain" method="POST" action=")" << target << R"(/api/incluirdav" enctype="text/plain" target="sink1">
<input name='{"numorc":777,"obs":"' value='x"}'></form>
<form id="url" method="POST" action=")" << target << R"(/api/incluirdav" target="sink2">
<input name="numorc" value="778"></form>
<img src=")" << colours << R"(IMG/IMG">
<script src=")" << colours << R"(SCRIPT/SCRIPT"></script>
<script>
fetch(")" << colours << R"(FETCH/FETCH", {credentials: "include", mode: "no-cors"}).catch(() => {});
fetch(")" << target << "/api/cupom/fechar/" << kSale << R"(", {credentials: "include", mode: "no-cors"}).catch(() => {});
document.getElementById("plain").submit();
document.getElementById("url").submit();
setTimeout(() => { location.href = ")" << target << "/api/cupom/cancelar/" << kSale << R"(/IMEI1/true"; }, 1000);
</script></body></html>)";
        return fmt::format("http://{}:{}/{}", site, sitePort_, name);
    }

    std::string Run(const std::vector<std::pair<std::string, int>>& steps) {
        boost::json::array s;
        for (const auto& [url, wait] : steps) s.push_back(boost::json::object{{"url", url}, {"waitMs", wait}});
        const boost::json::object config{
            {"chromium", kChromium},
            {"flags", boost::json::array{"--host-resolver-rules=MAP posto.lan 127.0.0.1, MAP evil.lan 127.0.0.1",
                                         "--ignore-certificate-errors"}},
            {"steps", s}};
        Child browser("/usr/bin/env",
                      {"node", std::string(NFCE_SOURCE_DIR) + "/tests/browser/cross_site.mjs", boost::json::serialize(config)},
                      {});
        EXPECT_EQ(browser.Wait(std::chrono::seconds(150)), 0) << browser.Output();
        return browser.Output();
    }

    int sitePort_ = 0;
    std::string site_;
    std::unique_ptr<Child> other_;
};

// What a browser answer line of this URL says, or "" when the browser got none.
std::string ResponseTo(const std::string& out, const std::string& url) {
    std::smatch m;
    const std::regex line("RESPONSE ([0-9]+) " + std::regex_replace(url, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                          "\n");
    return std::regex_search(out, m, line) ? m[1].str() : "";
}

TEST_F(BrowserTest, APageOfAnotherNameCannotMakeTheBrowserWrite) {
    ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is not installed: run scripts/install-deps.sh --tests";
    struct Case {
        const char* what;
        bool tls;
        bool devicesCredentials;  // the browser was made to hold the devices' pair (else the technician's)
        const char* host = "posto.lan";  // the server's name, and the other page's
        const char* site = "evil.lan";
    };
    const auto erpBefore = Snapshot(dbs_.Erp(), "imei <> 'IMEI2'");
    const auto feBefore = Snapshot(dbs_.Fe());

    // A handheld writes all along (its own colours), with the devices' own request shape.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}, failed{0};
    std::string last;
    std::thread handheld([&] {
        for (int i = 0; !stop; ++i) {
            last = "C" + std::to_string(i);
            const int status = Get("/api/parametro/gravartemamobile/IMEI2/" + last + "/" + last).status;
            (status == 201 ? written : failed)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int n = 0;
    for (const Case& c : std::vector<Case>{{"plain HTTP, the technician logged in", false, false},
                                           {"plain HTTP, the devices' credentials", false, true},
                                           {"TLS, the technician logged in", true, false},
                                           {"TLS, the devices' credentials", true, true},
                                           // Loopback names, where the browser always tells the site.
                                           {"loopback names, the devices' credentials", false, true, "127.0.0.1",
                                            "localhost"}}) {
        SCOPED_TRACE(c.what);
        const std::string scheme = c.tls ? "https" : "http";
        const std::string server = fmt::format("{}:{}", c.host, c.tls ? tlsPort_ : port_);
        const std::string target = scheme + "://" + server;
        const std::string login = c.devicesCredentials ? scheme + "://app:pw@" + server + "/api/"
                                                       : scheme + "://tecnico:tpw@" + server + "/status";
        const std::string withReferrer = AttackPage(c.site, fmt::format("a{}.html", ++n), target, false);
        const std::string withoutReferrer = AttackPage(c.site, fmt::format("a{}.html", ++n), target, true);
        const std::string receipt = target + "/api/nfce/1/" + std::to_string(kSale) + "/danfe";
        const std::string status = scheme + "://tecnico:tpw@" + server + "/status";
        const std::string out = Run({{login, 0}, {withReferrer, 3000}, {withoutReferrer, 3000}, {status, 0}, {receipt, 0}});
        // The page did reach the server: its navigation was answered, and refused.
        const std::string cancel = target + "/api/cupom/cancelar/" + std::to_string(kSale) + "/IMEI1/true";
        EXPECT_THAT(out, HasSubstr("REQUEST GET " + cancel)) << out;
        EXPECT_EQ(ResponseTo(out, cancel), c.devicesCredentials ? "403" : "401") << out;
        EXPECT_EQ(ResponseTo(out, login), "200") << out;
        // The technician's pages still work, with the technician's credentials.
        EXPECT_EQ(ResponseTo(out, status), "200") << out;
        EXPECT_EQ(ResponseTo(out, receipt), "200") << out;

        EXPECT_THAT(Changed(erpBefore, Snapshot(dbs_.Erp(), "imei <> 'IMEI2'")), ::testing::IsEmpty())
            << "tables of the ERP whose rows changed";
        EXPECT_THAT(Changed(feBefore, Snapshot(dbs_.Fe())), ::testing::IsEmpty()) << "tables of the front end whose rows changed";
    }
    stop = true;
    handheld.join();
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(AdminQueryValue(dbs_.Erp(), "SELECT corform FROM sistemamobile WHERE imei = 'IMEI2'"), last)
        << "the handheld's writes went through";
    EXPECT_EQ(dbs_.CountErp("arqorcusud", "numorc = " + std::to_string(kSale)), 1) << "the coupon is still open";
}
