// The HTTP layer through a real socket: authentication and sessions, the answer kinds and error
// groups, parameter conversion, compression, size limits, static files, overload and health.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "api/auth.h"
#include "api/http_server.h"
#include "api/metrics.h"
#include "api/read_pipeline.h"
#include "parallel.h"
#include "http_client.h"
#include "pg_harness.h"
#include "process.h"
#include "server/config.h"
#include "server/coroutine.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
// Runs the server in the test process and talks to it over sockets, checking status, headers,
// bodies, logs and counters. The handlers below provoke chosen behaviours and are added to the
// API's own routes; the fixture registers databases, writes a document root and starts a host on a
// free port for each test. Tests needing other settings stop that host and start another on the
// same port, or derive a fixture that overrides Configure. The gate, the default logger, Settings
// and the working folder are shared by the whole process, so they are put back after use, and
// counters are compared as differences.
std::mutex g_gateMutex;
// Open unless a test closes it, so Block normally returns at once. Handlers read it on server
// threads while the test writes it, hence the mutex.
bool g_gateOpen = true;

// The length of the answer identifies the request, which the pipelining test uses to check order
// and the compression test to sit on either side of the threshold.
Answer Bytes(Context& c) { return RenderText(std::string(static_cast<std::size_t>(c.Int("n")), 'x')); }
Answer Params(Context& c) {
    // Goes through the typed accessors, so the answer shows the converted values: "1e3" comes back
    // as 1000 and "TRUE" as true.
    return RenderText(fmt::format("{}|{}|{}|{}", c.Int("i"), c.Float("d"), c.Bool("b"), c.Text("s")));
}
// The quotes and the line break are there to be escaped: copied raw, they would break the JSON
// body or the status line.
Answer Fail(Context&) { throw Error("EBoom", "falhou \"aqui\"\r\nlinha 2"); }
// Waits for the gate as a request waits for anything: suspended (its loop serves the others).
Answer Block(Context&) {
    for (;;) {
        {
            // The lock ends with this inner block, before the sleep. Held across the suspension,
            // it would stop the other waiting requests and the test that wants to open the gate.
            std::lock_guard lock(g_gateMutex);
            if (g_gateOpen) break;
        }
        co::SleepFor(std::chrono::milliseconds(5));
    }
    return RenderText("{}");
}
Answer Types(Context&) {
    db::Connection c(db::kErp);
    // "Id" is quoted to keep its capital, so the lower-case name in the answer comes from the
    // rendering and not from PostgreSQL. The char(4), numeric and timestamp values are chosen for
    // their padding, trailing zeros and fraction.
    return RenderQuery(c.Open(
        "SELECT 1::int AS \"Id\", 'a\"b'::varchar AS txt, 'ab'::char(4) AS code, 12.5000::numeric(15,4) AS price, "
        "3.0::numeric AS whole, 0.1::float8 AS f, true AS ok, NULL::int AS nothing, DATE '2026-12-13' AS d, "
        "TIMESTAMP '2026-12-13 08:30:05.25' AS ts, TIME '14:05:09' AS tm"));
}
// Does not look at the body, which lets the size and memory tests post plain filler and still
// expect 201.
Answer Created(Context&) { return RenderS201(); }
// A short read of two statements whose second fails for a divisor of 0 ("division by zero"), on
// the loop's session or on a worker alike: the first one's rows come before the error.
std::string DoubleSql() { return "SELECT $1::int * 2 AS twice"; }
// Integer division, so 100 / 3 gives 33; a zero makes the server raise the error while DoubleSql
// succeeds for the same parameter.
std::string DivideSql() { return "SELECT 100 / $1::int AS v, pg_backend_pid() AS pid"; }
// One list per statement, in the order kDivideRead names them. Both statements take the same n,
// sent as text.
std::vector<std::vector<std::string>> DivideParams(const Context& c) {
    return {{std::to_string(c.Int("n"))}, {std::to_string(c.Int("n"))}};
}
// Serves the batched read and the plain handler alike, so both paths give the same text: n = 3
// answers "33/6". It expects the doubled value in rs[0] and the quotient in rs[1].
Answer DivideRows(Context&, std::span<db::ResultSet> rs) {
    return RenderText(rs[1].FieldByName("v").AsString() + "/" + rs[0].FieldByName("twice").AsString());
}
// The same read done by itself on a connection, the reference for what the batched path must
// answer.
Answer Divide(Context& c) {
    db::Connection conn(db::kErp);
    db::Query q(conn);
    std::vector<db::ResultSet> rs;
    q.Sql("SELECT CAST(:n AS int) * 2 AS twice").SetInteger("n", c.Int("n"));
    // Stored before q gets its next statement, and in the order DivideRows indexes.
    rs.push_back(std::move(q.Open()));
    q.Sql("SELECT 100 / CAST(:n AS int) AS v, pg_backend_pid() AS pid").SetInteger("n", c.Int("n"));
    rs.push_back(std::move(q.Open()));
    return DivideRows(c, rs);
}
// The positions tie the parts together: the first statement goes with the first parameter list and
// with rs[0], the second with the second list and rs[1]. Reordering one part means reordering the
// others.
const PipelinedRead kDivideRead{{{&DoubleSql, "I"}, {&DivideSql, "I"}}, &DivideParams, &DivideRows};
// A statement the server refuses with a DETAIL ("json") or a HINT (any other kind).
Answer DbError(Context& c) {
    db::Connection conn(db::kErp);
    return RenderQuery(conn.Open(c.Text("kind") == "json" ? "SELECT 'abc'::jsonb" : "SELECT no_such_function()"));
}

using G = ErrorGroup;
// Fail is registered under four error groups, so differences between those answers come from the
// group alone; DbError is likewise there under two. The divide route carries both its handler and
// a pointer to kDivideRead, which has static lifetime and so outlasts the servers.
const Route kTestRoutes[] = {
    {"GET", "/api/test/bytes/($n)", "I", &Bytes},
    {"GET", "/api/test/params/($i)/($d)/($b)/($s)", "IDBS", &Params},
    {"GET", "/api/test/g1", "", &Fail, G::G1},
    {"GET", "/api/test/g2", "", &Fail, G::G2},
    {"GET", "/api/test/g3", "", &Fail, G::G3},
    {"GET", "/api/test/g4", "", &Fail, G::G4},
    {"GET", "/api/test/block", "", &Block},
    {"GET", "/api/test/types", "", &Types},
    {"POST", "/api/test/created", "", &Created, G::G1},
    {"GET", "/api/test/dberror/($kind)", "S", &DbError, G::G1},
    {"GET", "/api/test/dberror3/($kind)", "S", &DbError, G::G3},
    {"GET", "/api/test/divide/($n)", "I", &Divide, G::G1, Auth::Basic, Runs::ShortRead, &kDivideRead},
};

// GoogleTest builds a new object for each test, so the databases, folder, port and server are a
// test's own. The password hashes are static and made once per suite. Members such as routes_ and
// hash_ stay at hand for the tests that build a second host.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hash_ = HashApiPassword("s3cret");
        statusHash_ = HashApiPassword("t3cnico");
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        // The overload test holds 1024 client sockets while the server, in this same process,
        // holds the other ends: over 2048 descriptors, which a low soft limit would not allow.
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    void SetUp() override {
        // Registered before the server starts, since its routes open sessions on these databases.
        dbs_.Register({.enabled = true, .size = 4, .waitMs = 3000, .statementTimeoutMs = 5000,
                       .connectTimeoutS = 2});
        root_ = MakeTempDir();
        fs::create_directories(root_ + "/www/sub");
        std::ofstream(root_ + "/www/index.html") << "<p>home</p>";
        std::ofstream(root_ + "/www/sub/b.css") << "body{}";
        // Lies beside www, just outside the document root; the static file test tries to reach it
        // by several spellings and through the link made next.
        std::ofstream(root_ + "/secret.txt") << "secret";
        fs::create_symlink(root_ + "/secret.txt", root_ + "/www/link.txt");
        routes_.assign(ApiRoutes().begin(), ApiRoutes().end());
        // Added behind the API's own routes, so the real ones are served in these tests too.
        routes_.insert(routes_.end(), std::begin(kTestRoutes), std::end(kTestRoutes));
        WebSettings ws;
        ws.documentRoot = root_ + "/www";
        ws.serverName = "TESTSERVER";
        ws.realm = "TESTREALM";
        ws.apiUser = "app";
        ws.apiPasswordHash = hash_;
        ws.statusUser = "tecnico";
        ws.statusPasswordHash = statusHash_;
        ws.accessLog = false;
        // Runs after the defaults are filled in and before the host is created, so a derived
        // fixture can change or clear what is set above.
        Configure(ws);
        port_ = FreePort();
        server_ = CreateHttpHost(port_, ws, routes_, 4);
        server_->Start();
        // Complete header lines with their line end, ready to be joined with further ones.
        auth_ = BasicHeader("app", "s3cret");
        technician_ = BasicHeader("tecnico", "t3cnico");
    }
    void TearDown() override {
        {
            std::lock_guard lock(g_gateMutex);
            // A test that stopped at a failed assertion may leave requests waiting in Block;
            // opening the gate lets them finish before the server is stopped.
            g_gateOpen = true;
        }
        // Stopped before its document root is deleted.
        server_->Stop();
        fs::remove_all(root_);
    }
    HttpResult Get(std::string_view path, std::string_view headers = "") {
        // A new connection per call, so nothing but the headers passed in links one request to the
        // next.
        HttpClient c(port_);
        return c.Get(path, headers);
    }

    // A fixture's own settings for the server.
    virtual void Configure(WebSettings&) {}

    static inline std::string hash_, statusHash_;
    TestDatabases dbs_;
    std::string root_, auth_, technician_;
    std::vector<Route> routes_;
    int port_ = 0;
    std::unique_ptr<HttpHost> server_;
};
}  // namespace

