// dozadenfce: the REST server of the mobile sales app. The options are listed in kUsage.
// The program's composition: start-up, the fill reconciler beside the HTTP server, and the schema
// check with the server's own tables; it alone sits above the services.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/check_parts.h"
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
bool HaveControllingTerminal() {
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

constexpr const char* kUsage = R"(Usage:
  dozadenfce [--env-file FILE]... [COMMAND]
                              start the server and its console; COMMAND is the first console
                              command (start, stop, version, quit, exit), "start" when none;
                              each FILE is read first, as systemd's EnvironmentFile= reads it,
                              its settings overriding the environment and the FILEs before it
  dozadenfce --setup ERP_HOST ERP_DB FE_HOST FE_DB [PORT]
                              write DOZADENFCE.INI beside the executable without the set-up
                              window (database names kept as given; PORT 8170 when none)
  dozadenfce --hash-password  read a password on standard input and print the API_PASSWORD
                              (or STATUS_PASSWORD) value for it
  dozadenfce --scramble       read a value on standard input and print it scrambled as the
                              INI keeps DB_PASSWORD and SESSION_KEY
  dozadenfce --check [--env-file FILE]...
                              connect to both databases and check that every table, column
                              and sequence the server uses is there with a usable type;
                              prints what is missing and exits 1 when anything is; each FILE
                              (named after --check or before it) is read first as above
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
constexpr const char* kNoStatusCredentials =
    "no status page credentials configured (STATUS_USER and STATUS_PASSWORD in section INSTALACAO, "
    "or NFCE_STATUS_USER and NFCE_STATUS_PASSWORD): the status page is refused";
constexpr const char* kBrowserRequestsTaken =
    "REFUSE_BROWSER_REQUESTS is N: the devices' routes take requests a browser sends, so a page of "
    "another site can act through a browser that holds the devices' credentials";

// A line of standard input, not echoed on a terminal.
std::string ReadSecretLine(const char* prompt) {
    bool tty = ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        std::cerr << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::cerr << "\n";
    }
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
    std::cout << CriptografarTexto("C", value) << "\n";
    return 0;
}

