// dozadenfce: the REST server of the mobile sales app. The options are listed in kUsage.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "server/config.h"
#include "server/console.h"
#include "server/db.h"
#include "server/error.h"
#include "server/helpers.h"
#include "server/log.h"
#include "server/regional.h"
#include "server/schema_check.h"
#include "server/setup_window.h"
#include "server/text.h"
#include "services/coupon/fill_journal.h"

// Defined only in test builds of the program (tests/crash_hooks.cpp): arms their switches.
extern "C" void nfce_test_hooks() __attribute__((weak));

namespace {
// /dev/tty opens only for a process with a controlling terminal, so redirected standard input does
// not change the answer. O_NOCTTY keeps the probe from acquiring a terminal.
bool HaveControllingTerminal() {
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

constexpr const char* kUsage = R"(Usage:
  dozadenfce [COMMAND]        start the server and its console; COMMAND is the first console
                              command (start, stop, version, quit, exit), "start" when none
  dozadenfce --setup ERP_HOST ERP_DB FE_HOST FE_DB [PORT]
                              write DOZADENFCE.INI beside the executable without the set-up
                              window (database names kept as given; PORT 8170 when none)
  dozadenfce --hash-password  read a password on standard input and print the API_PASSWORD
                              value for it
  dozadenfce --scramble       read a value on standard input and print it scrambled as the
                              INI keeps DB_PASSWORD and SESSION_KEY
  dozadenfce --check [--env-file FILE]
                              connect to both databases and check that every table, column
                              and sequence the server uses is there with a usable type;
                              prints what is missing and exits 1 when anything is; FILE is
                              read first as systemd's EnvironmentFile= reads it
  dozadenfce --help           this text
  dozadenfce --version        the version

Configuration: DOZADENFCE.INI beside the executable (sections DOZADE and INSTALACAO);
environment variables NFCE_* override it. Without either, a terminal shows the set-up window;
without a terminal the program exits with status 78. Console commands: start, stop, version,
quit, exit; SIGINT and SIGTERM act as quit.
)";

constexpr const char* kNoCredentials =
    "no API credentials configured (API_USER and API_PASSWORD in section INSTALACAO, "
    "or NFCE_API_USER and NFCE_API_PASSWORD): every /api request is refused";

// A line of standard input, not echoed on a terminal.
std::string ReadSecretLine(const char* prompt) {
    bool tty = ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        // The prompt goes to standard error so that standard output carries only the result and
        // can be redirected.
        std::cerr << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        // Only the echo is turned off; line editing such as backspace still works. The old
        // settings are kept whole for restoring.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        // The operator's Enter was not echoed, so the line is ended here.
        std::cerr << "\n";
    }
    // Piped input may come with CRLF line ends, and the stray character would become part of the
    // secret.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

int HashPasswordCommand() {
    const std::string password = ReadSecretLine("Senha: ");
    if (password.empty()) {
        std::cerr << "empty password\n";
        return 2;
    }
    std::cout << HashApiPassword(password) << "\n";
    return 0;
}

// The INI's scrambled form of a value (DB_PASSWORD, SESSION_KEY).
int ScrambleCommand() {
    const std::string value = ReadSecretLine("Valor: ");
    if (value.empty()) {
        std::cerr << "empty value\n";
        return 2;
    }
    // The random seed makes the printed text differ between runs for the same value, so two
    // outputs cannot be compared to see whether the values match.
    std::cout << CriptografarTexto("C", value) << "\n";
    return 0;
}

int SetupCommand(int argc, char** argv) {
    // The count includes the program name and "--setup": 6 means four values without a port, 7
    // means a port follows.
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: dozadenfce --setup ERP_HOST ERP_DB FE_HOST FE_DB [PORT]\n";
        return 2;
    }
    std::string path = ConfigFilePath();
    // An empty message means success; any other text is shown and the command ends with status 2.
    std::string msg = SetupFromArguments(path, argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : "");
    if (!msg.empty()) {
        std::cerr << msg << "\n";
        return 2;
    }
    std::cout << path << "\n";
    return 0;
}

int ParsePort(const std::string& text) {
    if (text.empty()) return 8080;
    std::int64_t v = 0;
    // Checked before the narrowing cast, which would otherwise turn 4294975466 into 8170. Only the
    // fit into an int is tested here, not the range of valid ports.
    if (!ParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return static_cast<int>(v);
}
}  // namespace