TEST_F(HttpTest, BasicAuthenticationAndTheSessionCookie) {
    HttpResult none = Get("/api/");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.Header("www-authenticate"), "Basic realm='TESTREALM'");
    EXPECT_EQ(none.Header("content-type"), "text/plain");
    EXPECT_EQ(none.body, "401: Not authorized\r\nTESTSERVER");
    EXPECT_EQ(none.Header("server"), "TESTSERVER");

    // The Accept header alone turns the plain text refusal into an HTML page.
    HttpResult html = Get("/api/", "Accept: text/html,*/*\r\n");
    EXPECT_EQ(html.body, "<html><body><h1>401: Not authorized</h1><p>TESTSERVER</p></body></html>");

    // Cleared first, so the value checked after the loop must come from the logins in this table.
    CodigoUsuarioAutenticado = 0;
    struct Case { std::string header; int status; };
    // Run in order: the good header stands twice at the end so that the second is answered from
    // the cache. The user name is compared with its case and the scheme is not; credentials must
    // split into exactly two parts at the colon.
    for (const auto& c : std::vector<Case>{
             {BasicHeader("app", "wrong"), 401},
             {BasicHeader("APP", "s3cret"), 401},
             {BasicHeader("app", "s3cret:x"), 401},   // three parts
             {"Authorization: Basic " + Base64("app") + "\r\n", 401},
             {"Authorization: Basic !!!\r\n", 401},
             {"Authorization: Bearer abc\r\n", 401},
             {"Authorization: XXXXX " + Base64("app:s3cret") + "\r\n", 401},   // only the Basic scheme
             {"Authorization: Basi: " + Base64("app:s3cret") + "\r\n", 401},
             {"Authorization: Bearer " + Base64("app:s3cret") + "\r\n", 401},
             {"Authorization: bAsIc " + Base64("app:s3cret") + "\r\n", 200},   // any case
             {"Authorization: Basic\r\n", 401},
             {auth_, 200},
             {auth_, 200},  // the second time from the cache of verified headers
         })
        EXPECT_EQ(Get("/api/", c.header).status, c.status) << c.header;
    EXPECT_EQ(CodigoUsuarioAutenticado.load(), 123);

    HttpResult ok = Get("/api/", auth_);
    EXPECT_EQ(ok.Header("content-type"), "text/html;charset=utf-8");
    EXPECT_THAT(ok.body, HasSubstr("API RESTFULL NFC-e"));
    std::string cookie = ok.Header("set-cookie");
    ASSERT_THAT(cookie, ::testing::StartsWith("dtsessionid="));
    // Keeps the name=value pair and drops the attributes after ';', which a client does not send
    // back.
    std::string id = cookie.substr(0, cookie.find(';'));
    // The session must be found among other cookies, not only when it stands first.
    EXPECT_EQ(Get("/api/", "Cookie: theme=x; " + id + "\r\n").status, 200) << "the session authenticates";
    EXPECT_EQ(Get("/api/", "Cookie: dtsessionid=forged\r\n").status, 401);
    // Many sessions later the first one still holds: nothing is kept, nothing is dropped.
    for (int i = 0; i < 3; ++i) Get("/api/", auth_);
    EXPECT_EQ(Get("/api/", "Cookie: " + id + "\r\n").status, 200);
}

// Instances of one installation share the session key and the password: a cookie one opened is
// taken by the others and by itself after a restart; one signed under another key or password,
// or changed in any part, is refused; an old one is refused unless the header comes along.
TEST_F(HttpTest, ASessionCookieIsSignedAndTakenByEveryInstanceWithTheKey) {
    const std::string key = "the shop's session key, 32 chars";
    // A server with its own port and settings. Status sends the bare cookie value under the right
    // name, with further header lines in front when given.
    struct Instance {
        int port;
        std::unique_ptr<HttpHost> host;
        int Status(const std::string& cookie, const std::string& header = "") const {
            HttpClient c(port);
            return c.Get("/api/", header + "Cookie: dtsessionid=" + cookie + "\r\n").status;
        }
    };
    // Builds and starts an instance on a fresh port; an empty key leaves it to draw its own, and
    // the age is in seconds, a day by default.
    auto start = [&](std::string sessionKey, const std::string& password, std::int64_t maxAge = 86400) {
        WebSettings ws;
        ws.apiUser = "app";
        ws.apiPasswordHash = HashApiPassword(password);  // salted anew: differs on every instance
        // Made from the password alone, whereas the hash above is salted anew. The second instance
        // has another hash and still takes the cookie, while one with another password refuses it.
        ws.passwordStamp = PasswordStamp(password);
        ws.sessionKey = std::move(sessionKey);
        ws.sessionMaxAgeS = maxAge;
        ws.accessLog = false;
        Instance i{FreePort(), nullptr};
        i.host = CreateHttpHost(i.port, ws, routes_, 2);
        i.host->Start();
        return i;
    };
    // Logs in and returns the text between the first '=' and the first ';', the bare cookie value,
    // or an empty text when no cookie was set.
    auto login = [](const Instance& i, const std::string& password) {
        HttpClient c(i.port);
        const std::string set = c.Get("/api/", BasicHeader("app", password)).Header("set-cookie");
        const auto eq = set.find('='), semi = set.find(';');
        return eq == std::string::npos ? std::string() : set.substr(eq + 1, semi - eq - 1);
    };

    Instance a = start(key, "s3cret"), b = start(key, "s3cret");
    const std::string cookie = login(a, "s3cret");
    ASSERT_FALSE(cookie.empty());
    {
        HttpClient c(b.port);
        HttpResult r = c.Get("/api/", "Cookie: dtsessionid=" + cookie + "\r\n");
        EXPECT_EQ(r.status, 200) << "another instance with the key takes it";
        // A new cookie here would mean the foreign session was not truly accepted but replaced.
        EXPECT_EQ(r.Header("set-cookie"), "") << "and opens no session of its own";
    }
    a.host->Stop();
    // The replacement has another port and another salted hash; the key and the password are what
    // it shares with the stopped one.
    a = start(key, "s3cret");
    EXPECT_EQ(a.Status(cookie), 200) << "a restart keeps the sessions";

    // Another key, another password: every session ends.
    EXPECT_EQ(start("another key of 32 characters ...", "s3cret").Status(cookie), 401);
    EXPECT_EQ(start(key, "n3w-password").Status(cookie), 401);
    // Without the setting each process draws its own key.
    Instance own = start("", "s3cret");
    const std::string ownCookie = login(own, "s3cret");
    EXPECT_EQ(own.Status(ownCookie), 200);
    // The second keyless instance draws a different key, so the cookie that has just worked on its
    // own server fails here.
    EXPECT_EQ(start("", "s3cret").Status(ownCookie), 401);

    // The cookie is "s1.<since>.<user>.<signature>": any part changed or cut is refused.
    const auto d1 = cookie.find('.'), d2 = cookie.find('.', d1 + 1), d3 = cookie.rfind('.');
    // Cut at the dots: the log-in time lies between the first and second, the signature after the
    // last.
    const std::string since = cookie.substr(d1 + 1, d2 - d1 - 1), signature = cookie.substr(d3 + 1);
    // A well-formed cookie for the same user whose one defect is the key it was signed with.
    const std::string reSigned = login(start("another key of 32 characters ...", "s3cret"), "s3cret");
    struct Case {
        std::string what, value;
    };
    // Each value is derived from the good cookie or a foreign one, so a refusal points at the part
    // changed. The spliced case joins the good fields to a foreign signature, and "s1..." has the
    // right number of parts with nothing in them.
    for (const auto& c : std::vector<Case>{
             {"truncated", cookie.substr(0, cookie.size() - 1)},
             {"without its signature", cookie.substr(0, d3 + 1)},
             {"signature only", signature},
             {"signed under another key", reSigned},
             {"another key's signature spliced in", cookie.substr(0, d3 + 1) + reSigned.substr(reSigned.rfind('.') + 1)},
             {"older log-in time", cookie.substr(0, d1 + 1) + std::to_string(std::stoll(since) - 1) + cookie.substr(d2)},
             {"another user", cookie.substr(0, d2 + 1) + "YWRt" + cookie.substr(d3)},
             {"another version", "s2" + cookie.substr(2)},
             {"signature of another length", cookie + "AA"},
             {"empty", ""},
             {"dots", "s1..."},
             {"oversized", cookie + std::string(600, 'A')},
         })
        EXPECT_EQ(b.Status(c.value), 401) << c.what;
    // Shows that the refusals above came from the values and not from the instance turning
    // everything away after so many failures.
    EXPECT_EQ(b.Status(cookie), 200) << "the original still holds";

    // Past its maximum age a session is refused; the device's header opens a new one.
    Instance brief = start(key, "s3cret", 1);
    const std::string briefCookie = login(brief, "s3cret");
    EXPECT_EQ(brief.Status(briefCookie), 200);
    // More than two full seconds against a limit of one, so a time kept in whole seconds is past
    // it as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(brief.Status(briefCookie), 401) << "too old";
    HttpClient withHeader(brief.port);
    // Both are sent: the stale cookie must not spoil valid credentials, and the answer has to
    // bring a fresh session.
    HttpResult renewed = withHeader.Get("/api/", auth_ + "Cookie: dtsessionid=" + briefCookie + "\r\n");
    EXPECT_EQ(renewed.status, 200);
    EXPECT_THAT(renewed.Header("set-cookie"), ::testing::StartsWith("dtsessionid=s1."));
}

