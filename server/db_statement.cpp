// Statements on a session: connections, transactions, queries, and the waits that follow a
// commit in doubt.
#include "server/db_session.h"
#include "server/db_statement.h"
#include "server/coroutine.h"

#include <poll.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/error.h"
#include "server/text.h"

namespace db {

namespace {
struct ServerText {
    std::string answer;  // severity and primary message: what may reach a device
    std::string full;    // with DETAIL, HINT and the rest (row values among them): for the log only
};

ServerText ServerMessage(const PGresult* res, PGconn* conn) {
    std::string full = res ? TrimRight(PQresultErrorMessage(res)) : "";
    if (full.empty() && conn) full = TrimRight(PQerrorMessage(conn));
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary) {
        const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
        return {sev ? fmt::format("{}: {}", sev, primary) : std::string(primary), full};
    }
    return {full, full};
}

constexpr std::string_view kPlanChanged = "0A000";

std::string SqlState(const PGresult* res) {
    const char* s = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
}

bool GoneAway(Session& s) {
    pollfd fd{PQsocket(s.conn), POLLIN, 0};
    if (fd.fd < 0) return true;
    if (poll(&fd, 1, 0) <= 0) return false;  // nothing waiting: alive as far as can be told
    return !PQconsumeInput(s.conn) || PQstatus(s.conn) == CONNECTION_BAD;
}

// Whether a statement that failed on a dead session may be sent again on a new one: only what
// cannot have changed anything (the server may have run it before the connection broke, and
// after a failover the new primary has what the old one committed).
bool HarmlessToRepeat(std::string_view sql) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    auto startsWith = [&](std::string_view word) {
        return sql.size() >= word.size() && EqualsNoCase(sql.substr(0, word.size()), word) &&
               (sql.size() == word.size() || !std::isalnum(static_cast<unsigned char>(sql[word.size()])));
    };
    return startsWith("BEGIN") || startsWith("SELECT");
}
}  // namespace

Connection::Connection(std::string definition) : definition_(std::move(definition)) {}

Connection::~Connection() {
    if (!session_) return;
    // In a coroutine the ROLLBACK waits suspended, as any statement.
    if (inTransaction_ && session_->conn) PQclear(ExecText(*session_, "ROLLBACK"));
    --Current().held;
    pool_->Release(std::move(session_));
}

Session& Connection::Use() {
    if (!session_) {
        pool_ = ConnectionManager::Instance().PoolFor(definition_);
        session_ = pool_->Acquire();
        ++Current().held;
        statements_ = 0;
        // An idle session whose server went away (a restart, a failover) has its end of file
        // waiting: found before anything is sent on it.
        if (session_->reused && GoneAway(*session_) && !Reconnect(*session_))
            throw EDatabaseError(TrimRight(PQerrorMessage(session_->conn)));
    }
    return *session_;
}

template <class Send, class Blocking>
PGresult* Connection::Exec(Session& s, Send&& send, Blocking&& blocking) {
    if (!co::Running()) return blocking();
    // In a coroutine a send that does not fit the socket's buffer waits like the rest.
    if (PQisnonblocking(s.conn) != 1) PQsetnonblocking(s.conn, 1);
    if (!send()) return nullptr;  // not sent: reported like a blocking call that failed to send
    Flush(s);
    PGresult* last = nullptr;
    for (;;) {
        while (PQisBusy(s.conn)) {
            if (!AwaitInput(s) || !PQconsumeInput(s.conn)) break;  // the connection failed: its error follows
        }
        PGresult* r = PQgetResult(s.conn);
        if (!r) return last;
        PQclear(last);
        last = r;
        if (PQstatus(s.conn) == CONNECTION_BAD) return last;
    }
}

// What libpq could not send at once goes out as the socket takes it (a coroutine suspended
// meanwhile). A failure shows in the result that follows.
void Connection::Flush(Session& s) {
    while (PQflush(s.conn) == 1) {
        if (s.watch.Wait(PQsocket(s.conn), true) != co::Ready::Ready) return;
    }
}

