#include "server/config.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "server/error.h"
#include "server/helpers.h"
#include "server/ini.h"
#include "server/text.h"

TConfiguracaoConexao ConfiguracaoConexao;
InstallationSettings Settings;

namespace {
int ReadInt(const std::string& text, int fallback, const char* name) {
    if (Trim(text).empty()) return fallback;
    std::int64_t v = 0;
    if (!ParseInt64(text, v) || v < 0 || v > INT_MAX)
        throw EConvertError(fmt::format("'{}' is not a valid integer value ({})", text, name));
    return static_cast<int>(v);
}
// "a, b,c" -> {"a", "b", "c"}
std::vector<std::string> ReadList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        std::string item = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}
// The items of a comma list, or nothing when one of them is empty ("a,,b", "a,").
std::optional<std::vector<std::string>> ReadListWithoutHoles(const std::string& text) {
    std::vector<std::string> items = ReadList(text);
    if (items.size() != static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1) return std::nullopt;
    return items;
}
// One port, or a comma list of them (one per database host), each 1 to 65535; kept as a list
// without blanks, as libpq takes it.
std::string ReadPorts(const std::string& text, const std::string& fallback, const char* name) {
    if (Trim(text).empty()) return fallback;
    const auto items = ReadListWithoutHoles(text);
    if (!items) throw EConvertError(fmt::format("'{}' is not a valid port list ({})", text, name));
    std::string out;
    for (const std::string& item : *items) {
        const int port = ReadInt(item, 0, name);
        if (port < 1 || port > 65535)
            throw EConvertError(fmt::format("'{}' is not a valid port ({})", item, name));
        if (!out.empty()) out += ',';
        out += std::to_string(port);
    }
    return out;
}
// A secret the file keeps scrambled. One written in clear is refused without showing any of it.
std::string Unscrambled(const std::string& text, const char* name) {
    try {
        return CriptografarTexto("D", Trim(text));
    } catch (const Error&) {
        throw EConvertError(fmt::format("{} in {} is not scrambled: write the value that dozadenfce --scramble prints",
                                        name, kIniFileName));
    }
}
// An S/N setting; a value that reads as neither is refused like an unreadable number.
bool ReadFlag(const std::string& text, bool fallback, const char* name) {
    std::string t = ToUpper(Trim(text));
    if (t.empty()) return fallback;
    if (t == "S" || t == "1" || t == "TRUE" || t == "SIM" || t == "ON") return true;
    if (t == "N" || t == "0" || t == "FALSE" || t == "NAO" || t == "NÃO" || t == "OFF") return false;
    throw EConvertError(fmt::format("'{}' is not a valid S/N value ({})", text, name));
}
const char* Env(const char* name) {
    const char* v = std::getenv(name);  // read at start-up only, before any thread exists
    return v;
}
}  // namespace

void ApplyCredentials() {
    const char* dir = Env("CREDENTIALS_DIRECTORY");
    if (!dir || !*dir) return;
    auto read = [&](const char* name) -> std::optional<std::string> {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error("EConvertError", "cannot read the credential " + path);
        std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        return value;
    };
    if (auto v = read("db_password")) Settings.dbPassword = *v;
    if (auto v = read("api_password"); v && !v->empty()) SetApiPassword(*v);
    if (auto v = read("status_password"); v && !v->empty()) SetStatusPassword(*v);
    if (auto v = read("session_key")) {
        // A credential that is there but empty is a mistake, not "no key".
        if (v->empty()) throw EConvertError("the credential session_key is empty");
        Settings.sessionKey = *v;
    }
}

std::vector<std::string> DatabaseHosts(const std::string& server) { return ReadList(server); }

std::string DatabaseHostList(const std::string& server) {
    std::string out;
    for (const std::string& host : DatabaseHosts(server)) out += (out.empty() ? "" : ",") + host;
    return out;
}

void CheckSettings() {
    CheckSessionKey();
    // A header names the user it is checked for: the technician's pair is its own.
    if (!Settings.statusUser.empty() && Settings.statusUser == Settings.apiUser)
        throw EConvertError(fmt::format("STATUS_USER is the API user \"{}\": the status page's credentials must be "
                                        "a pair of their own, not the devices'",
                                        Settings.statusUser));
    // A list with an empty place would send libpq to its default host.
    for (const auto* server : {&ConfiguracaoConexao.HostServer, &ConfiguracaoConexao.HostDBBexlor}) {
        if (server->find(',') != std::string::npos && !ReadListWithoutHoles(*server))
            throw EConvertError(fmt::format("the database server list \"{}\" has an empty place", *server));
    }
    // One port for every host, or one per host of each database.
    const auto ports = ReadList(Settings.dbPort).size();
    for (const auto* server : {&ConfiguracaoConexao.HostServer, &ConfiguracaoConexao.HostDBBexlor}) {
        const auto hosts = DatabaseHosts(*server).size();
        if (ports > 1 && hosts > 0 && hosts != ports)
            throw EConvertError(fmt::format("DB_PORT gives {} ports for the {} hosts of \"{}\": give one port for all, "
                                            "or one per host",
                                            ports, hosts, *server));
    }
}

