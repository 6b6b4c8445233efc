#include "server/db.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/config.h"
#include "server/regional.h"
#include "server/text.h"

namespace db {

namespace {
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700, kDateOid = 1082,
              kTimeOid = 1083, kTimestampOid = 1114, kTimestampTzOid = 1184, kMoneyOid = 790;

// How long a session may sit idle inside a transaction before the server ends it.
int IdleInTransactionMs(const PoolOptions& o) { return std::max(o.statementTimeoutMs, 30000); }

// Fault injection (tests only).
std::atomic<bool> g_faultArmed{false};
std::atomic<int> g_faultAt{0};
std::atomic<bool> g_faultLostCommit{false};
std::atomic<int> g_faultCount{0};
std::atomic<int> g_faultRun{1};  // statements that fail in a row from g_faultAt
// Crash mode: the process ends before the g_crashAt-th statement of requests under g_crashPath.
std::atomic<int> g_crashAt{0};
std::atomic<int> g_crashCount{0};
std::string g_crashPath;
thread_local bool t_crashCounted = false;

// Sessions a thread holds right now, of any definition. A thread that holds one never waits for
// another: it gets an extra session instead, so nested operations cannot deadlock the pool.
thread_local int t_held = 0;

// The route of the request this thread serves (RouteScope), for the log of database errors.
thread_local std::string_view t_route;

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

// Warnings the server sends along with a result go to the log (its notices would otherwise go to
// standard error). Among them: a COMMIT that a synchronous standby did not confirm within the
// statement timeout ("canceling wait for synchronous replication"), done on the primary alone.
void LogServerWarning(void*, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!severity || std::string_view(severity) != "WARNING") return;
    spdlog::warn("database warning ({}): {}", t_route.empty() ? std::string_view("no request") : t_route,
                 TrimRight(PQresultErrorMessage(notice)));
}

bool IsNumeric(Oid t) {
    return t == kInt2Oid || t == kInt4Oid || t == kInt8Oid || t == kOidOid || t == kFloat4Oid ||
           t == kFloat8Oid || t == kNumericOid;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions and pools

struct Session {
    PGconn* conn = nullptr;
    std::unordered_map<std::string, std::string> prepared;  // statement+types -> name
    bool counted = true;   // counts against the pool's size (false: extra session for nesting)
    bool reused = false;   // came from the idle list (may have gone stale)
    bool broken = false;   // its state is no longer known (a failed reset): never reused
    int pid = 0;           // the server process of the session, kept for after it is lost
    ~Session() {
        if (conn) PQfinish(conn);
    }
};

class Pool {
public:
    Pool(std::string name, std::vector<std::pair<std::string, std::string>> keywords, PoolOptions o)
        : name_(std::move(name)), keywords_(std::move(keywords)), options_(o) {}
    ~Pool() { Shutdown(); }

    const std::string& Name() const { return name_; }
    bool Pooled() const { return options_.enabled; }

    std::unique_ptr<Session> Acquire() {
        std::unique_lock lock(mutex_);
        if (closed_) throw EDatabaseError(fmt::format("Connection definition [{}] is closed", name_));
        if (!options_.enabled) {
            ++inUse_;
            lock.unlock();
            try {
                return Connect(true);
            } catch (...) {
                lock.lock();
                --inUse_;
                throw;
            }
        }
        // A thread that holds no session waits for a counted one. A thread that already holds one
        // (a nested operation) may take an extra session instead of waiting, so nesting cannot
        // deadlock the pool; the extras are bounded too (as many as the pool's size), so a burst
        // cannot take the database past its connection limit.
        auto available = [&] {
            return !idle_.empty() || total_ < options_.size || (t_held > 0 && extras_ < options_.size) || closed_;
        };
        if (!available()) {
            ++waited_;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.waitMs);
            if (!freed_.wait_until(lock, deadline, available)) {
                ++timedOut_;
                throw EDatabaseError(fmt::format(
                    "Nenhuma conexão livre com o banco de dados [{}] em {} ms", name_, options_.waitMs));
            }
            if (closed_) throw EDatabaseError(fmt::format("Connection definition [{}] is closed", name_));
        }
        ++inUse_;
        if (!idle_.empty()) {
            auto s = std::move(idle_.back());
            idle_.pop_back();
            s->reused = true;
            return s;
        }
        bool counted = total_ < options_.size;
        if (counted) ++total_;
        else ++extras_;
        lock.unlock();
        try {
            return Connect(counted);
        } catch (...) {
            lock.lock();
            --inUse_;
            if (counted) --total_;
            else --extras_;
            freed_.notify_all();
            throw;
        }
    }

    // An idle session, or nothing: never waits and never connects.
    std::unique_ptr<Session> TakeIdle() {
        std::lock_guard lock(mutex_);
        if (closed_ || !options_.enabled || idle_.empty()) return nullptr;
        ++inUse_;
        auto s = std::move(idle_.back());
        idle_.pop_back();
        s->reused = true;
        return s;
    }

    void Release(std::unique_ptr<Session> s) {
        bool healthy = s->conn && !s->broken && PQstatus(s->conn) == CONNECTION_OK &&
                       PQtransactionStatus(s->conn) == PQTRANS_IDLE;
        std::unique_ptr<Session> drop;
        {
            std::lock_guard lock(mutex_);
            --inUse_;
            if (options_.enabled && s->counted && healthy && !closed_) {
                idle_.push_back(std::move(s));
            } else {
                if (s->counted && options_.enabled) --total_;
                if (!s->counted) --extras_;
                drop = std::move(s);
            }
        }
        freed_.notify_all();
        // `drop` closes its session here, outside the lock.
    }

    void Shutdown() {
        std::vector<std::unique_ptr<Session>> drop;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            total_ -= static_cast<int>(idle_.size());
            drop.swap(idle_);
        }
        freed_.notify_all();
    }

