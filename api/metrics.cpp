/*
 * Counts answered requests and their durations, and reports them as figures of the last hour or as
 * Prometheus text. Observe writes to a shard belonging to the calling thread, so threads that
 * serve requests seldom wait for each other. LastHour and Render add the shards up, taking
 * shardsMutex_ first and then one shard's mutex at a time; new code must keep that order. Shards
 * are not removed here, so the counts of a finished thread stay in the totals.
 */
#include "api/metrics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "api/read_pipeline.h"
#include "records/json_writer.h"
#include "server/db.h"
#include "services/coupon/fill_journal.h"

namespace {
const std::chrono::system_clock::time_point g_started = std::chrono::system_clock::now();

std::int64_t MinuteNow() {
    return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

std::chrono::system_clock::time_point Metrics::Started() { return g_started; }

// Each bound is 25% above the one before: 0.1, 0.125, 0.15625 ms and so on. The relative error of
// a percentile therefore stays about the same for fast and slow requests.
double Metrics::FineUpperMs(std::size_t bucket) { return 0.1 * std::pow(1.25, static_cast<double>(bucket)); }

// Walks the buckets until the running count reaches rank q * count, then estimates the place
// inside that bucket. With 4 requests all in bucket 1 and q = 0.5, the rank is 2 and frac 0.5,
// giving 0.1 * 1.25^0.5, about 0.112 ms. No requests give 0.
double Metrics::Percentile(const std::uint64_t (&buckets)[kFineBuckets], std::uint64_t count, double q) {
    if (count == 0) return 0;
    const double rank = q * static_cast<double>(count);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kFineBuckets; ++i) {
        // Skipping empty buckets also keeps the division by buckets[i] below from dividing by
        // zero.
        if (buckets[i] == 0) continue;
        const double before = static_cast<double>(seen);
        seen += buckets[i];
        if (static_cast<double>(seen) >= rank) {
            // Geometric interpolation inside the bucket.
            const double lo = i == 0 ? 0.0 : FineUpperMs(i - 1), hi = FineUpperMs(i);
            const double frac = (rank - before) / static_cast<double>(buckets[i]);
            // Bucket 0 starts at 0, where the ratio hi / lo does not exist, so it is interpolated
            // linearly.
            return i == 0 ? hi * frac : lo * std::pow(hi / lo, frac);
        }
    }
    return FineUpperMs(kFineBuckets - 1);
}

// Merges the shards' minutes into 60 sums, oldest first, then derives both the per-minute figures
// and those of the whole hour from them.
HourFigures Metrics::LastHour() {
    const std::int64_t now = MinuteNow();
    struct Sum {
        std::uint64_t count = 0, errors = 0;
        std::uint64_t fine[kFineBuckets] = {};
    };
    std::vector<Sum> per(60);
    {
        // Keeps Local from adding a shard while the list is being walked.
        std::lock_guard all(shardsMutex_);
        for (const auto& sh : shards_) {
            std::lock_guard lock(sh->mutex);
            for (const Minute& m : sh->minutes) {
                // A slot keeps its old minute until its thread observes a request in a later
                // minute that maps to it, so stale ones must be filtered out. With now = 1000,
                // minutes 941 to 1000 pass and land at index 0 to 59. A request observed after now
                // was read may carry 1001, which would index 60, past the end.
                if (m.minute < 0 || m.minute > now || m.minute <= now - 60) continue;
                Sum& s = per[static_cast<std::size_t>(59 - (now - m.minute))];
                s.count += m.count;
                s.errors += m.errors;
                for (std::size_t i = 0; i < kFineBuckets; ++i) s.fine[i] += m.fine[i];
            }
        }
    }
    HourFigures h;
    Sum total;
    for (std::size_t k = 0; k < per.size(); ++k) {
        const Sum& s = per[k];
        h.minutes.push_back({now - 59 + static_cast<std::int64_t>(k), s.count, s.errors,
                             Percentile(s.fine, s.count, 0.5), Percentile(s.fine, s.count, 0.99)});
        total.count += s.count;
        total.errors += s.errors;
        for (std::size_t i = 0; i < kFineBuckets; ++i) total.fine[i] += s.fine[i];
    }
    h.requests = total.count;
    h.errors = total.errors;
    // Percentiles of minutes cannot be averaged into one for the hour, so it is computed afresh
    // from the summed buckets.
    h.p50Ms = Percentile(total.fine, total.count, 0.5);
    h.p99Ms = Percentile(total.fine, total.count, 0.99);
    const double up = std::chrono::duration<double>(std::chrono::system_clock::now() - g_started).count();
    // Soon after the start the divisor is the uptime, not the full hour: 1200 requests in the
    // first 10 minutes give 2 per second. The floor of one second keeps the rate from shooting up
    // right after the start.
    h.perSecond = static_cast<double>(total.count) / std::max(1.0, std::min(3600.0, up));
    return h;
}

Metrics& Metrics::Instance() {
    static Metrics m;
    return m;
}

// Only a thread's first call takes shardsMutex_; later ones use the remembered pointer. That
// pointer stays valid when the list grows, because the list owns each shard through a unique_ptr
// and the shard itself does not move.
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
    // Every bound at or above the duration is counted, not just the first, since Prometheus
    // expects cumulative buckets. Render can then print them without adding up.
    for (std::size_t i = 0; i < std::size(kBuckets); ++i)
        if (s <= kBuckets[i]) ++sh.buckets[i];
    ++sh.count;
    sh.sum += s;
    const std::int64_t minute = MinuteNow();
    Minute& m = sh.minutes[static_cast<std::size_t>(minute % 60)];
    // The slots form a ring: minute 1000 uses slot 40, which may still hold minute 940. The first
    // request of a new minute clears it.
    if (m.minute != minute) {
        m = Minute{};
        m.minute = minute;
    }
    ++m.count;
    // Only server errors count here; a 404 does not.
    if (status >= 500) ++m.errors;
    const double ms = s * 1000;
    // Finds the first bucket whose upper bound reaches the duration: 0.11 ms goes to bucket 1. The
    // last bucket takes everything longer.
    std::size_t b = 0;
    while (b + 1 < kFineBuckets && ms > FineUpperMs(b)) ++b;
    ++m.fine[b];
}