void CheckSessionKey() {
    if (!Settings.sessionKey.empty() && Settings.sessionKey.size() < kMinSessionKey)
        throw EConvertError(fmt::format("SESSION_KEY has {} characters; it needs at least {} (openssl rand -base64 32 "
                                        "writes a good one)",
                                        Settings.sessionKey.size(), kMinSessionKey));
}

void ForgetSecretEnvironment() {
    for (const char* name : {"NFCE_DB_PASSWORD", "NFCE_API_PASSWORD", "NFCE_STATUS_PASSWORD", "NFCE_SESSION_KEY"}) {
        char* value = std::getenv(name);
        if (!value) continue;
        // The "NAME=value" text the process started with is what /proc/PID/environ shows: it is
        // wiped, not only unlinked from the environment.
        char* entry = value - std::strlen(name) - 1;
        const std::size_t length = std::strlen(name) + 1 + std::strlen(value);
        ::unsetenv(name);
        sodium_memzero(entry, length);
    }
}

std::string ExecutableDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

std::string ConfigFilePath() { return ExecutableDir() + kIniFileName; }

void LoadConfiguration(const std::string& path, void (*onMissing)(const std::string&)) {
    if (::access(path.c_str(), F_OK) != 0) {
        if (onMissing) onMissing("Arquivo DOZADENFCE.INI não foi encontrado !");
        return;
    }
    LoadConfiguration(IniFile::Load(path));
}

