#pragma once
// Runs the server program as a child with its standard input and output on pipes.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class Child {
public:
    // `env` adds to (or, with an empty value, removes from) the parent's environment. The child
    // runs in a session of its own, without a controlling terminal.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd = "");
    // The same on a pseudo-terminal of 80x24 (standard input, output and error), as an operator's.
    struct OnTerminal {};
    Child(OnTerminal, const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env);
    ~Child();
    void Write(const std::string& text);
    void CloseInput();
    // Reads output until `text` appears (true) or the deadline passes (false).
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit; returns the exit status (-1 on timeout, after killing it).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void Signal(int sig) { ::kill(pid_, sig); }
    pid_t Pid() const { return pid_; }
    const std::string& Output() const { return out_; }

private:
    void ReadSome(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1;
    std::string out_;
    bool exited_ = false;
    int status_ = 0;
};

int FreePort();
std::string MakeTempDir();
// A copy of the server program in `dir`, so that it looks for its configuration file there.
std::string CopyOfProgram(const std::string& dir);
// What a failed test keeps of its folder: the logs (`*.log` anywhere under it); the copies of the
// program, scratch files and folders left empty go.
void KeepLogsOnly(const std::string& dir);
// Holds a TCP port (listening on `address`, loopback by default) until the returned socket is
// closed: a port taken by another program.
int HoldPort(int port, bool anyAddress = false);
std::string ReadFile(const std::string& path);