    PoolStats Stats() {
        std::lock_guard lock(mutex_);
        return {name_, inUse_, static_cast<int>(idle_.size()), waited_, timedOut_, extras_};
    }

    // Connects a new session; errors carry the client library's message.
    std::unique_ptr<Session> Connect(bool counted, const char* applicationName = "dozadenfce") {
        auto s = std::make_unique<Session>();
        s->counted = counted;
        std::string host, dbname;
        for (auto& [k, v] : keywords_) {
            if (k == "host") host = v;
            if (k == "dbname") dbname = v;
        }
        if (Trim(host).empty() || Trim(dbname).empty())
            throw EDatabaseError(fmt::format(
                "connection to server failed: no {} configured for [{}]",
                Trim(host).empty() ? "server address" : "database name", name_));
        std::vector<const char*> keys, vals;
        for (auto& [k, v] : keywords_) {
            keys.push_back(k.c_str());
            vals.push_back(v.c_str());
        }
        // A host that goes away (not one that refuses) must not hold a worker past the connect
        // timeout: unacknowledged sends give up after it (tcp_user_timeout) and an idle wait on a
        // silent host is found out by keep-alive probes within about the same time.
        const int t = std::max(1, options_.connectTimeoutS);
        std::string timeout = std::to_string(t);
        std::string userTimeout = std::to_string(t * 1000);
        std::string idle = std::to_string(std::max(1, t / 2)), interval = std::to_string(std::max(1, t / 4));
        // A transaction left idle (its process gone with its host, say) ends on its own, and with it
        // the locks it holds: the sale-number locks the fill reconciler waits for among them.
        std::string opts = fmt::format("-c statement_timeout={} -c idle_in_transaction_session_timeout={} "
                                       "-c DateStyle=ISO,YMD -c extra_float_digits=1",
                                       options_.statementTimeoutMs, IdleInTransactionMs(options_));
        // Of several hosts (a primary and its standbys), the one that takes writes: after a
        // failover new sessions find the promoted server without a change of configuration.
        keys.insert(keys.end(), {"connect_timeout", "options", "client_encoding", "application_name", "keepalives",
                                 "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                 "target_session_attrs"});
        vals.insert(vals.end(), {timeout.c_str(), opts.c_str(), "UTF8", applicationName, "1", idle.c_str(),
                                 interval.c_str(), "2", userTimeout.c_str(), "read-write"});
        keys.push_back(nullptr);
        vals.push_back(nullptr);
        s->conn = PQconnectdbParams(keys.data(), vals.data(), 0);
        if (!s->conn || PQstatus(s->conn) != CONNECTION_OK) {
            std::string msg = s->conn ? TrimRight(PQerrorMessage(s->conn)) : "out of memory";
            throw EDatabaseError(msg);
        }
        s->pid = PQbackendPID(s->conn);
        PQsetNoticeReceiver(s->conn, &LogServerWarning, nullptr);
        return s;
    }

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> keywords_;
    PoolOptions options_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Session>> idle_;
    int total_ = 0;   // counted sessions, in use or idle
    int extras_ = 0;  // extra sessions of nested operations, in use
    int inUse_ = 0;
    std::uint64_t waited_ = 0, timedOut_ = 0;
    bool closed_ = false;
};

ConnectionManager& ConnectionManager::Instance() {
    static ConnectionManager m;
    return m;
}

void ConnectionManager::SetOptions(const PoolOptions& options) {
    std::lock_guard lock(mutex_);
    options_ = options;
}

void ConnectionManager::Close() {
    std::unordered_map<std::string, std::shared_ptr<Pool>> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(pools_);
        open_ = false;
        ++generation_;
    }
    for (auto& [_, p] : old) p->Shutdown();
}

void ConnectionManager::AddConnectionDef(const std::string& name, const std::string& driverId,
                                         const std::vector<std::string>& params) {
    if (driverId != "PG") throw EDatabaseError(fmt::format("Driver [{}] is not supported", driverId));
    static const std::pair<const char*, const char*> kMap[] = {
        {"Database", "dbname"}, {"User_Name", "user"}, {"Password", "password"},
        {"Server", "host"},     {"Port", "port"}};
    std::vector<std::pair<std::string, std::string>> kw;
    for (const auto& line : params) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        for (auto [from, to] : kMap)
            if (EqualsNoCase(key, from)) kw.emplace_back(to, value);
    }
    std::lock_guard lock(mutex_);
    pools_[name] = std::make_shared<Pool>(name, std::move(kw), options_);
    ++generation_;
}

