// The configuration file: scrambling, the file's format, the set-up form's checks, and the
// parameter translation of the data layer (pure parts; the database parts are in db_pgtest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "server/config.h"
#include "server/db.h"
#include "server/error.h"
#include "server/helpers.h"
#include "server/ini.h"
#include "server/setup_window.h"
#include "server/text.h"

namespace {
// Exercises the configuration code without a database: scrambling values, writing and reading the
// INI file, the set-up form, environment variables and the rewriting of SQL parameters. Most file
// tests save or write a file under /tmp, load it and then look at the globals ConfiguracaoConexao
// and Settings. Those globals are shared by all tests in the process, so a test sets them before
// it relies on them, and several put them back at the end. The process id in each path keeps
// parallel runs apart.
std::string TempPath(const char* name) {
    return "/tmp/nfce-config-test-" + std::to_string(::getpid()) + "-" + name;
}
// Gives the raw bytes of the file, bypassing the loader, so a test can see what was really stored.
// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(Scrambler, KeyIsTheBuildSetting) {
    EXPECT_EQ(ScrambleKey(), NFCE_SCRAMBLE_KEY_TEXT);
    EXPECT_EQ(ScrambleKey().size(), 94u);
}

TEST(Scrambler, RoundTripsAnyAsciiTextWithAnySeed) {
    // The 95 printable ASCII characters, tripled below to 285, so that the 94-character key is run
    // through about three times.
    std::string all;
    for (int c = 32; c < 127; ++c) all.push_back(static_cast<char>(c));
    all += all + all;  // longer than the key: positions wrap
    for (const std::string& text : {std::string("192.168.0.10"), std::string("QUIVAR_ESTOQUE"), all,
                                    std::string("a"), std::string("Conexão ç")}) {
        std::set<std::string> forms;
        for (int i = 0; i < 40; ++i) {
            std::string c = CriptografarTexto("C", text);
            EXPECT_EQ(c.size(), 2 * Utf8ToUtf16(text).size() + 2);
            EXPECT_EQ(c.find_first_not_of("0123456789ABCDEF"), std::string::npos) << c;
            EXPECT_EQ(CriptografarTexto("D", c), text);
            forms.insert(c);
        }
        // The seed is drawn at random, so two forms may coincide; forty that are all equal would
        // mean it is fixed.
        EXPECT_GT(forms.size(), 1u) << "the seed must vary";
    }
}

TEST(Scrambler, EdgeForms) {
    EXPECT_EQ(CriptografarTexto("C", ""), "");
    EXPECT_EQ(CriptografarTexto("D", ""), "");
    // Only a capital C or D is a mode; anything else, lower case included, gives an empty string
    // and no error.
    EXPECT_EQ(CriptografarTexto("X", "abc"), "");
    EXPECT_EQ(CriptografarTexto("c", "abc"), "");
    // An odd trailing digit is ignored.
    std::string c = CriptografarTexto("C", "host");
    EXPECT_EQ(CriptografarTexto("D", c + "7"), "host");
    EXPECT_THROW(CriptografarTexto("D", "ZZ12"), EConvertError);
    // The first four digits are sound and the bad one comes later, so every pair has to be
    // checked, not just the start.
    EXPECT_THROW(CriptografarTexto("D", c.substr(0, 4) + "G1"), EConvertError);
}

TEST(ConfigFile, SaveWritesScrambledValuesAndPort8170AndLoadReadsThemBack) {
    std::string path = TempPath("save.ini");
    ::unlink(path.c_str());
    // The port is 9000 on purpose: this save writes 8170 whatever the structure holds.
    ConfiguracaoConexao = {"10.0.0.5", "QUIVAR_ESTOQUE", "127.0.0.1", "DBBEXLORLOC", "9000"};
    SaveConfiguration(path);
    std::string first = ReadFile(path);
    SaveConfiguration(path);
    std::string second = ReadFile(path);
    EXPECT_NE(first, second) << "each save draws a new seed";
    EXPECT_NE(first.find("[DOZADE]\n"), std::string::npos);
    EXPECT_NE(first.find("PARAM05=8170\n"), std::string::npos);
    EXPECT_EQ(first.find("10.0.0.5"), std::string::npos) << "stored scrambled";
    IniFile ini = IniFile::Load(path);
    EXPECT_EQ(ini.Read("DOZADE", "PARAM01").size(), 2 * 8 + 2u);

    // Emptied so that the values below can only have come from the file.
    ConfiguracaoConexao = {};
    LoadConfiguration(path);
    EXPECT_EQ(ConfiguracaoConexao.HostServer, "10.0.0.5");
    EXPECT_EQ(ConfiguracaoConexao.DataBaseServer, "QUIVAR_ESTOQUE");
    EXPECT_EQ(ConfiguracaoConexao.HostDBBexlor, "127.0.0.1");
    EXPECT_EQ(ConfiguracaoConexao.DataBaseDBBexlor, "DBBEXLORLOC");
    EXPECT_EQ(ConfiguracaoConexao.Porta, "8170");
    ::unlink(path.c_str());
}

