// Load driver of the NFC-e generation road: each connection asks for the NFC-e of the next closed
// sale (GET /api/nfce/gerar), as fast as it can, for a fixed time or until the sales run out.
// Prints generations per second, then the counts of successes and failures.
//
//   nfce-gerar PORT CONNECTIONS SECONDS FIRST_SALE LAST_SALE USER PASSWORD
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: nfce-gerar PORT CONNECTIONS SECONDS FIRST_SALE LAST_SALE USER PASSWORD\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), conns = std::atoi(argv[2]), seconds = std::atoi(argv[3]);
    const long last = std::atol(argv[5]);
    std::atomic<long> sale{std::atol(argv[4])};
    const std::string auth = BasicHeader(argv[6], argv[7]);
    std::atomic<long> ok{0}, errors{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; ++t) {
        threads.emplace_back([&, t] {
            try {
                HttpClient c(port);
                while (std::chrono::steady_clock::now() < deadline) {
                    const long n = sale.fetch_add(1);
                    if (n > last) break;
                    HttpResult r = c.Get("/api/nfce/gerar/" + std::to_string(n) + "/false/1/IMEI1", auth);
                    const bool good = r.status == 200 && r.body == R"({"mensagem":"SUCESSO"})";
                    (good ? ok : errors)++;
                    if (!good && errors.load() < 3) std::fprintf(stderr, "sale %ld: %s\n", n, r.body.c_str());
                    if (r.closed) break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "connection %d: %s\n", t, e.what());
                ++errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %ld %ld\n", static_cast<double>(ok.load()) / elapsed, ok.load(), errors.load());
    return 0;
}