void ConnectionManager::Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

std::shared_ptr<Pool> ConnectionManager::PoolFor(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = pools_.find(std::string(name));
    if (it == pools_.end() || !open_)
        throw EDatabaseError(fmt::format("Connection definition [{}] not found", name));
    return it->second;
}

std::vector<PoolStats> ConnectionManager::Stats() const {
    std::vector<std::shared_ptr<Pool>> pools;
    {
        std::lock_guard lock(mutex_);
        for (auto& [_, p] : pools_) pools.push_back(p);
    }
    std::vector<PoolStats> out;
    for (auto& p : pools) out.push_back(p->Stats());
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.definition < b.definition; });
    return out;
}

bool IsPooled(std::string_view definition) {
    try {
        return ConnectionManager::Instance().PoolFor(definition)->Pooled();
    } catch (const EDatabaseError&) {
        return false;
    }
}

PGconn* OpenDedicatedSession(std::string_view definition) {
    // Named apart from the pooled sessions, so that an operator (or a test) can tell them.
    std::unique_ptr<Session> s = ConnectionManager::Instance().PoolFor(definition)->Connect(false, "dozadenfce loop");
    PGconn* conn = s->conn;
    s->conn = nullptr;
    return conn;
}

void RegisterConnectionDefinitions() {
    auto& m = ConnectionManager::Instance();
    m.SetOptions({Settings.pool, Settings.poolSize, Settings.poolWaitMs, Settings.statementTimeoutMs,
                  Settings.connectTimeoutS});
    m.Close();
    auto params = [](const std::string& database, const std::string& server) {
        return std::vector<std::string>{
            "DriverID=PG",
            "Database=" + database,
            "User_Name=" + Settings.dbUser,
            "Password=" + Settings.dbPassword,
            "Server=" + DatabaseHostList(server),
            "Port=" + Settings.dbPort,
        };
    };
    m.AddConnectionDef(kErp, "PG", params(ConfiguracaoConexao.DataBaseServer, ConfiguracaoConexao.HostServer));
    m.AddConnectionDef(kFrontEnd, "PG",
                       params(ConfiguracaoConexao.DataBaseDBBexlor, ConfiguracaoConexao.HostDBBexlor));
    m.Open();
}

