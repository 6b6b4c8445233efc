// Slow and abusive clients against the real program: while each abuse runs, a well-behaved device
// is still answered within a few times its idle latency, and the server's memory stays bounded.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "process.h"
#include "test_ca.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Resident memory of a process, in MiB.
double RssMiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

class AbuseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;  // the program inherits it too
        ::setrlimit(RLIMIT_NOFILE, &rl);
        dir_ = MakeTempDir();
        port_ = FreePort();
        tlsPort_ = FreePort();
        ca_ = std::make_unique<TestCa>(dir_);
        const TestCa::Pair pair = ca_->Issue("localhost");
        const std::string program = CopyOfProgram(dir_);
        server_ = std::make_unique<Child>(
            program, std::vector<std::string>{},
            std::map<std::string, std::string>{{"NFCE_ERP_HOST", "127.0.0.1"},
                                               {"NFCE_ERP_DB", "ERP"},
                                               {"NFCE_FE_HOST", "127.0.0.1"},
                                               {"NFCE_FE_DB", "FE"},
                                               {"NFCE_PORT", std::to_string(port_)},
                                               {"NFCE_API_USER", "app"},
                                               {"NFCE_API_PASSWORD", "pw"},
                                               {"NFCE_ACCESS_LOG", "N"},
                                               {"NFCE_HTTP_HEADER_TIMEOUT_S", "10"},
                                               {"NFCE_HTTPS_PORT", std::to_string(tlsPort_)},
                                               {"NFCE_TLS_CERT_FILE", pair.cert},
                                               {"NFCE_TLS_KEY_FILE", pair.key},
                                               {"NFCE_LOG_FILE", dir_ + "/server.log"}});
        server_->CloseInput();
        ASSERT_TRUE(server_->WaitFor("#> done!\n")) << server_->Output();
        auth_ = BasicHeader("app", "pw");
        HttpClient c(port_);
        ASSERT_EQ(c.Get("/api/", auth_).status, 200);  // known from now on
        idleP99_ = Latency();
        idleTlsP99_ = Latency(true);
        baseRss_ = RssMiB(server_->Pid());
    }
    static void TearDownTestSuite() {
        server_->Signal(SIGTERM);
        server_->Wait();
        server_.reset();
        ca_.reset();
        fs::remove_all(dir_);
    }

    // The slowest but one of 60 answers to a device with known credentials, in milliseconds (over
    // TLS: a new connection each, handshake included).
    static double Latency(bool overTls = false) {
        std::vector<double> ms;
        for (int i = 0; i < 60; ++i) {
            auto t0 = Clock::now();
            HttpResult r;
            if (overTls) {
                HttpClient c(tlsPort_, ca_->caFile);
                r = c.Get("/api/", auth_);
            } else {
                HttpClient c(port_);
                r = c.Get("/api/", auth_);
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            EXPECT_EQ(r.status, 200);
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() - 2];
    }

    // Runs `abuse` (on `threads` threads, until told to stop) and measures the device meanwhile.
    // `overTls`: the device is measured on the TLS port.
    struct Measured {
        double idle = 0, p99 = 0, rss = 0;
    };
    Measured Attempt(int threads, const std::function<void(int t, const std::atomic<bool>& stop)>& abuse,
                     int settleMs, bool overTls) {
        Measured m;
        // The device's figure without the abuse, taken now: the machine's own load (other
        // programs, a parallel build) is in both figures, not only in the one under abuse.
        m.idle = std::max(Latency(overTls), overTls ? idleTlsP99_ : idleP99_);
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        // The abusers' own client work runs at the lowest priority: on one machine it would
        // otherwise take the CPUs from the server and from the device measured (a real abuser's
        // client runs elsewhere), and a 2-core machine would measure the test, not the server.
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                abuse(t, stop);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        m.p99 = Latency(overTls);
        m.rss = RssMiB(server_->Pid());
        stop = true;
        for (auto& t : pool) t.join();
        return m;
    }
    void Under(const char* name, int threads, const std::function<void(int t, const std::atomic<bool>& stop)>& abuse,
               int settleMs = 1000, bool overTls = false) {
        // Five times the figure without the abuse, with a floor for the scheduling noise of a shared
        // machine. A busy machine can stall the device for a moment whatever the server does: an
        // attempt over the limit is made once more, and only a slowdown seen twice fails.
        auto limitOf = [](const Measured& m) { return std::max(5 * m.idle, 25.0); };
        Measured m = Attempt(threads, abuse, settleMs, overTls);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            std::printf("%-28s p99 %7.2f ms (idle %.2f, limit %.1f)  RSS %6.1f MiB (idle %.1f)%s\n", name, m.p99,
                        m.idle, limitOf(m), m.rss, baseRss_, attempt > 1 ? "  (second attempt)" : "");
            if (m.p99 <= limitOf(m) || attempt == 2) break;
            m = Attempt(threads, abuse, settleMs, overTls);
        }
        EXPECT_LE(m.p99, limitOf(m)) << name;
        EXPECT_LT(m.rss, 300) << name;
    }

    static inline std::string dir_, auth_;
    static inline int port_ = 0, tlsPort_ = 0;
    static inline double idleP99_ = 0, idleTlsP99_ = 0, baseRss_ = 0;
    static inline std::unique_ptr<TestCa> ca_;
    static inline std::unique_ptr<Child> server_;
};
}  // namespace

