// The console as the operator sees it, on the real program: replies, the first command, the
// missing-configuration path, the top-level error line, and serving on after the end of input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "process.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
// Runs the real program as a child process and compares its console output, exit status, log,
// written files and listening port with what an operator should see. The fixture gives a test its
// own folder, a copy of the program, a free port and a map of environment variables. A test edits
// that map first, because a Child takes it when constructed, then sends commands or signals and
// waits for the exit before judging the complete output. Tests that talk to a running server first
// wait for the "done!" reply, since the port is not probed repeatedly.
const char* kBanner = "** DOZADENFCE REST Server ** build 3.2.0 (boron) RC7\n";
const char* kInstruction = "Write \"quit\" or \"exit\" to shutdown the server\n";
// Both warnings are compared byte for byte, newline included. When both pairs are missing, the API
// warning comes first and the status page warning second, directly before the banner.
const char* kNoCredentialsLine =
    "WARNING: no API credentials configured (API_USER and API_PASSWORD in section INSTALACAO, "
    "or NFCE_API_USER and NFCE_API_PASSWORD): every /api request is refused\n";
const char* kNoStatusCredentialsLine =
    "WARNING: no status page credentials configured (STATUS_USER and STATUS_PASSWORD in section INSTALACAO, "
    "or NFCE_STATUS_USER and NFCE_STATUS_PASSWORD): the status page is refused\n";

// Makes one real TCP connection to the loopback address, without retrying. A caller that expects
// true must first have seen the server report its start, and one that expects false should ask
// after the child has ended.
bool Listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection for a listening socket even before the program accepts
    // it, so this tests listening and not serving. The result is kept in a variable so that the
    // descriptor is closed on success and failure alike.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The program copied into a folder of its own, so that its configuration file is looked for
// there; the environment holds no configuration unless a test gives it.
class ConsoleTest : public ::testing::Test {
protected:
    // The order matters: the program is copied into the folder made just before, and the log path
    // is built from that folder too.
    void SetUp() override {
        dir_ = MakeTempDir();
        program_ = CopyOfProgram(dir_);
        port_ = FreePort();
        // Tests overwrite single entries and leave the others empty. The log goes into the test's
        // own folder, where it can be read back and disappears with the rest.
        env_ = {{"NFCE_ERP_HOST", ""}, {"NFCE_ERP_DB", ""}, {"NFCE_FE_HOST", ""}, {"NFCE_FE_DB", ""},
                {"NFCE_PORT", ""}, {"NFCE_API_USER", ""}, {"NFCE_API_PASSWORD", ""},
                {"NFCE_STATUS_USER", ""}, {"NFCE_STATUS_PASSWORD", ""}, {"NFCE_REFUSE_BROWSER_REQUESTS", ""},
                {"NFCE_LOG_FILE", dir_ + "/server.log"}};
    }
    // A Child declared in a test body is destroyed before this runs, so the folder is removed
    // after the test's processes have been dealt with.
    void TearDown() override { fs::remove_all(dir_); }
    // Supplies both databases and the port but no credentials, so a test that calls only this sees
    // both credential warnings. It must run before the Child is constructed.
    void Configured() {
        env_["NFCE_ERP_HOST"] = "127.0.0.1";
        env_["NFCE_ERP_DB"] = "ERP";
        env_["NFCE_FE_HOST"] = "127.0.0.1";
        env_["NFCE_FE_DB"] = "FE";
        env_["NFCE_PORT"] = std::to_string(port_);
    }
    std::string dir_, program_;
    int port_ = 0;
    // Tests that loop over settings change a copy of this map, so that one case does not carry
    // into the next.
    std::map<std::string, std::string> env_;
};
}  // namespace