TEST_F(HttpTest, ParametersAreConvertedBeforeTheAction) {
    // The path is split before it is decoded, so %2F becomes a slash inside the last value instead
    // of starting a new segment.
    EXPECT_EQ(Get("/api/test/params/-5/2.5/TRUE/a%20b%2Fc", auth_).body, "-5|2.5|true|a b/c");
    EXPECT_EQ(Get("/api/test/params/7/1e3/0/", auth_).body, "7|1000|false|") << "an empty text segment";
    struct Case { const char* path; const char* message; };
    // An empty segment counts as an empty value and is not skipped, 99999999999 is refused instead
    // of being cut to 32 bits, and the comma is no decimal separator here. The parameter's name
    // appears in each message.
    for (auto c : {Case{"/api/test/params/x/1/1/s",
                        "Invalid Integer value for param [i] - [CLASS: EConvertError][MSG: 'x' is not a valid integer value]"},
                   {"/api/test/params//1/1/s",
                    "Invalid Integer value for param [i] - [CLASS: EConvertError][MSG: '' is not a valid integer value]"},
                   {"/api/test/params/99999999999/1/1/s",
                    "Invalid Integer value for param [i] - [CLASS: EConvertError][MSG: '99999999999' is not a valid integer value]"},
                   {"/api/test/params/1/2,5/1/s",
                    "Invalid Float value for param [d] - [CLASS: EConvertError][MSG: '2,5' is not a valid floating point value]"},
                   {"/api/test/params/1/1/talvez/s",
                    "Invalid boolean value for parameter b. Boolean parameters accepts only \"true\"/\"false\" or \"1\"/\"0\"."}}) {
        HttpResult r = Get(c.path, auth_);
        EXPECT_EQ(r.status, 400) << c.path;
        // The body is compared whole, key order included, and the expected message goes through
        // JsonEscaped because it contains quotes.
        EXPECT_EQ(r.body, std::string(R"({"classname":"EWebException","items":[],"statuscode":400,"reasonstring":"error","message":)") +
                              "\"" + JsonEscaped(c.message) + "\",\"data\":null}");
    }
}

TEST_F(HttpTest, NotFoundAndErrorGroups) {
    HttpResult nf = Get("/api/nada", auth_);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.reason, "[EWebException] Not Found");
    EXPECT_EQ(nf.body, R"({"classname":"EWebException","items":[],"statuscode":404,"reasonstring":"error","message":"[EWebException] Not Found","data":null})");
    EXPECT_EQ(Get("/api/test/created", auth_).status, 404) << "a route of another method";
    EXPECT_EQ(Get("/api/nada").status, 404) << "no route: no authentication either";

    // Fail's message as it must look inside JSON; the raw string keeps the backslashes as literal
    // characters.
    const std::string msg = R"(falhou \"aqui\"\r\nlinha 2)";
    // This group leaves the class name empty, while the next one fills in the exception's class.
    HttpResult g1 = Get("/api/test/g1", auth_);
    EXPECT_EQ(g1.status, 500);
    EXPECT_EQ(g1.body, R"({"classname":"","items":[],"statuscode":500,"reasonstring":"error","message":")" + msg + R"(","data":null})");
    HttpResult g2 = Get("/api/test/g2", auth_);
    EXPECT_EQ(g2.status, 500);
    EXPECT_THAT(g2.body, HasSubstr(R"("classname":"EBoom")"));
    // The failure travels with status 200 in this group, as a bare name and value without braces,
    // so a client has to read the body to notice it.
    HttpResult g3 = Get("/api/test/g3", auth_);
    EXPECT_EQ(g3.status, 200);
    EXPECT_EQ(g3.body, R"("result":"ERRO: )" + msg + "\"");
    // The message is dropped altogether here and a fixed text is sent.
    HttpResult g4 = Get("/api/test/g4", auth_);
    EXPECT_EQ(g4.status, 200);
    EXPECT_EQ(g4.body, R"({"result":"ERRO"})");

    HttpClient c(port_);
    HttpResult s201 = c.Request("POST", "/api/test/created", auth_, "{}");
    EXPECT_EQ(s201.status, 201);
    EXPECT_EQ(s201.body, R"({"classname":"","items":[],"statuscode":201,"reasonstring":"ok","message":"ok","data":null})");
    EXPECT_EQ(s201.Header("content-type"), "application/json;charset=utf-8");
}

TEST_F(HttpTest, ResultSetsAreArraysOfObjectsWithLowerCaseNames) {
    HttpResult r = Get("/api/test/types", auth_);
    // char(4) keeps its padding, numerics lose trailing zeros, the timestamp gets three fraction
    // digits and a Z although its column has no zone, and NULL becomes null without quotes.
    EXPECT_EQ(r.body,
              R"([{"id":1,"txt":"a\"b","code":"ab  ","price":12.5,"whole":3,"f":0.1,"ok":true,"nothing":null,)"
              R"("d":"2026-12-13","ts":"2026-12-13T08:30:05.250Z","tm":"14:05:09"}])");
}

TEST_F(HttpTest, CompressionAboveTheThresholdByTheFirstAcceptedEncoding) {
    struct Case { int size; const char* accept; const char* encoding; };
    // 1024 bytes stay plain and 1025 are compressed. The header's own order decides, blanks and
    // case are ignored, and an encoding the server does not offer, such as br, is passed over for
    // the next.
    for (auto c : {Case{1024, "gzip", ""}, {1025, "gzip", "gzip"}, {1025, "deflate, gzip", "deflate"},
                   {1025, " GZIP , deflate", "gzip"}, {1025, "br, deflate", "deflate"}, {1025, "br", ""},
                   {5000, "", ""}}) {
        // An empty entry leaves the header out entirely instead of sending it without a value.
        std::string headers = auth_ + (*c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "");
        HttpResult r = Get("/api/test/bytes/" + std::to_string(c.size), headers);
        EXPECT_EQ(r.Header("content-encoding"), c.encoding) << c.size << " " << c.accept;
        // "deflate" is unpacked as a zlib stream, "gzip" as gzip; a body without an encoding is
        // compared as it came.
        std::string body = *c.encoding ? Inflate(r.body, std::string(c.encoding) == "gzip") : r.body;
        EXPECT_EQ(body, std::string(static_cast<std::size_t>(c.size), 'x'));
    }
}

TEST_F(HttpTest, OversizedRequestsAreRefused) {
    {
        HttpClient c(port_);
        // Announces one byte more than 100 MiB (104857600) and sends no body, so the refusal must
        // come from the length alone.
        c.Send("POST /api/test/created HTTP/1.1\r\nHost: x\r\n" + auth_ + "Content-Length: 104857601\r\n\r\n");
        HttpResult r = c.Read();
        EXPECT_EQ(r.status, 413);
        EXPECT_THAT(r.body, HasSubstr("Request size exceeded the max allowed size [102400 KiB] (1)"));
    }
    {
        HttpClient c(port_);
        c.Send("POST /api/test/created HTTP/1.1\r\nHost: x\r\n" + auth_ + "Transfer-Encoding: chunked\r\n\r\n");
        std::string chunk(1 << 20, 'a');
        // Chunk sizes are written in hexadecimal: 100000 is 1048576 bytes, the length of the chunk
        // built above.
        std::string framed = "100000\r\n" + chunk + "\r\n";
        // No total is announced, so the server has to count: the 101st MiB passes the limit of
        // 100. The loop ends early if the connection is lost while sending.
        for (int i = 0; i < 101 && c.Connected(); ++i) c.Send(framed);
        c.Send("0\r\n\r\n");
        HttpResult r = c.Read();
        EXPECT_EQ(r.status, 413);
        // The number at the end tells the two refusals apart: (1) for an announced length, (2) for
        // a chunked body that grew too long.
        EXPECT_THAT(r.body, HasSubstr("(2)"));
    }
    HttpClient c(port_);
    EXPECT_EQ(c.Request("POST", "/api/test/created", auth_, std::string(100000, ' ')).status, 201);
}

