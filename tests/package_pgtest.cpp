// The Debian package: built by CPack, unpacked into a scratch root, its layout and maintainer
// scripts checked, and the service run as its systemd unit says (command line, working folder,
// environment and its file, empty standard input, SIGTERM to stop) against a throwaway database.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "pg_harness.h"
#include "process.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// KEY=VALUE lines as systemd reads an EnvironmentFile: blank lines and # comments skipped,
// surrounding quotes dropped.
std::map<std::string, std::string> ReadEnvironmentFile(const fs::path& p) {
    std::map<std::string, std::string> env;
    std::istringstream in(ReadFile(p.string()));
    std::string line;
    while (std::getline(in, line)) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        env[line.substr(first, eq - first)] = value;
    }
    return env;
}

// The [Service] keys of a unit file (a key given twice keeps every value).
std::multimap<std::string, std::string> ServiceKeys(const std::string& unit) {
    std::multimap<std::string, std::string> keys;
    std::istringstream in(unit);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        auto eq = line.find('=');
        if (section == "[Service]" && eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return keys;
}

std::string One(const std::multimap<std::string, std::string>& keys, const std::string& key) {
    auto it = keys.find(key);
    return it == keys.end() ? "" : it->second;
}

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

int RunTool(const std::string& program, const std::vector<std::string>& args, std::string& out, int seconds = 120,
        const std::string& cwd = "") {
    Child c(program, args, {}, cwd);
    int status = c.Wait(std::chrono::seconds(seconds));
    out = c.Output();
    return status;
}
}  // namespace