// Waits (suspended) until the session has input. False when the connection failed.
bool Connection::AwaitInput(Session& s) { return s.watch.Wait(PQsocket(s.conn), false) == co::Ready::Ready; }

PGresult* Connection::ExecText(Session& s, const char* sql) {
    return Exec(s, [&] { return PQsendQuery(s.conn, sql); }, [&] { return PQexec(s.conn, sql); });
}

// Runs the statement on a pooled session: prepared once per session (the cache bounded).
PGresult* Connection::RunPrepared(Session& s, const std::string& sql, const std::vector<const char*>& values,
                                  const std::vector<Oid>& types) {
    const int n = static_cast<int>(values.size());
    auto unprepared = [&] {
        return Exec(s, [&] { return PQsendQueryParams(s.conn, sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0); },
                    [&] { return PQexecParams(s.conn, sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0); });
    };
    std::string key = sql;
    key.push_back('\0');
    for (Oid t : types) key += std::to_string(t) + ",";
    auto it = s.prepared.find(key);
    if (it == s.prepared.end() && s.prepared.size() >= 512) {
        // Inside a transaction the cache is not cleared (a DEALLOCATE in a failed transaction
        // would fail and leave the names taken): this one runs unprepared.
        if (inTransaction_) return unprepared();
        PGresult* d = ExecText(s, "DEALLOCATE ALL");
        const bool cleared = d && PQresultStatus(d) == PGRES_COMMAND_OK;
        PQclear(d);
        if (!cleared) {
            s.broken = true;  // which names exist is no longer known
            throw EDatabaseError(fmt::format("the statement cache of a session to [{}] could not be cleared: {}",
                                             definition_, TrimRight(PQerrorMessage(s.conn))));
        }
        s.prepared.clear();
        it = s.prepared.end();
    }
    if (it == s.prepared.end()) {
        std::string name = fmt::format("s{}", s.prepared.size() + 1);
        PGresult* prep = Exec(s, [&] { return PQsendPrepare(s.conn, name.c_str(), sql.c_str(), n, types.data()); },
                              [&] { return PQprepare(s.conn, name.c_str(), sql.c_str(), n, types.data()); });
        if (!prep || PQresultStatus(prep) != PGRES_COMMAND_OK) {
            // A name the server has and the cache does not: the cache can no longer be trusted,
            // so the session is closed after this operation.
            if (SqlState(prep) == "42P05") s.broken = true;
            return prep;  // the failure is reported like any other
        }
        PQclear(prep);
        it = s.prepared.emplace(std::move(key), std::move(name)).first;
    }
    PGresult* r = Exec(s, [&] { return PQsendQueryPrepared(s.conn, it->second.c_str(), n, values.data(), nullptr, nullptr, 0); },
                       [&] { return PQexecPrepared(s.conn, it->second.c_str(), n, values.data(), nullptr, nullptr, 0); });
    if (SqlState(r) == kPlanChanged) {
        // A table the statement reads changed its columns since it was prepared ("cached plan
        // must not change result type"): the session's statements go with it after this
        // operation, and outside a transaction (nothing ran) this one runs unprepared now.
        s.broken = true;
        if (!inTransaction_) {
            PQclear(r);
            return unprepared();
        }
    }
    return r;
}

// A session found dead is connected again (to whichever host takes writes now). False when that
// failed.
bool Connection::Reconnect(Session& s) {
    s.prepared.clear();
    s.watch.Release();  // the reset closes the socket
    co::OffLoop([&] { PQreset(s.conn); });  // resolves the host name and connects: never on a loop
    if (PQstatus(s.conn) != CONNECTION_OK) return false;
    s.pid = PQbackendPID(s.conn);
    s.reused = false;
    return true;
}