TEST_F(ConsoleTest, CommandsAndTheirReplies) {
    Configured();
    Child c(program_, {"version"}, env_);
    // Covers both spellings of start, a second start while running, an unknown word, an empty
    // line, a stop while running and one while stopped. All input is sent at once, so the replies
    // must come in exactly this order.
    c.Write("START\nstart\nFoo\n\nstop\nstop\nversion\nquit\n");
    ASSERT_EQ(c.Wait(), 0) << c.Output();
    const std::string p = std::to_string(port_);
    // The first reply has no "-> " before it because that command came from the argument list and
    // not from the prompt. The empty line is answered as an unknown command with an empty name.
    EXPECT_EQ(c.Output(), std::string(kNoCredentialsLine) + kNoStatusCredentialsLine + kBanner + kInstruction +
                              "#> 3.2.0 (boron) RC7\n"
                              "-> #> Starting server on port " + p + "...\n#> done!\n"
                              "-> #> Server already running on port " + p + "...\n"
                              "-> #> Unknown command: Foo\n"
                              "-> #> Unknown command: \n"
                              "-> #> Stopping server...\n#> done!\n"
                              "-> #> Server not running\n"
                              "-> #> 3.2.0 (boron) RC7\n"
                              "-> #> Stop listening...\n#> Shutting down...\n");
    // The log is read only after the child has exited, when nothing more can be written to it. The
    // credentials warning has to appear there as well as on the console.
    std::ifstream log(dir_ + "/server.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_THAT(text, HasSubstr("Server started on port " + p));
    EXPECT_THAT(text, HasSubstr("no API credentials configured"));
}

TEST_F(ConsoleTest, TheFirstCommandIsStartByDefaultAndTheServerListens) {
    Configured();
    Child c(program_, {}, env_);
    // Waiting for the prompt as well as "done!" means the console has finished the start command
    // before "exit" is sent.
    ASSERT_TRUE(c.WaitFor("#> done!\n-> ")) << c.Output();
    EXPECT_TRUE(Listening(port_));
    c.Write("exit\n");
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_FALSE(Listening(port_));
}

TEST_F(ConsoleTest, AtTheEndOfInputItServesUntilSigterm) {
    Configured();
    Child c(program_, {}, env_);
    c.CloseInput();
    ASSERT_TRUE(c.WaitFor("#> done!\n")) << c.Output();
    // Gives the program time to notice the closed input. Without the pause the port could still be
    // open merely because the end of input had not been handled yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Listening(port_)) << "still serving after the end of input";
    // No command can be typed any more, so a signal has to end the server. It must give the same
    // closing lines and status 0 as a typed quit.
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_THAT(c.Output(), HasSubstr("#> Stop listening...\n#> Shutting down...\n"));
    EXPECT_FALSE(Listening(port_));
}

TEST_F(ConsoleTest, SigintAtThePromptActsAsQuit) {
    Configured();
    // With "version" as the first command no server is started, so the signal meets a console that
    // is only waiting at its prompt.
    Child c(program_, {"version"}, env_);
    ASSERT_TRUE(c.WaitFor("-> ")) << c.Output();
    c.Signal(SIGINT);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_THAT(c.Output(), HasSubstr("#> Stop listening...\n#> Shutting down...\n"));
}

// Without a terminal no window can ask for the configuration: the program says what is missing
// and how to give it, and exits 78 without listening (the service unit does not restart on it).
TEST_F(ConsoleTest, MissingConfigurationWithoutATerminalExits78WithoutListening) {
    // The second round adds one host to the settings of the first. The port is given in both
    // rounds, so neither the port alone nor the port with one host may count as a configuration.
    for (bool someVariable : {false, true}) {
        if (someVariable) env_["NFCE_ERP_HOST"] = "127.0.0.1";  // one NFCE_* variable is not a configuration
        env_["NFCE_PORT"] = std::to_string(port_);
        Child c(program_, {"start"}, env_);
        c.CloseInput();
        EXPECT_EQ(c.Wait(), 78) << c.Output();
        EXPECT_THAT(c.Output(), HasSubstr("DOZADENFCE.INI"));
        EXPECT_THAT(c.Output(), HasSubstr("--setup"));
        EXPECT_THAT(c.Output(), Not(HasSubstr("Starting server")));
        EXPECT_FALSE(fs::exists(dir_ + "/DOZADENFCE.INI"));
    }
    // Ties the exit status tested above to the unit file, so that changing one without the other
    // fails. The newlines on both sides make the pattern match a whole line, so a commented-out
    // entry or a longer number does not pass.
    const std::string unit = ReadFile(std::string(NFCE_SOURCE_DIR) + "/packaging/dozadenfce.service");
    EXPECT_THAT(unit, HasSubstr("\nRestartPreventExitStatus=78\n"));
}

// On a terminal the set-up window shows; closed without saving, the first command runs and the
// program ends (the console reads no further command).
TEST_F(ConsoleTest, MissingConfigurationOnATerminalShowsTheWindowThenRunsTheFirstCommandAndEnds) {
    env_["TERM"] = "xterm";
    Child c(Child::OnTerminal{}, program_, {"version"}, env_);
    // The searched text stops before the accented letter, so the match does not depend on how that
    // letter reaches the terminal.
    ASSERT_TRUE(c.WaitFor("Configurar Conex")) << c.Output();
    c.Write("\x1b");  // Esc closes the window as "Cancelar"
    ASSERT_EQ(c.Wait(), 0) << c.Output();
    std::string out = c.Output();
    // A terminal normally turns each newline into carriage return and newline. Dropping the
    // carriage returns lets the same expected text serve here as for piped output.
    std::erase(out, '\r');
    // The pieces must follow each other without a gap: the reply to the first command is followed
    // at once by the shutdown lines, with no prompt between them.
    EXPECT_THAT(out, HasSubstr(std::string(kBanner) + kInstruction +
                               "#> 3.2.0 (boron) RC7\n#> Stop listening...\n#> Shutting down...\n"));
    EXPECT_THAT(out, Not(HasSubstr("-> ")));
    EXPECT_FALSE(fs::exists(dir_ + "/DOZADENFCE.INI")) << "nothing written, as after Cancelar";
}

// Each pair of credentials that is missing, and the browser refusal switched off, is said on the
// console before the banner; with both pairs and the refusal on, nothing is.
TEST_F(ConsoleTest, CredentialsSilenceTheConsoleWarning) {
    Configured();
    struct Case {
        std::map<std::string, std::string> env;
        std::string warnings;
    };
    const std::map<std::string, std::string> api{{"NFCE_API_USER", "app"}, {"NFCE_API_PASSWORD", "pw"}};
    const std::map<std::string, std::string> status{{"NFCE_STATUS_USER", "tecnico"}, {"NFCE_STATUS_PASSWORD", "tpw"}};
    // Takes the first map by value and returns it extended, so the shared maps stay unchanged.
    // insert keeps an existing key, so the first map would win a clash, but the maps joined here
    // have no key in common.
    auto with = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // The four cases are both pairs, each pair alone, and both pairs with the browser refusal off.
    // A pair given alone must bring up only the warning about the other one.
    for (const auto& c : std::vector<Case>{
             {with(api, status), ""},
             {api, kNoStatusCredentialsLine},
             {status, kNoCredentialsLine},
             {with(with(api, status), {{"NFCE_REFUSE_BROWSER_REQUESTS", "N"}}),
              "WARNING: REFUSE_BROWSER_REQUESTS is N: the devices' routes take requests a browser sends, so a page "
              "of another site can act through a browser that holds the devices' credentials\n"},
         }) {
        auto env = env_;
        for (const auto& [k, v] : c.env) env[k] = v;
        Child child(program_, {"version"}, env);
        child.Write("quit\n");
        ASSERT_EQ(child.Wait(), 0) << child.Output();
        // Anchoring at the start of the output also catches a warning too many: with the API pair
        // alone, an API warning in front would break the match. With no warnings expected, the
        // banner itself must come first.
        EXPECT_THAT(child.Output(), ::testing::StartsWith(c.warnings + kBanner)) << child.Output();
        // The check above covers only the beginning, so this one also rules out a warning after
        // the banner.
        if (c.warnings.empty()) {
            EXPECT_THAT(child.Output(), Not(HasSubstr("WARNING")));
        }
    }
}

TEST_F(ConsoleTest, HelpAndVersionAnswerWithoutStartingTheConsole) {
    // The configuration is complete, so nothing but the option keeps the console from starting. No
    // quit is sent either, so the program has to end by itself.
    Configured();
    for (const char* opt : {"--help", "-h"}) {
        Child c(program_, {opt}, env_);
        ASSERT_EQ(c.Wait(), 0) << opt;
        EXPECT_THAT(c.Output(), ::testing::StartsWith("Usage:\n")) << opt;
        EXPECT_THAT(c.Output(), HasSubstr("--setup ERP_HOST ERP_DB FE_HOST FE_DB [PORT]"));
        EXPECT_THAT(c.Output(), HasSubstr("--check"));
        EXPECT_THAT(c.Output(), Not(HasSubstr("-> "))) << "no console";
    }
    Child v(program_, {"--version"}, env_);
    ASSERT_EQ(v.Wait(), 0);
    EXPECT_EQ(v.Output(), "dozadenfce 3.2.0 (boron) RC7\n");
    EXPECT_FALSE(Listening(port_));
}

// A mistyped option is not taken for a console command: the usage, exit 2, nothing listens.
TEST_F(ConsoleTest, AnUnknownOptionPrintsTheUsageAndExits2) {
    // With a full configuration, status 2 can only come from the option and not from missing
    // settings.
    Configured();
    Child c(program_, {"--chek"}, env_);
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_THAT(c.Output(), HasSubstr("unknown option --chek"));
    EXPECT_THAT(c.Output(), HasSubstr("Usage:\n"));
    // The console's own reply to an unknown word must be absent, which shows that the option never
    // reached the command loop.
    EXPECT_THAT(c.Output(), Not(HasSubstr("Unknown command")));
    EXPECT_FALSE(Listening(port_));
}

TEST_F(ConsoleTest, SetupTakesAnOptionalPort) {
    struct Case { std::vector<std::string> args; int status; std::string port; };
    // Without a port the file gets 8170, and a given 8090 is kept. "80x" is not a number, while
    // 70000 is one but lies above 65535, the highest TCP port; both must be refused.
    for (const auto& c : {Case{{"--setup", "h1", "erp_Loja", "h2", "fe"}, 0, "8170"},
                          Case{{"--setup", "h1", "erp_Loja", "h2", "fe", "8090"}, 0, "8090"},
                          Case{{"--setup", "h1", "erp_Loja", "h2", "fe", "80x"}, 2, ""},
                          Case{{"--setup", "h1", "erp_Loja", "h2", "fe", "70000"}, 2, ""}}) {
        // Removes the file of the previous round, so that one found later was written by this
        // round. Removing a file that does not exist, as in the first round, is no error.
        fs::remove(dir_ + "/DOZADENFCE.INI");
        Child setup(program_, c.args, env_);
        ASSERT_EQ(setup.Wait(), c.status) << setup.Output();
        if (c.status != 0) {
            EXPECT_THAT(setup.Output(), HasSubstr("Porta inválida"));
            EXPECT_FALSE(fs::exists(dir_ + "/DOZADENFCE.INI")) << "nothing written";
            continue;
        }
        std::ifstream f(dir_ + "/DOZADENFCE.INI");
        std::string text((std::istreambuf_iterator<char>(f)), {});
        EXPECT_THAT(text, HasSubstr("PARAM05=" + c.port));
    }
}

TEST_F(ConsoleTest, SetupWritesTheFileThatTheNextStartLoads) {
    Child setup(program_, {"--setup", "127.0.0.1", "erp", "127.0.0.1", "fe"}, env_);
    ASSERT_EQ(setup.Wait(), 0) << setup.Output();
    std::ifstream f(dir_ + "/DOZADENFCE.INI");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_THAT(text, HasSubstr("[DOZADE]"));
    EXPECT_THAT(text, HasSubstr("PARAM05=8170"));
    // The host was given on the command line but must not stand in the file as readable text.
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));

    // Runs over the good file written above. The start further down still finds a usable
    // configuration, so a refused setup must not have spoiled it.
    Child bad(program_, {"--setup", "", "erp", "h", "fe"}, env_);
    EXPECT_EQ(bad.Wait(), 2);
    EXPECT_THAT(bad.Output(), HasSubstr("Informe o IP do Servidor!"));

    env_["NFCE_PORT"] = std::to_string(port_);  // the file's 8170 is overridden for the test
    // Only the port comes from the environment here, so the hosts and databases have to come from
    // the file. Answering "stop" and then taking "quit" from the prompt shows that the file was
    // accepted, and no server needs to be started for it.
    Child c(program_, {"stop"}, env_);
    c.Write("quit\n");
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_THAT(c.Output(), HasSubstr("#> Server not running\n-> #> Stop listening..."));
}

