// The HTTP server: asynchronous accept and connection I/O on a few threads, request handling on
// a bounded pool of worker threads (where blocking database calls are fine). Short reads run on
// the I/O thread itself when an ERP session is idle: no hand-off to a worker and back.
//
// This file holds the listeners and the server's start and stop; a connection's steps are in
// http_connection.h, the state its connections share in http_shared.h.
#include <sched.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/http_server.h"
#include "api/metrics.h"
#include "api/read_pipeline.h"
#include "server/tls.h"
#include "api/web_module.h"
#include "server/config.h"
#include "server/db.h"
#include "server/error.h"
#include "server/host.h"
#include "api/http_connection.h"

namespace httpd {
namespace {
// The listeners: the plain HTTP port and, when configured, the TLS port, both feeding the same
// connections (one cap, one set of timeouts and limits).
class BeastHost : public HttpHost {
public:
    BeastHost(int port, std::optional<WebSettings> settings, std::span<const Route> routes, int workers)
        : port_(port), settings_(std::move(settings)), routes_(routes), workers_(workers) {
        const WebSettings& ws = settings_ ? *settings_ : FromConfiguration();
        plainEnabled_ = ws.plainEnabled;
        tlsPort_ = ws.tlsPort;
        certFile_ = ws.tlsCertFile;
        keyFile_ = ws.tlsKeyFile;
    }
    ~BeastHost() override { Stop(); }

    void Start() override {
        if (active_) return;
        WebSettings ws = settings_ ? *settings_ : FromConfiguration();
        std::shared_ptr<net::ssl::context> context;
        tls::CertificateFacts facts;
        if (tlsPort_ != 0) {
            if (tlsPort_ < 1 || tlsPort_ > 65535)
                throw Error("ETLSError", fmt::format("HTTPS_PORT {} is not a port (1 to 65535)", tlsPort_));
            context = tls::ServerContext(certFile_, keyFile_, &facts);
        }
        if (!plainEnabled_ && !context) throw Error("ESocketError", "HTTP_ENABLED=N needs HTTPS_PORT: nothing would listen");
        shared_ = std::make_shared<Shared>(std::move(ws), routes_, std::max(1, workers_));
        shared_->headerTimeout = std::chrono::seconds(Settings.httpHeaderTimeoutS);
        shared_->bodyTimeout = std::chrono::seconds(Settings.httpBodyTimeoutS);
        shared_->idleTimeout = std::chrono::seconds(Settings.httpIdleTimeoutS);
        // One event loop per I/O thread: a connection lives on one loop and needs no strand.
        for (int i = 0; i < IoThreads(); ++i) iocs_.push_back(std::make_unique<net::io_context>());
        std::vector<const PipelinedRead*> reads;
        for (const Route& r : routes_)
            if (r.pipelined) reads.push_back(r.pipelined);
        if (!reads.empty()) {
            for (auto& ioc : iocs_)
                shared_->pipelines.push_back(std::make_shared<ReadPipeline>(
                    *ioc, shared_->workers, db::kErp, reads, ShortReads::kBudget, [] { g_shortReads.Pause(); }));
        }
        try {
            if (plainEnabled_) Listen(port_, false);
            if (context) Listen(tlsPort_, true);
        } catch (...) {
            listeners_.clear();
            shared_->pipelines.clear();  // before their loops
            iocs_.clear();
            shared_.reset();
            throw;
        }
        if (context) {
            WarnOnExpiry(facts);
            tls::Publish(facts);
        }
        {
            std::lock_guard lock(contextMutex_);
            context_ = std::move(context);
        }
        SetCurrentWebModule(&shared_->web);
        shared_->connectionFreed = [this] {
            net::post(*iocs_[0], [this] {
                for (auto& l : listeners_) {
                    if (l->paused && active_) {
                        l->paused = false;
                        Accept(*l);
                    }
                }
            });
        };
        for (auto& l : listeners_) Accept(*l);
        active_ = true;
        for (auto& ioc : iocs_) {
            guards_.emplace_back(ioc->get_executor());  // a loop waits for connections, not returns
            threads_.emplace_back([&ioc] { ioc->run(); });
        }
    }