// ---------------------------------------------------------------------------------------------
// Connection

// The session an IdleLoan lent to this thread, while no Connection of its pool holds it.
struct Loan {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Session> session;
    std::chrono::steady_clock::time_point deadline;
};
thread_local Loan t_loan;


Connection::Connection(std::string definition) : definition_(std::move(definition)) {}

Connection::~Connection() {
    if (!session_) return;
    if (inTransaction_ && session_->conn) PQclear(PQexec(session_->conn, "ROLLBACK"));
    --t_held;
    // A lent session stays lent while the loan lasts: the operation's next connection takes it
    // again instead of going to the pool.
    if (lent_ && !t_loan.session && t_loan.pool == pool_ && !session_->broken && session_->conn &&
        PQstatus(session_->conn) == CONNECTION_OK && PQtransactionStatus(session_->conn) == PQTRANS_IDLE) {
        t_loan.session = std::move(session_);
        return;
    }
    pool_->Release(std::move(session_));
}

IdleLoan::IdleLoan(std::string_view definition, std::chrono::milliseconds budget) {
    if (t_loan.pool) return;  // one loan at a time
    std::shared_ptr<Pool> pool;
    try {
        pool = ConnectionManager::Instance().PoolFor(definition);
    } catch (const EDatabaseError&) {
        return;  // the operation itself reports it
    }
    if (auto s = pool->TakeIdle()) {
        t_loan.pool = std::move(pool);
        t_loan.session = std::move(s);
        t_loan.deadline = std::chrono::steady_clock::now() + budget;
        lent_ = true;
    }
}

IdleLoan::~IdleLoan() {
    if (!lent_) return;
    if (t_loan.session) t_loan.pool->Release(std::move(t_loan.session));
    t_loan.pool.reset();
}

namespace {
bool GoneAway(Session& s) {
    pollfd fd{PQsocket(s.conn), POLLIN, 0};
    if (fd.fd < 0) return true;
    if (poll(&fd, 1, 0) <= 0) return false;  // nothing waiting: alive as far as can be told
    return !PQconsumeInput(s.conn) || PQstatus(s.conn) == CONNECTION_BAD;
}
}  // namespace

Session& Connection::Use() {
    if (!session_) {
        pool_ = ConnectionManager::Instance().PoolFor(definition_);
        lent_ = t_loan.session && t_loan.pool == pool_;
        session_ = lent_ ? std::move(t_loan.session) : pool_->Acquire();
        ++t_held;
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
    if (!lent_ || t_loan.pool != pool_) return blocking();
    if (!send()) return nullptr;  // not sent: reported like a blocking call that failed to send
    PGresult* last = nullptr;
    for (;;) {
        while (PQisBusy(s.conn)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_loan.deadline -
                                                                                   std::chrono::steady_clock::now());
            pollfd fd{PQsocket(s.conn), POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count()) + 1) : 0;
            if (ready == 0) {
                PQclear(last);
                GiveUpLentSession();
            }
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || !PQconsumeInput(s.conn)) break;  // the connection failed: its error follows
        }
        PGresult* r = PQgetResult(s.conn);
        if (!r) return last;
        PQclear(last);
        last = r;
        if (PQstatus(s.conn) == CONNECTION_BAD) return last;
    }
}