TEST_F(ConsoleTest, StartUpErrorsEndInTheTopLevelLine) {
    // PARAM05 of the INI that is no number: the line it always had, before the banner.
    Child setup(program_, {"--setup", "127.0.0.1", "ERP", "127.0.0.1", "FE"}, env_);
    ASSERT_EQ(setup.Wait(), 0) << setup.Output();
    // The file is produced by the program itself and then altered in one place, so the port is the
    // only thing wrong with it.
    std::string ini = ReadFile(dir_ + "/DOZADENFCE.INI");
    // "PARAM05=8170" is 12 characters long, so the whole setting is replaced and the rest of the
    // file stays as it was. If the setting were not found, replace would throw and the test would
    // fail here.
    ini.replace(ini.find("PARAM05=8170"), 12, "PARAM05=80a");
    // The stream is a temporary, destroyed at the end of this statement, so the text is on file
    // before the child starts.
    std::ofstream(dir_ + "/DOZADENFCE.INI") << ini;
    Child c(program_, {}, env_);
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Output(), "EConvertError: '80a' is not a valid integer value\n") << "before the banner";
    fs::remove(dir_ + "/DOZADENFCE.INI");

    // The port in use: the error leaves the console loop.
    Configured();
    // The port is taken before the program starts and held until it has ended, so its attempt to
    // listen has to fail.
    int fd = HoldPort(port_, /*anyAddress=*/true);
    Child busy(program_, {}, env_);
    EXPECT_EQ(busy.Wait(), 1);
    ::close(fd);
    EXPECT_THAT(busy.Output(), HasSubstr("#> Starting server on port " + std::to_string(port_) + "...\n"));
    EXPECT_THAT(busy.Output(), ::testing::EndsWith("\n"));
    // The last line must be an error class beginning with E, a colon and some message, and nothing
    // may follow it. The message itself is left open.
    EXPECT_THAT(busy.Output(), ::testing::ContainsRegex("\nE[A-Za-z]+: [^\n]+\n$"));
}