TEST(ConfigFile, LoadKeepsTheInstallationSectionAndMissingKeysReadEmpty) {
    std::string path = TempPath("load.ini");
    // The password has the INI characters = and ; in it; scrambled, it is plain hex and cannot
    // upset the parsing.
    std::string pw = CriptografarTexto("C", "s3cr=t;x");
    {
        std::ofstream out(path);
        // Lower-case section and key names and mixed line endings must all be read. PARAM01 is
        // missing on purpose.
        out << "[dozade]\r\nparam02=" << CriptografarTexto("C", "ERP") << "\r\nPARAM05=9123\r\n"
            << "[INSTALACAO]\nDB_USER=erp\nDB_PASSWORD=" << pw << "\nDB_PORT=6543\nPOOL=N\n";
    }
    // Filled with x to show that a key missing from the file empties its field instead of leaving
    // the old value.
    ConfiguracaoConexao = {"x", "x", "x", "x", "x"};
    Settings = {};
    LoadConfiguration(path);
    EXPECT_EQ(ConfiguracaoConexao.HostServer, "");
    EXPECT_EQ(ConfiguracaoConexao.DataBaseServer, "ERP");
    EXPECT_EQ(ConfiguracaoConexao.Porta, "9123");
    EXPECT_EQ(Settings.dbUser, "erp");
    EXPECT_EQ(Settings.dbPassword, "s3cr=t;x");
    EXPECT_EQ(Settings.dbPort, "6543");
    EXPECT_FALSE(Settings.pool);
    // Saving keeps the installation section as it was.
    ConfiguracaoConexao.HostServer = "h";
    // This rewrites the [DOZADE] values, and the port goes from 9123 to 8170.
    SaveConfiguration(path);
    std::string text = ReadFile(path);
    // The same digits must still be there: scrambling the password again would draw a new seed and
    // give others.
    EXPECT_NE(text.find("DB_PASSWORD=" + pw), std::string::npos);
    EXPECT_NE(text.find("PARAM05=8170"), std::string::npos);
    ::unlink(path.c_str());
    Settings = {};
}

TEST(ConfigFile, MissingFileChangesNothingAndReportsTheMessage) {
    ConfiguracaoConexao = {"a", "b", "c", "d", "e"};
    // Static, so that the lambda can write to it without capturing anything.
    static std::string seen;
    LoadConfiguration("/nonexistent/DOZADENFCE.INI", [](const std::string& m) { seen = m; });
    EXPECT_EQ(seen, "Arquivo DOZADENFCE.INI não foi encontrado !");
    // A missing file leaves the values alone, whereas a missing key in an existing file empties
    // its field.
    EXPECT_EQ(ConfiguracaoConexao.HostServer, "a");
}

TEST(ConfigFile, ThePathKeepsTheFolderCase) {
    std::string p = ConfigFilePath();
    // The file name is 14 characters long; the rest is the folder.
    EXPECT_EQ(p.substr(p.size() - 14), "DOZADENFCE.INI");
    // Linux paths are case-sensitive, so changing the case of the folder along with the file name
    // would point to one that does not exist.
    EXPECT_EQ(::access(p.substr(0, p.size() - 14).c_str(), F_OK), 0) << p;
}

