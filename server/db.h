#pragma once
// Data access straight on libpq: named connection definitions, connections that take a session
// on first use, query objects with `:name` parameters, result sets read by column name, and a
// transaction guard. Sessions come from a bounded pool per definition (or a fresh one per
// operation when pooling is off). An operation that already holds a session never waits for
// another one, so operations may nest without deadlocking an exhausted pool.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/datetime.h"
#include "server/error.h"
#include "server/money.h"

namespace db {

inline constexpr const char* kErp = "CONEXAO_SERVIDOR_QUIVAR_ESTOQUE";
inline constexpr const char* kFrontEnd = "CONEXAO_SERVIDOR_DBBEXLORLOC";

struct PoolOptions {
    bool enabled = true;
    int size = 24;
    int waitMs = 10000;
    int statementTimeoutMs = 60000;
    int connectTimeoutS = 10;
};

struct PoolStats {
    std::string definition;
    int inUse = 0;
    int idle = 0;
    std::uint64_t waited = 0;    // acquisitions that had to wait for a session
    std::uint64_t timedOut = 0;  // waits that ended without a session
    int extras = 0;              // extra sessions of nested operations in use
};

class Pool;
struct Session;

class ConnectionManager {
public:
    static ConnectionManager& Instance();

    void SetOptions(const PoolOptions& options);  // applies to definitions added afterwards
    void Close();                                 // drops every definition and idle session
    // Parameters as "Name=Value" lines: DriverID, Database, User_Name, Password, Server, Port.
    void AddConnectionDef(const std::string& name, const std::string& driverId,
                          const std::vector<std::string>& params);
    void Open();

    std::shared_ptr<Pool> PoolFor(std::string_view name) const;
    // Changes whenever the definitions change (what was read through them may be stale).
    std::uint64_t Generation() const { return generation_.load(); }
    std::vector<PoolStats> Stats() const;

private:
    mutable std::mutex mutex_;
    PoolOptions options_;
    std::unordered_map<std::string, std::shared_ptr<Pool>> pools_;
    bool open_ = false;
    std::atomic<std::uint64_t> generation_{0};
};

// Whether the definition's sessions are pooled (false also for an unknown definition).
bool IsPooled(std::string_view definition);

// A database session of its own for the caller (who PQfinishes it), opened with the options of
// the definition's pooled sessions; throws EDatabaseError when it cannot be opened. Counted in
// no pool.
PGconn* OpenDedicatedSession(std::string_view definition);

// Registers the ERP and front-end definitions from ConfiguracaoConexao and Settings.
void RegisterConnectionDefinitions();

class ResultSet;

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
    // PQexec* through `send` and a wait bounded by the loan's deadline on a lent session; the
    // blocking call elsewhere.
    template <class Send, class Blocking>
    PGresult* Exec(Session& s, Send&& send, Blocking&& blocking);
    [[noreturn]] void GiveUpLentSession();

    std::string definition_;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Session> session_;
    bool inTransaction_ = false;
    bool lent_ = false;  // the session is an IdleLoan's
    int statements_ = 0;
};

// One column of the current row of a result set.
class Field {
public:
    Field(const ResultSet& rs, int column) : rs_(&rs), col_(column) {}
    bool IsNull() const;
    std::string AsString() const;  // NULL: ""; numbers in the regional decimal form
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsFloat() const;
    Money AsMoney() const;
    bool AsBoolean() const;
    DateTime AsDateTime() const;  // NULL: the zero date-time
    std::string_view Raw() const;  // the text PostgreSQL sent ("" for NULL)
    Oid Type() const;

private:
    const ResultSet* rs_;
    int col_;
};

class ResultSet {
public:
    ResultSet() = default;
    explicit ResultSet(PGresult* res);
    ResultSet(ResultSet&&) noexcept = default;
    ResultSet& operator=(ResultSet&&) noexcept = default;

    bool IsEmpty() const { return rows_ == 0; }
    void First() { row_ = 0; }
    void Next() { if (row_ < rows_) ++row_; }
    bool Eof() const { return row_ >= rows_; }
    int RecordCount() const { return rows_; }
    int Row() const { return row_; }
    void SetRow(int row) { row_ = row; }

    int FieldCount() const;
    std::string_view FieldName(int column) const;
    Oid FieldType(int column) const;
    int ColumnIndex(std::string_view name) const;  // -1 when absent; without regard to case
    Field FieldByName(std::string_view name) const;  // EDatabaseError naming a missing column
    Field FieldAt(int column) const { return Field(*this, column); }

    bool IsNull(int column) const;
    std::string_view Value(int column) const;
    PGresult* Handle() const { return res_.get(); }

private:
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    std::unique_ptr<PGresult, Clear> res_;
    // Column name -> first column with it, without regard to case; looked up without allocating.
    struct NoCaseHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept;
    };
    struct NoCaseEq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    // Keys point into the PGresult, which lives as long as the set.
    mutable std::unordered_map<std::string_view, int, NoCaseHash, NoCaseEq> columns_;
    mutable bool indexed_ = false;
    int rows_ = 0;
    int row_ = 0;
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

// Lends an idle pooled session of `definition` to this thread while the loan lives, when one is
// idle right now: the first Connection of that definition the thread opens takes it instead of
// going to the pool. Nothing is lent (and nothing waits or connects) when the pool is off, closed
// or has no idle session. For short reads run where waiting is not allowed.
//
// The statements run on a lent session wait `budget` at most, counting from the loan: past it,
// the statement is cancelled on a thread of its own (which then closes the session) and
// ERunElsewhere is thrown; so it is when the lent session turns out to be stale.
class IdleLoan {
public:
    IdleLoan(std::string_view definition, std::chrono::milliseconds budget);
    ~IdleLoan();
    IdleLoan(const IdleLoan&) = delete;
    IdleLoan& operator=(const IdleLoan&) = delete;
    explicit operator bool() const { return lent_; }

private:
    bool lent_ = false;
};

// A test switch for fault injection: counting from Arm, the `failAt`-th statement run through any
// Connection fails before it reaches the server; with `lostCommit`, when that statement is a
// COMMIT it runs and then reports a lost connection (the commit is in doubt). Off unless a test
// arms it.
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
