// Connection definitions and their pools of sessions.
#include "server/db_session.h"
#include "server/coroutine.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/config.h"
#include "server/error.h"
#include "server/text.h"

namespace db {

namespace {
// How long a session may sit idle inside a transaction before the server ends it.
int IdleInTransactionMs(const PoolOptions& o) { return std::max(o.statementTimeoutMs, 30000); }

// Warnings the server sends along with a result go to the log (its notices would otherwise go to
// standard error). Among them: a COMMIT that a synchronous standby did not confirm within the
// statement timeout ("canceling wait for synchronous replication"), done on the primary alone.
void LogServerWarning(void*, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!severity || std::string_view(severity) != "WARNING") return;
    spdlog::warn("database warning ({}): {}", Current().route.empty() ? std::string_view("no request") : Current().route,
                 TrimRight(PQresultErrorMessage(notice)));
}
}  // namespace

// A coroutine's own state, made on its first use; a thread's outside coroutines.
OperationState& Current() {
    if (std::shared_ptr<void>* local = co::Local()) {
        if (!*local) *local = std::make_shared<OperationState>();
        return *static_cast<OperationState*>(local->get());
    }
    thread_local OperationState state;
    return state;
}

std::unique_ptr<Session> Pool::Acquire() {
    std::unique_lock lock(mutex_);
    if (closed_) throw EDatabaseError(fmt::format("Connection definition [{}] is closed", name_));
    if (!options_.enabled) {
        ++inUse_;
        lock.unlock();
        try {
            return ConnectOffLoop(true);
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
        return !idle_.empty() || total_ < options_.size || MayTakeExtra() || closed_;
    };
    // Coroutines wait in line (InLine); threads wait for the condition.
    const bool wait = co::Running() ? !MayTakeNow() : !available();
    if (wait) {
        ++waited_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.waitMs);
        if (!(co::Running() ? InLine(lock, deadline) : freed_.wait_until(lock, deadline, available))) {
            ++timedOut_;
            throw EDatabaseError(fmt::format(
                "Nenhuma conexão livre com o banco de dados [{}] em {} ms", name_, options_.waitMs));
        }
        if (closed_) throw EDatabaseError(fmt::format("Connection definition [{}] is closed", name_));
    }
    ++inUse_;
    if (!idle_.empty()) return TakeIdleLocked();
    bool counted = total_ < options_.size;
    if (counted) ++total_;
    else ++extras_;
    lock.unlock();
    try {
        return ConnectOffLoop(counted);
    } catch (...) {
        lock.lock();
        --inUse_;
        if (counted) --total_;
        else --extras_;
        WakeOne();
        throw;
    }
}

// Whether a coroutine may take a session (or connect one) now, with the lock held: a nested
// operation may take an extra one; otherwise there must be a session free beyond those promised
// to coroutines already woken, and nobody waiting before it.
bool Pool::MayTakeNow() const {
    if (closed_ || MayTakeExtra()) return true;
    return waiters_.empty() && holders_.empty() && Free() > woken_;
}

// Sessions idle, and room for counted ones not yet connected.
int Pool::Free() const { return static_cast<int>(idle_.size()) + std::max(0, options_.size - total_); }

// Whether the calling operation, holding a session already, may take an extra one.
bool Pool::MayTakeExtra() const { return Current().held > 0 && extras_ < options_.size; }

// A coroutine waits in line until its turn or the deadline, the lock held again after. Each
// session given back wakes the one that has waited longest (and only it), and a newcomer does
// not pass those in line: a crowd of requests does not all wake for one session, and the first
// in line is not starved by later ones. One woken for a session that another took (a nested
// operation's extra, a thread) is first in line again. An operation that already holds a
// session (its extras used up) waits in a line of its own that goes first: the requests it would
// otherwise wait behind may be waiting, once they have a session, for the rows its transaction
// holds.
bool Pool::InLine(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    std::deque<co::Event*>& line = Current().held > 0 ? holders_ : waiters_;
    bool first = false;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        co::Event turn;
        if (first) line.push_front(&turn);
        else line.push_back(&turn);
        lock.unlock();
        try {
            turn.WaitUntil(deadline);
        } catch (...) {
            // The coroutine is being unwound (its loop went away while it waited): out of line,
            // and a wake it was given goes to the next one.
            lock.lock();
            if (std::erase(line, &turn) == 0) {
                --woken_;
                WakeOne();
            }
            throw;
        }
        lock.lock();
        if (const auto it = std::find(line.begin(), line.end(), &turn); it != line.end())
            line.erase(it);  // not woken: its deadline passed
        else
            --woken_;  // woken by WakeOne, whether or not its deadline passed meanwhile
        if (closed_ || MayTakeExtra() || Free() > woken_) return true;
        first = true;
    }
}

// With the lock held, once a session (or room for one) came free: the threads look again, and
// the coroutine first in line is woken (of those that hold a session, if any wait).
void Pool::WakeOne() {
    freed_.notify_all();
    std::deque<co::Event*>& line = holders_.empty() ? waiters_ : holders_;
    if (line.empty()) return;
    line.front()->Notify();
    line.pop_front();
    ++woken_;
}

// With the lock held, when the pool closes: every waiter.
void Pool::WakeAll() {
    freed_.notify_all();
    while (!waiters_.empty() || !holders_.empty()) WakeOne();
}

// A connect resolves the host name and waits for the server: on the blocking pool when the
// caller is a coroutine.
std::unique_ptr<Session> Pool::ConnectOffLoop(bool counted) {
    std::unique_ptr<Session> s;
    co::OffLoop([&] { s = Connect(counted); });
    return s;
}

// With the lock held and a session idle: the last one given back whose socket the calling loop
// already watches (no registration to make), else the last one given back.
std::unique_ptr<Session> Pool::TakeIdleLocked() {
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [](const auto& s) { return s->watch.OnThisLoop(); });
    const auto pos = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
    auto s = std::move(*pos);
    idle_.erase(pos);
    s->reused = true;
    return s;
}

void Pool::Release(std::unique_ptr<Session> s) {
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
        WakeOne();
    }
    // `drop` closes its session here, outside the lock.
}

void Pool::Shutdown() {
    std::vector<std::unique_ptr<Session>> drop;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        total_ -= static_cast<int>(idle_.size());
        drop.swap(idle_);
        WakeAll();
    }
}

PoolStats Pool::Stats() {
    std::lock_guard lock(mutex_);
    return {name_, inUse_, static_cast<int>(idle_.size()), waited_, timedOut_, extras_};
}

std::unique_ptr<Session> Pool::Connect(bool counted, const char* applicationName) {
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

}  // namespace db
