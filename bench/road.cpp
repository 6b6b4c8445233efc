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
                    std::string item = R"({"codgru":"0001","codpro":"000001","nompro":"GASOLINA COMUM","codbom":"B01",)"
                                       R"("codbompaf":"01","codbicpaf":"01","codtan":"T01","qtdbai":20,"leiini":0,"leifin":20,"numaba":)";
                    std::string body = R"({"numorc":)" + std::to_string(n) +
                                       R"(,"nivel":"1","codecf":"001","codusuinc":1,"codcli":"999999","condicoes":"V","Itens":[)" +
                                       item + std::to_string(a) + "}," + item + std::to_string(a + 1) + "}]}";
                    HttpResult r1 = c.Request("POST", "/api/cupom/abrir", auth, body);
                    HttpResult r2 = c.Get("/api/cupom/fechar/" + std::to_string(n), auth);
                    std::string tef = R"({"numorc":)" + std::to_string(n) +
                                      R"(,"nomrede":"VISA CREDITO","numparc":3,"valtransacao":247.92,"numaut":"123456789",)"
                                      R"("numecf":"1","numcai":1,"codusu":1,"datmov":"2026-12-15T00:00:00.000Z","imei":"IMEI1"})";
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
