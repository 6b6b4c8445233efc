#pragma once
// Statements on a session: the connection of one operation, queries with `:name` parameters, the
// transaction guard, locks until commit, the outcome of a commit in doubt, and the test switches.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/datetime.h"
#include "server/db_result.h"
#include "server/error.h"
#include "server/money.h"

namespace db {

class Pool;
struct Session;

// A database session for one operation, taken from its definition on first use and given back
// (or closed) when the object goes. An open transaction is rolled back first.
class Connection {
public:
    explicit Connection(std::string definition);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void StartTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const { return inTransaction_; }

    // One-shot: runs a statement without parameters and returns its rows.
    ResultSet Open(std::string_view sql);
    // Runs a statement without parameters; returns the rows it changed.
    std::int64_t Execute(std::string_view sql);

    const std::string& Definition() const { return definition_; }
    // "host:port" of the server this connection's session is on (taking the session first).
    std::string Server();

    struct Param {
        std::string value;
        Oid type = 0;
        bool isNull = true;
    };
    // Runs `sql` (already in $n form) with its parameters; prepared once per pooled session.
    PGresult* Run(const std::string& sql, const std::vector<Param>& params);

private:
    Session& Use();
    bool InjectedFault(const std::string& sql);
    PGresult* RunPrepared(Session& s, const std::string& sql, const std::vector<const char*>& values,
                          const std::vector<Oid>& types);
    bool Reconnect(Session& s);
    // PQexec* through `send` and a wait, suspended, in a coroutine; the blocking call elsewhere.
    template <class Send, class Blocking>
    PGresult* Exec(Session& s, Send&& send, Blocking&& blocking);
    PGresult* ExecText(Session& s, const char* sql);
    void Flush(Session& s);
    bool AwaitInput(Session& s);

    std::string definition_;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Session> session_;
    bool inTransaction_ = false;
    int statements_ = 0;
};

// A statement with `:name` parameters, bound to a connection. The text is kept as lines.
class Query {
public:
    explicit Query(Connection& connection) : conn_(&connection) {}

    void Close() { result_ = ResultSet(); }
    void Clear();
    Query& Add(std::string_view line);
    Query& Sql(std::string_view text) { Clear(); return Add(text); }

    Query& SetText(std::string_view name, std::string_view value);
    Query& SetInteger(std::string_view name, std::int64_t value);
    Query& SetFloat(std::string_view name, double value);
    Query& SetMoney(std::string_view name, Money value);
    Query& SetBoolean(std::string_view name, bool value);
    Query& SetDate(std::string_view name, const DateTime& value);
    Query& SetDateTime(std::string_view name, const DateTime& value);
    Query& SetTime(std::string_view name, const DateTime& value);
    Query& SetNull(std::string_view name);

    ResultSet& Open();          // a statement that returns rows
    std::int64_t Execute();     // a statement that returns none; the rows it changed
    ResultSet& Result() { return result_; }

    // The statement in $n form and the parameter names in order (lower case), for tests.
    const std::string& Translated();
    const std::vector<std::string>& ParamNames();

private:
    void Prepare();
    Connection::Param& Slot(std::string_view name);

    Connection* conn_;
    std::string text_;
    std::string translated_;
    std::vector<std::string> names_;
    std::vector<Connection::Param> values_;
    bool dirty_ = true;
    ResultSet result_;
};

// Rolls the transaction back unless Commit was called.
class TxGuard {
public:
    explicit TxGuard(Connection& c) : conn_(c) { conn_.StartTransaction(); }
    ~TxGuard() {
        if (!finished_ && conn_.InTransaction()) {
            try { conn_.Rollback(); } catch (...) {}
        }
    }
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;
    void Commit() { finished_ = true; conn_.Commit(); }

private:
    Connection& conn_;
    bool finished_ = false;
};

// Names the route (its pattern, never the path's values) of the request the thread serves while
// it lives: a database error is logged whole with it, and answered without DETAIL and HINT.
class RouteScope {
public:
    explicit RouteScope(std::string_view pattern);
    ~RouteScope();
    RouteScope(const RouteScope&) = delete;
    RouteScope& operator=(const RouteScope&) = delete;

private:
    std::string_view previous_;
};

// A test switch for fault injection: counting from Arm, the `failAt`-th statement run through any
// Connection fails before it reaches the server; with `lostCommit`, when that statement is a
// COMMIT it runs and then reports a lost connection (the commit is in doubt). Off unless a test
// arms it.
namespace faults {
void Arm(int failAt, bool lostCommit = false, int inARow = 1);  // inARow: statements failAt.. that fail
void Disarm();
int Statements();  // statements counted since Arm

// Crash mode, for the crash tests of a test build of the program: the process ends at once
// (no destructors, no flush) before the `at`-th statement run by requests whose path starts with
// `pathPrefix`. Nothing in the program itself arms it.
void ArmCrash(int at, std::string pathPrefix);

// Marks the thread as serving a request of `path` while it lives (what ArmCrash counts).
class RequestScope {
public:
    explicit RequestScope(std::string_view path);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    bool counted_ = false;
};
}  // namespace faults

// After an ECommitInDoubt: waits (up to `timeout`) until the server has finished with the lost
// session's transaction, so that what it wrote can be read back to learn its outcome. False when
// that cannot be known (the server is unreachable, or the session is still busy).
bool AwaitOutcome(const std::string& definition, int backendPid,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits for, and takes, a lock on (space, key) that lasts until the connection's transaction
// ends. Two operations on the same thing (one sale, say) then run one after the other, whether
// or not the tables have a key that would stop the second.
void LockUntilCommit(Connection& c, std::int32_t space, std::int32_t key);

// `:name` parameters to `$n`, skipping literals, quoted names, comments and `::` casts.
std::string TranslateParams(std::string_view sql, std::vector<std::string>& names);

}  // namespace db