// args: "--setup" and its four or five values.
int SetupCommand(const std::vector<std::string>& args) {
    if (args.size() != 5 && args.size() != 6) {
        std::cerr << "usage: dozadenfce --setup ERP_HOST ERP_DB FE_HOST FE_DB [PORT]\n";
        return 2;
    }
    std::string path = ConfigFilePath();
    std::string msg = SetupFromArguments(path, args[1], args[2], args[3], args[4], args.size() == 6 ? args[5] : "");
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
    if (!ParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return static_cast<int>(v);
}

// The words after the program's name: the settings files of --env-file, given any number of times
// before the command or option (and after --check), then the command or option with its arguments.
struct CommandLine {
    std::vector<std::string> envFiles;
    std::vector<std::string> args;
    bool envFileWithoutName = false;  // "--env-file" as the last word
    std::string First() const { return args.empty() ? std::string() : args.front(); }
};

CommandLine ReadCommandLine(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    CommandLine line;
    std::size_t i = 0;
    const auto takeEnvFiles = [&] {
        for (; i < words.size() && words[i] == "--env-file"; i += 2) {
            if (i + 1 == words.size()) {
                line.envFileWithoutName = true;
                i = words.size();
                return;
            }
            line.envFiles.push_back(words[i + 1]);
        }
    };
    takeEnvFiles();
    if (i < words.size()) line.args.push_back(words[i++]);
    if (line.First() == "--check") takeEnvFiles();
    line.args.insert(line.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return line;
}

// The service's settings files, read as systemd reads them (a shell would split values with
// blanks and expand "$"); a later file overrides an earlier one, and both the environment.
void ReadSettingsFiles(const std::vector<std::string>& files) {
    for (const std::string& file : files)
        for (const auto& [name, value] : ReadEnvironmentFile(file)) ::setenv(name.c_str(), value.c_str(), 1);
}

int CheckCommand(const CommandLine& line) {
    if (line.envFileWithoutName || line.args.size() != 1) {
        std::cerr << "usage: dozadenfce --check [--env-file FILE]...\n";
        return 2;
    }
    ReadSettingsFiles(line.envFiles);
    SetUpLogging("-");
    return RunSchemaCheck(std::cout, OwnTables(), Advisories());
}

// The options that do their work and end, and the refusal of a command line that does not read;
// nothing when the server is to start.
std::optional<int> RunOption(const CommandLine& line) {
    const std::string first = line.First();
    try {
        if (first == "--check") return CheckCommand(line);
        if (line.envFileWithoutName) {
            std::cerr << "usage: dozadenfce [--env-file FILE]... [COMMAND]\n";
            return 2;
        }
        const bool option = first.rfind("--", 0) == 0 || first == "-h";
        // Console commands never start with "--": a mistyped option must not become one.
        if (option && first != "--help" && first != "-h" && first != "--version" && first != "--hash-password" &&
            first != "--scramble" && first != "--setup") {
            std::cerr << "dozadenfce: unknown option " << first << "\n\n" << kUsage;
            return 2;
        }
        if (option && !line.envFiles.empty()) {
            std::cerr << "dozadenfce: --env-file goes with starting the server or with --check, not with " << first
                      << "\n\n"
                      << kUsage;
            return 2;
        }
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
        if (first == "--setup") return SetupCommand(line.args);
    } catch (const Error& e) {
        std::cout << e.ClassName() << ": " << e.what() << std::endl;
        return 1;
    }
    return std::nullopt;
}

// The configuration: DOZADENFCE.INI beside the program, the environment over it, and the set-up
// window when neither gives it and a terminal can show it; then the credentials and the checks of
// the whole. The exit status when the program ends here.
std::optional<int> LoadSettings() {
    ComandoForcado.clear();
    const std::string path = ConfigFilePath();
    bool haveFile = ::access(path.c_str(), F_OK) == 0;
    if (haveFile) {
        LoadConfiguration(path);
    }
    bool fromEnvironment = ApplyEnvironment();
    if (!haveFile && !fromEnvironment) {
        // Without a terminal no window can ask for it: a configuration error, not a clean stop.
        if (!HaveTerminal()) {
            std::cerr << MissingConfigurationText(path) << std::endl;
            return kExitConfiguration;
        }
        if (!ConfigurationCheck(path)) ComandoForcado = "exit";
        ApplyEnvironment();
    }
    ApplyCredentials();
    ForgetSecretEnvironment();
    CheckSettings();
    return std::nullopt;
}

// The log, the regional format and the warnings of a configuration that serves poorly; the
// warnings the console shows too (missing credentials, the browser refusal switched off).
std::vector<std::string> StartLogging() {
    SetUpLogging(Settings.logFile.empty() ? ExecutableDir() + "dozadenfce.log" : Settings.logFile);
    if (auto f = RegionalFormat::ByName(Settings.regional)) SetRegional(*f);
    else spdlog::warn("unknown regional format {}; using pt-BR", Settings.regional);
    std::vector<std::string> shown;
    if (Settings.apiUser.empty() || Settings.apiPasswordHash.empty()) shown.emplace_back(kNoCredentials);
    if (Settings.statusUser.empty() || Settings.statusPasswordHash.empty()) shown.emplace_back(kNoStatusCredentials);
    if (!Settings.refuseBrowserRequests) shown.emplace_back(kBrowserRequestsTaken);
    for (const std::string& w : shown) spdlog::warn(w);
    if (Settings.sessionKey.empty())
        spdlog::warn("no SESSION_KEY configured: session cookies are signed with a key of this process, so "
                     "they end when it does and other instances do not take them");
    return shown;
}

// The listener and the console, until quit.
void Serve(const std::string& first, int wake, const std::vector<std::string>& warnings, std::atomic<HttpHost*>& host,
           std::optional<ReloadOnHangup>& reload) {
    db::RegisterConnectionDefinitions();
    if (nfce_test_hooks) nfce_test_hooks();
    // Fill moves that an earlier run left unsettled are settled now, then every few seconds.
    fill_journal::Reconciler reconciler;
    int port = ParsePort(ConfiguracaoConexao.Porta);
    // The operator watches the console, not the log file.
    for (const std::string& w : warnings) std::cerr << "WARNING: " << w << std::endl;
    auto server = CreateHttpHost(port);
    host = server.get();
    // Before the server goes, even on an error: no reload may be under way on it then.
    struct Detach {
        std::atomic<HttpHost*>& host;
        std::optional<ReloadOnHangup>& reload;
        ~Detach() {
            host = nullptr;
            reload.reset();
        }
    } detach{host, reload};
    FdConsoleInput input(STDIN_FILENO, wake);
    RunServer(*server, input, std::cout, first);
}

int RunServerProgram(const CommandLine& line) {
    int wake = InstallShutdownSignals();
    // As a service (no controlling terminal) a hang-up reads the TLS certificate again; a program
    // started from a terminal ends on a hang-up as any program does.
    std::atomic<HttpHost*> host{nullptr};
    std::optional<ReloadOnHangup> reload;
    if (!HaveControllingTerminal()) {
        reload.emplace([&host] {
            if (HttpHost* h = host.load()) h->ReloadCertificates();
        });
    }
    try {
        ReadSettingsFiles(line.envFiles);
        if (const std::optional<int> status = LoadSettings()) return *status;
        const std::vector<std::string> warnings = StartLogging();
        Serve(line.First(), wake, warnings, host, reload);
    } catch (const Error& e) {
        std::cout << e.ClassName() << ": " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "Exception: " << e.what() << std::endl;
        return 1;
    }
    spdlog::shutdown();
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const CommandLine line = ReadCommandLine(argc, argv);
    if (const std::optional<int> status = RunOption(line)) return *status;
    return RunServerProgram(line);
}