// A number or an S/N setting of the environment that does not read is refused before the banner,
// naming the setting: every integer the environment gives, the HTTP port among them.
TEST_F(ConsoleTest, AnUnreadableSettingOfTheEnvironmentIsRefusedByName) {
    Configured();
    struct Case {
        const char* name;
        const char* value;
        // The word the error line uses for the expected type, "S/N" or "integer".
        const char* kind;
    };
    // "-8080" could be read as a whole number, yet as a port it must be refused with the same
    // message as text that is no number.
    std::vector<Case> cases = {{"NFCE_POOL", "X", "S/N"}, {"NFCE_ACCESS_LOG", "X", "S/N"},
                               {"NFCE_HTTP_ENABLED", "talvez", "S/N"}, {"NFCE_PORT", "-8080", "integer"}};
    // "80a" begins with digits, so a reader that stopped at the first letter would take it for 80.
    // Each of these settings must reject the value as a whole.
    for (const char* name :
         {"NFCE_PORT", "NFCE_DB_PORT", "NFCE_SESSION_MAX_AGE_S", "NFCE_WORKERS", "NFCE_POOL_SIZE", "NFCE_POOL_WAIT_MS",
          "NFCE_STATEMENT_TIMEOUT_MS", "NFCE_CONNECT_TIMEOUT_S", "NFCE_SENHA_ADDEND", "NFCE_HTTP_HEADER_TIMEOUT_S",
          "NFCE_HTTP_BODY_TIMEOUT_S", "NFCE_HTTP_IDLE_TIMEOUT_S", "NFCE_IO_THREADS", "NFCE_MAX_SESSIONS",
          "NFCE_MAX_CONNECTIONS", "NFCE_HTTPS_PORT", "NFCE_AUTH_CHECK_RATE", "NFCE_AUTH_CHECK_BURST",
          "NFCE_MAX_BODY_MEMORY_MB", "NFCE_MAX_PARCELAS_TEF"})
        cases.push_back({name, "80a", "integer"});
    for (const Case& bad : cases) {
        auto env = env_;
        env[bad.name] = bad.value;
        Child c(program_, {}, env);
        EXPECT_EQ(c.Wait(), 1) << bad.name;
        // The entire output is compared, so neither a warning nor the banner may come before the
        // error.
        EXPECT_EQ(c.Output(), fmt::format("EConvertError: '{}' is not a valid {} value ({})\n", bad.value, bad.kind,
                                          bad.name));
        EXPECT_FALSE(Listening(port_)) << bad.name;
    }
}