TEST(DebianPackage, InstallsTheServiceThatRunsAsItsUnitSays) {
    // Build the package from this build tree.
    const std::string work = MakeTempDir();
    ::chmod(work.c_str(), 0755);  // the service's user must reach the unpacked program
    std::string out;
    ASSERT_EQ(RunTool(NFCE_CPACK, {"-G", "DEB", "-B", work + "/out"}, out, 300, NFCE_BUILD_DIR), 0) << out;
    fs::path deb;
    for (const auto& e : fs::directory_iterator(work + "/out"))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << out;
    EXPECT_THAT(deb.filename().string(), ::testing::MatchesRegex("dozadenfce_3\\.2\\.0~rc7-1_[a-z0-9]+\\.deb"));

    ASSERT_EQ(RunTool("/usr/bin/dpkg-deb", {"-f", deb.string()}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("Package: dozadenfce\n"));
    EXPECT_THAT(out, HasSubstr("Maintainer: DOZADENFCE maintainers <maintainers@dozadenfce.invalid>\n"));
    EXPECT_THAT(out, HasSubstr("Version: 3.2.0~rc7-1\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("Depends: [^\n]*libpq5"));
    EXPECT_THAT(out, ::testing::ContainsRegex("Depends: [^\n]*adduser"));

    // Unpack as dpkg would, and look at what lands where.
    const fs::path root = work + "/root";
    ASSERT_EQ(RunTool("/usr/bin/dpkg-deb", {"-x", deb.string(), root.string()}, out), 0) << out;
    const fs::path control = work + "/control";
    ASSERT_EQ(RunTool("/usr/bin/dpkg-deb", {"-e", deb.string(), control.string()}, out), 0) << out;
    ::chmod(root.c_str(), 0755);
    EXPECT_TRUE(fs::is_regular_file(root / "opt/dozadenfce/dozadenfce"));
    EXPECT_TRUE(fs::is_directory(root / "opt/dozadenfce/www")) << "the document root beside the program";
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/dozadenfce/operator-guide.md"));
    // The documentation Debian asks of every package, and the nginx example the guide refers to.
    const fs::path doc = root / "usr/share/doc/dozadenfce";
    EXPECT_EQ(ReadFile((doc / "copyright").string()).rfind(
                  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
              0u)
        << "machine-readable";
    ASSERT_EQ(RunTool("/bin/gzip", {"-dc", (doc / "changelog.Debian.gz").string()}, out), 0) << out;
    EXPECT_EQ(out.rfind("dozadenfce (3.2.0~rc7-1) ", 0), 0u) << "its newest entry is this version: " << out;
    EXPECT_EQ(ReadFile((doc / "examples/nginx/dozadenfce.conf").string()),
              ReadFile(std::string(NFCE_SOURCE_DIR) + "/docs/nginx/dozadenfce.conf"));
    struct stat st {};
    ASSERT_EQ(::stat((root / "etc/default/dozadenfce").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds passwords";
    EXPECT_EQ(ReadFile((control / "conffiles").string()), "/etc/default/dozadenfce\n") << "kept over upgrades";
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        ASSERT_TRUE(fs::exists(control / script)) << script;
        EXPECT_EQ(RunTool("/bin/sh", {"-n", (control / script).string()}, out), 0) << script << ": " << out;
    }
    EXPECT_THAT(ReadFile((control / "postinst").string()), HasSubstr("systemctl enable --now dozadenfce"));

    // Lintian finds nothing but the tags the package overrides, each with its reason above it.
    ASSERT_TRUE(fs::exists("/usr/bin/lintian")) << "run scripts/install-deps.sh --tests";
    EXPECT_EQ(RunTool("/usr/bin/lintian", {"-I", "--fail-on", "error,warning,info", deb.string()}, out, 600), 0) << out;
    {
        std::istringstream overrides(ReadFile((root / "usr/share/lintian/overrides/dozadenfce").string()));
        bool reason = false;
        for (std::string line; std::getline(overrides, line);) {
            if (line.empty()) reason = false;
            else if (line[0] == '#') reason = true;
            else EXPECT_TRUE(reason) << "an override without its reason: " << line;
        }
    }

    // The unit's sandbox, as systemd rates it (it cannot run here: no systemd as PID 1): 2.5 or
    // less, and nothing left open but what the unit's comment names.
    const fs::path unitFile = root / "lib/systemd/system/dozadenfce.service";
    ASSERT_TRUE(fs::exists("/usr/bin/systemd-analyze")) << "run scripts/install-deps.sh --tests";
    {
        ASSERT_EQ(RunTool("/usr/bin/systemd-analyze", {"security", "--offline=true", "--no-pager", unitFile.string()}, out),
                  0)
            << out;
        const auto at = out.find("Overall exposure level for dozadenfce.service: ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_LE(std::stod(out.substr(at + 47)), 2.5) << out;
        std::set<std::string> open;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("\u2717 ", 0) != 0) continue;  // ✗
            std::istringstream words(line.substr(4));
            std::string name;
            words >> name;
            open.insert(name);
        }
        EXPECT_EQ(open, (std::set<std::string>{"RootDirectory=/RootImage=", "RestrictAddressFamilies=~AF_UNIX",
                                               "RestrictAddressFamilies=~AF_(INET|INET6)", "PrivateNetwork=",
                                               "DeviceAllow=", "IPAddressDeny=", "UMask="}))
            << out;
    }

    // The unit as systemd would run it.
    const std::string unit = ReadFile(unitFile.string());
    const auto keys = ServiceKeys(unit);
    EXPECT_EQ(One(keys, "User"), "dozadenfce");
    EXPECT_EQ(One(keys, "Restart"), "on-failure");
    EXPECT_EQ(One(keys, "KillSignal"), "SIGTERM");
    EXPECT_EQ(One(keys, "StandardInput"), "null");
    std::string envFile = One(keys, "EnvironmentFile");
    if (!envFile.empty() && envFile[0] == '-') envFile.erase(0, 1);
    EXPECT_EQ(envFile, "/etc/default/dozadenfce");
    const std::vector<std::string> exec = Words(One(keys, "ExecStart"));
    ASSERT_FALSE(exec.empty());
    EXPECT_EQ(fs::path(exec[0]).parent_path(), fs::path(One(keys, "WorkingDirectory")))
        << "the program's folder is its working folder (logoempresa.png)";

    // The technician's settings, in the unit's environment file.
    TestDatabases dbs;
    const PgCluster& pg = TestCluster();
    const int port = FreePort();
    {
        std::ofstream f(root.string() + envFile, std::ios::app);
        f << "NFCE_ERP_HOST=" << pg.host << "\nNFCE_ERP_DB=" << dbs.Erp() << "\nNFCE_FE_HOST=" << pg.host
          << "\nNFCE_FE_DB=" << dbs.Fe() << "\nNFCE_DB_USER=" << pg.user << "\nNFCE_DB_PORT=" << pg.port
          << "\nNFCE_PORT=" << port << "\nNFCE_API_USER=app\nNFCE_API_PASSWORD=\"s3nha forte\"\n"
          << "NFCE_STATUS_USER=tecnico\nNFCE_STATUS_PASSWORD=\"outra s3nha\"\n";
    }
    std::map<std::string, std::string> env;
    for (auto [it, end] = keys.equal_range("Environment"); it != end; ++it) {
        auto eq = it->second.find('=');
        env[it->second.substr(0, eq)] = it->second.substr(eq + 1);
    }
    for (const auto& [k, v] : ReadEnvironmentFile(root.string() + envFile)) env[k] = v;
    EXPECT_EQ(env["NFCE_LOG_FILE"], "-") << "the journal";

    // As root the service runs under an unprivileged user that cannot write the program's folder,
    // as the unit's own user cannot (setpriv changes user and runs the program in its place, so
    // the signal reaches the server itself, as systemd's does).
    std::string program = root.string() + exec[0];
    std::vector<std::string> args(exec.begin() + 1, exec.end());
    if (::getuid() == 0) {
        args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    {
        Child check(program, [&] {
            auto a = args;
            a.back() = "--check";
            return a;
        }(), env, root.string() + One(keys, "WorkingDirectory"));
        EXPECT_EQ(check.Wait(std::chrono::seconds(30)), 0) << check.Output();
    }
    Child service(program, args, env, root.string() + One(keys, "WorkingDirectory"));
    service.CloseInput();
    ASSERT_TRUE(service.WaitFor("#> done!\n", std::chrono::seconds(20))) << service.Output();
    HttpResult health;
    for (int i = 0; i < 50 && health.status != 200; ++i) {
        HttpClient c(port);
        health = c.Get("/healthz");
        if (health.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_THAT(health.body, HasSubstr("\"status\":\"ok\""));
    HttpClient api(port);
    EXPECT_EQ(api.Get("/api/", BasicHeader("app", "s3nha forte")).status, 200);
    HttpClient status(port);
    EXPECT_EQ(status.Get("/status", BasicHeader("tecnico", "outra s3nha")).status, 200);

    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 0) << "within the unit's TimeoutStopSec";
    EXPECT_THAT(service.Output(), HasSubstr("Server started on port " + std::to_string(port)))
        << "the log on standard error, for the journal";
    EXPECT_THAT(service.Output(), HasSubstr("#> Shutting down..."));
    EXPECT_THAT(service.Output(), ::testing::Not(HasSubstr("WARNING: no API credentials")));
    EXPECT_THAT(service.Output(), ::testing::Not(HasSubstr("WARNING: no status page credentials")));
    fs::remove_all(work);
}
