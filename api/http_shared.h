#pragma once
// What the connections of one HTTP server share: the web module, the worker and checker pools,
// the limits on connections, bodies and password checks, and the rule for short reads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/read_pipeline.h"
#include "api/web_module.h"

namespace httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr int kMaxPendingChecksPerClient = 32;

// Password checks per client address, whatever the user name: a token bucket (a rate a second
// and a burst) and a cap of checks under way. Guarded by Shared::checksMutex.
class CheckBudget {
public:
    bool Take(const std::string& client, double rate, int burst) {
        const auto now = std::chrono::steady_clock::now();
        if (buckets_.size() >= kMaxClients && !buckets_.count(client)) Prune(now, rate, burst);
        auto [it, fresh] = buckets_.try_emplace(client, Bucket{static_cast<double>(burst), now, 0});
        Bucket& b = it->second;
        b.tokens = std::min<double>(burst, b.tokens + rate * std::chrono::duration<double>(now - b.last).count());
        b.last = now;
        if (b.pending >= kMaxPendingChecksPerClient || b.tokens < 1) return false;
        b.tokens -= 1;
        ++b.pending;
        return true;
    }
    void Done(const std::string& client) {
        if (auto it = buckets_.find(client); it != buckets_.end() && it->second.pending > 0) --it->second.pending;
    }

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point last;
        int pending;
    };
    static constexpr std::size_t kMaxClients = 8192;
    // Forgets the clients whose bucket is full again and who have nothing under way.
    void Prune(std::chrono::steady_clock::time_point now, double rate, int burst) {
        std::erase_if(buckets_, [&](const auto& e) {
            const Bucket& b = e.second;
            return b.pending == 0 && b.tokens + rate * std::chrono::duration<double>(now - b.last).count() >= burst;
        });
        if (buckets_.size() >= kMaxClients) std::erase_if(buckets_, [](const auto& e) { return e.second.pending == 0; });
    }
    std::unordered_map<std::string, Bucket> buckets_;
};

struct Shared {
    WebModule web;
    net::thread_pool workers;
    net::thread_pool checkers{2};  // password checks: slow by design, kept off every other thread
    // Checks under way, by authenticator and header: requests with the same header wait for the one check.
    std::mutex checksMutex;
    std::unordered_map<std::string, std::vector<std::function<void(bool)>>> checks;
    CheckBudget budget;
    std::chrono::seconds headerTimeout, bodyTimeout, idleTimeout;
    std::atomic<int> open{0};                // connections
    std::atomic<std::size_t> bodyBytes{0};   // request bodies held now
    std::atomic<bool> stopping{false};
    std::atomic<int> handshakes{0};          // TLS handshakes under way
    std::function<void()> connectionFreed;   // wakes the accept loops paused at a cap
    std::vector<std::shared_ptr<ReadPipeline>> pipelines;  // one per event loop
    Shared(WebSettings s, std::span<const Route> routes, int workerCount)
        : web(std::move(s), routes), workers(static_cast<std::size_t>(workerCount)) {}

    // A share of the body memory, or nothing when it would pass the limit.
    bool Reserve(std::size_t n) {
        std::size_t cur = bodyBytes.load();
        do {
            if (cur + n > web.Settings().maxBodyMemory) return false;
        } while (!bodyBytes.compare_exchange_weak(cur, cur + n));
        return true;
    }
};

constexpr int kMaxPendingChecks = 256;

// Batched reads go out on the loop's own session (ReadPipeline), each allowed kBudget: one that
// runs out of it (a table locked by a long ERP job, a database that stops answering) is run again
// as any request, and for the next kPause every read goes the common way.
//
// Only while few connections are open: a loop's batch waits for its slowest statement, which is
// the fastest way for a few dozen devices, but with hundreds of connections ready at once the ones
// at the back would wait behind every read before them. Then the reads run as coroutines on
// pooled sessions side by side, as any other route.
struct ShortReads {
    static constexpr int kMaxConnections = 128;
    static constexpr auto kBudget = std::chrono::milliseconds(100);
    static constexpr auto kPause = std::chrono::seconds(1);
    std::atomic<std::chrono::steady_clock::rep> pausedUntil{0};

    bool Allowed() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() >= pausedUntil.load(std::memory_order_relaxed);
    }
    void Pause() {
        pausedUntil = (std::chrono::steady_clock::now() + kPause).time_since_epoch().count();
        spdlog::warn("a batched read ran out of its {} ms on an event loop: batched reads go the common way for {} s",
                     kBudget.count(), kPause.count());
    }
};
extern ShortReads g_shortReads;

// The body memory a request holds, given back when the last holder lets go.
struct BodyShare {
    explicit BodyShare(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~BodyShare() { shared->bodyBytes.fetch_sub(bytes); }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    std::shared_ptr<Shared> shared;
    std::size_t bytes = 0;
};

}  // namespace httpd