// Instances started by hand as the operator's guide starts them: the shared settings file, then
// the instance's own, read as systemd's EnvironmentFile= reads them, each overriding what came
// before it (the environment, the earlier file).
TEST_F(ConsoleTest, SettingsFilesGivenWithEnvFileConfigureTheServer) {
    const int sharedPort = FreePort();
    fs::create_directory(dir_ + "/default");  // as /etc/default holds them
    const std::string shared = dir_ + "/default/dozadenfce", own = dir_ + "/default/dozadenfce-a";
    // The quoted passwords hold a space and a dollar sign. The login below uses them without the
    // quotes and with the dollar sign as written, so the quotes must be stripped and nothing
    // expanded. The first line checks that comments are skipped.
    std::ofstream(shared) << "# the shop's settings\nNFCE_ERP_HOST=127.0.0.1\nNFCE_ERP_DB=ERP\nNFCE_FE_HOST=127.0.0.1\n"
                             "NFCE_FE_DB=FE\nNFCE_API_USER=app\nNFCE_API_PASSWORD=\"Posto$2024 da loja\"\n"
                             "NFCE_STATUS_USER=tecnico\nNFCE_STATUS_PASSWORD=\"outra $enha\"\n"
                             "NFCE_SERVER_NAME=DOZADENFCE\nNFCE_PORT="
                          << sharedPort << "\n";
    // Repeats only the port and the server name, so everything else has to survive from the shared
    // file.
    std::ofstream(own) << "NFCE_PORT=" << port_ << "\nNFCE_SERVER_NAME=DOZADENFCE-A\n";
    // The name is now set in three places. The server header below must show the one from the last
    // file, which proves the order environment, shared file, own file.
    env_["NFCE_SERVER_NAME"] = "FROM-THE-ENVIRONMENT";
    Child c(program_, {"--env-file", shared, "--env-file", own}, env_);
    ASSERT_TRUE(c.WaitFor("#> done!\n-> ")) << c.Output();
    EXPECT_THAT(c.Output(), Not(HasSubstr("WARNING"))) << "the credentials came from the file";
    HttpClient client(port_);
    const HttpResult r = client.Get("/api/", BasicHeader("app", "Posto$2024 da loja"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("server"), "DOZADENFCE-A");
    // The later port replaces the earlier one; the server must not listen on both.
    EXPECT_FALSE(Listening(sharedPort));
    c.Write("quit\n");
    EXPECT_EQ(c.Wait(), 0) << c.Output();

    // A COMMAND after the files is the first console command.
    Child stopped(program_, {"--env-file", shared, "--env-file", own, "version"}, env_);
    stopped.Write("quit\n");
    EXPECT_EQ(stopped.Wait(), 0);
    EXPECT_THAT(stopped.Output(), HasSubstr(std::string(kInstruction) + "#> 3.2.0 (boron) RC7\n-> "));

    std::ofstream(dir_ + "/broken") << "NFCE_PORT=8081\nNFCE_API_USER\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 stands for a wrong command line, status 1 for a file that cannot be read or
    // understood. The second case shows that a valid file before it does not excuse an option
    // without its value.
    for (const auto& bad : std::vector<Case>{
             {{"--env-file"}, 2, "usage: dozadenfce [--env-file FILE]... [COMMAND]\n"},
             {{"--env-file", own, "--env-file"}, 2, "usage: dozadenfce [--env-file FILE]... [COMMAND]\n"},
             {{"--env-file", dir_ + "/none"}, 1, "none: cannot be read\n"},
             {{"--env-file", shared, "--env-file", dir_ + "/broken"}, 1, "broken, line 2: not an assignment NAME=VALUE\n"},
             {{"--env-file", own, "--setup", "h1", "erp", "h2", "fe"}, 2, "--env-file goes with starting the server or with --check"},
         }) {
        Child refused(program_, bad.args, env_);
        refused.CloseInput();
        EXPECT_EQ(refused.Wait(), bad.status) << bad.message;
        EXPECT_THAT(refused.Output(), HasSubstr(bad.message));
        EXPECT_THAT(refused.Output(), Not(HasSubstr("Starting server")));
    }
    EXPECT_FALSE(fs::exists(dir_ + "/DOZADENFCE.INI"));
}

TEST_F(ConsoleTest, HashPasswordReadsStandardInput) {
    Child c(program_, {"--hash-password"}, env_);
    c.Write("s3cret\n");
    c.CloseInput();
    EXPECT_EQ(c.Wait(), 0);
    // "$argon2id$" is the usual prefix of an encoded Argon2id hash. It must be the very first
    // output, so no prompt may come before it.
    EXPECT_THAT(c.Output(), ::testing::StartsWith("$argon2id$"));
    EXPECT_THAT(c.Output(), Not(HasSubstr("s3cret")));
}

namespace {
// Clock ticks of CPU time a process has used (user and system).
long CpuTicks(pid_t pid) {
    // The process must still exist: for one that is gone the text is empty, and the substr below
    // throws instead of returning zero.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last closing one. Adding 2 skips that parenthesis
    // and the space, which leaves field 3 as the next word.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // i is the field's number as proc counts them, starting at 3. Field 14 is the user time and
    // field 15 the system time, both in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}
}  // namespace

TEST_F(ConsoleTest, OutOfFileDescriptorsTheServerWaitsInsteadOfSpinning) {
    Configured();
    env_["NFCE_API_USER"] = "app";
    env_["NFCE_API_PASSWORD"] = "pw";
    // prlimit sets the limit of 64 descriptors on itself and then becomes the program through
    // exec, keeping its process id. The CPU time measured below is therefore the server's own.
    Child c("/usr/bin/prlimit", {"--nofile=64:64", "--", program_}, env_);
    c.CloseInput();
    ASSERT_TRUE(c.WaitFor("#> done!\n")) << c.Output();
    const std::string auth = BasicHeader("app", "pw");
    // Opened while descriptors are still free and kept to the end, to show that an existing
    // connection is served while new ones cannot be accepted.
    HttpClient first(port_);
    ASSERT_EQ(first.Get("/api/", auth).status, 200);
    std::vector<std::unique_ptr<HttpClient>> more;  // the kernel takes them; the server runs out
    // One hundred connections are more than 64 descriptors can hold, so accepting has to fail for
    // the later ones while they wait in the kernel's queue.
    for (int i = 0; i < 100; ++i) more.push_back(std::make_unique<HttpClient>(port_));
    // Lets the server reach its limit first, so that the work of accepting connections does not
    // count in the measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = CpuTicks(c.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = CpuTicks(c.Pid()) - before;
    // With 100 ticks a second the bound is 100 * 2 / 5 = 40 ticks, out of the 200 one core has in
    // two seconds. A loop retrying accept without a pause would use nearly all of them.
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) * 2 / 5) << "at most a fifth of a core over two seconds";
    EXPECT_EQ(first.Get("/api/", auth).status, 200) << "the open connection is served";
    // Closes the waiting connections. The pause after it gives the server time to notice and
    // release its descriptors before a new client tries.
    more.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpClient later(port_);
    EXPECT_EQ(later.Get("/api/", auth).status, 200) << "accepting again once descriptors are free";
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0);
}

