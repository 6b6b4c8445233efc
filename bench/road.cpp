// Load driver of the forecourt write road: each connection opens a coupon of two fills, closes
// it and registers a card payment, as fast as it can, for a fixed time. Prints roads per second.
//
//   road PORT CONNECTIONS SECONDS FIRST_FILL FIRST_SALE USER PASSWORD
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "road_requests.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: road PORT CONNECTIONS SECONDS FIRST_FILL FIRST_SALE USER PASSWORD\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), conns = std::atoi(argv[2]), seconds = std::atoi(argv[3]);
    std::atomic<long> fill{std::atol(argv[4])}, sale{std::atol(argv[5])};
    const std::string auth = BasicHeader(argv[6], argv[7]) + "Content-Type: application/json\r\n";
    std::atomic<long> roads{0}, errors{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; ++t) {
        threads.emplace_back([&, t] {
            try {
                HttpClient c(port);
                while (std::chrono::steady_clock::now() < deadline) {
                    long a = fill.fetch_add(2), n = sale.fetch_add(1);
                    const std::string body = RoadCoupon(n, a);
                    HttpResult r1 = c.Request("POST", "/api/cupom/abrir", auth, body);
                    HttpResult r2 = c.Get("/api/cupom/fechar/" + std::to_string(n), auth);
                    const std::string tef = RoadCardPayment(n);
                    HttpResult r3 = c.Request("POST", "/api/cupom/registrartef", auth, tef);
                    bool ok = r1.status == 200 && r1.body.find("SUCESSO") != std::string::npos && r2.status == 200 &&
                              r2.body.empty() && r3.status == 200 && r3.body.find("SUCESSO") != std::string::npos;
                    (ok ? roads : errors)++;
                    if (!ok && errors.load() < 3) std::fprintf(stderr, "road failed: %s | %s | %s\n", r1.body.c_str(), r2.body.c_str(), r3.body.c_str());
                    if (r1.closed || r2.closed || r3.closed) break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "connection %d: %s\n", t, e.what());
                ++errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    std::printf("%.1f %ld %ld\n", static_cast<double>(roads.load()) / seconds, roads.load(), errors.load());
    return 0;
}
