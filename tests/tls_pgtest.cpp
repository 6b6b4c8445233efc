// The TLS port: the same answers as the plain port, only TLS 1.2 and 1.3, the session cookie
// marked Secure there, a certificate refused at start when its key is not its own, and read
// again on SIGHUP without dropping the connections that are open.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "pg_harness.h"
#include "test_ca.h"
#include "tls_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
const char* kImei = "356938035643809";

class TlsTest : public WithTlsPort<ApiTest> {
protected:
    HttpResult Tls(const std::string& path, const std::string& body = "", const std::string& method = "") {
        HttpClient c(tlsPort_, ca_->caFile);
        const std::string auth = BasicHeader("app", "pw");
        if (method.empty() && body.empty()) return c.Get(path, auth);
        return c.Request(method.empty() ? "POST" : method, path, auth + "Content-Type: application/json\r\n", body);
    }
    // A read over TLS, and the same read over plain HTTP: the same bytes.
    std::string Both(const std::string& path) {
        const HttpResult secure = Tls(path);
        const HttpResult plain = Get(path);
        EXPECT_EQ(secure.status, plain.status) << path;
        EXPECT_EQ(secure.body, plain.body) << path;
        EXPECT_EQ(secure.Header("content-type"), plain.Header("content-type")) << path;
        return secure.body;
    }
    // openssl s_client offering one protocol version (old ones only at security level 0, as
    // Debian's client offers them nothing otherwise).
    std::string Handshake(const std::string& version) {
        Child c("/usr/bin/openssl",
                {"s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort_), "-" + version, "-cipher",
                 "DEFAULT@SECLEVEL=0", "-CAfile", ca_->caFile},
                {});
        c.CloseInput();
        c.Wait(std::chrono::seconds(20));
        return c.Output();
    }

};
}  // namespace

// The README's forecourt road over TLS: every read answers the bytes the plain port answers for
// the same state, and every write does what it does over plain HTTP.
TEST_F(TlsTest, TheForecourtRoadAnswersWhatThePlainPortAnswers) {
    dbs_.ExecErp(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql"));
    dbs_.ExecFe(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql"));
    const std::string imei = kImei;
    EXPECT_THAT(Both("/api/posto/abastecidas//10/" + imei), HasSubstr("\"numaba\":1012"));
    EXPECT_EQ(Tls("/api/posto/selecionarabastecida/1012/" + imei).body, "");
    EXPECT_EQ(Tls("/api/posto/selecionarabastecida/1011/" + imei).body, "");
    EXPECT_THAT(Both("/api/posto/totalabastecidasselecionada/" + imei), HasSubstr("totvenda"));
    const std::string n = Tls("/api/gerarid/NUMORC").body;
    ASSERT_FALSE(n.empty());
    const HttpResult opened = Tls("/api/cupom/abrir", R"({"numorc":)" + n + R"(,"nivel":"1",
        "codecf":"001","codusuinc":2,"codcli":"999999","nomcli":"CONSUMIDOR FINAL","condicoes":"V",
        "Itens":[{"numaba":1012,"codgru":"0001","codpro":"000001","nompro":"GASOLINA COMUM","codbom":"B01",
                  "codbompaf":"01","codbicpaf":"01","codtan":"T01","qtdbai":48.44,"leiini":100600,"leifin":100648.44},
                 {"numaba":1011,"codgru":"0001","codpro":"000003","nompro":"OLEO DIESEL S10","codbom":"B04",
                  "codbompaf":"02","codbicpaf":"02","codtan":"T03","qtdbai":45.07,"leiini":100550,"leifin":100595.07}]})");
    EXPECT_THAT(opened.body, HasSubstr("\"mensagem\":\"SUCESSO\""));
    EXPECT_THAT(Both("/api/cupom/recuperar/2/" + imei), HasSubstr("\"numorc\":" + n));
    EXPECT_EQ(Tls("/api/cupom/fechar/" + n).body, "");
    EXPECT_THAT(Tls("/api/cupom/registrartef", R"({"numorc":)" + n + R"(,"nomrede":"VISA CREDITO","numparc":3,
        "valtransacao":100,"numaut":"123456789","numecf":"1","numcai":1,"codusu":2,
        "datmov":"2026-12-15T00:00:00.000Z","imei":")" + imei + "\"}")
                    .body,
                HasSubstr("SUCESSO"));
    EXPECT_EQ(Both("/api/consultar/nfce/" + n), R"({"status":"X","numctr":"0"})");
    EXPECT_THAT(Tls("/api/nfce/gerar/" + n + "/false/2/" + imei).body, HasSubstr("SUCESSO"));
    const std::string status = Both("/api/consultar/nfce/" + n);
    EXPECT_THAT(status, HasSubstr("\"status\":\"P\""));
    Both("/api/parametro/sistema");
    Both("/openapi.json");
}

TEST_F(TlsTest, OnlyTls12And13AreSpoken) {
    for (const char* old : {"tls1", "tls1_1"}) {
        const std::string out = Handshake(old);
        EXPECT_THAT(out, HasSubstr("Cipher is (NONE)")) << old << ": " << out;
    }
    EXPECT_THAT(Handshake("tls1_2"), HasSubstr("New, TLSv1.2, Cipher is ECDHE-"));
    EXPECT_THAT(Handshake("tls1_3"), HasSubstr("New, TLSv1.3, Cipher is TLS_"));
}

// The session cookie is Secure on the TLS port only (a Secure cookie would never come back over
// the plain port the handhelds use); the status page shows until when the certificate is valid.
TEST_F(TlsTest, TheSessionCookieIsSecureOverTlsAndTheStatusPageShowsTheExpiry) {
    EXPECT_THAT(Tls("/api/").Header("set-cookie"), HasSubstr("; Secure"));
    EXPECT_THAT(Get("/api/").Header("set-cookie"), Not(HasSubstr("Secure")));
    HttpClient technician(tlsPort_, ca_->caFile);
    const HttpResult page = technician.Get("/status", BasicHeader("tecnico", "tpw"));
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"tls-expiry\""));
    EXPECT_THAT(page.body, HasSubstr("CN=localhost"));
}