void LoadConfiguration(const IniFile& ini) {
    ConfiguracaoConexao.HostServer = CriptografarTexto("D", ini.Read(kIniSection, "PARAM01"));
    ConfiguracaoConexao.DataBaseServer = CriptografarTexto("D", ini.Read(kIniSection, "PARAM02"));
    ConfiguracaoConexao.HostDBBexlor = CriptografarTexto("D", ini.Read(kIniSection, "PARAM03"));
    ConfiguracaoConexao.DataBaseDBBexlor = CriptografarTexto("D", ini.Read(kIniSection, "PARAM04"));
    ConfiguracaoConexao.Porta = ini.Read(kIniSection, "PARAM05");

    auto get = [&](const char* key) { return ini.Get(kIniInstallSection, key); };
    InstallationSettings& s = Settings;
    if (auto v = get("DB_USER")) s.dbUser = Trim(*v);
    if (auto v = get("DB_PASSWORD")) s.dbPassword = Unscrambled(*v, "DB_PASSWORD");
    if (auto v = get("DB_PORT")) s.dbPort = ReadPorts(*v, s.dbPort, "DB_PORT");
    if (auto v = get("API_USER")) s.apiUser = Trim(*v);
    if (auto v = get("API_PASSWORD")) {
        s.apiPasswordHash = Trim(*v);
        s.apiPasswordStamp.clear();  // the hash in the file is alike on every instance that reads it
    }
    if (auto v = get("STATUS_USER")) s.statusUser = Trim(*v);
    if (auto v = get("STATUS_PASSWORD")) s.statusPasswordHash = Trim(*v);
    if (auto v = get("REFUSE_BROWSER_REQUESTS"))
        s.refuseBrowserRequests = ReadFlag(*v, s.refuseBrowserRequests, "REFUSE_BROWSER_REQUESTS");
    if (auto v = get("SESSION_KEY")) s.sessionKey = Unscrambled(*v, "SESSION_KEY");
    if (auto v = get("SESSION_MAX_AGE_S")) s.sessionMaxAgeS = ReadInt(*v, static_cast<int>(s.sessionMaxAgeS), "SESSION_MAX_AGE_S");
    if (auto v = get("REALM")) s.realm = Trim(*v);
    if (auto v = get("SERVER_NAME")) s.serverName = Trim(*v);
    if (auto v = get("REGIONAL")) s.regional = Trim(*v);
    if (auto v = get("WORKERS")) s.workers = ReadInt(*v, s.workers, "WORKERS");
    if (auto v = get("POOL")) s.pool = ReadFlag(*v, s.pool, "POOL");
    if (auto v = get("POOL_SIZE")) s.poolSize = ReadInt(*v, s.poolSize, "POOL_SIZE");
    if (auto v = get("POOL_WAIT_MS")) s.poolWaitMs = ReadInt(*v, s.poolWaitMs, "POOL_WAIT_MS");
    if (auto v = get("STATEMENT_TIMEOUT_MS"))
        s.statementTimeoutMs = ReadInt(*v, s.statementTimeoutMs, "STATEMENT_TIMEOUT_MS");
    if (auto v = get("CONNECT_TIMEOUT_S")) s.connectTimeoutS = ReadInt(*v, s.connectTimeoutS, "CONNECT_TIMEOUT_S");
    if (auto v = get("LOG_FILE")) s.logFile = Trim(*v);
    if (auto v = get("SENHA_ADDEND")) s.passwordAddend = ReadInt(*v, s.passwordAddend, "SENHA_ADDEND");
    if (auto v = get("HTTP_HEADER_TIMEOUT_S")) s.httpHeaderTimeoutS = ReadInt(*v, s.httpHeaderTimeoutS, "HTTP_HEADER_TIMEOUT_S");
    if (auto v = get("HTTP_BODY_TIMEOUT_S")) s.httpBodyTimeoutS = ReadInt(*v, s.httpBodyTimeoutS, "HTTP_BODY_TIMEOUT_S");
    if (auto v = get("HTTP_IDLE_TIMEOUT_S")) s.httpIdleTimeoutS = ReadInt(*v, s.httpIdleTimeoutS, "HTTP_IDLE_TIMEOUT_S");
    if (auto v = get("IO_THREADS")) s.ioThreads = ReadInt(*v, s.ioThreads, "IO_THREADS");
    if (auto v = get("MAX_SESSIONS")) s.maxSessions = ReadInt(*v, s.maxSessions, "MAX_SESSIONS");
    if (auto v = get("ACCESS_LOG")) s.accessLog = ReadFlag(*v, s.accessLog, "ACCESS_LOG");
    if (auto v = get("MAX_CONNECTIONS")) s.maxConnections = ReadInt(*v, s.maxConnections, "MAX_CONNECTIONS");
    if (auto v = get("MAX_BODY_MEMORY_MB")) s.maxBodyMemoryMb = ReadInt(*v, s.maxBodyMemoryMb, "MAX_BODY_MEMORY_MB");
    if (auto v = get("TRUSTED_PROXIES")) s.trustedProxies = ReadList(*v);
    if (auto v = get("HTTP_ENABLED")) s.httpEnabled = ReadFlag(*v, s.httpEnabled, "HTTP_ENABLED");
    if (auto v = get("HTTPS_PORT")) s.httpsPort = ReadInt(*v, s.httpsPort, "HTTPS_PORT");
    if (auto v = get("TLS_CERT_FILE")) s.tlsCertFile = Trim(*v);
    if (auto v = get("TLS_KEY_FILE")) s.tlsKeyFile = Trim(*v);
    if (auto v = get("ALLOWED_HOSTS")) s.allowedHosts = ReadList(*v);
    if (auto v = get("AUTH_CHECK_RATE")) s.authCheckRate = ReadInt(*v, s.authCheckRate, "AUTH_CHECK_RATE");
    if (auto v = get("AUTH_CHECK_BURST")) s.authCheckBurst = ReadInt(*v, s.authCheckBurst, "AUTH_CHECK_BURST");
    if (auto v = get("MAX_PARCELAS_TEF"))
        s.maxCardInstalments = ReadInt(*v, s.maxCardInstalments, "MAX_PARCELAS_TEF");
}

void SaveConfiguration(const std::string& path, const std::string& port) {
    IniFile ini = IniFile::Load(path);
    ini.Write(kIniSection, "PARAM01", CriptografarTexto("C", ConfiguracaoConexao.HostServer));
    ini.Write(kIniSection, "PARAM02", CriptografarTexto("C", ConfiguracaoConexao.DataBaseServer));
    ini.Write(kIniSection, "PARAM03", CriptografarTexto("C", ConfiguracaoConexao.HostDBBexlor));
    ini.Write(kIniSection, "PARAM04", CriptografarTexto("C", ConfiguracaoConexao.DataBaseDBBexlor));
    ini.Write(kIniSection, "PARAM05", port);
    ini.Save(path);
}