TEST_F(AbuseTest, SlowlorisTricklingHeaders) {
    Under("slowloris (400 connections)", 4, [&](int, const std::atomic<bool>& stop) {
        std::vector<std::unique_ptr<HttpClient>> conns;
        for (int i = 0; i < 100; ++i) {
            conns.push_back(std::make_unique<HttpClient>(port_));
            conns.back()->Send("GET /api/ HTTP/1.1\r\n");
        }
        while (!stop) {
            for (auto& c : conns) c->Send("X-a: b\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
}

TEST_F(AbuseTest, SlowlorisOnTheTlsPort) {
    Under("slowloris over TLS (200)", 4, [&](int, const std::atomic<bool>& stop) {
        std::vector<std::unique_ptr<HttpClient>> conns;
        for (int i = 0; i < 50 && !stop; ++i) {
            conns.push_back(std::make_unique<HttpClient>(tlsPort_, ca_->caFile));
            conns.back()->Send("GET /api/ HTTP/1.1\r\n");
        }
        while (!stop) {
            for (auto& c : conns) c->Send("X-a: b\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }, 1500, true);
}

// 1,000 handshakes, half of them abandoned after the first bytes of a ClientHello (held open
// until the end: the header timeout is theirs to meet), half completed and closed at once.
TEST_F(AbuseTest, AHandshakeFloodOnTheTlsPort) {
    std::atomic<int> done{0};
    Under("handshake flood (1,000)", 4, [&](int, const std::atomic<bool>& stop) {
        std::vector<std::unique_ptr<HttpClient>> abandoned;
        for (int i = 0; i < 250; ++i) {  // all of them, measured or not
            if (i % 2 == 0) {
                abandoned.push_back(std::make_unique<HttpClient>(tlsPort_));
                abandoned.back()->Send(std::string("\x16\x03\x01\x00\xc8\x01\x00", 7));  // a ClientHello, cut
            } else {
                HttpClient c(tlsPort_, ca_->caFile);
            }
            ++done;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }, 500, true);
    EXPECT_EQ(done.load(), 1000);
}

TEST_F(AbuseTest, BodiesOverTheLimit) {
    Under("bodies over the limit", 4, [&](int t, const std::atomic<bool>& stop) {
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
        while (!stop) {
            HttpClient c(port_);
            if (t != 0) {
                c.Send("POST /api/cupom/abrir HTTP/1.1\r\nHost: x\r\n" + auth_ + "Content-Length: 209715200\r\n\r\n");
                EXPECT_EQ(c.Read().status, 413);
            } else {
                // A chunked body that never ends: refused when it passes the limit.
                c.Send("POST /api/cupom/abrir HTTP/1.1\r\nHost: x\r\n" + auth_ + "Transfer-Encoding: chunked\r\n\r\n");
                for (int i = 0; i < 120 && c.Connected() && !stop; ++i) c.Send(chunk);
            }
        }
    });
}

TEST_F(AbuseTest, TenThousandIdleConnections) {
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 10000; ++i) idle.push_back(std::make_unique<HttpClient>(port_));
    Under("10,000 idle connections", 1, [&](int, const std::atomic<bool>& stop) {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }, 2000);
    idle.clear();
}

TEST_F(AbuseTest, PipelinedRequests) {
    Under("pipelined requests", 4, [&](int, const std::atomic<bool>& stop) {
        std::string batch;
        for (int i = 0; i < 50; ++i) batch += "GET /api/ HTTP/1.1\r\nHost: x\r\n" + auth_ + "\r\n";
        while (!stop) {
            HttpClient c(port_);
            c.Send(batch);
            for (int i = 0; i < 50; ++i) EXPECT_EQ(c.Read().status, 200);
        }
    });
}

TEST_F(AbuseTest, MalformedChunkedEncoding) {
    const char* bodies[] = {"zz\r\nabc\r\n0\r\n\r\n", "-5\r\nabc\r\n", "ffffffffffffffffffff\r\nx\r\n",
                            "3;;;\r\nabc\r\n0\r\n\r\n", "3\r\nabcdef\r\n", "\r\n\r\n\r\n"};
    Under("malformed chunked encoding", 4, [&](int t, const std::atomic<bool>& stop) {
        for (int i = 0; !stop; ++i) {
            HttpClient c(port_);
            c.Send("POST /api/cupom/abrir HTTP/1.1\r\nHost: x\r\n" + auth_ + "Transfer-Encoding: chunked\r\n\r\n" +
                   bodies[(t + i) % std::size(bodies)]);
            HttpResult r = c.Read(2000);
            EXPECT_TRUE(r.closed || r.status >= 400) << r.status;
        }
    });
}

TEST_F(AbuseTest, OneMebibyteHeaders) {
    Under("1 MiB headers", 4, [&](int, const std::atomic<bool>& stop) {
        const std::string big = "GET /api/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
        while (!stop) {
            HttpClient c(port_);
            c.Send(big);
            HttpResult r = c.Read(2000);
            EXPECT_TRUE(r.closed || r.status == 431 || r.status == 400) << r.status;
        }
    });
}

TEST_F(AbuseTest, AFloodOfWrongPasswords) {
    Under("wrong-password flood", 16, [&](int t, const std::atomic<bool>& stop) {
        for (int i = 0; !stop; ++i) {
            HttpClient c(port_);
            EXPECT_EQ(c.Get("/api/", BasicHeader("app", fmt::format("guess-{}-{}", t, i))).status, 401);
        }
    });
}