PGresult* Connection::Run(const std::string& sql, const std::vector<Param>& params) {
    const bool loseThisCommit = InjectedFault(sql);
    std::vector<const char*> values;
    std::vector<Oid> types;
    values.reserve(params.size());
    types.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(p.isNull ? nullptr : p.value.c_str());
        types.push_back(p.type);
    }
    for (int attempt = 0;; ++attempt) {
        Session& s = Use();
        PGresult* res = nullptr;  // null: the command could not be sent at all
        if (pool_->Pooled()) {
            res = RunPrepared(s, sql, values, types);
        } else {
            const int n = static_cast<int>(values.size());
            res = Exec(s, [&] { return PQsendQueryParams(s.conn, sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0); },
                       [&] { return PQexecParams(s.conn, sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0); });
        }
        ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            ++statements_;
            if (loseThisCommit) {
                PQclear(res);
                s.broken = true;
                throw ECommitInDoubt("server closed the connection unexpectedly (injected after COMMIT)", s.pid);
            }
            return res;
        }
        // A stale session from the idle list (the server restarted, failed over, or dropped it)
        // is connected again once, when nothing has run on it yet in this operation and this
        // statement changes nothing if it ran after all.
        if (attempt == 0 && PQstatus(s.conn) == CONNECTION_BAD && s.reused && statements_ == 0 &&
            !inTransaction_ && HarmlessToRepeat(sql)) {
            PQclear(res);
            if (Reconnect(s)) continue;
            throw EDatabaseError(TrimRight(PQerrorMessage(s.conn)));
        }
        ServerText text = ServerMessage(res, s.conn);
        std::string state = SqlState(res);
        PQclear(res);
        spdlog::warn("database error ({}): {}", Current().route.empty() ? std::string_view("no request") : Current().route,
                     text.full);
        throw EDatabaseError(text.answer, state);
    }
}

std::string Connection::Server() {
    Session& s = Use();
    const char* host = PQhost(s.conn);
    const char* port = PQport(s.conn);
    return fmt::format("{}:{}", host ? host : "", port ? port : "");
}

void Connection::StartTransaction() {
    PQclear(Run("BEGIN", {}));
    inTransaction_ = true;
}

void Connection::Commit() {
    if (!inTransaction_) return;
    inTransaction_ = false;  // a failed COMMIT ends the transaction too
    PGresult* r = nullptr;
    try {
        r = Run("COMMIT", {});
    } catch (const ECommitInDoubt&) {
        throw;
    } catch (const EDatabaseError& e) {
        // Without a connection the server's decision is unknown; with one, it refused.
        if (session_ && (session_->broken || PQstatus(session_->conn) == CONNECTION_BAD))
            throw ECommitInDoubt(e.what(), session_->pid);
        // A refused COMMIT ends the transaction; one that never reached the server must not leave
        // it open (with its locks) while the failure is being answered.
        if (session_ && PQtransactionStatus(session_->conn) != PQTRANS_IDLE) PQclear(ExecText(*session_, "ROLLBACK"));
        throw;
    }
    // COMMIT of a transaction that failed earlier answers ROLLBACK: report it, never success.
    std::string tag = PQcmdStatus(r);
    PQclear(r);
    if (tag == "ROLLBACK") throw EDatabaseError("the transaction was rolled back by the server");
}

void Connection::Rollback() {
    if (!inTransaction_) return;
    inTransaction_ = false;
    PQclear(Run("ROLLBACK", {}));
}

ResultSet Connection::Open(std::string_view sql) { return ResultSet(Run(std::string(sql), {})); }

