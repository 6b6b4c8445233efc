#include "api/metrics.h"

#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"

Metrics& Metrics::Instance() {
    static Metrics m;
    return m;
}

Metrics::Shard& Metrics::Local() {
    thread_local Shard* shard = nullptr;
    if (!shard) {
        std::lock_guard lock(shardsMutex_);
        shard = shards_.emplace_back(std::make_unique<Shard>()).get();
    }
    return *shard;
}

void Metrics::Observe(std::string_view route, int status, std::chrono::microseconds duration) {
    double s = static_cast<double>(duration.count()) / 1e6;
    Shard& sh = Local();
    std::lock_guard lock(sh.mutex);
    ++sh.requests[{route, status}];
    for (std::size_t i = 0; i < std::size(kBuckets); ++i)
        if (s <= kBuckets[i]) ++sh.buckets[i];
    ++sh.count;
    sh.sum += s;
}

std::string Metrics::Render(std::size_t liveSessions) {
    std::string out;
    auto label = [](std::string_view v) {  // label values escape quotes and backslashes
        std::string r;
        for (char c : v) {
            if (c == '"' || c == '\\') r += '\\';
            if (c == '\n') { r += "\\n"; continue; }
            r += c;
        }
        return r;
    };
    out += "# HELP nfce_http_requests_total Requests answered, by route pattern and status.\n";
    out += "# TYPE nfce_http_requests_total counter\n";
    {
        std::map<std::pair<std::string_view, int>, std::uint64_t> requests;
        std::uint64_t buckets[std::size(kBuckets)] = {};
        std::uint64_t count = 0;
        double sum = 0;
        std::lock_guard all(shardsMutex_);
        for (const auto& sh : shards_) {
            std::lock_guard lock(sh->mutex);
            for (const auto& [k, n] : sh->requests) requests[k] += n;
            for (std::size_t i = 0; i < std::size(kBuckets); ++i) buckets[i] += sh->buckets[i];
            count += sh->count;
            sum += sh->sum;
        }
        for (const auto& [k, n] : requests)
            out += fmt::format("nfce_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", label(k.first), k.second, n);
        out += "# HELP nfce_http_request_duration_seconds Time from request to answer.\n";
        out += "# TYPE nfce_http_request_duration_seconds histogram\n";
        for (std::size_t i = 0; i < std::size(kBuckets); ++i)
            out += fmt::format("nfce_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", kBuckets[i], buckets[i]);
        out += fmt::format("nfce_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", count);
        out += fmt::format("nfce_http_request_duration_seconds_sum {}\n", sum);
        out += fmt::format("nfce_http_request_duration_seconds_count {}\n", count);
    }
    out += "# HELP nfce_http_requests_in_process Requests being processed now.\n";
    out += "# TYPE nfce_http_requests_in_process gauge\n";
    out += fmt::format("nfce_http_requests_in_process {}\n", inProcess.load());
    out += "# HELP nfce_http_requests_rejected_total Requests refused with 503 past the in-process limit.\n";
    out += "# TYPE nfce_http_requests_rejected_total counter\n";
    out += fmt::format("nfce_http_requests_rejected_total {}\n", rejected.load());
    out += "# HELP nfce_db_sessions Database sessions by definition and state.\n";
    out += "# TYPE nfce_db_sessions gauge\n";
    out += "# HELP nfce_db_session_waits_total Acquisitions that waited for a free session.\n";
    out += "# TYPE nfce_db_session_waits_total counter\n";
    for (const auto& s : db::ConnectionManager::Instance().Stats()) {
        out += fmt::format("nfce_db_sessions{{definition=\"{}\",state=\"in_use\"}} {}\n", s.definition, s.inUse);
        out += fmt::format("nfce_db_sessions{{definition=\"{}\",state=\"idle\"}} {}\n", s.definition, s.idle);
        out += fmt::format("nfce_db_session_waits_total{{definition=\"{}\"}} {}\n", s.definition, s.waited);
        out += fmt::format("nfce_db_session_wait_timeouts_total{{definition=\"{}\"}} {}\n", s.definition, s.timedOut);
    }
    out += "# HELP nfce_web_sessions Live web sessions.\n";
    out += "# TYPE nfce_web_sessions gauge\n";
    out += fmt::format("nfce_web_sessions {}\n", liveSessions);
    return out;
}