// Runs in two stages, each with its own error handling. Options that do one job and end come
// first, before signals, configuration or the default log are touched. Anything else is taken as a
// console command and goes on to the server stage, where settings are gathered, the log opened and
// the console run until it ends.
int main(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    try {
        if (first == "--help" || first == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (first == "--version") {
            std::cout << "dozadenfce " << kVersion << "\n";
            return 0;
        }
        if (first == "--hash-password") return HashPasswordCommand();
        if (first == "--scramble") return ScrambleCommand();
        if (first == "--check") {
            // The service's settings file, read as systemd reads it (a shell would split values
            // with blanks and expand "$").
            if (argc == 4 && std::string(argv[2]) == "--env-file") {
                // The last argument lets the file's values replace those already in the
                // environment, and this happens before the check starts.
                for (const auto& [name, value] : ReadEnvironmentFile(argv[3])) ::setenv(name.c_str(), value.c_str(), 1);
            } else if (argc != 2) {
                std::cerr << "usage: dozadenfce --check [--env-file FILE]\n";
                return 2;
            }
            // The log goes to standard error, apart from the report on standard output.
            SetUpLogging("-");
            return RunSchemaCheck(std::cout);
        }
        if (first == "--setup") return SetupCommand(argc, argv);
        // Console commands never start with "--": a mistyped option must not become one.
        if (first.rfind("--", 0) == 0) {
            std::cerr << "dozadenfce: unknown option " << first << "\n\n" << kUsage;
            return 2;
        }
    } catch (const Error& e) {
        std::cout << e.ClassName() << ": " << e.what() << std::endl;
        return 1;
    }

    // The result goes to the console input further down, so a shutdown signal can be handled where
    // commands are read.
    int wake = InstallShutdownSignals();
    // As a service (no controlling terminal) a hang-up reads the TLS certificate again; a program
    // started from a terminal ends on a hang-up as any program does.
    std::atomic<HttpHost*> host{nullptr};
    // Declared after host, so it is destroyed before the pointer its callback refers to.
    std::optional<ReloadOnHangup> reload;
    if (!HaveControllingTerminal()) {
        // Host is null until the server exists and again once it is being taken down; a hang-up at
        // those times does nothing.
        reload.emplace([&host] {
            if (HttpHost* h = host.load()) h->ReloadCertificates();
        });
    }
    try {
        ComandoForcado.clear();
        const std::string path = ConfigFilePath();
        bool haveFile = ::access(path.c_str(), F_OK) == 0;
        if (haveFile) {
            LoadConfiguration(path);
        }
        // Comes after the file so that the environment overrides it. The result also tells whether
        // the environment alone can stand in for a file that is absent.
        bool fromEnvironment = ApplyEnvironment();
        if (!haveFile && !fromEnvironment) {
            // Without a terminal no window can ask for it: a configuration error, not a clean stop.
            if (!HaveTerminal()) {
                // The log is not set up yet at this point, so the text goes straight to standard
                // error.
                std::cerr << MissingConfigurationText(path) << std::endl;
                return kExitConfiguration;
            }
            // A set-up that does not succeed does not return here; it leaves "exit" as the forced
            // console command and start-up carries on.
            if (!ConfigurationCheck(path)) ComandoForcado = "exit";
            // Applied a second time so that the environment still has the last word after the
            // set-up.
            ApplyEnvironment();
        }
        // Order matters in these steps: credentials are taken before the secret variables are
        // dropped, and the settings are checked only once every source has been applied.
        ApplyCredentials();
        ForgetSecretEnvironment();
        CheckSettings();
        // Possible only now, as the log's path is itself a setting. When it is empty, the log lies
        // beside the executable.
        SetUpLogging(Settings.logFile.empty() ? ExecutableDir() + "dozadenfce.log" : Settings.logFile);
        if (auto f = RegionalFormat::ByName(Settings.regional)) SetRegional(*f);
        else spdlog::warn("unknown regional format {}; using pt-BR", Settings.regional);
        // One missing half is enough to count as no credentials. The server still starts, and both
        // the log and the console are told.
        const bool noCredentials = Settings.apiUser.empty() || Settings.apiPasswordHash.empty();
        if (noCredentials) spdlog::warn(kNoCredentials);
        if (Settings.sessionKey.empty())
            spdlog::warn("no SESSION_KEY configured: session cookies are signed with a key of this process, so "
                         "they end when it does and other instances do not take them");

        db::RegisterConnectionDefinitions();
        // A weak symbol that nothing defines has a null address, so this tests whether the
        // function is linked in before calling it.
        if (nfce_test_hooks) nfce_test_hooks();
        // Fill moves that an earlier run left unsettled are settled now, then every few seconds.
        fill_journal::Reconciler reconciler;
        // A port that is not a number throws here, before any server object exists, and the
        // program ends with status 1.
        int port = ParsePort(ConfiguracaoConexao.Porta);
        // The operator watches the console, not the log file.
        if (noCredentials) std::cerr << "WARNING: " << kNoCredentials << std::endl;
        auto server = CreateHttpHost(port);
        // From here a hang-up can reach the server. The pointer owns nothing, so it must be
        // cleared before the unique_ptr lets go.
        host = server.get();
        // Before the server goes, even on an error: no reload may be under way on it then.
        struct Detach {
            std::atomic<HttpHost*>& host;
            std::optional<ReloadOnHangup>& reload;
            ~Detach() {
                // Cleared first, so a hang-up from now on finds no server; the handler goes next,
                // for a callback that had already read the pointer.
                host = nullptr;
                reload.reset();
            }
        } detach{host, reload};
        // Reads commands from standard input and is also given the value from
        // InstallShutdownSignals.
        FdConsoleInput input(STDIN_FILENO, wake);
        // With no argument the first command is an empty text, which by the usage text means
        // "start".
        RunServer(*server, input, std::cout, first);
    } catch (const Error& e) {
        // Must stand before the std::exception handler, which would also match an Error and lose
        // its class name.
        std::cout << e.ClassName() << ": " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "Exception: " << e.what() << std::endl;
        return 1;
    }
    // Placed after the block so that the server and the reconciler are already destroyed and could
    // still log while going down. It flushes what is left and stops the periodic flushing.
    spdlog::shutdown();
    return 0;
}