// The statement under way on the lent session is left to a thread of its own, which cancels it,
// reads what is left of it and gives the session back to its pool; this operation gives up.
void Connection::GiveUpLentSession() {
    std::unique_ptr<Session> s = std::move(session_);
    --t_held;
    lent_ = false;
    inTransaction_ = false;
    std::thread([pool = pool_, s = std::move(s)]() mutable {
        if (PGcancel* cancel = PQgetCancel(s->conn)) {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
        }
        while (PGresult* r = PQgetResult(s->conn)) PQclear(r);
        // Closed, not reused: a statement prepared just before the cancel would exist on the
        // server under a name the session's cache does not know.
        s->broken = true;
        pool->Release(std::move(s));
    }).detach();
    throw ERunElsewhere();
}

namespace faults {
void Arm(int failAt, bool lostCommit, int inARow) {
    g_faultCount = 0;
    g_faultAt = failAt;
    g_faultRun = std::max(1, inARow);
    g_faultLostCommit = lostCommit;
    g_faultArmed = true;
}
void Disarm() { g_faultArmed = false; }
int Statements() { return g_faultCount.load(); }

void ArmCrash(int at, std::string pathPrefix) {
    g_crashPath = std::move(pathPrefix);
    g_crashCount = 0;
    g_crashAt = at;
}

RequestScope::RequestScope(std::string_view path) {
    counted_ = g_crashAt.load(std::memory_order_relaxed) > 0 && path.substr(0, g_crashPath.size()) == g_crashPath;
    if (counted_) t_crashCounted = true;
}
RequestScope::~RequestScope() {
    if (counted_) t_crashCounted = false;
}
}  // namespace faults

