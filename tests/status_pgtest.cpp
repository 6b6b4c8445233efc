// The technician's status page in a real browser (headless Chromium): it needs Basic
// authentication, loads, and shows the figures of a known state of both databases; a screenshot
// is kept in the build tree (test-artifacts/status.png).
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
constexpr const char* kChromium = "/usr/bin/chromium";

// The value shown by the element with this id.
std::string Shown(const std::string& dom, const std::string& id) {
    std::smatch m;
    if (std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<"))) return m[1];
    return "(no element " + id + ")";
}
}  // namespace

class StatusPageTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        Settings.poolSize = 4;  // as the fixture's pool
        // Two open coupons on terminal 001 and one on 002; two NFC-e requests waiting, the older
        // queued 2 h 5 min ago; pending fills: two on pump B01, one on B02 and one on a pump whose
        // code is markup, one fill already in a coupon.
        dbs_.ExecErp(R"(
            INSERT INTO arqpara VALUES (DATE '2026-12-15');
            INSERT INTO arqorcusud (numorc, codecf) VALUES (11, '001'), (12, '001'), (13, '002');
            CREATE TABLE IF NOT EXISTS srvnfe_arqremessa (datped date, horped varchar(8), numctr integer);
            INSERT INTO srvnfe_arqremessa (datped, horped, numctr) VALUES
                ((localtimestamp - interval '2 hours 5 minutes')::date,
                 to_char(localtimestamp - interval '2 hours 5 minutes', 'HH24:MI:SS'), 1),
                (current_date, to_char(localtimestamp, 'HH24:MI:SS'), 2);
        )");
        dbs_.ExecFe(R"(
            INSERT INTO arqabastecidas (numaba, codbom, qtdlit, numorc) VALUES
                (1, 'B01', 10.5, 0), (2, 'B01', 20, NULL), (3, 'B02', 7.25, 0), (4, '<i>', 1, 0), (5, 'B02', 9, 11);
        )");
    }

    // Chromium as a person's browser would be, without what this closed network refuses.
    int Chromium(const std::vector<std::string>& extra, const std::string& url, std::string& out) {
        const std::string profile = MakeTempDir();
        std::vector<std::string> args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--user-data-dir=" + profile, "--window-size=900,1700"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        Child c(kChromium, args, {});
        int status = c.Wait(std::chrono::seconds(90));
        out = c.Output();
        fs::remove_all(profile);
        return status;
    }
    std::string Url() const { return "http://tecnico:tpw@127.0.0.1:" + std::to_string(port_) + "/status"; }
};