bool ApplyEnvironment() {
    auto set = [](const char* name, std::string& target) {
        if (const char* v = Env(name)) target = v;
        return Env(name) != nullptr;
    };
    bool a = set("NFCE_ERP_HOST", ConfiguracaoConexao.HostServer);
    bool b = set("NFCE_ERP_DB", ConfiguracaoConexao.DataBaseServer);
    bool c = set("NFCE_FE_HOST", ConfiguracaoConexao.HostDBBexlor);
    bool d = set("NFCE_FE_DB", ConfiguracaoConexao.DataBaseDBBexlor);
    // Read here so that a bad value is refused by its name; PARAM05 of the file is read at the start.
    if (const char* v = Env("NFCE_PORT")) ConfiguracaoConexao.Porta = std::to_string(ReadInt(v, 8080, "NFCE_PORT"));

    InstallationSettings& s = Settings;
    set("NFCE_DB_USER", s.dbUser);
    set("NFCE_DB_PASSWORD", s.dbPassword);
    if (const char* v = Env("NFCE_DB_PORT")) s.dbPort = ReadPorts(v, s.dbPort, "NFCE_DB_PORT");
    set("NFCE_API_USER", s.apiUser);
    if (const char* v = Env("NFCE_API_PASSWORD"); v && *v) SetApiPassword(v);
    set("NFCE_STATUS_USER", s.statusUser);
    if (const char* v = Env("NFCE_STATUS_PASSWORD"); v && *v) SetStatusPassword(v);
    if (const char* v = Env("NFCE_REFUSE_BROWSER_REQUESTS"))
        s.refuseBrowserRequests = ReadFlag(v, s.refuseBrowserRequests, "NFCE_REFUSE_BROWSER_REQUESTS");
    set("NFCE_SESSION_KEY", s.sessionKey);
    if (const char* v = Env("NFCE_SESSION_MAX_AGE_S"))
        s.sessionMaxAgeS = ReadInt(v, static_cast<int>(s.sessionMaxAgeS), "NFCE_SESSION_MAX_AGE_S");
    set("NFCE_REALM", s.realm);
    set("NFCE_SERVER_NAME", s.serverName);
    set("NFCE_REGIONAL", s.regional);
    set("NFCE_LOG_FILE", s.logFile);
    if (const char* v = Env("NFCE_WORKERS")) s.workers = ReadInt(v, s.workers, "NFCE_WORKERS");
    if (const char* v = Env("NFCE_POOL")) s.pool = ReadFlag(v, s.pool, "NFCE_POOL");
    if (const char* v = Env("NFCE_POOL_SIZE")) s.poolSize = ReadInt(v, s.poolSize, "NFCE_POOL_SIZE");
    if (const char* v = Env("NFCE_POOL_WAIT_MS")) s.poolWaitMs = ReadInt(v, s.poolWaitMs, "NFCE_POOL_WAIT_MS");
    if (const char* v = Env("NFCE_STATEMENT_TIMEOUT_MS"))
        s.statementTimeoutMs = ReadInt(v, s.statementTimeoutMs, "NFCE_STATEMENT_TIMEOUT_MS");
    if (const char* v = Env("NFCE_CONNECT_TIMEOUT_S"))
        s.connectTimeoutS = ReadInt(v, s.connectTimeoutS, "NFCE_CONNECT_TIMEOUT_S");
    if (const char* v = Env("NFCE_SENHA_ADDEND")) s.passwordAddend = ReadInt(v, s.passwordAddend, "NFCE_SENHA_ADDEND");
    if (const char* v = Env("NFCE_HTTP_HEADER_TIMEOUT_S")) s.httpHeaderTimeoutS = ReadInt(v, s.httpHeaderTimeoutS, "NFCE_HTTP_HEADER_TIMEOUT_S");
    if (const char* v = Env("NFCE_HTTP_BODY_TIMEOUT_S")) s.httpBodyTimeoutS = ReadInt(v, s.httpBodyTimeoutS, "NFCE_HTTP_BODY_TIMEOUT_S");
    if (const char* v = Env("NFCE_HTTP_IDLE_TIMEOUT_S")) s.httpIdleTimeoutS = ReadInt(v, s.httpIdleTimeoutS, "NFCE_HTTP_IDLE_TIMEOUT_S");
    if (const char* v = Env("NFCE_IO_THREADS")) s.ioThreads = ReadInt(v, s.ioThreads, "NFCE_IO_THREADS");
    if (const char* v = Env("NFCE_MAX_SESSIONS")) s.maxSessions = ReadInt(v, s.maxSessions, "NFCE_MAX_SESSIONS");
    if (const char* v = Env("NFCE_ACCESS_LOG")) s.accessLog = ReadFlag(v, s.accessLog, "NFCE_ACCESS_LOG");
    if (const char* v = Env("NFCE_MAX_CONNECTIONS")) s.maxConnections = ReadInt(v, s.maxConnections, "NFCE_MAX_CONNECTIONS");
    if (const char* v = Env("NFCE_HTTP_ENABLED")) s.httpEnabled = ReadFlag(v, s.httpEnabled, "NFCE_HTTP_ENABLED");
    if (const char* v = Env("NFCE_HTTPS_PORT")) s.httpsPort = ReadInt(v, s.httpsPort, "NFCE_HTTPS_PORT");
    set("NFCE_TLS_CERT_FILE", s.tlsCertFile);
    set("NFCE_TLS_KEY_FILE", s.tlsKeyFile);
    if (const char* v = Env("NFCE_ALLOWED_HOSTS")) s.allowedHosts = ReadList(v);
    if (const char* v = Env("NFCE_AUTH_CHECK_RATE")) s.authCheckRate = ReadInt(v, s.authCheckRate, "NFCE_AUTH_CHECK_RATE");
    if (const char* v = Env("NFCE_AUTH_CHECK_BURST"))
        s.authCheckBurst = ReadInt(v, s.authCheckBurst, "NFCE_AUTH_CHECK_BURST");
    if (const char* v = Env("NFCE_MAX_BODY_MEMORY_MB"))
        s.maxBodyMemoryMb = ReadInt(v, s.maxBodyMemoryMb, "NFCE_MAX_BODY_MEMORY_MB");
    if (const char* v = Env("NFCE_TRUSTED_PROXIES")) s.trustedProxies = ReadList(v);
    if (const char* v = Env("NFCE_MAX_PARCELAS_TEF"))
        s.maxCardInstalments = ReadInt(v, s.maxCardInstalments, "NFCE_MAX_PARCELAS_TEF");
    return a && b && c && d;
}