std::int64_t Connection::Execute(std::string_view sql) {
    ResultSet r(Run(std::string(sql), {}));
    std::int64_t n = 0;
    ParseInt64(PQcmdTuples(r.Handle()), n);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Queries

void Query::Clear() {
    Close();
    text_.clear();
    dirty_ = true;
}

Query& Query::Add(std::string_view line) {
    if (!text_.empty()) text_ += '\n';
    text_ += line;
    dirty_ = true;
    return *this;
}

void Query::Prepare() {
    if (!dirty_) return;
    std::vector<Connection::Param> old = std::move(values_);
    std::vector<std::string> oldNames = std::move(names_);
    translated_ = TranslateParams(text_, names_);
    values_.assign(names_.size(), {});
    for (std::size_t i = 0; i < oldNames.size(); ++i) {
        auto it = std::find(names_.begin(), names_.end(), oldNames[i]);
        if (it != names_.end()) values_[static_cast<std::size_t>(it - names_.begin())] = std::move(old[i]);
    }
    dirty_ = false;
}

const std::string& Query::Translated() { Prepare(); return translated_; }
const std::vector<std::string>& Query::ParamNames() { Prepare(); return names_; }

Connection::Param& Query::Slot(std::string_view name) {
    Prepare();
    std::string key = ToLower(name);
    if (!key.empty() && key.front() == ':') key.erase(0, 1);
    auto it = std::find(names_.begin(), names_.end(), key);
    if (it == names_.end()) throw EDatabaseError(fmt::format("Parameter '{}' not found", name));
    return values_[static_cast<std::size_t>(it - names_.begin())];
}

Query& Query::SetText(std::string_view name, std::string_view value) {
    Slot(name) = {std::string(value), 0, false};
    return *this;
}
Query& Query::SetInteger(std::string_view name, std::int64_t value) {
    Slot(name) = {std::to_string(value), kInt8Oid, false};
    return *this;
}
Query& Query::SetFloat(std::string_view name, double value) {
    Slot(name) = {fmt::format("{}", value), kFloat8Oid, false};
    return *this;
}
Query& Query::SetMoney(std::string_view name, Money value) {
    Slot(name) = {value.ToString(), kNumericOid, false};
    return *this;
}
Query& Query::SetBoolean(std::string_view name, bool value) {
    Slot(name) = {value ? "t" : "f", kBoolOid, false};
    return *this;
}
Query& Query::SetDate(std::string_view name, const DateTime& value) {
    Slot(name) = {value.IsoDate(), kDateOid, false};
    return *this;
}
Query& Query::SetDateTime(std::string_view name, const DateTime& value) {
    Slot(name) = {value.IsoDate() + " " + value.IsoTime() + fmt::format(".{:03}", value.Millisecond()),
                  kTimestampOid, false};
    return *this;
}
Query& Query::SetTime(std::string_view name, const DateTime& value) {
    Slot(name) = {value.IsoTime(), kTimeOid, false};
    return *this;
}
Query& Query::SetNull(std::string_view name) {
    Slot(name) = {};
    return *this;
}

ResultSet& Query::Open() {
    Prepare();
    result_ = ResultSet(conn_->Run(translated_, values_));
    return result_;
}

std::int64_t Query::Execute() {
    Prepare();
    ResultSet r(conn_->Run(translated_, values_));
    std::int64_t n = 0;
    ParseInt64(PQcmdTuples(r.Handle()), n);
    return n;
}

void LockUntilCommit(Connection& c, std::int32_t space, std::int32_t key) {
    if (!c.InTransaction()) throw EDatabaseError("a lock until commit needs an open transaction");
    Query q(c);
    q.Sql("SELECT pg_advisory_xact_lock(CAST(:space AS integer), CAST(:key AS integer))").SetInteger("space", space).SetInteger("key", key);
    q.Open();
}

bool AwaitOutcome(const std::string& definition, int backendPid, std::chrono::milliseconds timeout) {
    // The server may be away for a moment (a restart): keep asking until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            Connection c(definition);
            Query q(c);
            q.Sql("SELECT 1 FROM pg_stat_activity WHERE pid = CAST(:pid AS integer) AND state <> 'idle'");
            q.SetInteger("pid", backendPid);
            if (backendPid <= 0 || q.Open().IsEmpty()) return true;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        co::SleepFor(std::chrono::milliseconds(100));
    }
}

RouteScope::RouteScope(std::string_view pattern) : previous_(Current().route) { Current().route = pattern; }
RouteScope::~RouteScope() { Current().route = previous_; }

}  // namespace db