    void Stop() override {
        if (!active_) return;
        active_ = false;
        net::post(*iocs_[0], [this] {
            beast::error_code ec;
            for (auto& l : listeners_) l->acceptor.close(ec);
        });
        // Requests in process get a few seconds to finish.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Metrics::Instance().inProcess.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shared_->stopping = true;
        guards_.clear();
        for (auto& ioc : iocs_) ioc->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        shared_->workers.join();
        shared_->checkers.join();
        SetCurrentWebModule(nullptr);
        listeners_.clear();
        shared_->pipelines.clear();  // before their loops: what handlers still hold goes with them
        iocs_.clear();  // open connections close here
        shared_.reset();
    }

    bool Active() const override { return active_; }
    int DefaultPort() const override { return port_; }
    bool PlainEnabled() const override { return plainEnabled_; }
    int TlsPort() const override { return tlsPort_; }

    bool ReloadCertificates() override {
        if (tlsPort_ == 0) return false;
        if (!active_) {
            spdlog::info("SIGHUP while the server is stopped: the TLS certificate is read at the next start");
            return false;
        }
        try {
            tls::CertificateFacts facts;
            auto context = tls::ServerContext(certFile_, keyFile_, &facts);
            {
                std::lock_guard lock(contextMutex_);
                context_ = std::move(context);  // connections open with the old one keep it
            }
            tls::Publish(facts);
            spdlog::info("TLS certificate reloaded: {}, valid until {:%Y-%m-%d}", facts.subject,
                         std::chrono::floor<std::chrono::days>(facts.notAfter));
            WarnOnExpiry(facts);
            return true;
        } catch (const std::exception& e) {
            spdlog::error("TLS certificate not reloaded, the one in use stays: {}", e.what());
            return false;
        }
    }

private:
    // Event loops: as configured, else one per core up to kMaxIoThreads. Requests run on them, so
    // a loop per core uses the machine; the cap keeps what grows with the loops (one batched-read
    // session each on the ERP's database, beside the pools' sessions) small enough that several
    // instances on one machine stay within PostgreSQL's max_connections.
    static constexpr int kMaxIoThreads = 8;
    static int IoThreads() {
        if (Settings.ioThreads > 0) return Settings.ioThreads;
        cpu_set_t cpus;  // the cores this process may run on (a pinned service has fewer than the machine)
        const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                         : static_cast<int>(std::thread::hardware_concurrency());
        return std::clamp(cores, 1, kMaxIoThreads);
    }

    struct Listener {
        Listener(net::io_context& ioc, bool isTls) : acceptor(ioc), secure(isTls) {}
        tcp::acceptor acceptor;
        bool secure;
        bool paused = false;  // at the connection cap (first loop only)
    };

    static WebSettings FromConfiguration() {
        WebSettings ws;
        ws.documentRoot = ExecutableDir() + kDocumentRootFolder;
        ws.serverName = Settings.serverName;
        ws.realm = Settings.realm;
        ws.apiUser = Settings.apiUser;
        ws.apiPasswordHash = Settings.apiPasswordHash;
        ws.statusUser = Settings.statusUser;
        ws.statusPasswordHash = Settings.statusPasswordHash;
        ws.refuseBrowserRequests = Settings.refuseBrowserRequests;
        ws.sessionKey = Settings.sessionKey;
        ws.passwordStamp = Settings.apiPasswordStamp;
        ws.sessionMaxAgeS = Settings.sessionMaxAgeS;
        ws.accessLog = Settings.accessLog;
        ws.trustedProxies = Settings.trustedProxies;
        ws.maxConnections = Settings.maxConnections;
        ws.maxBodyMemory = static_cast<std::size_t>(Settings.maxBodyMemoryMb) << 20;
        ws.plainEnabled = Settings.httpEnabled;
        ws.tlsPort = Settings.httpsPort;
        ws.tlsCertFile = Settings.tlsCertFile;
        ws.tlsKeyFile = Settings.tlsKeyFile;
        ws.allowedHosts = Settings.allowedHosts;
        ws.authCheckRate = std::max(1, Settings.authCheckRate);
        ws.authCheckBurst = std::max(1, Settings.authCheckBurst);
        return ws;
    }

