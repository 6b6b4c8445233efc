// Load driver of the loop's lag: how long a ready request waits while slow work is under way in
// the server. First the probe alone: a few connections sending, one after another, requests the
// server answers without slow work (the index page, answered on the loop, and a product by ID, a
// batched read), each latency taken here. Then the same probe while
//   - one session of its own takes TABLE in ACCESS EXCLUSIVE mode, keeps it 2 s, commits, and
//     again, and READERS connections keep sending ROUTE (a read of TABLE): each of those requests
//     holds one of the server's statements waiting on the lock, up to 2 s;
//   - CHECKERS connections send requests with a wrong password, each from a loopback address and
//     with a password of its own, so that every one is hashed (answered 401) and none is held back
//     as a repeated failure.
// Prints, in milliseconds, the probe's p50 and p99 under the load and its p50 and p99 alone,
// then the probes taken under the load, the server's statements seen waiting on a lock (mean and
// least of samples every 100 ms), password checks and reads answered a second, errors, and the
// p99 of the index page and of the product read under the load.
//
//   lag PORT SECONDS RUN CONNINFO TABLE ROUTE USER PASSWORD
// RUN picks the loopback addresses of the wrong passwords (127.(1 + 16 RUN).0.1 on), so that runs
// do not share one; CONNINFO is libpq's (the environment gives the rest: PGHOST, PGPORT, PGUSER).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "http_client.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kProbes = 4;
constexpr int kReaders = 50;
constexpr int kCheckers = 20;
constexpr int kLockSeconds = 2;
constexpr auto kSettle = std::chrono::seconds(3);  // the lock's queue fills before the probe starts

struct Args {
    int port = 0, seconds = 0, run = 0;
    std::string conninfo, table, route, user, password;
};

struct Counters {
    std::atomic<long> reads{0}, checks{0}, errors{0};
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double At(std::vector<float>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]);
}

// The probe's latencies, by request.
struct Latencies {
    std::vector<float> index, product;
    std::vector<float> All() const {
        std::vector<float> all(index);
        all.insert(all.end(), product.begin(), product.end());
        return all;
    }
};

// kProbes connections, each alternating the index page and a product read until `seconds` pass.
Latencies Probe(const Args& a, int seconds, Counters& c) {
    const std::string auth = BasicHeader(a.user, a.password);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<Latencies> each(kProbes);
    std::vector<std::thread> threads;
    for (int t = 0; t < kProbes; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 11u);
            Latencies& mine = each[static_cast<std::size_t>(t)];
            try {
                HttpClient client(a.port);
                for (bool index = true; Clock::now() < deadline; index = !index) {
                    const std::string path = index ? "/api/" : "/api/produto/" + std::to_string(rng() % 10000 + 1);
                    const auto start = Clock::now();
                    HttpResult r = client.Get(path, auth);
                    (index ? mine.index : mine.product).push_back(static_cast<float>(Ms(Clock::now() - start)));
                    if (r.status != 200) ++c.errors;
                    if (r.closed) break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "probe %d: %s\n", t, e.what());
                ++c.errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    Latencies all;
    for (auto& l : each) {
        all.index.insert(all.index.end(), l.index.begin(), l.index.end());
        all.product.insert(all.product.end(), l.product.begin(), l.product.end());
    }
    return all;
}

PGconn* Connect(const std::string& conninfo, const char* name) {
    PGconn* conn = PQconnectdb((conninfo + " application_name=" + name).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "%s: %s", name, PQerrorMessage(conn));
        PQfinish(conn);
        std::exit(1);
    }
    return conn;
}

// Takes the table in ACCESS EXCLUSIVE mode for kLockSeconds, commits, and again, until `stop`.
void HoldLock(const Args& a, const std::atomic<bool>& stop, Counters& c) {
    PGconn* conn = Connect(a.conninfo, "nfce-lag-holder");
    const std::string sql = "BEGIN; LOCK TABLE " + a.table + " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(" +
                            std::to_string(kLockSeconds) + "); COMMIT";
    while (!stop) {
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "lock holder: %s", PQerrorMessage(conn));
            ++c.errors;
            if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        PQclear(r);
    }
    PQfinish(conn);
}

