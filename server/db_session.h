#pragma once
// The inside of the data layer, shared by its files (nothing outside server/db_*.cpp includes it):
// a session, the pool it comes from, and what the data layer keeps for the operation a thread
// runs.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/coroutine.h"
#include "server/db_pool.h"


namespace db {

// The types of the values PostgreSQL sends and of the parameters sent to it.
inline constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
                     kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700, kDateOid = 1082,
                     kTimeOid = 1083, kTimestampOid = 1114, kTimestampTzOid = 1184, kMoneyOid = 790;

struct Session {
    PGconn* conn = nullptr;
    std::unordered_map<std::string, std::string> prepared;  // statement+types -> name
    bool counted = true;   // counts against the pool's size (false: extra session for nesting)
    bool reused = false;   // came from the idle list (may have gone stale)
    bool broken = false;   // its state is no longer known (a failed reset): never reused
    int pid = 0;           // the server process of the session, kept for after it is lost
    co::SocketWatch watch; // its socket, registered with the loop that waited on it last
    ~Session() {
        watch.Release();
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

    std::unique_ptr<Session> Acquire();

    void Release(std::unique_ptr<Session> s);

    void Shutdown();

    PoolStats Stats();

    // Connects a new session; errors carry the client library's message.
    std::unique_ptr<Session> Connect(bool counted, const char* applicationName = "dozadenfce");

private:
    bool MayTakeNow() const;
    int Free() const;
    bool MayTakeExtra() const;
    bool InLine(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
    void WakeOne();
    void WakeAll();
    std::unique_ptr<Session> TakeIdleLocked();
    std::unique_ptr<Session> ConnectOffLoop(bool counted);

    std::string name_;
    std::vector<std::pair<std::string, std::string>> keywords_;
    PoolOptions options_;
    std::mutex mutex_;
    std::condition_variable freed_;     // threads waiting for a session
    std::deque<co::Event*> waiters_;    // coroutines waiting for a session, in line
    std::deque<co::Event*> holders_;    // those of them that hold a session already: served first
    int woken_ = 0;                     // coroutines woken for a session and not yet back
    std::vector<std::unique_ptr<Session>> idle_;
    int total_ = 0;   // counted sessions, in use or idle
    int extras_ = 0;  // extra sessions of nested operations, in use
    int inUse_ = 0;
    std::uint64_t waited_ = 0, timedOut_ = 0;
    bool closed_ = false;
};

// What the data layer keeps for the operation under way: the request coroutine's own when the
// caller runs in one, else the thread's.
struct OperationState {
    // Sessions the operation holds right now, of any definition. An operation that holds one never
    // waits for another: it gets an extra session instead, so nested operations cannot deadlock
    // the pool.
    int held = 0;
    // The route of the request the operation serves (RouteScope), for the log of database errors.
    std::string_view route;
    bool crashCounted = false;  // a request that the crash switch counts (faults::RequestScope)
};
OperationState& Current();

}  // namespace db