namespace {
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

// The test hooks: a simulated power cut before a statement, or an injected failure. True when
// this statement is a COMMIT whose answer is to be lost.
bool Connection::InjectedFault(const std::string& sql) {
    if (t_crashCounted && ++g_crashCount == g_crashAt.load()) {
        std::fprintf(stderr, "crash before statement %d: %s\n", g_crashAt.load(), sql.c_str());
        std::_Exit(70);  // no destructors, no flush: as if the power went
    }
    if (g_faultArmed.load(std::memory_order_relaxed) && sql != "ROLLBACK") {
        const int n = ++g_faultCount;
        const int at = g_faultAt.load();
        if (n >= at && n < at + g_faultRun.load()) {
            if (n == at && g_faultLostCommit && sql == "COMMIT") return true;
            throw EDatabaseError(fmt::format("injected fault at statement {}", n));
        }
    }
    return false;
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
        PGresult* d = PQexec(s.conn, "DEALLOCATE ALL");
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
// failed; throws ERunElsewhere on a lent session, which may not wait for a connection.
bool Connection::Reconnect(Session& s) {
    if (lent_) {
        s.broken = true;
        throw ERunElsewhere();
    }
    s.prepared.clear();
    PQreset(s.conn);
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
        spdlog::warn("database error ({}): {}", t_route.empty() ? std::string_view("no request") : t_route,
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
        if (session_ && PQtransactionStatus(session_->conn) != PQTRANS_IDLE) PQclear(PQexec(session_->conn, "ROLLBACK"));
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
// Result sets

ResultSet::ResultSet(PGresult* res) : res_(res) { rows_ = res ? PQntuples(res) : 0; }

int ResultSet::FieldCount() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string_view ResultSet::FieldName(int c) const { return PQfname(res_.get(), c); }
Oid ResultSet::FieldType(int c) const { return PQftype(res_.get(), c); }

std::size_t ResultSet::NoCaseHash::operator()(std::string_view s) const noexcept {
    std::size_t h = 1469598103934665603ULL;  // FNV-1a over the lower-cased bytes
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

bool ResultSet::NoCaseEq::operator()(std::string_view a, std::string_view b) const noexcept {
    return EqualsNoCase(a, b);
}

int ResultSet::ColumnIndex(std::string_view name) const {
    if (!indexed_) {  // built on the first look-up: many results are only read by position
        indexed_ = true;
        const int n = FieldCount();
        columns_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) columns_.emplace(PQfname(res_.get(), i), i);  // the first of a name wins
    }
    auto it = columns_.find(name);
    return it == columns_.end() ? -1 : it->second;
}

Field ResultSet::FieldByName(std::string_view name) const {
    int c = ColumnIndex(name);
    if (c < 0) throw EDatabaseError(fmt::format("Field '{}' not found", name));
    return Field(*this, c);
}

bool ResultSet::IsNull(int c) const {
    if (row_ >= rows_) throw EDatabaseError("no current record");
    return PQgetisnull(res_.get(), row_, c) != 0;
}

std::string_view ResultSet::Value(int c) const {
    if (row_ >= rows_) throw EDatabaseError("no current record");
    return {PQgetvalue(res_.get(), row_, c), static_cast<std::size_t>(PQgetlength(res_.get(), row_, c))};
}

bool Field::IsNull() const { return rs_->IsNull(col_); }
std::string_view Field::Raw() const { return rs_->Value(col_); }
Oid Field::Type() const { return rs_->FieldType(col_); }

std::string Field::AsString() const {
    if (IsNull()) return {};
    std::string_view v = Raw();
    switch (Type()) {
        case kFloat4Oid:
        case kFloat8Oid:
        case kNumericOid: return FormatGeneral(AsFloat());
        case kBoolOid: return v == "t" ? "True" : "False";
        case kDateOid:
        case kTimestampOid:
        case kTimestampTzOid: return FormatDateTime(AsDateTime());
        case kTimeOid: return FormatLongTime(AsDateTime());
        default: return std::string(v);
    }
}

std::int64_t Field::AsInt64() const {
    if (IsNull()) return 0;
    std::string_view v = Raw();
    Oid t = Type();
    if (t == kBoolOid) return v == "t" ? 1 : 0;
    std::int64_t n = 0;
    if (ParseInt64(v, n)) return n;
    if (IsNumeric(t)) return static_cast<std::int64_t>(std::trunc(AsFloat()));
    throw EConvertError(fmt::format("'{}' is not a valid integer value", v));
}

std::int32_t Field::AsInteger() const { return static_cast<std::int32_t>(AsInt64()); }

double Field::AsFloat() const {
    if (IsNull()) return 0;
    std::string_view v = Raw();
    if (IsNumeric(Type())) return std::strtod(std::string(v).c_str(), nullptr);
    if (Type() == kBoolOid) return v == "t" ? 1 : 0;
    if (auto d = ParseRegionalDecimal(v)) return *d;
    char* end = nullptr;
    std::string s(v);
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0' && !s.empty()) return d;
    throw EConvertError(fmt::format("'{}' is not a valid floating point value", v));
}

Money Field::AsMoney() const {
    if (IsNull()) return Money();
    std::string_view v = Raw();
    if (Type() == kMoneyOid) {
        std::string s;
        for (char c : v)
            if ((c >= '0' && c <= '9') || c == '.' || c == '-') s.push_back(c);
        v = s;
        if (auto m = Money::Parse(s)) return *m;
    }
    if (auto m = Money::Parse(v)) return *m;
    return Money::FromDouble(AsFloat());
}

bool Field::AsBoolean() const {
    if (IsNull()) return false;
    std::string_view v = Raw();
    if (Type() == kBoolOid) return v == "t";
    if (IsNumeric(Type())) return AsFloat() != 0;
    std::string t = ToUpper(Trim(v));
    return t == "T" || t == "TRUE" || t == "S" || t == "Y" || t == "1";
}

DateTime Field::AsDateTime() const {
    if (IsNull()) return {};
    std::string_view v = Raw();
    if (auto d = DateTime::ParseIso(v)) return *d;
    if (auto d = ParseRegionalDate(v)) return *d;
    throw EConvertError(fmt::format("'{}' is not a valid date and time", v));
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
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

RouteScope::RouteScope(std::string_view pattern) : previous_(t_route) { t_route = pattern; }
RouteScope::~RouteScope() { t_route = previous_; }

}  // namespace db