TEST_F(HttpTest, StaticFilesStayInsideTheDocumentRoot) {
    HttpResult home = Get("/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, "<p>home</p>");
    EXPECT_EQ(home.Header("content-type"), "text/html;charset=utf-8");
    HttpResult css = Get("/sub/b.css", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.Header("content-type"), "text/css");
    // Climbs out by plain, percent-encoded and backslash spellings, by an absolute path and by the
    // symbolic link. A folder and a name with an encoded NUL are refused in the same way.
    for (const char* bad : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/sub%2f..%2f..%2fsecret.txt",
                            "/..%5csecret.txt", "//etc/passwd", "/link.txt", "/sub/", "/sub", "/index.html%00.css"}) {
        HttpClient c(port_);
        // Written out by hand, so the path goes on the wire exactly as listed.
        c.Send(std::string("GET ") + bad + " HTTP/1.1\r\nHost: x\r\n\r\n");
        HttpResult r = c.Read();
        EXPECT_EQ(r.status, 404) << bad;
        // "secret" is both the content and part of the file's name, so the answer may not echo the
        // path either.
        EXPECT_THAT(r.body, Not(HasSubstr("secret"))) << bad;
    }
}

TEST_F(HttpTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
    HttpClient c(port_);
    // Both requests leave in one write before an answer is read, so the second waits in the server
    // behind the first.
    c.Send("GET /api/test/bytes/3 HTTP/1.1\r\nHost: x\r\n" + auth_ + "\r\nGET /api/test/bytes/5 HTTP/1.1\r\nHost: x\r\n" +
           auth_ + "\r\n");
    EXPECT_EQ(c.Read().body, "xxx");
    EXPECT_EQ(c.Read().body, "xxxxx");
    // The connection must still be usable after the pipelined pair.
    EXPECT_EQ(c.Get("/api/test/bytes/1", auth_).body, "x");
}

// Connections the kernel could not queue for accept (the listen queue full), machine-wide.
long ListenOverflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    // The file comes in pairs of lines, the names and then the values, so two are read at a time.
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        // Both lines begin with the same prefix word, so walking them in step keeps a name and its
        // value in the same column.
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    // Reached when the counter is not listed. The result only feeds a failure message, so no test
    // depends on it.
    return -1;
}

TEST_F(HttpTest, PastTheInProcessLimitTheAnswerIs503) {
    {
        std::lock_guard lock(g_gateMutex);
        // Closed before the requests are sent, so they stay in process until the count has been
        // checked.
        g_gateOpen = false;
    }
    ASSERT_EQ(Get("/api/", auth_).status, 200);  // the header is known before the rush
    const long overflowsBefore = ListenOverflows();
    std::vector<std::unique_ptr<HttpClient>> held;
    // One connection per request, kept in the vector: a client that went out of scope would close
    // its socket and give its place back.
    for (int i = 0; i < 1024; ++i) {
        held.push_back(std::make_unique<HttpClient>(port_));
        held.back()->Send("GET /api/test/block HTTP/1.1\r\nHost: x\r\n" + auth_ + "\r\n");
    }
    // Until the server has taken all of them in, read from the server's own counter: a probe over
    // HTTP (/metrics) is a request in process too and would take a place from a held one still on
    // its way. The wait covers the kernel's retries of a connect the listen queue could not take
    // (1, 3, 7, 15 s).
    auto& inProcess = Metrics::Instance().inProcess;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls with a deadline so that a request which never arrives ends in the message below and
    // not in an endless wait.
    while (inProcess.load() < 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(inProcess.load(), 1024) << "the held requests never all came in; the listen queue overflowed "
                                      << ListenOverflows() - overflowsBefore << " times meanwhile (machine-wide)";
    // One request more than the 1024 held: the answer has to come at once although the gate is
    // still closed.
    HttpResult busy = Get("/api/test/bytes/1", auth_);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("retry-after"), "1");
    EXPECT_THAT(busy.body, HasSubstr("Server busy: too many requests in process"));
    {
        std::lock_guard lock(g_gateMutex);
        g_gateOpen = true;
    }
    int ok = 0;
    // Read after the gate opened; the 503 must not have cost one of the waiting requests its
    // answer.
    for (auto& c : held) ok += c->Read().status == 200;
    EXPECT_EQ(ok, 1024);
    // The places are given back once the held requests are answered.
    EXPECT_EQ(Get("/api/test/bytes/1", auth_).status, 200);
}

TEST_F(HttpTest, HealthAndMetrics) {
    HttpResult h = Get("/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_THAT(h.body, HasSubstr(R"("status":"ok")"));

    // The front end's database goes away.
    auto& m = db::ConnectionManager::Instance();
    const PgCluster& cl = TestCluster();
    // Redefines the front end's database on a free port where no server listens, so connecting
    // fails while the ERP's database goes on answering.
    m.AddConnectionDef(db::kFrontEnd, "PG", {"DriverID=PG", "Database=" + dbs_.Fe(), "User_Name=postgres",
                                             "Server=127.0.0.1", "Port=" + std::to_string(FreePort())});
    std::ostringstream captured;
    auto old = spdlog::default_logger();
    // The default logger is shared by the process, so this catches what the server's threads write
    // while they answer.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)));
    h = Get("/healthz");
    // Put back before the checks, so later lines no longer go to the local stream.
    spdlog::set_default_logger(old);
    EXPECT_EQ(h.status, 503);
    // No login here: which database failed, never its host, port or role; the reason is logged.
    EXPECT_EQ(h.body, R"({"CONEXAO_SERVIDOR_QUIVAR_ESTOQUE":"ok","CONEXAO_SERVIDOR_DBBEXLORLOC":"fail","status":"fail"})");
    EXPECT_THAT(captured.str(), HasSubstr("/healthz: the database CONEXAO_SERVIDOR_DBBEXLORLOC does not answer: connection to server at"));
    (void)cl;

    // Gives the route a counted request before the metrics are read.
    Get("/api/test/bytes/2", auth_);
    HttpResult mt = Get("/metrics");
    EXPECT_EQ(mt.status, 200);
    // The label is the route's pattern, not the path asked for, so different parameters share one
    // series and their values stay out of the metrics. The raw string needs its own delimiter
    // because the pattern contains )" itself.
    EXPECT_THAT(mt.body, HasSubstr(R"x(nfce_http_requests_total{route="/api/test/bytes/($n)",status="200"})x"));
    EXPECT_THAT(mt.body, HasSubstr("nfce_http_request_duration_seconds_bucket{le=\"+Inf\"}"));
    EXPECT_THAT(mt.body, HasSubstr(R"(nfce_db_sessions{definition="CONEXAO_SERVIDOR_QUIVAR_ESTOQUE",state="idle"})"));
    EXPECT_THAT(mt.body, HasSubstr("nfce_web_sessions_opened_total "));
}

TEST_F(HttpTest, TheAccessLogNamesRoutesAndNeverSecrets) {
    // The fixture's server runs with the access log off, so one with the default setting takes its
    // port.
    server_->Stop();
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    server_ = CreateHttpHost(port_, ws, routes_, 2);
    server_->Start();
    std::ostringstream captured;
    auto old = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    spdlog::set_default_logger(logger);
    Get("/api/test/params/1/2/true/pw", auth_);
    // The extra segment keeps this from matching the login route, so the password sits in a path
    // no pattern covers.
    Get("/api/acesso/efetuarlogin/1/minhasenha/extra", auth_);
    // Unmatched (wrong method, other case, extra segment): still no segment after the operation.
    for (const char* path : {"/API/Acesso/efetuarlogin/2/outrasenha", "/Api/ACESSO/EfetuarLogin/3/senha3/x",
                             "//api/acesso/efetuarlogin/1/senha4", "/api//acesso///efetuarlogin/1/senha5"}) {
        HttpClient c(port_);
        c.Request("POST", path, auth_, "");
    }
    spdlog::set_default_logger(old);
    std::string log = captured.str();
    // A matched request is logged by its pattern, which leaves the last parameter, "pw", out of
    // the line.
    EXPECT_THAT(log, HasSubstr("GET /api/test/params/($i)/($d)/($b)/($s) 200"));
    EXPECT_THAT(log, Not(HasSubstr("minhasenha")));
    EXPECT_THAT(log, Not(HasSubstr("outrasenha")));
    EXPECT_THAT(log, Not(HasSubstr("senha3")));
    EXPECT_THAT(log, Not(HasSubstr("senha4"))) << "repeated slashes";
    EXPECT_THAT(log, Not(HasSubstr("senha5")));
    // Without a route to name, the path is shown as sent up to the operation, and what follows is
    // replaced by dots.
    EXPECT_THAT(log, HasSubstr("POST /API/Acesso/efetuarlogin/... 404"));
    // Neither the encoded header nor the plain password may show up.
    EXPECT_THAT(log, Not(HasSubstr(Base64("app:s3cret"))));
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));
}

