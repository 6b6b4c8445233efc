#pragma once
// Concurrency in tests: requests fired from several threads at the same moment, and row locks
// held from outside the server so that those requests pile up on them before going on.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pg_harness.h"

// Runs n requests at the same moment from n threads and gathers their answers in order.
template <class F>
std::vector<std::string> AllAtOnce(int n, F&& request) {
    std::vector<std::string> answers(static_cast<std::size_t>(n));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            answers[static_cast<std::size_t>(i)] = request(i);
        });
    for (auto& t : threads) t.join();
    return answers;
}

// An open transaction of its own on `database` that has run `lockSql` (a SELECT ... FOR UPDATE)
// and keeps its locks until Release or destruction.
class HeldLocks {
public:
    HeldLocks(const std::string& database, const std::string& lockSql)
        : database_(database), conn_(AdminConnection(database)) {
        Run("BEGIN");
        Run(lockSql);
    }
    ~HeldLocks() {
        Release();
        PQfinish(conn_);
    }
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;

    // Waits (10 s at most) until `n` other sessions of the database wait for a lock.
    bool WaitForWaiters(int n) const {
        const std::string sql =
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" + database_ + "'";
        for (int i = 0; i < 1000; ++i) {
            if (std::stoi(AdminQueryValue(database_, sql)) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Release() {
        if (!open_) return;
        open_ = false;
        Run("COMMIT");
    }

private:
    void Run(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        const std::string error = PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) throw std::runtime_error(error);
    }
    std::string database_;
    PGconn* conn_ = nullptr;
    bool open_ = true;
};