// The server's statements waiting on a lock, sampled every 100 ms until `stop`.
std::vector<int> WatchWaiters(const Args& a, const std::atomic<bool>& stop) {
    PGconn* conn = Connect(a.conninfo, "nfce-lag-watch");
    std::vector<int> samples;
    while (!stop) {
        PGresult* r = PQexec(conn,
                             "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                             "AND application_name NOT LIKE 'nfce-lag-%'");
        if (PQresultStatus(r) == PGRES_TUPLES_OK) samples.push_back(std::atoi(PQgetvalue(r, 0, 0)));
        PQclear(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    PQfinish(conn);
    return samples;
}

// One reader: the route again and again on one connection (a new one if the server closes it).
void Read(const Args& a, const std::atomic<bool>& stop, Counters& c) {
    const std::string auth = BasicHeader(a.user, a.password);
    while (!stop) {
        try {
            HttpClient client(a.port);
            while (!stop) {
                HttpResult r = client.Get(a.route, auth);
                // A G3 route answers its errors 200 with "ERRO: ...".
                const bool ok = r.status == 200 && r.body.find("ERRO") == std::string::npos;
                (ok ? c.reads : c.errors)++;
                if (r.closed) break;
            }
        } catch (const std::exception&) {
            ++c.errors;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// One request from a loopback address of its own, closed after the answer: its status, or 0.
int FromAddress(int port, std::uint32_t source, const std::string& raw) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    int status = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        if (got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
    }
    ::close(fd);
    return status;
}

// The next loopback address: 127.x.y.z, z from 1 to 254.
std::uint32_t NextAddress(std::atomic<std::uint32_t>& next) {
    for (;;) {
        const std::uint32_t a = next.fetch_add(1);
        if ((a & 0xff) != 0 && (a & 0xff) != 0xff) return a;
    }
}

// One checker: wrong passwords, each new, each from a new address, until `stop`.
void WrongPasswords(const Args& a, int t, std::atomic<std::uint32_t>& next, const std::atomic<bool>& stop,
                    Counters& c) {
    for (long n = 0; !stop; ++n) {
        const std::string header = BasicHeader(a.user, "wrong-" + std::to_string(t) + "-" + std::to_string(n));
        const std::string raw = "GET /api/produto/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "Connection: close\r\n\r\n";
        const int status = FromAddress(a.port, NextAddress(next), raw);
        (status == 401 ? c.checks : c.errors)++;
        if (status != 401 && c.errors < 5) std::fprintf(stderr, "a wrong password answered %d\n", status);
    }
}

struct Loaded {
    Latencies probe;
    std::vector<int> waiters;
    double seconds = 0;
    long reads = 0, checks = 0;  // answered while the probe ran
};

// The probe with the lock, its readers and the wrong passwords under way.
Loaded UnderLoad(const Args& a, Counters& c) {
    std::atomic<bool> stop{false}, stopWatch{false};
    std::atomic<std::uint32_t> next{(127u << 24) | (static_cast<std::uint32_t>(1 + 16 * a.run) << 16) | 1u};
    std::vector<std::thread> load;
    load.emplace_back([&] { HoldLock(a, stop, c); });
    for (int t = 0; t < kReaders; ++t) load.emplace_back([&] { Read(a, stop, c); });
    for (int t = 0; t < kCheckers; ++t) load.emplace_back([&, t] { WrongPasswords(a, t, next, stop, c); });
    std::this_thread::sleep_for(kSettle);
    Loaded out;
    std::thread watch([&] { out.waiters = WatchWaiters(a, stopWatch); });
    const long reads0 = c.reads, checks0 = c.checks;
    const auto start = Clock::now();
    out.probe = Probe(a, a.seconds, c);
    out.seconds = Ms(Clock::now() - start) / 1000.0;
    stopWatch = true;
    watch.join();
    out.reads = c.reads - reads0;
    out.checks = c.checks - checks0;
    stop = true;
    for (auto& th : load) th.join();
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: lag PORT SECONDS RUN CONNINFO TABLE ROUTE USER PASSWORD\n");
        return 2;
    }
    Args a{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[7], argv[8]};
    Counters idleCounters, c;
    Latencies idle = Probe(a, a.seconds, idleCounters);
    Loaded loaded = UnderLoad(a, c);
    std::vector<float> all = loaded.probe.All(), idleAll = idle.All();
    const std::size_t probes = all.size();
    double waitMean = 0;
    for (int w : loaded.waiters) waitMean += w;
    if (!loaded.waiters.empty()) waitMean /= static_cast<double>(loaded.waiters.size());
    const int waitMin = loaded.waiters.empty() ? 0 : *std::min_element(loaded.waiters.begin(), loaded.waiters.end());
    const double p50 = At(all, 0.5), p99 = At(all, 0.99), idle50 = At(idleAll, 0.5), idle99 = At(idleAll, 0.99);
    const double index99 = At(loaded.probe.index, 0.99), product99 = At(loaded.probe.product, 0.99);
    std::printf("%.2f %.2f %.2f %.2f %zu %.1f %d %.1f %.1f %ld %.2f %.2f\n", p50, p99, idle50, idle99, probes, waitMean,
                waitMin, static_cast<double>(loaded.checks) / loaded.seconds,
                static_cast<double>(loaded.reads) / loaded.seconds,
                c.errors.load() + idleCounters.errors.load(), index99, product99);
    return 0;
}