TEST_F(HttpTest, ATricklingClientIsDropped) {
    server_->Stop();
    // Settings is global: it is changed before the host is created and reset right after the
    // start, so the short limit does not reach the servers of later tests.
    Settings.httpHeaderTimeoutS = 1;
    WebSettings ws;
    server_ = CreateHttpHost(port_, ws, routes_, 2);
    server_->Start();
    Settings = {};
    HttpClient c(port_);
    // The blank line that ends the headers is missing, so the server is left waiting for more.
    c.Send("GET /api/ HTTP/1.1\r\nHost: x\r\n");
    auto started = std::chrono::steady_clock::now();
    HttpResult r = c.Read(5000);
    EXPECT_TRUE(r.closed);
    // Read also reports "closed" when its own time runs out, so the flag proves little by itself;
    // an end well before those 5 seconds shows that the server hung up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
}

TEST_F(HttpTest, TheCompanyLogoComesFromTheWorkingFolder) {
    auto old = fs::current_path();
    // Changed with the server already running: the image is looked up in the current folder at the
    // time of the request. The old folder is kept because the setting is process-wide.
    fs::current_path(root_);
    HttpResult missing = Get("/api/imagem/logoempresa", auth_);
    EXPECT_EQ(missing.status, 500);
    EXPECT_THAT(missing.body, HasSubstr(R"("classname":"EFOpenError")"));
    // Over 1024 bytes and made of zeros, so it would be compressed if files went through the same
    // step as generated answers.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0');
    std::ofstream(root_ + "/logoempresa.png", std::ios::binary) << png;
    HttpResult logo = Get("/api/imagem/logoempresa", auth_ + "Accept-Encoding: gzip\r\n");
    // Restored before the checks and before TearDown deletes root_.
    fs::current_path(old);
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.Header("content-type"), "image/png");
    EXPECT_EQ(logo.Header("content-encoding"), "") << "files are sent as they are";
    EXPECT_EQ(logo.body, png);
}

TEST_F(HttpTest, TheReasonPhraseHoldsPrintableCharactersOnly) {
    // The control characters arrive percent-encoded, are decoded into the value and quoted in the
    // error message, which also serves as the reason phrase. Written raw, they would corrupt the
    // status line.
    HttpResult r = Get("/api/test/params/1%00%0b%1b%7f/2/true/s", auth_);
    EXPECT_EQ(r.status, 400);
    // The cast keeps bytes from 0x80 up positive; as signed char they would fail the comparison.
    for (char c : r.reason) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << int(c);
    EXPECT_THAT(r.reason, HasSubstr("Invalid Integer value for param [i]"));
    EXPECT_THAT(r.body, HasSubstr(R"('1\u0000\u000b\u001b)")) << "the body keeps the text, escaped";
}

// Whatever bytes a request carries, a JSON answer is valid UTF-8: a byte that is not part of
// well-formed UTF-8 becomes U+FFFD; characters that are, stay.
TEST_F(HttpTest, JsonAnswersAreValidUtf8) {
    // In order: a byte UTF-8 does not use, a lead byte without its continuation, an encoded
    // surrogate, a code point past U+10FFFF and a three-byte sequence cut short. Each makes the
    // integer parameter fail, so the bytes are echoed in the error.
    for (const char* texto : {"%FFx", "%C3%28", "%ED%A0%80", "%F4%90%80%80", "%E2%82"}) {
        HttpResult r = Get(std::string("/api/test/params/") + texto + "/2/true/s", auth_);
        EXPECT_EQ(r.status, 400) << texto;
        boost::system::error_code ec;
        // Boost.JSON rejects invalid UTF-8 by default, so parsing checks the encoding along with
        // the syntax.
        boost::json::parse(r.body, ec);
        EXPECT_FALSE(ec) << texto << ": " << r.body;
        EXPECT_THAT(r.body, HasSubstr("\xEF\xBF\xBD")) << texto;
    }
    // Well-formed characters of two, three and four bytes take the same path and must come through
    // unchanged.
    HttpResult ok = Get("/api/test/params/%C3%A7%E2%82%AC%F0%9F%98%80/2/true/s", auth_);
    EXPECT_THAT(ok.body, HasSubstr("\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80")) << "ç€😀 stay as they are";
}

namespace {
// The slowest but one of `n` answers to GET /api/ with known credentials, in milliseconds.
double SlowLatencyMs(int port, const std::string& auth, int n = 60) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        HttpClient c(port);
        auto t0 = std::chrono::steady_clock::now();
        HttpResult r = c.Get("/api/", auth);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(r.status, 200);
    }
    std::sort(ms.begin(), ms.end());
    // Dropping the slowest sample keeps one stray delay from deciding the result; n must be at
    // least 2.
    return ms[ms.size() - 2];
}
}  // namespace

TEST_F(HttpTest, AFloodOfWrongPasswordsSlowsNoOneElse) {
    Get("/api/", auth_);  // this device's header is known from now on
    // Read after the good login, so that check is not charged to the flood.
    const std::uint64_t checksBefore = CurrentWebModule()->Auth().PasswordChecks();
    std::atomic<int> refused{0}, other{0};
    // The device's slowest answer without and then under the flood. The flood's client threads run
    // at the lowest priority: on one machine they would otherwise take the CPUs from the server
    // they attack (a real flood comes from elsewhere).
    auto measure = [&]() -> std::pair<double, double> {
        // Measured afresh in each round, so the comparison follows the machine's present speed.
        const double idle = SlowLatencyMs(port_, auth_);
        std::atomic<bool> stop{false};
        std::vector<std::thread> flood;
        for (int t = 0; t < 16; ++t)
            flood.emplace_back([&, t] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                // Thread and counter make the guesses of one flood differ, so a remembered verdict
                // cannot answer them and each would need its own check.
                for (int i = 0; !stop; ++i) {
                    HttpClient c(port_);
                    int status = c.Get("/api/", BasicHeader("app", fmt::format("guess-{}-{}", t, i))).status;
                    (status == 401 ? refused : other)++;
                    if (status != 401) ADD_FAILURE() << "status " << status;
                }
            });
        // Gives the failures time to pile up, so the samples are taken with the flood in full
        // swing.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double flooded = SlowLatencyMs(port_, auth_);
        stop = true;
        // The threads use stop and the counters by reference, so they are joined before measure
        // returns.
        for (auto& t : flood) t.join();
        return {idle, flooded};
    };
    // A busy machine can stall the device for a moment whatever the server does: a slowdown must
    // show twice to fail.
    auto [idle, flooded] = measure();
    unsigned floods = 1;
    // The limit is the larger of five times the idle figure and 30 ms: 2 ms idle allows 30, 10 ms
    // idle allows 50. The floor keeps a very fast idle time from making the test too strict.
    if (flooded > std::max(5 * idle, 30.0)) {
        std::tie(idle, flooded) = measure();
        // Counted because the budget of password checks at the end applies per flood.
        ++floods;
    }
    EXPECT_EQ(other, 0) << "every wrong password is refused with 401";
    EXPECT_GT(refused, 0);
    EXPECT_LE(flooded, std::max(5 * idle, 30.0)) << "idle " << idle << " ms";
    // After a few failures the client's guesses wait their turn: almost none is hashed.
    EXPECT_LT(CurrentWebModule()->Auth().PasswordChecks() - checksBefore, 25u * floods);
}

TEST_F(HttpTest, TheSameWrongHeaderIsHashedOnce) {
    const std::string wrong = BasicHeader("app", "nope");
    const std::uint64_t before = CurrentWebModule()->Auth().PasswordChecks();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/api/", wrong).status, 401);
    // Three refusals for one check: the verdict on a wrong header is remembered as well as that on
    // a right one.
    EXPECT_EQ(CurrentWebModule()->Auth().PasswordChecks() - before, 1u);
}

TEST_F(HttpTest, BehindATrustedProxyEachDeviceIsItsOwnClient) {
    // A password that attempts() does not use, so a penalty found for it comes from the address's
    // earlier failures and not from this very header. Penalty takes the header's value without its
    // name.
    const std::string someGuess = "Basic " + Base64("app:x");
    auto attempts = [&](const std::string& forwardedFor) {
        // Six different passwords, since a repeated one would be answered from memory and not
        // checked again.
        for (int i = 0; i < 6; ++i)
            Get("/api/", BasicHeader("app", fmt::format("bad-{}", i)) + "X-Forwarded-For: " + forwardedFor + "\r\n");
    };
    // The peer (127.0.0.1) is no trusted proxy here: its X-Forwarded-For is not believed.
    attempts("10.0.0.1");
    // The failures count against the connection's own address, and the forwarded one stays clear.
    EXPECT_GT(CurrentWebModule()->Auth().Penalty("127.0.0.1", someGuess).count(), 0);
    EXPECT_EQ(CurrentWebModule()->Auth().Penalty("10.0.0.1", someGuess).count(), 0);

    server_->Stop();
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    ws.accessLog = false;
    ws.trustedProxies = {"127.0.0.1"};
    server_ = CreateHttpHost(port_, ws, routes_, 2);
    server_->Start();
    attempts("10.0.0.1");
    // Fetched again because the host was replaced; the calls above went to the module of the
    // stopped one.
    auto& auth = CurrentWebModule()->Auth();
    EXPECT_GT(auth.Penalty("10.0.0.1", someGuess).count(), 0) << "the device behind the proxy is slowed";
    EXPECT_EQ(auth.Penalty("10.0.0.2", someGuess).count(), 0) << "the other devices are not";
    EXPECT_EQ(auth.Penalty("127.0.0.1", someGuess).count(), 0);
    // Good credentials from a second device are taken while the first one is being slowed.
    EXPECT_EQ(Get("/api/", auth_ + "X-Forwarded-For: 10.0.0.2\r\n").status, 200);

    // The list is read from the right, and the first entry that is no trusted proxy wins. Entries
    // further left are what the client itself may have written.
    EXPECT_EQ(ClientAddress("127.0.0.1", "10.0.0.1, 10.0.0.9", {"127.0.0.1"}), "10.0.0.9");
    // The rightmost entry is a trusted proxy in this call, so it is passed over and the one before
    // it is the device.
    EXPECT_EQ(ClientAddress("127.0.0.1", "10.0.0.1, 192.168.0.2", {"127.0.0.1", "192.168.0.2"}), "10.0.0.1");
    EXPECT_EQ(ClientAddress("10.1.1.1", "10.0.0.1", {"127.0.0.1"}), "10.1.1.1") << "a peer that is no proxy";
    EXPECT_EQ(ClientAddress("127.0.0.1", "", {"127.0.0.1"}), "127.0.0.1");
}