TEST(ApiPassword, SaltedHashVerifies) {
    std::string h1 = HashApiPassword("p:ss"), h2 = HashApiPassword("p:ss");
    // A random salt makes two hashes of one password differ, so they must be checked with
    // VerifyApiPassword and never compared directly.
    EXPECT_NE(h1, h2);
    EXPECT_EQ(h1.rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(VerifyApiPassword(h1, "p:ss"));
    EXPECT_FALSE(VerifyApiPassword(h1, "p:sS"));
    // An empty stored hash matches nothing, not even an empty password.
    EXPECT_FALSE(VerifyApiPassword("", ""));
}

TEST(SetupForm, GravarChecksTheServerFieldsOnly) {
    using C = TFrmConfConexao::Control;
    TFrmConfConexao w;
    EXPECT_EQ(w.edtDataBaseServer, "QUIVAR_ESTOQUE");
    EXPECT_EQ(w.edtDataBaseDBBexlor, "DBBEXLORLOC");
    // Gravar returns the message to show and moves focus to the field at fault; an empty message
    // means the values were accepted.
    C focus = C::Gravar;
    EXPECT_EQ(w.Gravar(focus), "Informe o IP do Servidor!");
    EXPECT_EQ(focus, C::IpServer);
    EXPECT_EQ(w.HostServer, "") << "nothing copied";
    // The checks run in field order and stop at the first failure, so the address has to be filled
    // before the empty database name is reported.
    w.edtIpServer = "10.1.1.1";
    w.edtDataBaseServer = "";
    EXPECT_EQ(w.Gravar(focus), "Informe o DataBase !");
    EXPECT_EQ(focus, C::DataBaseServer);
    w.edtDataBaseServer = "ERP";
    // The second database is optional: both of its fields may be blank and the form is still
    // accepted.
    w.edtIpDBBexlor = "";
    w.edtDataBaseDBBexlor = "";
    EXPECT_EQ(w.Gravar(focus), "");
    EXPECT_EQ(w.HostServer, "10.1.1.1");
    EXPECT_EQ(w.DataBaseServer, "ERP");
    EXPECT_EQ(w.HostDBBexlor, "");
}

TEST(SetupForm, ArgumentsWriteTheFileAsGravarWould) {
    std::string path = TempPath("setup.ini");
    ::unlink(path.c_str());
    // The checks come before any writing, so a refused call leaves no file behind.
    EXPECT_EQ(SetupFromArguments(path, "", "erp", "h", "fe"), "Informe o IP do Servidor!");
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "nothing written";
    EXPECT_EQ(SetupFromArguments(path, "10.0.0.9", "erp", "", ""), "");
    ConfiguracaoConexao = {};
    LoadConfiguration(path);
    EXPECT_EQ(ConfiguracaoConexao.HostServer, "10.0.0.9");
    EXPECT_EQ(ConfiguracaoConexao.DataBaseServer, "erp") << "PostgreSQL names keep their case";
    EXPECT_EQ(ConfiguracaoConexao.Porta, "8170");
    // A port given here is kept in the file; without one, the call above stored 8170.
    EXPECT_EQ(SetupFromArguments(path, "10.0.0.9", "Erp_Loja", "10.0.0.8", "fe_Loja", "8090"), "");
    ConfiguracaoConexao = {};
    LoadConfiguration(path);
    EXPECT_EQ(ConfiguracaoConexao.DataBaseServer, "Erp_Loja");
    EXPECT_EQ(ConfiguracaoConexao.DataBaseDBBexlor, "fe_Loja");
    EXPECT_EQ(ConfiguracaoConexao.Porta, "8090");
    EXPECT_EQ(SetupFromArguments(path, "10.0.0.9", "erp", "", "", "0"), "Porta inválida: 0 (1 a 65535)");
    ::unlink(path.c_str());
}

TEST(TranslateParams, NamedParametersBecomeNumberedOnesOncePerName) {
    struct Case { const char* in; const char* out; std::vector<std::string> names; };
    // A repeated name reuses its number and names are lowered, so :B is listed as b. Text in
    // quotes, comments and the :: of a cast stay untouched, and a name is read to its end, so x_1
    // and x_10 are two parameters.
    for (const auto& c : std::vector<Case>{
             {"select * from t where a = :a and b = :B or c = :a", "select * from t where a = $1 and b = $2 or c = $1", {"a", "b"}},
             {"select ':x', \":y\", a::text from t where b = :p::int", "select ':x', \":y\", a::text from t where b = $1::int", {"p"}},
             {"select 'it''s :x' -- :c\n, :d /* :e */", "select 'it''s :x' -- :c\n, $1 /* :e */", {"d"}},
             {"update t set x = :x_1, y = :x_10", "update t set x = $1, y = $2", {"x_1", "x_10"}},
             {"select 1", "select 1", {}},
         }) {
        std::vector<std::string> names;
        EXPECT_EQ(db::TranslateParams(c.in, names), c.out) << c.in;
        EXPECT_EQ(names, c.names) << c.in;
    }
}

// Every installation setting the README lists can come from the environment.
TEST(Configuration, EveryDocumentedSettingHasItsEnvironmentVariable) {
    struct Case {
        const char* name;
        const char* value;
        std::function<bool()> took;
    };
    const InstallationSettings defaults;
    // Each row sets one variable and tells how to see that it arrived. A new row needs a value
    // other than the default, or its check would pass without the variable being read.
    const Case cases[] = {
        {"NFCE_DB_PORT", "5433", [] { return Settings.dbPort == "5433"; }},
        {"NFCE_DB_PORT", " 5433 , 5434", [] { return Settings.dbPort == "5433,5434"; }},
        {"NFCE_SESSION_KEY", "k", [] { return Settings.sessionKey == "k"; }},
        {"NFCE_SESSION_MAX_AGE_S", "60", [] { return Settings.sessionMaxAgeS == 60; }},
        {"NFCE_WORKERS", "7", [] { return Settings.workers == 7; }},
        {"NFCE_POOL", "N", [] { return !Settings.pool; }},
        {"NFCE_POOL_SIZE", "5", [] { return Settings.poolSize == 5; }},
        {"NFCE_POOL_WAIT_MS", "123", [] { return Settings.poolWaitMs == 123; }},
        {"NFCE_STATEMENT_TIMEOUT_MS", "456", [] { return Settings.statementTimeoutMs == 456; }},
        {"NFCE_CONNECT_TIMEOUT_S", "3", [] { return Settings.connectTimeoutS == 3; }},
        {"NFCE_SENHA_ADDEND", "9", [] { return Settings.passwordAddend == 9; }},
        {"NFCE_HTTP_HEADER_TIMEOUT_S", "11", [] { return Settings.httpHeaderTimeoutS == 11; }},
        {"NFCE_HTTP_BODY_TIMEOUT_S", "12", [] { return Settings.httpBodyTimeoutS == 12; }},
        {"NFCE_HTTP_IDLE_TIMEOUT_S", "13", [] { return Settings.httpIdleTimeoutS == 13; }},
        {"NFCE_IO_THREADS", "3", [] { return Settings.ioThreads == 3; }},
        {"NFCE_MAX_SESSIONS", "77", [] { return Settings.maxSessions == 77; }},
        {"NFCE_ACCESS_LOG", "N", [] { return !Settings.accessLog; }},
        {"NFCE_MAX_PARCELAS_TEF", "12", [] { return Settings.maxCardInstalments == 12; }},
        {"NFCE_REGIONAL", "en-US", [] { return Settings.regional == "en-US"; }},
        {"NFCE_LOG_FILE", "-", [] { return Settings.logFile == "-"; }},
    };
    for (const Case& c : cases) {
        // Starting from the defaults each time keeps the two NFCE_DB_PORT rows, and all others,
        // from passing on what an earlier row left.
        Settings = defaults;
        ::setenv(c.name, c.value, 1);
        // The variable is read during this call, so it can be removed right after and does not
        // reach the next row.
        ApplyEnvironment();
        ::unsetenv(c.name);
        EXPECT_TRUE(c.took()) << c.name;
    }
    Settings = defaults;
}

// Secrets the INI keeps scrambled; one written in clear is refused without a character of it
// shown. Database server lists reach libpq without blanks, and a list with a hole is refused.
TEST(Configuration, ScrambledSecretsAndHostLists) {
    const InstallationSettings defaults;
    Settings = defaults;
    LoadConfiguration(IniFile::Parse("[INSTALACAO]\nSESSION_KEY=" + CriptografarTexto("C", "a key of the shop 123") + "\n"));
    EXPECT_EQ(Settings.sessionKey, "a key of the shop 123");
    for (const char* key : {"SESSION_KEY", "DB_PASSWORD"}) {
        // Caught by hand because the message matters as much as the exception: it has to name the
        // key without repeating the value.
        try {
            LoadConfiguration(IniFile::Parse(std::string("[INSTALACAO]\n") + key + "=zz-plain-secret\n"));
            ADD_FAILURE() << key << " in clear was taken";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string(key) + " in DOZADENFCE.INI is not scrambled"));
            EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("zz"))) << "nothing of the secret shown";
        }
    }
    EXPECT_EQ(DatabaseHostList(" db1 , db2"), "db1,db2");
    EXPECT_EQ(DatabaseHostList("db1"), "db1");
    struct Case {
        std::string erp, ports;
        bool taken;
    };
    // With two hosts, one port serves both and two ports pair up; three hosts with two ports, or
    // one host with two, cannot be matched. An empty entry, in the middle or at the end, is
    // refused as well.
    for (const auto& c : std::vector<Case>{{"db1,db2", "5432", true},
                                           {"db1, db2", "5432,5433", true},
                                           {"db1,,db2", "5432", false},
                                           {"db1,db2,", "5432,5433", false},
                                           {"db1,db2,db3", "5432,5433", false},
                                           {"db1", "5432,5433", false}}) {  // one port each, or one for all
        Settings = defaults;
        Settings.dbPort = c.ports;
        ConfiguracaoConexao.HostServer = c.erp;
        ConfiguracaoConexao.HostDBBexlor = c.erp;  // a replicated front end too
        bool taken = true;
        try {
            CheckSettings();
        } catch (const Error&) {
            taken = false;
        }
        EXPECT_EQ(taken, c.taken) << c.erp << " with " << c.ports;
    }
    ConfiguracaoConexao = {};
    Settings = defaults;
}

