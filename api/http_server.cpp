// The HTTP server: asynchronous accept and connection I/O on a few threads, request handling on
// a bounded pool of worker threads (where blocking database calls are fine).
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/http_server.h"
#include "api/metrics.h"
#include "api/web_module.h"
#include "server/config.h"
#include "server/error.h"
#include "server/host.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

struct Shared {
    WebModule web;
    net::thread_pool workers;
    std::chrono::seconds headerTimeout, bodyTimeout, idleTimeout;
    Shared(WebSettings s, std::span<const Route> routes, int workerCount)
        : web(std::move(s), routes), workers(static_cast<std::size_t>(workerCount)) {}
};

http::response<http::string_body> ToResponse(Answer&& a, const std::string& serverName, unsigned version,
                                             bool keepAlive, bool head) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(a.status));
    if (!a.reason.empty()) {
        // The reason text is the message, printable characters only: a line end would split
        // the status line, and other control bytes have no place in it either.
        std::string reason = a.reason;
        for (char& c : reason)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        res.reason(reason);
    }
    res.set(http::field::server, serverName);
    res.set(http::field::content_type, a.contentType);
    for (auto& [k, v] : a.headers) res.insert(k, v);
    res.body() = std::move(a.body);
    res.prepare_payload();
    if (head) res.body().clear();
    res.keep_alive(keepAlive);
    return res;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
        : stream_(std::move(socket)), shared_(std::move(shared)) {}

    void Start() {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string();
        stream_.socket().set_option(tcp::no_delay(true), ec);
        ReadHeader(shared_->headerTimeout);
    }

private:
    void ReadHeader(std::chrono::seconds timeout) {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(kMaxRequestSize);
        stream_.expires_after(timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
    }

    void OnHeader(beast::error_code ec, std::size_t) {
        // A declared length past the limit fails the header read itself.
        if (ec == http::error::body_limit)
            return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(1)), parser_->get().version());
        if (ec) return Close();
        auto& req = parser_->get();
        if (auto len = parser_->content_length(); len && *len > kMaxRequestSize) {
            return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(1)), req.version());
        }
        stream_.expires_after(shared_->bodyTimeout);
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
    }

    void OnBody(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit)
            return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(2)), parser_->get().version());
        if (ec) return Close();
        stream_.expires_never();
        auto msg = parser_->release();
        auto request = std::make_shared<Request>();
        request->method = std::string(msg.method_string());
        request->target = std::string(msg.target());
        auto q = request->target.find('?');
        request->path = q == std::string::npos ? request->target : request->target.substr(0, q);
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            request->headers.emplace_back(std::move(name), std::string(f.value()));
        }
        request->body = std::move(msg.body());
        request->remote = remote_;
        version_ = msg.version();
        keepAlive_ = msg.keep_alive();
        head_ = msg.method() == http::verb::head;

        auto& metrics = Metrics::Instance();
        if (metrics.inProcess.fetch_add(1) >= kMaxRequestsInProcess) {
            metrics.inProcess.fetch_sub(1);
            ++metrics.rejected;
            Answer busy = ErrorObject(503, "EWebException", "Server busy: too many requests in process");
            busy.headers.emplace_back("Retry-After", "1");
            return Write(std::move(busy));
        }
        RouteMatch match = shared_->web.Match(*request);
        if (WebModule::Inline(match)) {  // nothing that blocks: answered here, no thread hand-off
            Answer a = Run(*request, std::move(match));
            return Write(std::move(a));
        }
        net::post(shared_->workers, [self = shared_from_this(), request, match = std::move(match)]() mutable {
            Answer a = self->Run(*request, std::move(match));
            net::dispatch(self->stream_.get_executor(),
                          [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
        });
    }

    Answer Run(const Request& request, RouteMatch match) {
        Answer a;
        try {
            a = shared_->web.Handle(request, std::move(match));
        } catch (const std::exception& e) {
            a = ErrorObject(500, "Exception", e.what());
        }
        Metrics::Instance().inProcess.fetch_sub(1);
        return a;
    }

    void Write(Answer&& a) {
        auto res = std::make_shared<http::response<http::string_body>>(
            ToResponse(std::move(a), shared_->web.Settings().serverName, version_, keepAlive_, head_));
        stream_.expires_after(shared_->bodyTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) return self->Close();
            self->ReadHeader(self->shared_->idleTimeout);
        });
    }

    // Answers and closes: the rest of the request is not read.
    void Refuse(Answer&& a, unsigned version) {
        version_ = version;
        keepAlive_ = false;
        head_ = false;
        Write(std::move(a));
    }

    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<Shared> shared_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string remote_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool head_ = false;
};

