#pragma once
// Errors carry a class name (shown in error objects and on the console's top-level line) and a
// message. Subclasses exist only where callers need to tell them apart.
#include <stdexcept>
#include <string>
#include <utility>

class Error : public std::runtime_error {
public:
    Error(std::string className, const std::string& message)
        : std::runtime_error(message), className_(std::move(className)) {}
    explicit Error(const std::string& message) : Error("Exception", message) {}
    const std::string& ClassName() const { return className_; }

private:
    std::string className_;
};

// A text that is not a number, date or hexadecimal value where one was needed.
class EConvertError : public Error {
public:
    explicit EConvertError(const std::string& message) : Error("EConvertError", message) {}
};

// Anything the database or the client library reported. `sqlState` is empty for client-side
// failures (no connection, timeout waiting for a session).
class EDatabaseError : public Error {
public:
    EDatabaseError(const std::string& message, std::string sqlState = {})
        : Error("EDatabaseError", message), sqlState_(std::move(sqlState)) {}
    const std::string& SqlState() const { return sqlState_; }

private:
    std::string sqlState_;
};

// The connection was lost while a COMMIT was under way: the transaction may or may not have been
// committed. A caller that would undo other work on failure reads back first what it wrote.
class ECommitInDoubt : public EDatabaseError {
public:
    ECommitInDoubt(const std::string& message, int backendPid)
        : EDatabaseError(message), backendPid_(backendPid) {}
    int BackendPid() const { return backendPid_; }  // the server process of the lost session

private:
    int backendPid_;
};