std::string Metrics::Render(std::uint64_t sessionsOpened) {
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
        // The same route and status can occur in several shards, but a series may appear only once
        // in the output, so they are merged before printing.
        std::map<std::pair<std::string_view, int>, std::uint64_t> requests;
        std::uint64_t buckets[std::size(kBuckets)] = {};
        std::uint64_t count = 0;
        double sum = 0;
        // Held to the end of this block, formatting included, so a thread's first Observe waits
        // until then.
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
        // Durations above the last bound are in no other bucket; this one must equal the total
        // count.
        out += fmt::format("nfce_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", count);
        out += fmt::format("nfce_http_request_duration_seconds_sum {}\n", sum);
        out += fmt::format("nfce_http_request_duration_seconds_count {}\n", count);
    }
    out += "# HELP nfce_http_requests_in_process Requests being processed now.\n";
    out += "# TYPE nfce_http_requests_in_process gauge\n";
    // Read outside the shard locks, so it may be from a slightly later moment than the counts
    // above.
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
    // Without a figure the series is left out, as a 0 would claim that no move is open.
    if (auto open = fill_journal::OpenAfterLastPass()) {
        out += "# HELP nfce_fill_moves_open Fill moves not yet settled by their sale's outcome, after the reconciler's last pass.\n";
        out += "# TYPE nfce_fill_moves_open gauge\n";
        out += fmt::format("nfce_fill_moves_open {}\n", *open);
    }
    // Taken once, so the three series below come from the same call. Reads divided by writes give
    // the average batch: 200 over 50 is 4.
    const ReadPipeline::Counts pipe = ReadPipeline::Totals();
    out += "# HELP nfce_batched_reads_total Short reads answered from the event loops' own sessions.\n";
    out += "# TYPE nfce_batched_reads_total counter\n";
    out += fmt::format("nfce_batched_reads_total {}\n", pipe.sent);
    out += "# HELP nfce_batched_writes_total Writes that carried those reads to the database.\n";
    out += "# TYPE nfce_batched_writes_total counter\n";
    out += fmt::format("nfce_batched_writes_total {}\n", pipe.batches);
    out += "# HELP nfce_batched_handed_back_total Reads taken by an event loop and run on a worker after all.\n";
    out += "# TYPE nfce_batched_handed_back_total counter\n";
    out += fmt::format("nfce_batched_handed_back_total {}\n", pipe.handedBack);
    // Sessions travel in their cookies: this instance knows only how many it opened.
    out += "# HELP nfce_web_sessions_opened_total Web sessions opened by this instance.\n";
    out += "# TYPE nfce_web_sessions_opened_total counter\n";
    out += fmt::format("nfce_web_sessions_opened_total {}\n", sessionsOpened);
    return out;
}
