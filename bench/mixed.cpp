// Load driver of the mixed load: each connection, as fast as it can for a fixed time, picks a
// product read (80 %), the product list (15 %) or the forecourt write road (5 %: open a coupon of
// two fills, close it, card payment). Prints operations per second, errors, and the p50 and p99
// of the requests' latencies in milliseconds.
//
//   mixed PORT CONNECTIONS SECONDS FIRST_FILL FIRST_SALE USER PASSWORD
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "road_requests.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: mixed PORT CONNECTIONS SECONDS FIRST_FILL FIRST_SALE USER PASSWORD\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), conns = std::atoi(argv[2]), seconds = std::atoi(argv[3]);
    std::atomic<long> fill{std::atol(argv[4])}, sale{std::atol(argv[5])};
    const std::string auth = BasicHeader(argv[6], argv[7]);
    const std::string json = auth + "Content-Type: application/json\r\n";
    std::atomic<long> ops{0}, errors{0};
    std::vector<std::vector<float>> latencies(static_cast<std::size_t>(conns));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            auto& lat = latencies[static_cast<std::size_t>(t)];
            auto timed = [&](auto&& request) {
                const auto start = std::chrono::steady_clock::now();
                HttpResult r = request();
                lat.push_back(std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count());
                return r;
            };
            try {
                HttpClient c(port);
                while (std::chrono::steady_clock::now() < deadline) {
                    const unsigned pick = rng() % 100;
                    bool ok = true, closed = false;
                    if (pick < 80) {
                        HttpResult r = timed([&] { return c.Get("/api/produto/" + std::to_string(rng() % 10000 + 1), auth); });
                        ok = r.status == 200;
                        closed = r.closed;
                    } else if (pick < 95) {
                        HttpResult r = timed([&] { return c.Get("/api/consultar/produtos", auth); });
                        ok = r.status == 200;
                        closed = r.closed;
                    } else {
                        long a = fill.fetch_add(2), n = sale.fetch_add(1);
                        const std::string body = RoadCoupon(n, a);
                        const std::string tef = RoadCardPayment(n);
                        HttpResult r1 = timed([&] { return c.Request("POST", "/api/cupom/abrir", json, body); });
                        HttpResult r2 = timed([&] { return c.Get("/api/cupom/fechar/" + std::to_string(n), auth); });
                        HttpResult r3 = timed([&] { return c.Request("POST", "/api/cupom/registrartef", json, tef); });
                        ok = r1.status == 200 && r1.body.find("SUCESSO") != std::string::npos && r2.status == 200 &&
                             r2.body.empty() && r3.status == 200 && r3.body.find("SUCESSO") != std::string::npos;
                        closed = r1.closed || r2.closed || r3.closed;
                    }
                    (ok ? ops : errors)++;
                    if (closed) break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "connection %d: %s\n", t, e.what());
                ++errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0.0 : static_cast<double>(all[static_cast<std::size_t>(q * (all.size() - 1))]); };
    std::printf("%.1f %ld %.2f %.2f\n", static_cast<double>(ops.load()) / seconds, errors.load(), at(0.5), at(0.99));
    return 0;
}