TEST_F(ConsoleTest, TheDemoTakesItsPortFromTheEnvironmentAndFailsWhenItIsTaken) {
    // Held from before the script starts until it has ended, so the port cannot become free
    // halfway.
    int fd = HoldPort(port_);
    const std::string build = fs::path(NFCE_BINARY).parent_path().string();
    Child demo("/bin/bash", {std::string(NFCE_SOURCE_DIR) + "/scripts/demo.sh", build},
               {{"NFCE_PORT", std::to_string(port_)}});
    int status = demo.Wait(std::chrono::seconds(60));
    ::close(fd);
    EXPECT_NE(status, 0) << demo.Output();
    EXPECT_THAT(demo.Output(), HasSubstr("port " + std::to_string(port_) + " is already in use"));
    EXPECT_THAT(demo.Output(), Not(HasSubstr("password: demo123"))) << "no credentials for a server that never ran";
}

// The schema check the demo prints works as written, from another shell that has none of the
// demo's environment: it checks the demo's own databases, on the demo cluster's port.
TEST_F(ConsoleTest, TheDemoPrintsASchemaCheckOfItsOwnDatabases) {
    // The demo writes its INI and logs beside the programs: copies of them in the test's folder.
    fs::copy_file(NFCE_SIM, dir_ + "/nfe-service-sim");
    // The program was already copied into this folder by SetUp, so together with the simulator the
    // folder can serve as the script's build folder.
    env_["NFCE_PORT"] = std::to_string(port_);
    Child demo("/bin/bash", {std::string(NFCE_SOURCE_DIR) + "/scripts/demo.sh", dir_}, env_);
    ASSERT_TRUE(demo.WaitFor("#> done!\n", std::chrono::seconds(120))) << demo.Output();
    std::smatch printed;
    // The match results point into this string, so it needs a name and must outlive them.
    const std::string out = demo.Output();
    // Looks for a line indented by two spaces that holds the check command. The group leaves out
    // the indentation, giving the command as a user would copy it.
    ASSERT_TRUE(std::regex_search(out, printed, std::regex("\n  ([^\n]*dozadenfce --check[^\n]*)\n"))) << out;

    auto shell = env_;
    // Blanks the variables that could lead the check to the right database by accident, so the
    // printed command has to carry everything it needs.
    for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "NFCE_PORT"}) shell[name] = "";
    Child check("/bin/bash", {"-c", printed[1].str()}, shell, "/");
    EXPECT_EQ(check.Wait(std::chrono::seconds(60)), 0) << printed[1] << "\n" << check.Output();
    EXPECT_THAT(check.Output(), ::testing::ContainsRegex("ERP database \"NFCE_ERP\" on [^\n]*checked: complete\n"));
    EXPECT_THAT(check.Output(), ::testing::ContainsRegex("Front-end database \"NFCE_FE\" on [^\n]*checked: complete\n"));

    // Sent only after the check is done, because quitting makes the demo remove its database.
    demo.Write("quit\n");
    EXPECT_EQ(demo.Wait(std::chrono::seconds(60)), 0) << demo.Output();
    EXPECT_THAT(demo.Output(), HasSubstr("demo database removed"));
}

