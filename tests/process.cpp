/*
 * Starts a program under test as a child process, on pipes or on a pseudo-terminal, and offers the
 * port, folder and file helpers its tests need. Both constructors fork and hand over to Exec in
 * the child, while the parent keeps one descriptor for input and one for output. Standard output
 * and standard error arrive on the same descriptor, and ReadSome appends them to out_. Nothing
 * reads in the background: out_ grows only while WaitFor or Wait runs, so a test calls one of them
 * before it looks at the output.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {
[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
    // Runs in the forked child, so the test's own environment stays as it was. The map is laid
    // over the inherited variables, and an empty value removes the variable instead of setting it
    // to nothing.
    for (const auto& [k, v] : env) {
        if (v.empty()) ::unsetenv(k.c_str());
        else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Said on the child's output, so that a test that cannot start its program shows why.
    const std::string why = "exec " + program + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] auto written = ::write(2, why.data(), why.size());
    ::_exit(127);
}
}  // namespace

Child::Child(OnTerminal, const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) Exec(program, args, env);
    // One descriptor carries both directions of a terminal. The duplicate lets CloseInput and the
    // destructor close in_ and outFd_ separately.
    outFd_ = master;
    in_ = ::dup(master);
    ::signal(SIGPIPE, SIG_IGN);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd) {
    int inPipe[2], outPipe[2];
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(outPipe[1], 2);
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        // A session of its own, without a controlling terminal, as a service runs.
        ::setsid();
        // Comes before Exec, so a relative program path is resolved against cwd. A folder that
        // cannot be entered ends the child with 127, the status a failed exec gives too.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        Exec(program, args, env);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    outFd_ = outPipe[0];
    ::signal(SIGPIPE, SIG_IGN);
}

// A child that Wait has already reaped is not signalled, since the system may have given its pid
// to another process.
Child::~Child() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (outFd_ >= 0) ::close(outFd_);
}

void Child::Write(const std::string& text) {
    ssize_t n = ::write(in_, text.data(), text.size());
    (void)n;
}

// The -1 makes a second call harmless and keeps the destructor from closing a descriptor number
// that has been reused since.
void Child::CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Takes at most 4096 bytes per call. Once the child's side is closed, poll returns at once with
// nothing to read, and the short sleep keeps the calling loops from spinning.
void Child::ReadSome(int timeoutMs) {
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) > 0) {
        char buf[4096];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Searches everything gathered since the start and consumes nothing, so text printed before the
// call matches immediately.
bool Child::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ReadSome(50);
    }
    return true;
}

// Reads between the checks because a child blocked on a full pipe would never exit. Past the
// deadline the child is killed and the result is -1.
int Child::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
            return -1;
        }
        ReadSome(20);
    }
    // Up to 100 further reads, ending at the first that brings nothing within 10 ms.
    for (int i = 0; i < 100; ++i) {  // drain what is left
        std::size_t before = out_.size();
        ReadSome(10);
        if (out_.size() == before) break;
    }
    // Follows the shell's convention: exit(3) gives 3, an end by SIGTERM (15) gives 143.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

// A port below the range the system hands out for outgoing connections: one the kernel gave
// (bind to port 0) can be taken by any program's next connection before the test's server binds
// it, which happens under load (a benchmark opening connections by the thousand beside the tests).
int FreePort() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    thread_local std::mt19937 random{std::random_device{}()};
    // Needs room below the system's range: with low at 11001 the draw covers 10000 to 11000, with
    // 11000 or less the kernel chooses instead.
    for (int attempt = 0; low > 11000 && attempt < 200; ++attempt) {
        const int port = std::uniform_int_distribution<int>(10000, low - 1)(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // A trial bind only. The port is free again on return, not reserved for the caller.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// mkdtemp fills in the X's in place, hence the writable array. The folder is open to its owner
// alone, and removing it is up to the caller.
std::string MakeTempDir() {
    char tmpl[] = "/tmp/nfce-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

std::string CopyOfProgram(const std::string& dir) {
    const std::string program = dir + "/dozadenfce";
    std::filesystem::copy_file(NFCE_BINARY, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

void KeepLogsOnly(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Paths are collected first and removed afterwards, so the iterator never walks a tree that is
    // changing under it.
    std::vector<fs::path> files, folders;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A link to a folder counts as a file: the link itself goes, what it points to stays.
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
        else if (it->path().extension() != ".log") files.push_back(it->path());
    }
    for (const auto& f : files) fs::remove(f, ec);
    // Deepest first, so a folder emptied of its folders goes as well.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
        if (fs::is_empty(*f, ec)) fs::remove(*f, ec);
}

// The caller owns the returned listening socket and frees the port by closing it.
int HoldPort(int port, bool anyAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
    return fd;
}

// A file that cannot be opened reads as an empty string, without an exception.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