namespace {
// TZ set for the process while it lives, then as it was (the server's threads are idle between
// the test's requests).
class ScopedTz {
public:
    explicit ScopedTz(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> old_;
};
}  // namespace

// The zone the documents' times are written in, and a warning when the host is kept in UTC.
TEST_F(StatusPageTest, ShowsTheTimeZoneAndWarnsWhenItIsUtc) {
    struct Case {
        const char* tz;
        const char* shown;
        bool warned;
    };
    for (const Case c : {Case{"America/Sao_Paulo", "America/Sao_Paulo (UTC-03:00)", false},
                         {":America/Manaus", "America/Manaus (UTC-04:00)", false},
                         {"UTC", "UTC (UTC+00:00)", true},
                         {"Etc/UTC", "Etc/UTC (UTC+00:00)", true}}) {
        SCOPED_TRACE(c.tz);
        const ScopedTz tz(c.tz);
        const std::string page = Page("/status").body;
        EXPECT_EQ(Shown(page, "time-zone"), c.shown);
        EXPECT_EQ(page.find("id=\"time-zone-utc\"") != std::string::npos, c.warned);
        if (c.warned) {
            EXPECT_THAT(page, HasSubstr("set TZ (e.g. TZ=America/Sao_Paulo"));
        }
    }
}

TEST_F(StatusPageTest, NeedsTheTechniciansCredentials) {
    HttpClient c(port_);
    EXPECT_EQ(c.Get("/status").status, 401);
    EXPECT_EQ(Get("/status").status, 401) << "the devices' pair opens no status page";
    HttpResult r = Page("/status");
    EXPECT_EQ(r.Header("set-cookie"), "") << "no session cookie";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/html;charset=utf-8");
    EXPECT_THAT(r.body, Not(HasSubstr("<script"))) << "no scripts";
    EXPECT_THAT(r.body, Not(::testing::ContainsRegex("(src|href)=\"?https?:"))) << "nothing from outside";
}

TEST_F(StatusPageTest, ShowsTheFiguresOfTheDatabasesInABrowser) {
    ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is not installed: run scripts/install-deps.sh --tests";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Get("/api/posto/fuelempausa").status, 200);

    std::string dom;
    ASSERT_EQ(Chromium({"--dump-dom"}, Url(), dom), 0) << dom;
    EXPECT_EQ(Shown(dom, "db-erp-state"), "yes");
    EXPECT_EQ(Shown(dom, "db-fe-state"), "yes");
    EXPECT_THAT(Shown(dom, "db-erp-version"), ::testing::StartsWith("15."));
    EXPECT_EQ(Shown(dom, "server-version"), "3.2.0 (boron) RC7");
    EXPECT_EQ(Shown(dom, "movement-date"), "15/12/2026");
    EXPECT_EQ(Shown(dom, "nfce-waiting"), "2");
    EXPECT_EQ(Shown(dom, "nfce-oldest"), "2 h 5 min");
    EXPECT_EQ(Shown(dom, "coupons-open"), "3");
    EXPECT_EQ(Shown(dom, "fills-pending"), "4");
    EXPECT_EQ(Shown(dom, "fills-B01"), "2");
    EXPECT_EQ(Shown(dom, "fills-B02"), "1");
    EXPECT_THAT(dom, HasSubstr("&lt;i&gt;")) << "texts from the database are escaped";
    EXPECT_THAT(dom, Not(HasSubstr("<i>")));
    // The requests before this one are counted in the last hour.
    EXPECT_GE(std::stoi(Shown(dom, "requests-hour")), 5);
    EXPECT_THAT(Shown(dom, "pool-erp-in-use"), ::testing::MatchesRegex("[0-9]+ of 4")) << "of the pool's size";
    // The charts are drawn: the hour's columns, a bar per pump and per terminal, the pool gauges.
    for (const char* chart : {"chart-hour", "chart-fills", "chart-coupons", "gauge-pool-erp", "gauge-pool-fe"})
        EXPECT_THAT(dom, HasSubstr(std::string("<svg id=\"") + chart + "\"")) << chart;
    EXPECT_THAT(dom, HasSubstr(">pump B01</text>"));
    EXPECT_THAT(dom, HasSubstr(">terminal 001</text>"));

    const fs::path artifacts = fs::path(NFCE_BINARY).parent_path() / "test-artifacts";
    fs::create_directories(artifacts);
    const fs::path shot = artifacts / "status.png";
    fs::remove(shot);
    std::string out;
    ASSERT_EQ(Chromium({"--screenshot=" + shot.string()}, Url(), out), 0) << out;
    ASSERT_TRUE(fs::exists(shot)) << out;
    std::ifstream png(shot, std::ios::binary);
    std::string head(8, '\0');
    png.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(fs::file_size(shot), 20000u) << "a page with its charts, not a blank one";
}

TEST_F(StatusPageTest, ADatabaseThatIsDownLeavesTheRestOfThePage) {
    dbs_.ExecFe("DROP TABLE arqabastecidas");
    const std::string erp = "\"" + dbs_.Erp() + "\"";
    AdminExec("postgres", "ALTER DATABASE " + erp + " ALLOW_CONNECTIONS false");
    AdminExec("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + dbs_.Erp() + "'");
    HttpResult r = Page("/status");
    AdminExec("postgres", "ALTER DATABASE " + erp + " ALLOW_CONNECTIONS true");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Shown(r.body, "db-erp-state"), "no");
    EXPECT_EQ(Shown(r.body, "db-fe-state"), "yes");
    EXPECT_THAT(r.body, HasSubstr("arqabastecidas")) << "the failed section names its error";
    EXPECT_THAT(r.body, HasSubstr("id=\"requests-hour\""));
}

// The emitter's CNPJ or state registration with wrong check digits is shown as a fault.
TEST_F(StatusPageTest, WarnsOfTheEmittersWrongCheckDigits) {
    dbs_.ExecErp("INSERT INTO arqemitentes (codemp, cgcemp, insemp, estemp) VALUES (0, '12.345.678/0001-95', "
                 "'244.123.457.785', 'SP')");
    EXPECT_THAT(Page("/status").body, Not(HasSubstr("id=\"nfce-emitter\"")));
    dbs_.ExecErp("UPDATE arqemitentes SET cgcemp = '12.345.678/0001-90', insemp = '244.123.456.789'");
    const std::string page = Page("/status").body;
    EXPECT_THAT(page, ::testing::ContainsRegex(R"(<p class="error" id="nfce-emitter">the emitter[^<]*CNPJ [^<]*12\.345\.678/0001-90)"));
    EXPECT_THAT(page, ::testing::ContainsRegex(R"(<p class="error" id="nfce-emitter">the emitter[^<]*state registration [^<]*244\.123\.456\.789)"));
}