    static void WarnOnExpiry(const tls::CertificateFacts& facts) {
        const long days = facts.DaysLeft();
        if (facts.notAfter <= std::chrono::system_clock::now())
            spdlog::error("the TLS certificate {} has expired: devices will refuse it", facts.subject);
        else if (days < 30)
            spdlog::warn("the TLS certificate {} expires in {} days", facts.subject, days);
    }

    // Binds a listener (dual-stack when the machine has IPv6) on the first loop.
    void Listen(int port, bool secure) {
        auto l = std::make_unique<Listener>(*iocs_[0], secure);
        beast::error_code ec;
        tcp::endpoint ep(net::ip::address_v6::any(), static_cast<unsigned short>(port));
        l->acceptor.open(ep.protocol(), ec);
        if (!ec) l->acceptor.set_option(net::ip::v6_only(false), ec);
        if (ec) {  // no IPv6 here: IPv4 only
            ec = {};
            ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
            l->acceptor.close(ec);
            l->acceptor.open(ep.protocol(), ec);
        }
        if (!ec) l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) l->acceptor.bind(ep, ec);
        if (!ec) l->acceptor.listen(kListenBacklog, ec);
        if (ec)
            throw Error("ESocketError", fmt::format("Could not bind socket. Address and port are already in use or not "
                                                    "allowed. ({}{})",
                                                    secure ? fmt::format("TLS port {}: ", port) : "", ec.message()));
        listeners_.push_back(std::move(l));
    }

    // Runs on the first loop. At the connection cap it pauses until a connection closes (those
    // open go on being served); when accepting fails (out of file descriptors, say) it waits a
    // moment instead of trying again at once.
    void Accept(Listener& l) {
        if (!l.acceptor.is_open()) return;
        if (shared_->open.load() >= shared_->web.Settings().maxConnections ||
            (l.secure && shared_->handshakes.load() >= kMaxHandshakes)) {
            l.paused = true;
            return;
        }
        const std::size_t index = nextLoop_++ % iocs_.size();
        net::io_context& loop = *iocs_[index];
        l.acceptor.async_accept(loop, [this, &l, index](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !l.acceptor.is_open()) return;
            if (ec) {
                if (!acceptErrorLogged_.exchange(true)) spdlog::warn("accepting a connection failed: {}", ec.message());
                auto backoff = std::make_shared<net::steady_timer>(*iocs_[0], std::chrono::milliseconds(100));
                backoff->async_wait([this, &l, backoff](beast::error_code tec) {
                    if (!tec) Accept(l);
                });
                return;
            }
            acceptErrorLogged_ = false;
            std::shared_ptr<net::ssl::context> context;
            if (l.secure) {
                std::lock_guard lock(contextMutex_);
                context = context_;
            }
            try {
                ReadPipeline* pipeline = index < shared_->pipelines.size() ? shared_->pipelines[index].get() : nullptr;
                std::make_shared<Connection>(std::move(socket), shared_, std::move(context), pipeline)->Start();
            } catch (const std::exception& e) {  // no memory for a TLS session, say: this one is dropped
                spdlog::warn("a connection could not be set up: {}", e.what());
            }
            Accept(l);
        });
    }

    int port_;
    std::optional<WebSettings> settings_;
    std::span<const Route> routes_;
    int workers_;
    bool plainEnabled_ = true;
    int tlsPort_ = 0;
    std::string certFile_, keyFile_;
    std::atomic<bool> active_{false};
    std::vector<std::unique_ptr<net::io_context>> iocs_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::size_t nextLoop_ = 0;
    std::atomic<bool> acceptErrorLogged_{false};
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::mutex contextMutex_;
    std::shared_ptr<net::ssl::context> context_;  // the certificate new TLS connections get
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};
}  // namespace
}  // namespace httpd

std::unique_ptr<HttpHost> CreateHttpHost(int port) {
    return std::make_unique<httpd::BeastHost>(port, std::nullopt, ApiRoutes(), Settings.workers);
}

std::unique_ptr<HttpHost> CreateHttpHost(int port, WebSettings settings, std::span<const Route> routes, int workers) {
    return std::make_unique<httpd::BeastHost>(port, std::move(settings), routes, workers);
}
