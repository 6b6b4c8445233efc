#pragma once
// Counters for /metrics, in the Prometheus text format.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <memory>
#include <vector>

// The requests of the last hour, minute by minute (oldest first), for the status page.
struct MinuteFigures {
    std::int64_t minute = 0;  // minutes since the epoch
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;  // answers of status 500 and above
    double p50Ms = 0, p99Ms = 0;
};
struct HourFigures {
    std::vector<MinuteFigures> minutes;  // 60, the current minute last
    std::uint64_t requests = 0, errors = 0;
    double perSecond = 0;  // over the hour, or over the uptime when shorter
    double p50Ms = 0, p99Ms = 0;
};

class Metrics {
public:
    static Metrics& Instance();
    HourFigures LastHour();
    // When the process started (for the uptime).
    static std::chrono::system_clock::time_point Started();
    // `route` must outlive the process (a route pattern, or a fixed label).
    void Observe(std::string_view route, int status, std::chrono::microseconds duration);
    std::atomic<int> inProcess{0};
    std::atomic<std::uint64_t> rejected{0};  // 503 past the in-process limit
    std::string Render(std::uint64_t sessionsOpened);

private:
    static constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    // Latencies of a minute in buckets growing by a quarter from 0.1 ms (the last one: all above).
    static constexpr std::size_t kFineBuckets = 64;
    struct Minute {
        std::int64_t minute = -1;
        std::uint64_t count = 0, errors = 0;
        std::uint32_t fine[kFineBuckets] = {};
    };
    static double FineUpperMs(std::size_t bucket);
    static double Percentile(const std::uint64_t (&buckets)[kFineBuckets], std::uint64_t count, double q);
    // One shard per thread, so that counting never contends; /metrics adds them up.
    struct Shard {
        Minute minutes[60];
        std::mutex mutex;
        std::map<std::pair<std::string_view, int>, std::uint64_t> requests;
        std::uint64_t buckets[std::size(kBuckets)] = {};
        std::uint64_t count = 0;
        double sum = 0;
    };
    Shard& Local();
    std::mutex shardsMutex_;
    std::vector<std::unique_ptr<Shard>> shards_;
};