// A handshake that stalls is held no longer than the headers of a request would be.
TEST_F(TlsTest, AStalledHandshakeIsDroppedAtTheHeaderTimeout) {
    server_->Stop();
    Settings.httpHeaderTimeoutS = 1;
    server_->Start();
    HttpClient stalled(tlsPort_);
    stalled.Send(std::string("\x16\x03\x01\x00\xc8\x01\x00", 7));  // the start of a ClientHello, no more
    const auto t0 = std::chrono::steady_clock::now();
    const HttpResult r = stalled.Read(5000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.closed) << r.status;
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    EXPECT_EQ(Tls("/api/").status, 200) << "the port goes on";
}

namespace {
// The real program, as a service runs it (no terminal), with a TLS port.
class TlsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        program_ = CopyOfProgram(dir_);
        ca_ = std::make_unique<TestCa>(dir_);
        port_ = FreePort();
        tlsPort_ = FreePort();
        const PgCluster& pg = TestCluster();
        env_ = {{"NFCE_ERP_HOST", pg.host},  {"NFCE_ERP_DB", dbs_.Erp()},       {"NFCE_FE_HOST", pg.host},
                {"NFCE_FE_DB", dbs_.Fe()},   {"NFCE_DB_USER", pg.user},         {"NFCE_DB_PORT", std::to_string(pg.port)},
                {"NFCE_PORT", std::to_string(port_)}, {"NFCE_HTTPS_PORT", std::to_string(tlsPort_)},
                {"NFCE_TLS_CERT_FILE", dir_ + "/server.pem"}, {"NFCE_TLS_KEY_FILE", dir_ + "/server.key"},
                {"NFCE_API_USER", "app"},    {"NFCE_API_PASSWORD", "pw"},       {"NFCE_LOG_FILE", "-"}};
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Puts a pair where the settings point.
    void Install(const TestCa::Pair& p) {
        fs::copy_file(p.cert, dir_ + "/server.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(p.key, dir_ + "/server.key", fs::copy_options::overwrite_existing);
    }

    TestDatabases dbs_;
    std::string dir_, program_;
    std::unique_ptr<TestCa> ca_;
    int port_ = 0, tlsPort_ = 0;
    std::map<std::string, std::string> env_;
};

bool Listening(int port) {
    try {
        HttpClient c(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

TEST_F(TlsProgramTest, AKeyThatIsNotTheCertificatesIsRefusedAtStartAndByCheck) {
    const auto first = ca_->Issue("first");
    const auto second = ca_->Issue("second");
    fs::copy_file(first.cert, dir_ + "/server.pem");
    fs::copy_file(second.key, dir_ + "/server.key");
    Child start(program_, {"start"}, env_);
    start.CloseInput();
    EXPECT_EQ(start.Wait(), 1) << start.Output();
    EXPECT_THAT(start.Output(), HasSubstr("ETLSError: the key " + dir_ + "/server.key does not belong to the certificate " +
                                          dir_ + "/server.pem"));
    EXPECT_FALSE(Listening(port_)) << "nothing listens";

    Child check(program_, {"--check"}, env_);
    EXPECT_EQ(check.Wait(std::chrono::seconds(30)), 1) << check.Output();
    EXPECT_THAT(check.Output(), HasSubstr("does not belong to the certificate"));

    // A key under a passphrase: refused, never asked for.
    Child encrypt("/usr/bin/openssl", {"pkey", "-in", first.key, "-aes256", "-passout", "pass:segredo", "-out",
                                       dir_ + "/server.key"}, {});
    ASSERT_EQ(encrypt.Wait(), 0) << encrypt.Output();
    Child locked(program_, {"start"}, env_);
    locked.CloseInput();
    EXPECT_EQ(locked.Wait(), 1) << locked.Output();
    EXPECT_THAT(locked.Output(), HasSubstr("is under a passphrase; write it without one"));

    Install(first);
    Child good(program_, {"--check"}, env_);
    EXPECT_EQ(good.Wait(std::chrono::seconds(30)), 0) << good.Output();
    EXPECT_THAT(good.Output(), HasSubstr("belong together and are valid"));
    EXPECT_THAT(good.Output(), HasSubstr("warning: the certificate " + dir_ + "/server.pem (/CN=first) expires in"))
        << "10 days is under the 30 days' notice";
}

// A renewal: SIGHUP reads the files again; new handshakes see the new certificate, a keep-alive
// connection opened before goes on; a pair that does not load changes nothing. HTTP_ENABLED=N
// leaves only the TLS port.
TEST_F(TlsProgramTest, SighupReloadsTheCertificateWithoutDroppingConnections) {
    Install(ca_->Issue("first"));
    const auto second = ca_->Issue("second");
    env_["NFCE_HTTP_ENABLED"] = "N";
    Child server(program_, {}, env_);
    server.CloseInput();
    ASSERT_TRUE(server.WaitFor("#> done!\n", std::chrono::seconds(20))) << server.Output();
    EXPECT_THAT(server.Output(), HasSubstr("#> Starting server on TLS port " + std::to_string(tlsPort_) + "...\n"));
    EXPECT_THAT(server.Output(), Not(HasSubstr("#> Starting server on port")));
    EXPECT_FALSE(Listening(port_)) << "HTTP_ENABLED=N";

    const std::string auth = BasicHeader("app", "pw");
    HttpClient open(tlsPort_, ca_->caFile);
    EXPECT_EQ(open.Get("/api/", auth).status, 200);
    EXPECT_EQ(open.PeerSubject(), "CN=first");

    Install(second);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitFor("TLS certificate reloaded: /CN=second")) << server.Output();
    HttpClient fresh(tlsPort_, ca_->caFile);
    EXPECT_EQ(fresh.PeerSubject(), "CN=second");
    EXPECT_EQ(fresh.Get("/api/", auth).status, 200);
    EXPECT_EQ(open.Get("/api/", auth).status, 200) << "the connection opened before goes on";

    // A key that does not match: refused, the pair in use stays.
    fs::copy_file(dir_ + "/first.key", dir_ + "/server.key", fs::copy_options::overwrite_existing);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitFor("TLS certificate not reloaded")) << server.Output();
    HttpClient after(tlsPort_, ca_->caFile);
    EXPECT_EQ(after.PeerSubject(), "CN=second");
    EXPECT_EQ(after.Get("/api/", auth).status, 200);

    // Hang-ups in a burst: read once or more, and the next one is still heard.
    for (int i = 0; i < 5; ++i) server.Signal(SIGHUP);
    Install(ca_->Issue("third"));
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitFor("TLS certificate reloaded: /CN=third")) << server.Output();
    HttpClient third(tlsPort_, ca_->caFile);
    EXPECT_EQ(third.PeerSubject(), "CN=third");

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0) << server.Output();
}
