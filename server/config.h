#pragma once
// The server's configuration: the five start-up values of "DOZADENFCE.INI" (section "DOZADE")
// and the installation settings (section "INSTALACAO" of the same file), with environment
// variables overriding both.
#include <cstdint>
#include <string>
#include <vector>

class IniFile;

struct TConfiguracaoConexao {
    std::string HostServer;        // PARAM01, scrambled
    std::string DataBaseServer;    // PARAM02, scrambled
    std::string HostDBBexlor;      // PARAM03, scrambled
    std::string DataBaseDBBexlor;  // PARAM04, scrambled
    std::string Porta;             // PARAM05, plain
};
// Written only during start-up, read-only once the listener can run.
extern TConfiguracaoConexao ConfiguracaoConexao;

// Settings the installation decides. Secrets are never kept here in a printable form other than
// what the file holds (scrambled database password, salted hash of the API password).
struct InstallationSettings {
    std::string dbUser = "postgres";
    std::string dbPassword;       // plain in memory, scrambled in the file
    std::string dbPort = "5432";  // one port for every host, or one per host: "5432,5433"
    std::string apiUser;
    std::string apiPasswordHash;  // argon2id string; empty: every /api request is refused
    std::string apiPasswordStamp; // of a plain password (PasswordStamp); empty: the hash signs sessions
    std::string statusUser;       // the technician's pages: the status page, receipts, the index
    std::string statusPasswordHash;  // argon2id string; empty: the status page is refused
    bool refuseBrowserRequests = true;  // the devices' routes refuse what only a browser sends
    std::string sessionKey;       // signs web sessions (scrambled in the file); empty: drawn at start-up
    std::int64_t sessionMaxAgeS = 86400;  // a web session ends this long after its log-in; 0: never
    std::string realm = "DOZADENFCE";
    std::string serverName = "DOZADENFCE";
    std::string regional = "pt-BR";
    int workers = 32;             // threads that run actions
    bool pool = true;             // pooled database sessions; false: one per operation
    int poolSize = 24;            // sessions per database definition
    int poolWaitMs = 10000;       // longest wait for a free session
    int statementTimeoutMs = 60000;
    int connectTimeoutS = 10;
    std::string logFile;          // empty: "dozadenfce.log" beside the executable; "-": stderr
    int passwordAddend = 20;      // of the ERP's stored user passwords
    int httpHeaderTimeoutS = 30;  // to read a request's headers (a trickling client is dropped)
    int httpBodyTimeoutS = 300;   // to read its body
    int httpIdleTimeoutS = 60;    // an idle keep-alive connection is closed after this
    int ioThreads = 0;            // event loops, which run the requests' coroutines (0: IoThreads())
    int maxSessions = 10000;      // read for older files; sessions are kept in their cookies
    bool accessLog = true;        // one log line per request
    int maxCardInstalments = 99;  // instalments a card payment may ask for
    int maxConnections = 20000;   // open HTTP connections; past it new ones wait to be accepted
    int maxBodyMemoryMb = 512;    // request bodies held at once; past it new ones get 503
    std::vector<std::string> trustedProxies;  // reverse proxies whose X-Forwarded-For is believed
    bool httpEnabled = true;      // the plain HTTP port listens (N: only the TLS port)
    int httpsPort = 0;            // the TLS port; 0: no TLS listener
    std::string tlsCertFile;      // PEM: the certificate, then its chain
    std::string tlsKeyFile;       // PEM: its private key
    std::vector<std::string> allowedHosts;  // names the server answers for; empty: any
    int authCheckRate = 10;       // password checks a second per client address
    int authCheckBurst = 50;      // ... and the burst above that rate
};
extern InstallationSettings Settings;

inline constexpr const char* kIniFileName = "DOZADENFCE.INI";
inline constexpr const char* kIniSection = "DOZADE";
inline constexpr const char* kIniInstallSection = "INSTALACAO";

std::string ExecutableDir();  // with a trailing '/'
// The configuration file's path: the executable's folder (its case kept: this file system
// tells upper from lower case) followed by "DOZADENFCE.INI".
std::string ConfigFilePath();

// Loads the file into ConfiguracaoConexao (and the installation section into Settings).
// Missing file: `onMissing` is called with the message and nothing changes.
void LoadConfiguration(const std::string& path, void (*onMissing)(const std::string&) = nullptr);
// The same from the file's text already read.
void LoadConfiguration(const IniFile& ini);
// Writes the four connection values scrambled and PARAM05 (8170 unless another port is given),
// keeping the rest of the file.
void SaveConfiguration(const std::string& path, const std::string& port = "8170");
// Environment overrides (NFCE_ERP_HOST, NFCE_DB_USER, ...). Returns true when the environment
// gives all four connection values, so that no file is needed.
bool ApplyEnvironment();
// The passwords from systemd's credentials ($CREDENTIALS_DIRECTORY, LoadCredential=): the
// files db_password, api_password and status_password (the last two plain, hashed here), and
// session_key, each overriding the INI and the
// environment when present. Throws Error when a file is there but cannot be read.
void ApplyCredentials();
// Refuses a session key too short to sign with (Error).
void CheckSessionKey();
// The checks of settings that read well one by one but not together (and the session key's);
// throws Error with what is wrong.
void CheckSettings();
// The hosts of a database server setting: one, or several separated by commas (tried in order
// for a writable one); and the same as libpq takes it (no blanks).
std::vector<std::string> DatabaseHosts(const std::string& server);
std::string DatabaseHostList(const std::string& server);
// Removes NFCE_DB_PASSWORD, NFCE_API_PASSWORD, NFCE_STATUS_PASSWORD and NFCE_SESSION_KEY from the process's environment once read, so
// that they are not left in /proc/PID/environ (nor passed to a child process).
void ForgetSecretEnvironment();

// The assignments of a file as systemd's EnvironmentFile= reads it: KEY=VALUE lines; blank lines
// and lines starting with '#' or ';' are skipped; a value may be double-quoted (a backslash
// escapes the next character) or single-quoted (taken as it is); a backslash that ends a line
// joins the next one; nothing is expanded ("$" is an ordinary character). Throws Error naming the
// file and the line it cannot read.
std::vector<std::pair<std::string, std::string>> ReadEnvironmentFile(const std::string& path);

// The stamp of a plain API password that web sessions are signed with: the same text on every
// instance given that password (the salted hash differs from one start to the next).
std::string PasswordStamp(const std::string& plain);
// Sets the API password from its plain text: its hash and its stamp.
void SetApiPassword(const std::string& plain);
// Sets the technician's password from its plain text (its hash).
void SetStatusPassword(const std::string& plain);
// The smallest session key taken.
inline constexpr std::size_t kMinSessionKey = 16;

// The value to put in API_PASSWORD for a plain password (argon2id, salted).
std::string HashApiPassword(const std::string& plain);
bool VerifyApiPassword(const std::string& hash, const std::string& plain);
