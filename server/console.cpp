#include "server/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "server/db.h"
#include "server/text.h"

std::string ComandoForcado;

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    char b = 1;
    ssize_t r = ::write(g_signalPipe[1], &b, 1);
    (void)r;
}

enum class Next { Continue, Leave };

void Reply(std::ostream& out, const std::string& text) { out << "#> " << text << "\n" << std::flush; }

Next Dispatch(HttpHost& server, std::ostream& out, const std::string& typed) {
    const std::string cmd = ToLower(typed);
    const int port = server.DefaultPort();
    const int tlsPort = server.TlsPort();
    if (cmd == "start") {
        if (server.Active()) {
            if (server.PlainEnabled()) Reply(out, "Server already running on port " + std::to_string(port) + "...");
            if (tlsPort) Reply(out, "Server already running on TLS port " + std::to_string(tlsPort) + "...");
        } else {
            if (server.PlainEnabled()) Reply(out, "Starting server on port " + std::to_string(port) + "...");
            if (tlsPort) Reply(out, "Starting server on TLS port " + std::to_string(tlsPort) + "...");
            server.Start();
            if (server.PlainEnabled()) spdlog::info("Server started on port {}", port);
            if (tlsPort) spdlog::info("Server started on TLS port {}", tlsPort);
            Reply(out, "done!");
        }
        return Next::Continue;
    }
    if (cmd == "stop") {
        if (server.Active()) {
            Reply(out, "Stopping server...");
            server.Stop();
            Reply(out, "done!");
        } else {
            Reply(out, "Server not running");
        }
        return Next::Continue;
    }
    if (cmd == "version") {
        Reply(out, kVersion);
        return Next::Continue;
    }
    if (cmd == "quit" || cmd == "exit") {
        Reply(out, "Stop listening...");
        server.Stop();
        Reply(out, "Shutting down...");
        return Next::Leave;
    }
    Reply(out, "Unknown command: " + typed);
    return Next::Continue;
}
}  // namespace

int InstallShutdownSignals() {
    if (g_signalPipe[0] < 0) {
        if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return -1;
        ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
    }
    return g_signalPipe[0];
}

namespace {
std::atomic<int> g_hangupPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);
void OnHangup(int) {
    const int saved = errno;
    const int fd = g_hangupPipe.load();
    if (fd >= 0) {
        char b = 'h';
        ssize_t r = ::write(fd, &b, 1);  // a full pipe already holds a hang-up not yet seen
        (void)r;
    }
    errno = saved;
}
}  // namespace

ReloadOnHangup::ReloadOnHangup(std::function<void()> reload) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    g_hangupPipe = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = OnHangup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    thread_ = std::thread([hangups = pipe_[0], stop = stop_[0], reload = std::move(reload)] {
        for (;;) {
            pollfd fds[2] = {{hangups, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            // Hang-ups that came together are one reload.
            char buf[64];
            bool any = false;
            while (::read(hangups, buf, sizeof buf) > 0) any = true;
            if (any) reload();
        }
    });
}

ReloadOnHangup::~ReloadOnHangup() {
    if (pipe_[1] < 0) return;
    ::signal(SIGHUP, SIG_IGN);
    g_hangupPipe = -1;
    char q = 'q';
    ssize_t r = ::write(stop_[1], &q, 1);
    (void)r;
    if (thread_.joinable()) thread_.join();
    ::close(pipe_[0]);
    ::close(stop_[0]);
    ::close(stop_[1]);
    // The write end stays open: a handler already running on another thread may still write to it.
}

ConsoleInput::Result FdConsoleInput::ReadLine(std::string& line) {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffer_.erase(0, nl + 1);
            return Result::Line;
        }
        if (eof_) {
            if (buffer_.empty()) return Result::End;
            line.swap(buffer_);  // a last line without its line end
            buffer_.clear();
            return Result::Line;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            eof_ = true;
            continue;
        }
        if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) {
            char b;
            ssize_t r = ::read(wakeFd_, &b, 1);
            (void)r;
            return Result::Interrupted;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[512];
            ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) eof_ = true;
            else buffer_.append(buf, static_cast<std::size_t>(r));
        }
    }
}

void FdConsoleInput::WaitForInterrupt() {
    if (wakeFd_ < 0) {
        for (;;) ::pause();
    }
    for (;;) {
        pollfd p{wakeFd_, POLLIN, 0};
        if (::poll(&p, 1, -1) > 0 && (p.revents & POLLIN)) {
            char b;
            ssize_t r = ::read(wakeFd_, &b, 1);
            (void)r;
            return;
        }
    }
}

void RunServer(HttpHost& server, ConsoleInput& in, std::ostream& out, std::string firstCommand) {
    out << "** DOZADENFCE REST Server ** build " << kVersion << "\n";
    std::string command = firstCommand.empty() ? "start" : std::move(firstCommand);
    out << "Write \"quit\" or \"exit\" to shutdown the server\n" << std::flush;
    bool reading = true;
    struct Cleanup {  // the server object goes in every case, also on an error
        HttpHost& s;
        ~Cleanup() {
            try {
                if (s.Active()) s.Stop();
            } catch (...) {
            }
            db::ConnectionManager::Instance().Close();
        }
    } cleanup{server};
    for (;;) {
        if (command.empty()) {
            if (reading) {
                out << "-> " << std::flush;
                switch (in.ReadLine(command)) {
                    case ConsoleInput::Result::Line: break;
                    case ConsoleInput::Result::Interrupted:
                        out << "\n";
                        command = "quit";
                        break;
                    case ConsoleInput::Result::End:
                        // No more console: serve until SIGINT or SIGTERM, which act as "quit".
                        out << "\n" << std::flush;
                        reading = false;
                        spdlog::info("console input closed; serving until SIGINT or SIGTERM");
                        in.WaitForInterrupt();
                        command = "quit";
                        break;
                }
            }
        }
        Next next = Next::Continue;
        try {
            next = Dispatch(server, out, command);
        } catch (...) {
            command = ComandoForcado;
            throw;
        }
        command = ComandoForcado;
        if (next == Next::Leave) break;
    }
}
