#pragma once
// Counters for /metrics, in the Prometheus text format.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <memory>
#include <vector>

class Metrics {
public:
    static Metrics& Instance();
    // `route` must outlive the process (a route pattern, or a fixed label).
    void Observe(std::string_view route, int status, std::chrono::microseconds duration);
    std::atomic<int> inProcess{0};
    std::atomic<std::uint64_t> rejected{0};  // 503 past the in-process limit
    std::string Render(std::size_t liveSessions);

private:
    static constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    // One shard per thread, so that counting never contends; /metrics adds them up.
    struct Shard {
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