// The settings file as systemd's EnvironmentFile= reads it: blanks and "$" arrive as written.
TEST(Configuration, AnEnvironmentFileIsReadAsSystemdReadsIt) {
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the X
    // characters.
    char name[] = "/tmp/nfce-env-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the file is read.
    auto write = [&](const std::string& text) { std::ofstream(name, std::ios::trunc) << text; };
    // Covers each quoting rule: double quotes take backslash escapes, single quotes keep
    // everything as it is, blanks round an unquoted value are dropped but those inside stay, and a
    // backslash at the line end joins the next line.
    write("# the service's settings\n"
          "; also a comment\n"
          "\n"
          "NFCE_ERP_DB=erp\n"
          "NFCE_DB_PASSWORD=\"Posto$2024 com \\\"aspas\\\" e \\\\ barra\"\n"
          "NFCE_API_USER='app $HOME'\n"
          "  NFCE_REGIONAL = pt-BR   \n"
          "NFCE_LOG_FILE=/var/log/a b.log\n"
          "NFCE_FE_DB=primeira \\\n"
          "segunda\n"
          "NFCE_VAZIO=\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"NFCE_ERP_DB", "erp"},
        {"NFCE_DB_PASSWORD", "Posto$2024 com \"aspas\" e \\ barra"},
        {"NFCE_API_USER", "app $HOME"},
        {"NFCE_REGIONAL", "pt-BR"},
        {"NFCE_LOG_FILE", "/var/log/a b.log"},
        {"NFCE_FE_DB", "primeira segunda"},
        {"NFCE_VAZIO", ""},
    };
    // Compared as an ordered list, so comments and blank lines must leave no entry, and an empty
    // value must still leave one.
    EXPECT_EQ(ReadEnvironmentFile(name), expected);

    // A good line before a bad one does not save the file. The others are a quote left open, a
    // name that starts with a digit and has a blank, and text after a closing quote.
    for (const char* bad : {"NFCE_X=ok\nnot an assignment\n", "NFCE_X=\"open\n", "1 X=y\n", "NFCE_X='a' b\n"}) {
        write(bad);
        try {
            ReadEnvironmentFile(name);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("not an assignment NAME=VALUE"), std::string::npos) << bad;
        }
    }
    ::unlink(name);
    // Here a missing file is an error, unlike the INI loader, which only reports it.
    EXPECT_THROW(ReadEnvironmentFile(name), Error);
}
