#pragma once
#include <functional>
#include <thread>
// The operator's console: the banner, the prompt and the commands start, stop, version, quit
// and exit. SIGINT and SIGTERM act as "quit"; at the end of standard input the console stops
// reading and the server keeps serving until one of them arrives.
#include <ostream>
#include <string>

#include "server/host.h"

inline constexpr const char* kVersion = "3.2.0 (boron) RC7";

// Empty, or "exit" when the configuration file was missing at start.
extern std::string ComandoForcado;

class ConsoleInput {
public:
    enum class Result { Line, End, Interrupted };
    virtual ~ConsoleInput() = default;
    virtual Result ReadLine(std::string& line) = 0;
    virtual void WaitForInterrupt() = 0;  // after the end of input
};

// Reads lines from a file descriptor; a byte on `wakeFd` (written by the signal handler)
// interrupts the wait.
class FdConsoleInput : public ConsoleInput {
public:
    FdConsoleInput(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
    Result ReadLine(std::string& line) override;
    void WaitForInterrupt() override;

private:
    int fd_, wakeFd_;
    std::string buffer_;
    bool eof_ = false;
};

// Installs SIGINT/SIGTERM handlers that write to a pipe; returns its read end.
int InstallShutdownSignals();

// While it lives, SIGHUP calls `reload` on a thread of its own (not in the signal handler); for a
// program without a terminal, where a hang-up means "read your certificate again".
class ReloadOnHangup {
public:
    explicit ReloadOnHangup(std::function<void()> reload);
    ~ReloadOnHangup();
    ReloadOnHangup(const ReloadOnHangup&) = delete;
    ReloadOnHangup& operator=(const ReloadOnHangup&) = delete;

private:
    int pipe_[2] = {-1, -1};  // the handler writes 'h' to it
    int stop_[2] = {-1, -1};  // the destructor ends the thread through it
    std::thread thread_;
};

// The console loop; `firstCommand` is the first argument, or "start".
void RunServer(HttpHost& server, ConsoleInput& in, std::ostream& out, std::string firstCommand);