TEST_F(HttpTest, CredentialsAreCheckedBeforeABodyIsRead) {
    for (const std::string& credentials : {std::string(), BasicHeader("app", "wrong")}) {
        HttpClient c(port_);
        // Announces exactly the allowed maximum, so size is no ground for refusal, and sends none
        // of it. A server that read the body first would stay silent until the 5 seconds were
        // over.
        c.Send("POST /api/test/created HTTP/1.1\r\nHost: x\r\n" + credentials + "Content-Length: 104857600\r\n\r\n");
        const auto t0 = std::chrono::steady_clock::now();
        HttpResult r = c.Read(5000);
        EXPECT_EQ(r.status, 401) << credentials;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        // The announced body was not read, so the connection cannot go on: later bytes would be
        // taken for the next request.
        EXPECT_EQ(r.Header("connection"), "close");
    }
    // Paths that need no credentials keep their answers.
    HttpClient nothing(port_);
    // No route means no credentials asked for, so a request with a body still gets its 404.
    EXPECT_EQ(nothing.Request("POST", "/nothing/here", "", std::string(1000, 'x')).status, 404);
    HttpClient good(port_);
    EXPECT_EQ(good.Request("POST", "/api/test/created", auth_, std::string(100000, ' ')).status, 201);
}

TEST_F(HttpTest, BodiesInFlightShareABoundedMemory) {
    server_->Stop();
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    ws.accessLog = false;
    // 1 MiB for the bodies of all requests together: one of 700000 bytes fits, two (1400000) do
    // not.
    ws.maxBodyMemory = 1 << 20;
    server_ = CreateHttpHost(port_, ws, routes_, 2);
    server_->Start();
    HttpClient first(port_);
    // Announces 700000 bytes but sends 1000, so the refusal of the second request shows that the
    // announced length is counted, not just what has arrived.
    first.Send("POST /api/test/created HTTP/1.1\r\nHost: x\r\n" + auth_ + "Content-Length: 700000\r\n\r\n" +
               std::string(1000, 'a'));
    // Gives the server time to take in the first request's headers; otherwise the second could
    // claim the memory first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpClient second(port_);
    HttpResult busy = second.Request("POST", "/api/test/created", auth_, std::string(700000, 'b'));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("retry-after"), "1");
    // The missing 699000 bytes complete the first body, which must succeed in spite of the refusal
    // in between.
    first.Send(std::string(699000, 'a'));
    EXPECT_EQ(first.Read().status, 201);
    HttpClient third(port_);
    EXPECT_EQ(third.Request("POST", "/api/test/created", auth_, std::string(700000, 'c')).status, 201)
        << "the memory of a finished request is given back";
    HttpClient chunked(port_);
    chunked.Send("POST /api/test/created HTTP/1.1\r\nHost: x\r\n" + auth_ + "Transfer-Encoding: chunked\r\n\r\n");
    // Each chunk is 0x80000 = 524288 bytes: two reach the 1 MiB exactly and the third goes over.
    // The loop stops if the server closes the connection earlier.
    for (int i = 0; i < 3 && chunked.Connected(); ++i) chunked.Send("80000\r\n" + std::string(0x80000, 'd') + "\r\n");
    EXPECT_EQ(chunked.Read().status, 503) << "a chunked body is counted chunk by chunk";
}

TEST_F(HttpTest, PastTheConnectionCapNewConnectionsWait) {
    server_->Stop();
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    ws.accessLog = false;
    ws.maxConnections = 4;
    server_ = CreateHttpHost(port_, ws, routes_, 2);
    server_->Start();
    std::vector<std::unique_ptr<HttpClient>> open;
    // An answer on each of the four proves that the server has accepted it, so the cap is truly
    // reached before the fifth connects.
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<HttpClient>(port_));
        EXPECT_EQ(open.back()->Get("/api/", auth_).status, 200);
    }
    HttpClient waiting(port_);  // taken by the kernel, not yet by the server
    waiting.Send("GET /api/ HTTP/1.1\r\nHost: x\r\n" + auth_ + "\r\n");
    // "closed" here only means that no answer came within half a second; the same client is read
    // again below and gets its answer then.
    EXPECT_TRUE(waiting.Read(500).closed) << "no answer while at the cap";
    EXPECT_EQ(open[1]->Get("/api/", auth_).status, 200) << "the open ones are served";
    // Destroying one client closes its connection and frees a place for the waiting one.
    open[0].reset();
    EXPECT_EQ(waiting.Read(5000).status, 200) << "accepted once a connection closed";
}

namespace {
// Every line the server logs while `f` runs.
template <class F>
std::string Logged(F&& f) {
    std::ostringstream captured;
    auto old = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)));
    // f must have its answers before it returns: lines logged after the swap back go to the old
    // logger.
    f();
    spdlog::set_default_logger(old);
    return captured.str();
}
}  // namespace

// A browser that holds the credentials (or the session cookie) and acts for another site is
// refused after authentication; the handhelds, which send neither header, are not.
TEST_F(HttpTest, ARequestABrowserSendsForAnotherSiteIsRefused) {
    struct Case {
        std::string headers;
        int status;
    };
    const std::string wrong = BasicHeader("app", "wrong");
    // Sec-Fetch-Site is compared without regard to case, and Origin with the Host of the request
    // itself: the port counts, the scheme and the letters' case do not.
    for (const auto& c : std::vector<Case>{
             {auth_, 200},
             {auth_ + "Sec-Fetch-Site: cross-site\r\n", 403},
             {auth_ + "Sec-Fetch-Site: Same-Site\r\n", 403},
             {auth_ + "Sec-Fetch-Site: same-origin\r\n", 200},
             {auth_ + "Sec-Fetch-Site: none\r\n", 200},  // typed in the address bar
             {auth_ + "Origin: http://evil.example\r\n", 403},
             {auth_ + "Origin: null\r\n", 403},
             {auth_ + "Origin: http://localhost:1234\r\n", 403},  // another port of the same host
             {auth_ + "Origin: https://LOCALHOST\r\n", 200},      // the request's own Host, scheme aside
             {wrong + "Sec-Fetch-Site: cross-site\r\n", 401},    // a wrong password stays 401
         }) {
        // The index page and a device route, since this refusal holds for both, unlike the one for
        // browser-only headers further down.
        for (const char* path : {"/api/", "/api/test/bytes/1"}) {
            const HttpResult r = Get(path, c.headers);
            EXPECT_EQ(r.status, c.status) << path << " " << c.headers;
            if (r.status == 403) {
                EXPECT_EQ(r.body, R"({"classname":"EWebException","items":[],"statuscode":403,"reasonstring":"error",)"
                                  R"("message":"Forbidden: a cross-site request is refused","data":null})");
            }
        }
    }
    EXPECT_EQ(Get("/api/nada", auth_ + "Sec-Fetch-Site: cross-site\r\n").status, 404) << "no route, no refusal";
    EXPECT_EQ(Get("/status", technician_ + "Sec-Fetch-Site: cross-site\r\n").status, 403) << "the technician's too";
    EXPECT_EQ(Get("/status", technician_ + "Sec-Fetch-Site: same-origin\r\n").status, 200);
    // The session cookie stays with this site.
    const std::string cookie = Get("/api/", auth_).Header("set-cookie");
    EXPECT_THAT(cookie, HasSubstr("; SameSite=Strict"));
    const std::string id = cookie.substr(0, cookie.find(';'));
    // A cookie is what a browser would attach by itself, so it gets the same refusal as the
    // header.
    EXPECT_EQ(Get("/api/", "Cookie: " + id + "\r\nSec-Fetch-Site: cross-site\r\n").status, 403);
    EXPECT_EQ(Get("/api/", "Cookie: " + id + "\r\n").status, 200);
}

