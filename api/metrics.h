#pragma once
// Counters for /metrics, in the Prometheus text format.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class Metrics {
public:
    static Metrics& Instance();
    void Observe(std::string_view route, int status, std::chrono::microseconds duration);
    std::atomic<int> inProcess{0};
    std::atomic<std::uint64_t> rejected{0};  // 503 past the in-process limit
    std::string Render(std::size_t liveSessions);

private:
    static constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::uint64_t buckets_[std::size(kBuckets)] = {};
    std::uint64_t count_ = 0;
    double sum_ = 0;
};