class BeastHost : public HttpHost {
public:
    BeastHost(int port, std::optional<WebSettings> settings, std::span<const Route> routes, int workers)
        : port_(port), settings_(std::move(settings)), routes_(routes), workers_(workers) {}
    ~BeastHost() override { Stop(); }

    void Start() override {
        if (active_) return;
        WebSettings ws;
        if (settings_) {
            ws = *settings_;
        } else {
            ws.documentRoot = ExecutableDir() + kDocumentRootFolder;
            ws.serverName = Settings.serverName;
            ws.realm = Settings.realm;
            ws.apiUser = Settings.apiUser;
            ws.apiPasswordHash = Settings.apiPasswordHash;
            ws.maxSessions = static_cast<std::size_t>(std::max(1, Settings.maxSessions));
            ws.accessLog = Settings.accessLog;
        }
        shared_ = std::make_shared<Shared>(std::move(ws), routes_, std::max(1, workers_));
        shared_->headerTimeout = std::chrono::seconds(Settings.httpHeaderTimeoutS);
        shared_->bodyTimeout = std::chrono::seconds(Settings.httpBodyTimeoutS);
        shared_->idleTimeout = std::chrono::seconds(Settings.httpIdleTimeoutS);
        // One event loop per I/O thread: a connection lives on one loop and needs no strand.
        for (int i = 0; i < std::max(1, Settings.ioThreads); ++i) iocs_.push_back(std::make_unique<net::io_context>());
        acceptor_ = std::make_unique<tcp::acceptor>(*iocs_[0]);
        beast::error_code ec;
        tcp::endpoint ep(net::ip::address_v6::any(), static_cast<unsigned short>(port_));
        acceptor_->open(ep.protocol(), ec);
        if (!ec) acceptor_->set_option(net::ip::v6_only(false), ec);
        if (ec) {  // no IPv6 here: IPv4 only
            ec = {};
            ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port_));
            acceptor_->close(ec);
            acceptor_->open(ep.protocol(), ec);
        }
        if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_->bind(ep, ec);
        if (!ec) acceptor_->listen(kListenBacklog, ec);
        if (ec) {
            acceptor_.reset();
            iocs_.clear();
            shared_.reset();
            throw Error("ESocketError", "Could not bind socket. Address and port are already in use or not allowed. (" +
                                            ec.message() + ")");
        }
        SetCurrentWebModule(&shared_->web);
        Accept();
        active_ = true;
        for (auto& ioc : iocs_) {
            guards_.emplace_back(ioc->get_executor());  // a loop waits for connections, not returns
            threads_.emplace_back([&ioc] { ioc->run(); });
        }
    }

    void Stop() override {
        if (!active_) return;
        active_ = false;
        net::post(acceptor_->get_executor(), [this] {
            beast::error_code ec;
            acceptor_->close(ec);
        });
        // Requests in process get a few seconds to finish.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Metrics::Instance().inProcess.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        guards_.clear();
        for (auto& ioc : iocs_) ioc->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        shared_->workers.join();
        SetCurrentWebModule(nullptr);
        acceptor_.reset();
        iocs_.clear();  // open connections close here
        shared_.reset();
    }

    bool Active() const override { return active_; }
    int DefaultPort() const override { return port_; }

private:
    void Accept() {
        net::io_context& loop = *iocs_[nextLoop_++ % iocs_.size()];
        acceptor_->async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
            if (!ec) std::make_shared<Connection>(std::move(socket), shared_)->Start();
            Accept();
        });
    }

    int port_;
    std::optional<WebSettings> settings_;
    std::span<const Route> routes_;
    int workers_;
    std::atomic<bool> active_{false};
    std::vector<std::unique_ptr<net::io_context>> iocs_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::size_t nextLoop_ = 0;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};
}  // namespace

std::unique_ptr<HttpHost> CreateHttpHost(int port) {
    return std::make_unique<BeastHost>(port, std::nullopt, ApiRoutes(), Settings.workers);
}

std::unique_ptr<HttpHost> CreateHttpHost(int port, WebSettings settings, std::span<const Route> routes, int workers) {
    return std::make_unique<BeastHost>(port, std::move(settings), routes, workers);
}