// The passwords from systemd's credentials override the environment; both password variables
// leave the process's environment once read; the log file is created 0640.
TEST_F(ConsoleTest, PasswordsComeFromCredentialsAndLeaveTheEnvironment) {
    Configured();
    // The environment and the credential files hold different passwords for the same users, so
    // each login shows which source was used.
    env_["NFCE_API_USER"] = "app";
    env_["NFCE_API_PASSWORD"] = "env-pw";
    env_["NFCE_STATUS_USER"] = "tecnico";
    env_["NFCE_STATUS_PASSWORD"] = "env-tpw";
    env_["NFCE_DB_PASSWORD"] = "db-secret";
    env_["NFCE_SESSION_KEY"] = "session-key-from-the-environment";
    fs::create_directory(dir_ + "/credentials");
    // The files end in a newline but the logins below do not include it, so it must not become
    // part of the password.
    std::ofstream(dir_ + "/credentials/api_password") << "cred-pw\n";
    std::ofstream(dir_ + "/credentials/status_password") << "cred-tpw\n";
    env_["CREDENTIALS_DIRECTORY"] = dir_ + "/credentials";
    Child c(program_, {}, env_);
    c.CloseInput();
    ASSERT_TRUE(c.WaitFor("#> done!\n")) << c.Output();
    HttpClient good(port_);
    EXPECT_EQ(good.Get("/api/", BasicHeader("app", "cred-pw")).status, 200);
    HttpClient old(port_);
    EXPECT_EQ(old.Get("/api/", BasicHeader("app", "env-pw")).status, 401) << "the credential wins";
    HttpClient technician(port_);
    EXPECT_EQ(technician.Get("/status", BasicHeader("tecnico", "cred-tpw")).status, 200);
    HttpClient oldTechnician(port_);
    EXPECT_EQ(oldTechnician.Get("/status", BasicHeader("tecnico", "env-tpw")).status, 401);
    // proc shows the block of memory the process was started with, which unsetenv alone does not
    // alter. The checks therefore pass only if the text itself is gone from there, and they need
    // the process to be still running.
    const std::string environment = ReadFile("/proc/" + std::to_string(c.Pid()) + "/environ");
    EXPECT_THAT(environment, Not(HasSubstr("NFCE_API_PASSWORD")));
    EXPECT_THAT(environment, Not(HasSubstr("env-pw")));
    EXPECT_THAT(environment, Not(HasSubstr("NFCE_STATUS_PASSWORD")));
    EXPECT_THAT(environment, Not(HasSubstr("env-tpw")));
    EXPECT_THAT(environment, Not(HasSubstr("db-secret")));
    EXPECT_THAT(environment, Not(HasSubstr("session-key")));
    EXPECT_THAT(environment, HasSubstr("NFCE_API_USER=app")) << "the rest stays";
    // Masking with all keeps just the nine permission bits. The expected set is read and write for
    // the owner and read for the group, which is 0640.
    EXPECT_EQ(fs::status(dir_ + "/server.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0) << c.Output();

    // A session key too short to sign with, or ports that do not fit the hosts, stop the start.
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;
    };
    // In the port list "5432,x" only the second entry is bad, and the message names that entry.
    // 70000 reads as an integer, so it gets the message about an invalid port instead. The last
    // case sets the status user to the API user already present in the environment.
    for (const auto& bad : std::vector<Case>{
             {{{"NFCE_SESSION_KEY", "short"}}, "SESSION_KEY has 5 characters; it needs at least 16"},
             {{{"NFCE_ERP_HOST", "127.0.0.1,127.0.0.2,127.0.0.3"}, {"NFCE_DB_PORT", "5432,5433"}},
              "DB_PORT gives 2 ports for the 3 hosts of \"127.0.0.1,127.0.0.2,127.0.0.3\""},
             {{{"NFCE_DB_PORT", "5432,x"}}, "'x' is not a valid integer value (NFCE_DB_PORT)"},
             {{{"NFCE_DB_PORT", "70000"}}, "'70000' is not a valid port (NFCE_DB_PORT)"},
             // The technician's pair is not the devices' (a header names the pair it is checked for).
             {{{"NFCE_STATUS_USER", "app"}}, "STATUS_USER is the API user \"app\": the status page's credentials must be"},
         }) {
        // Each case starts from the working settings used above and changes only its own entries,
        // so the refusal comes from those.
        auto env = env_;
        for (const auto& [k, v] : bad.env) env[k] = v;
        Child refused(program_, {}, env);
        refused.CloseInput();
        EXPECT_EQ(refused.Wait(), 1) << bad.message;
        EXPECT_THAT(refused.Output(), HasSubstr(bad.message));
    }
}