// The technician's pages take a pair of their own, which opens nothing that writes; the devices'
// pair opens the API and the index and receipt pages, never the status page.
TEST_F(HttpTest, TheTechniciansPagesHaveCredentialsOfTheirOwn) {
    // A row with known colours; one of the refused requests below would overwrite them if its
    // action ran.
    dbs_.ExecErp("INSERT INTO sistemamobile (imei, corform, cortituloform) VALUES ('IMEI7', 'AZUL', 'VERDE')");
    // The technician's name with the devices' password: the halves of the two pairs may not be
    // mixed.
    const std::string wrongTechnician = BasicHeader("tecnico", "s3cret");
    struct Case {
        const char* path;
        std::string headers;
        int status;
    };
    // The index page takes both pairs, the status page the technician's and the device routes the
    // devices'. Two of the refused paths would write data.
    for (const auto& c : std::vector<Case>{
             {"/status", technician_, 200},
             {"/status", auth_, 401},  // the devices' pair is no technician's
             {"/status", wrongTechnician, 401},
             {"/status", "", 401},
             {"/api/", technician_, 200},  // the index page
             {"/api/", auth_, 200},
             {"/api/test/bytes/1", technician_, 401},  // a device route
             {"/api/parametro/gravartemamobile/IMEI7/ROXO/ROXO", technician_, 401},
             {"/api/cupom/cancelar/1/IMEI7/true", technician_, 401},
         }) {
        const HttpResult r = Get(c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.headers;
        if (c.headers == technician_) {
            EXPECT_EQ(r.Header("set-cookie"), "") << c.path << ": no session for a page";
        }
    }
    // The status code alone would not show whether the action ran before the refusal; the
    // unchanged row does.
    EXPECT_EQ(AdminQueryValue(dbs_.Erp(), "SELECT corform FROM sistemamobile WHERE imei = 'IMEI7'"), "AZUL");
    // The receipt page runs its action for the technician (no such document: not a refusal).
    const int receipt = Get("/api/nfce/1/1/danfe", technician_).status;
    EXPECT_NE(receipt, 401);
    EXPECT_NE(receipt, 403);
    // A device's session cookie does not open the status page either.
    const std::string cookie = Get("/api/", auth_).Header("set-cookie");
    ASSERT_FALSE(cookie.empty());
    // The cookie stands for the devices' pair, so it opens no more than that pair does.
    EXPECT_EQ(Get("/status", "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n").status, 401);
    // The same header for the device routes and for the status page at once: each has its verdict.
    std::vector<std::thread> both;
    std::atomic<int> wrong{0};
    // The thread number covers the four combinations twice: 0 is the technician on the status page
    // (200), 1 the device there (401), 2 the technician on a device route (401) and 3 the device
    // on it (200).
    for (int i = 0; i < 8; ++i)
        both.emplace_back([&, i] {
            const std::string header = BasicHeader(i % 2 ? "app" : "tecnico", i % 2 ? "s3cret" : "t3cnico");
            HttpClient c(port_);
            const int got = c.Get(i % 4 < 2 ? "/status" : "/api/test/bytes/1", header).status;
            const bool technicianPage = i % 4 < 2, technicianHeader = i % 2 == 0;
            // Page and header must be of the same kind for a 200. A verdict remembered for one
            // kind of page and reused for the other would show up here.
            if (got != (technicianPage == technicianHeader ? 200 : 401)) ++wrong;
        });
    for (auto& t : both) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// What only a browser sends is refused on the devices' routes, after authentication; the pages
// meant for a browser take it, and every shape of a handheld's request is answered as before.
TEST_F(HttpTest, WhatOnlyABrowserSendsIsRefusedOnTheDevicesRoutes) {
    struct Case {
        std::string headers;
        int device;  // on a device route
        int page;    // on the index page
    };
    const std::string wrong = BasicHeader("app", "wrong");
    // One browser header at a time, so each is shown to be enough by itself. The Referer must name
    // this very server, port included, and the values a script's own same-origin request carries
    // are let through.
    for (const auto& c : std::vector<Case>{
             {auth_ + "Sec-Fetch-Mode: navigate\r\n", 403, 200},
             {auth_ + "Sec-Fetch-Mode: NAVIGATE\r\n", 403, 200},
             {auth_ + "Sec-Fetch-Dest: document\r\n", 403, 200},
             {auth_ + "Sec-Fetch-Dest: iframe\r\n", 403, 200},
             {auth_ + "Sec-Fetch-Dest: frame\r\n", 403, 200},
             {auth_ + "Sec-Fetch-Dest: image\r\n", 403, 200},
             {auth_ + "Upgrade-Insecure-Requests: 1\r\n", 403, 200},
             {auth_ + "Referer: http://evil.lan:8080/attack.html\r\n", 403, 200},
             {auth_ + "Referer: http://localhost:8081/\r\n", 403, 200},  // another port
             {auth_ + "Referer: null\r\n", 403, 200},
             {auth_ + "Referer: http://LOCALHOST/status\r\n", 200, 200},  // this server itself
             {auth_ + "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Site: same-origin\r\n", 200, 200},
             {wrong + "Sec-Fetch-Mode: navigate\r\n", 401, 401},  // a wrong password stays 401
         }) {
        // The same headers go to a device route and to the index page; for those with a valid
        // login, the route makes the difference.
        EXPECT_EQ(Get("/api/test/bytes/1", c.headers).status, c.device) << c.headers;
        EXPECT_EQ(Get("/api/", c.headers).status, c.page) << c.headers;
    }
    const HttpResult refused = Get("/api/test/bytes/1", auth_ + "Upgrade-Insecure-Requests: 1\r\n");
    EXPECT_EQ(refused.body, R"({"classname":"EWebException","items":[],"statuscode":403,"reasonstring":"error",)"
                            R"("message":"Forbidden: a request of a browser is refused on this route","data":null})");

    // The handhelds' own requests: the Basic header, a JSON body or none, the session cookie.
    const std::string cookie = Get("/api/", auth_).Header("set-cookie");
    const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    const std::string app = "User-Agent: okhttp/4.9.3\r\nAccept-Encoding: gzip\r\nConnection: Keep-Alive\r\n";
    struct Shape {
        const char* method;
        std::string headers;
        std::string body;
        int status;
    };
    // Header or cookie, with and without a body or content type: these shapes must stay clear of
    // the browser refusal.
    for (const auto& c : std::vector<Shape>{
             {"GET", auth_, "", 200},
             {"GET", auth_ + app, "", 200},
             {"GET", auth_ + app + "Accept: application/json\r\n", "", 200},
             {"GET", session + app, "", 200},
             {"GET", auth_ + session + "Accept: */*\r\n", "", 200},
             {"POST", auth_ + app + "Content-Type: application/json; charset=utf-8\r\n", R"({"a":1})", 201},
             {"POST", session + "Content-Type: application/json\r\n", R"({"a":1})", 201},
             {"POST", auth_ + "Content-Type: text/plain\r\n", "", 201},
         }) {
        HttpClient client(port_);
        // std::string makes this a comparison of text; two char pointers would be compared by
        // address. The method also picks the route, hence 200 for GET and 201 for POST.
        const HttpResult r = client.Request(c.method, c.method == std::string("GET") ? "/api/test/bytes/1" : "/api/test/created",
                                            c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.headers;
    }
}

// The base SetUp calls Configure before it creates the host, so this single setting changes while
// the rest stays as in HttpTest.
class HttpBrowsersTakenTest : public HttpTest {
    void Configure(WebSettings& ws) override { ws.refuseBrowserRequests = false; }
};

// The refusal can be switched off, for a device client that does send such a header.
TEST_F(HttpBrowsersTakenTest, TheRefusalOfBrowserRequestsCanBeSwitchedOff) {
    EXPECT_EQ(Get("/api/test/bytes/1", auth_ + "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Mode: navigate\r\n").status,
              200);
    EXPECT_EQ(Get("/api/test/bytes/1", auth_ + "Sec-Fetch-Site: cross-site\r\n").status, 403) << "not the cross-site one";
}

// Both halves of the pair are emptied after the base has filled them in, which leaves the server
// without a technician.
class HttpNoStatusCredentialsTest : public HttpTest {
    void Configure(WebSettings& ws) override {
        ws.statusUser.clear();
        ws.statusPasswordHash.clear();
    }
};

// Without a pair of the technician's the status page is refused to everyone.
TEST_F(HttpNoStatusCredentialsTest, TheStatusPageIsRefused) {
    EXPECT_EQ(Get("/status", auth_).status, 401);
    // The pair that works in the other fixtures fails here, so the page depends on the configured
    // values.
    EXPECT_EQ(Get("/status", technician_).status, 401);
    // The devices' login does not depend on the technician's being set.
    EXPECT_EQ(Get("/api/", auth_).status, 200);
}

// With ALLOWED_HOSTS a name the server is not known by (a rebound name) gets 421, the open pages
// included; without it any host is answered.
TEST_F(HttpTest, OnlyTheAllowedHostsAreAnswered) {
    // An empty host line switches the request to HTTP/1.0, because HTTP/1.1 requires a Host
    // header. The credentials go along, so a refusal can be put down to the host.
    auto raw = [&](const std::string& hostLine, const char* path) {
        HttpClient c(port_);
        c.Send(std::string("GET ") + path + (hostLine.empty() ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n" + hostLine) + auth_ +
               "Connection: close\r\n\r\n");
        return c.Read();
    };
    EXPECT_EQ(raw("Host: rebound.example\r\n", "/metrics").status, 200) << "no list: any host";
    server_->Stop();
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    ws.accessLog = false;
    ws.allowedHosts = {"posto.lan", "127.0.0.1", "::1"};
    server_ = CreateHttpHost(port_, ws, routes_, 2);
    server_->Start();
    struct Case {
        std::string host;
        int status;
    };
    // The name is compared whole, without its port, its case or the IPv6 brackets: one that merely
    // begins with an allowed name is refused, and so is localhost, which is not on the list.
    for (const auto& c : std::vector<Case>{{"Host: rebound.example\r\n", 421},
                                           {"Host: localhost\r\n", 421},
                                           {"Host: posto.lan.evil.example\r\n", 421},
                                           {"Host: posto.lan:8080\r\n", 200},
                                           {"Host: POSTO.LAN\r\n", 200},
                                           {"Host: 127.0.0.1:" + std::to_string(port_) + "\r\n", 200},
                                           {"Host: [::1]:8080\r\n", 200},
                                           {"", 200}}) {  // HTTP/1.0 without Host
        for (const char* path : {"/metrics", "/openapi.json", "/api/"}) {
            const HttpResult r = raw(c.host, path);
            EXPECT_EQ(r.status, c.status) << path << " " << c.host;
            if (r.status == 421) {
                EXPECT_THAT(r.body, HasSubstr(R"("statuscode":421)"));
            }
        }
    }
}

// A database message reaches the device as severity and primary text only; the whole text, with
// its DETAIL and HINT (which may hold row values), goes to the log with the route.
TEST_F(HttpTest, DatabaseMessagesAreAnsweredWithoutDetailAndLoggedWhole) {
    // Declared outside because Logged returns the log text, while the answers are filled in by the
    // lambda.
    HttpResult json, hint, g3;
    const std::string log = Logged([&] {
        json = Get("/api/test/dberror/json", auth_);
        hint = Get("/api/test/dberror/hint", auth_);
        g3 = Get("/api/test/dberror3/json", auth_);
    });
    EXPECT_EQ(json.status, 500);
    EXPECT_THAT(json.body, HasSubstr(R"("message":"ERROR: invalid input syntax for type json")"));
    // The reason phrase repeats the message, so it has to be cut in the same way as the body.
    EXPECT_EQ(json.reason, "ERROR: invalid input syntax for type json");
    // "abc" is the value the DETAIL line quotes; it stands for the row data that must not reach
    // the device.
    EXPECT_THAT(json.body + json.reason, Not(HasSubstr("abc")));
    EXPECT_THAT(hint.body, HasSubstr(R"("message":"ERROR: function no_such_function() does not exist")"));
    EXPECT_THAT(hint.body, Not(HasSubstr("HINT")));
    EXPECT_EQ(g3.body, R"("result":"ERRO: ERROR: invalid input syntax for type json")");
    // The log keeps PostgreSQL's text as it came, with two blanks after "ERROR:" where the answer
    // has one, and names the route by its pattern.
    EXPECT_THAT(log, HasSubstr("[warning] database error (/api/test/dberror/($kind)): ERROR:  invalid input syntax "
                               "for type json\n"));
    EXPECT_THAT(log, HasSubstr("DETAIL:  Token \"abc\" is invalid."));
    EXPECT_THAT(log, HasSubstr("HINT:  No function matches"));
    EXPECT_THAT(log, HasSubstr("database error (/api/test/dberror3/($kind))"));
}

// Password checks from one address have a budget whatever the user name: rotating names cannot
// queue checks without end, and a device whose header is known is never slowed.
TEST_F(HttpTest, PasswordChecksPerAddressHaveABudgetWhateverTheUserName) {
    server_->Stop();
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    ws.accessLog = false;
    // One check a second after a burst of five, small enough for 24 requests to run into it.
    ws.authCheckRate = 1;
    ws.authCheckBurst = 5;
    server_ = CreateHttpHost(port_, ws, routes_, 4);
    server_->Start();
    EXPECT_EQ(Get("/api/", auth_).status, 200);  // this device's header is known from now on
    const std::uint64_t before = CurrentWebModule()->Auth().PasswordChecks();
    std::atomic<int> refused{0}, busy{0}, other{0};
    std::vector<std::thread> names;
    // A different user name per thread, so a limit kept per name would see one failure for each
    // and let them all through.
    for (int t = 0; t < 24; ++t)
        names.emplace_back([&, t] {
            // 401 means that the password was checked and 503 that the budget was spent; other
            // answers are counted apart and must not occur.
            const int status = Get("/api/", BasicHeader(fmt::format("user{}", t), "x")).status;
            (status == 401 ? refused : status == 503 ? busy : other)++;
        });
    // Asked while the threads are still running: a header already verified needs no check and so
    // no share of the budget.
    EXPECT_EQ(Get("/api/", auth_).status, 200) << "the known device meanwhile";
    for (auto& t : names) t.join();
    EXPECT_EQ(other, 0);
    EXPECT_GE(busy, 15) << "past the burst: 503";
    // More than the burst of five is allowed because the rate goes on adding checks while the
    // requests are under way.
    EXPECT_LE(CurrentWebModule()->Auth().PasswordChecks() - before, 8u) << "the burst and what the rate refilled";
    // One and a half seconds at one check a second leaves at least one to spend.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    HttpClient fresh(port_);
    // The lower-case scheme makes this another header text with the same credentials, so the
    // remembered verdict does not apply and a real check is needed.
    EXPECT_EQ(fresh.Get("/api/", "Authorization: basic " + Base64("app:s3cret") + "\r\n").status, 200)
        << "a new header gets its check once the rate refilled";
}

// Short reads of many requests go out together on each event loop's own session, a request's
// statements side by side. A statement that fails (after its request's first one was answered)
// answers its own error while the others of its batch are answered; a session killed with
// statements queued hands them to the workers, and every answer is the one the route gives alone.
TEST_F(HttpTest, BatchedReadsAnswerAsTheRouteAloneThroughErrorsAndAKilledSession) {
    // The right answer worked out apart from the batches: n = 3 gives "33/6". For zero the route
    // is asked by itself, since the text comes from the database.
    auto expected = [&](int n) {
        return n == 0 ? Get("/api/test/divide/0", auth_).body : std::to_string(100 / n) + "/" + std::to_string(2 * n);
    };
    const std::string zero = expected(0);
    // Makes sure the reference is the intended error; comparing the batches with some other
    // failure would prove nothing.
    ASSERT_THAT(zero, HasSubstr("division by zero"));
    const auto before = ReadPipeline::Totals();
    for (int round = 0; round < 20; ++round) {
        // 32 requests at once, numbered 0 to 31; the seven divisible by 5 fail in each round,
        // mixed among the good ones.
        const auto answers = AllAtOnce(32, [&](int who) {
            const int n = who % 5;  // every fifth fails
            HttpResult r = Get("/api/test/divide/" + std::to_string(n), auth_);
            return std::to_string(r.status) + " " + r.body;
        });
        for (int who = 0; who < 32; ++who) {
            const int n = who % 5;
            // Compared by request number, so an answer handed to the wrong request of a batch is
            // noticed as well as a wrong one.
            EXPECT_EQ(answers[who], (n == 0 ? "500 " : "200 ") + expected(n)) << "round " << round << ", n " << n;
        }
    }
    const auto after = ReadPipeline::Totals();
    // The 20 rounds make 640 requests. How many share a batch depends on timing, so a floor is
    // checked and not an exact count.
    EXPECT_GT(after.sent - before.sent, 300u) << "most answers came from the batches";

    // The loops' sessions killed again and again while devices read: every answer is right.
    std::atomic<bool> stop{false};
    std::thread killer([&] {
        while (!stop) {
            // The application name singles out the event loops' sessions and the database name
            // this test's own database, so the workers' sessions live on to take over.
            AdminExec(dbs_.Erp(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                                  "'dozadenfce loop' AND datname = current_database()");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    const auto killedBefore = ReadPipeline::Totals();
    for (int round = 0; round < 20; ++round) {
        const auto answers = AllAtOnce(32, [&](int who) {
            // Divisors run from 1 to 7 and leave out zero, so an error in this part can only come
            // from the killed sessions.
            HttpResult r = Get("/api/test/divide/" + std::to_string(1 + who % 7), auth_);
            return std::to_string(r.status) + " " + r.body;
        });
        for (int who = 0; who < 32; ++who) EXPECT_EQ(answers[who], "200 " + expected(1 + who % 7));
    }
    stop = true;
    // Joined before the counters are compared, so no kill is under way any more.
    killer.join();
    // Without this the second part could pass with kills that only ever hit idle sessions.
    EXPECT_GT(ReadPipeline::Totals().handedBack, killedBefore.handedBack) << "the kills met statements under way";
}