std::string HashApiPassword(const std::string& plain) {
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    char out[crypto_pwhash_STRBYTES];
    // Interactive limits: about 64 MiB and a fraction of a second, once per start or per new
    // Basic header (verified headers are cached by the HTTP layer).
    if (crypto_pwhash_str(out, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw Error("out of memory hashing the password");
    return out;
}

std::string PasswordStamp(const std::string& plain) {
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    // As slow to guess from as the stored hash, and the same on every instance: argon2id with
    // the interactive limits and a fixed salt (the stamp never leaves the process).
    static const unsigned char kSalt[crypto_pwhash_SALTBYTES] = {'d', 'o', 'z', 'a', 'd', 'e', 'n', 'f',
                                                                 'c', 'e', '-', 's', 't', 'a', 'm', 'p'};
    unsigned char out[32];
    if (crypto_pwhash(out, sizeof out, plain.data(), plain.size(), kSalt, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                      crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw Error("out of memory deriving the password stamp");
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

void SetApiPassword(const std::string& plain) {
    Settings.apiPasswordHash = HashApiPassword(plain);
    Settings.apiPasswordStamp = PasswordStamp(plain);
}

void SetStatusPassword(const std::string& plain) { Settings.statusPasswordHash = HashApiPassword(plain); }

bool VerifyApiPassword(const std::string& hash, const std::string& plain) {
    if (hash.empty()) return false;
    if (sodium_init() < 0) return false;
    return crypto_pwhash_str_verify(hash.c_str(), plain.data(), plain.size()) == 0;
}

namespace {
// One value as EnvironmentFile= takes it: quotes removed, escapes inside double quotes, trailing
// blanks of an unquoted value dropped.
std::optional<std::string> ValorDeAmbiente(std::string_view v) {
    std::string out;
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i < v.size() && (v[i] == '"' || v[i] == '\'')) {
        const char quote = v[i++];
        bool closed = false;
        for (; i < v.size(); ++i) {
            if (v[i] == quote) {
                closed = true;
                ++i;
                break;
            }
            if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (!closed || i != v.size()) return std::nullopt;
        return out;
    }
    out.assign(v.substr(i));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ReadEnvironmentFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Error(fmt::format("{}: cannot be read", path));
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const int first = number;
        // A backslash at the end joins the next line.
        while (!line.empty() && line.back() == '\\') {
            line.pop_back();
            std::string next;
            if (!std::getline(in, next)) break;
            ++number;
            line += next;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        const std::size_t eq = t.find('=');
        const std::string key = eq == std::string::npos ? std::string() : Trim(t.substr(0, eq));
        const bool nome = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                "0123456789_") == std::string::npos;
        const std::optional<std::string> value =
            nome ? ValorDeAmbiente(std::string_view(t).substr(eq + 1)) : std::nullopt;
        if (!value) throw Error(fmt::format("{}, line {}: not an assignment NAME=VALUE", path, first));
        out.emplace_back(key, *value);
    }
    return out;
}
