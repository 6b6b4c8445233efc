// The HTTP server: asynchronous accept and connection I/O on a few threads, request handling on
// a bounded pool of worker threads (where blocking database calls are fine). Short reads run on
// the I/O thread itself when an ERP session is idle: no hand-off to a worker and back.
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

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr int kMaxPendingChecksPerClient = 32;

// Password checks per client address, whatever the user name: a token bucket (a rate a second
// and a burst) and a cap of checks under way. Guarded by Shared::checksMutex.
class CheckBudget {
public:
    bool Take(const std::string& client, double rate, int burst) {
        const auto now = std::chrono::steady_clock::now();
        if (buckets_.size() >= kMaxClients && !buckets_.count(client)) Prune(now, rate, burst);
        auto [it, fresh] = buckets_.try_emplace(client, Bucket{static_cast<double>(burst), now, 0});
        Bucket& b = it->second;
        b.tokens = std::min<double>(burst, b.tokens + rate * std::chrono::duration<double>(now - b.last).count());
        b.last = now;
        if (b.pending >= kMaxPendingChecksPerClient || b.tokens < 1) return false;
        b.tokens -= 1;
        ++b.pending;
        return true;
    }
    void Done(const std::string& client) {
        if (auto it = buckets_.find(client); it != buckets_.end() && it->second.pending > 0) --it->second.pending;
    }

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point last;
        int pending;
    };
    static constexpr std::size_t kMaxClients = 8192;
    // Forgets the clients whose bucket is full again and who have nothing under way.
    void Prune(std::chrono::steady_clock::time_point now, double rate, int burst) {
        std::erase_if(buckets_, [&](const auto& e) {
            const Bucket& b = e.second;
            return b.pending == 0 && b.tokens + rate * std::chrono::duration<double>(now - b.last).count() >= burst;
        });
        if (buckets_.size() >= kMaxClients) std::erase_if(buckets_, [](const auto& e) { return e.second.pending == 0; });
    }
    std::unordered_map<std::string, Bucket> buckets_;
};

struct Shared {
    WebModule web;
    net::thread_pool workers;
    net::thread_pool checkers{2};  // password checks: slow by design, kept off every other thread
    // Checks under way, by authenticator and header: requests with the same header wait for the one check.
    std::mutex checksMutex;
    std::unordered_map<std::string, std::vector<std::function<void(bool)>>> checks;
    CheckBudget budget;
    std::chrono::seconds headerTimeout, bodyTimeout, idleTimeout;
    std::atomic<int> open{0};                // connections
    std::atomic<std::size_t> bodyBytes{0};   // request bodies held now
    std::atomic<bool> stopping{false};
    std::atomic<int> handshakes{0};          // TLS handshakes under way
    std::function<void()> connectionFreed;   // wakes the accept loops paused at a cap
    std::vector<std::shared_ptr<ReadPipeline>> pipelines;  // one per event loop
    Shared(WebSettings s, std::span<const Route> routes, int workerCount)
        : web(std::move(s), routes), workers(static_cast<std::size_t>(workerCount)) {}

    // A share of the body memory, or nothing when it would pass the limit.
    bool Reserve(std::size_t n) {
        std::size_t cur = bodyBytes.load();
        do {
            if (cur + n > web.Settings().maxBodyMemory) return false;
        } while (!bodyBytes.compare_exchange_weak(cur, cur + n));
        return true;
    }
};

constexpr int kMaxPendingChecks = 256;


// Short reads run on the I/O thread that read them, each allowed kBudget: one that runs out of it
// (a table locked by a long ERP job, a database that stops answering) is cancelled and run again
// on a worker, and for the next kPause every short read goes straight to the workers.
//
// Only while few connections are open: a loop runs its short reads one after the other, which is
// the fastest way for a few dozen devices, but with hundreds of connections ready at once the ones
// at the back of a loop's queue would wait behind every read before them (seconds, at a thousand
// devices). Then the workers wait on the database side by side, as for any other route.
struct ShortReads {
    static constexpr int kMaxConnections = 128;
    static constexpr auto kBudget = std::chrono::milliseconds(100);
    static constexpr auto kPause = std::chrono::seconds(1);
    std::atomic<std::chrono::steady_clock::rep> pausedUntil{0};

    bool Allowed() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() >= pausedUntil.load(std::memory_order_relaxed);
    }
    void Pause() {
        pausedUntil = (std::chrono::steady_clock::now() + kPause).time_since_epoch().count();
        spdlog::warn("a short read ran out of its {} ms on an I/O thread: short reads go to the workers for {} s",
                     kBudget.count(), kPause.count());
    }
};
ShortReads g_shortReads;

// The body memory a request holds, given back when the last holder lets go.
struct BodyShare {
    explicit BodyShare(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~BodyShare() { shared->bodyBytes.fetch_sub(bytes); }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    std::shared_ptr<Shared> shared;
    std::size_t bytes = 0;
};

// One client connection, plain or over TLS (then `context` is the certificate it was accepted with).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::shared_ptr<net::ssl::context> context = nullptr,
               ReadPipeline* pipeline = nullptr)
        : delay_(socket.get_executor()), shared_(std::move(shared)), context_(std::move(context)), pipeline_(pipeline) {
        if (context_) tls_.emplace(std::move(socket), *context_);
        else plain_.emplace(std::move(socket));
        shared_->open.fetch_add(1);
    }
    ~Connection() {
        EndHandshake();
        const int before = shared_->open.fetch_sub(1);
        if (before >= shared_->web.Settings().maxConnections && !shared_->stopping.load() && shared_->connectionFreed)
            shared_->connectionFreed();
    }

    void Start() {
        beast::error_code ec;
        auto ep = Tcp().socket().remote_endpoint(ec);
        if (!ec) {
            // An IPv4 client on the dual-stack socket is named by its IPv4 address.
            auto address = ep.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
            peer_ = address.to_string();
        }
        Tcp().socket().set_option(tcp::no_delay(true), ec);
        if (!tls_) return ReadHeader(shared_->headerTimeout);
        // The handshake and the first request's headers share the header timeout (the handshake
        // alone has at most kHandshakeTimeoutS of it).
        const auto deadline = std::chrono::steady_clock::now() + shared_->headerTimeout;
        Tcp().expires_after(std::min<std::chrono::seconds>(shared_->headerTimeout, std::chrono::seconds(kHandshakeTimeoutS)));
        handshaking_ = true;
        shared_->handshakes.fetch_add(1);
        tls_->async_handshake(net::ssl::stream_base::server, [self = shared_from_this(), deadline](beast::error_code hec) {
            self->EndHandshake();
            if (hec) return self->Close();
            self->Tcp().expires_at(deadline);
            self->ReadHeader(std::nullopt);
        });
    }

private:
    // A handshake over (done, failed or abandoned): a TLS port paused at the cap may accept again.
    void EndHandshake() {
        if (!handshaking_) return;
        handshaking_ = false;
        const int before = shared_->handshakes.fetch_sub(1);
        if (before >= kMaxHandshakes && !shared_->stopping.load() && shared_->connectionFreed) shared_->connectionFreed();
    }

    beast::tcp_stream& Tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
    // Runs `f` with the connection's stream, whichever it is.
    template <class F>
    void WithStream(F&& f) {
        if (tls_) f(*tls_);
        else f(*plain_);
    }

    // `timeout`: for the headers of the next request; none keeps the deadline already set.
    void ReadHeader(std::optional<std::chrono::seconds> timeout) {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(kMaxRequestSize);
        share_.reset();
        chunkHeader_ = nullptr;
        unread_ = false;
        waited_ = false;
        turn_ = false;
        if (timeout) Tcp().expires_after(*timeout);
        WithStream([this](auto& stream) {
            http::async_read_header(stream, buffer_, *parser_,
                                    beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
        });
    }

    void OnHeader(beast::error_code ec, std::size_t) {
        // A declared length past the limit fails the header read itself.
        if (ec == http::error::body_limit)
            return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(1)), parser_->get().version());
        if (ec) return Close();
        if (auto len = parser_->content_length(); len && *len > kMaxRequestSize) {
            return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(1)), parser_->get().version());
        }
        TakeHeader();
        if (!ReserveBody()) return Busy("request bodies in process");
        // Credentials are checked before the body is read, and never hashed on this thread.
        match_ = shared_->web.Match(*request_);
        if (!match_.route || match_.route->auth == Auth::None) return ReadBody();
        CheckCredentials();
    }

    // The request as the actions see it, from the parsed header.
    void TakeHeader() {
        auto& msg = parser_->get();
        request_ = std::make_shared<Request>();
        arrived_ = std::chrono::steady_clock::now();
        Request& request = *request_;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        auto q = request.target.find('?');
        request.path = q == std::string::npos ? request.target : request.target.substr(0, q);
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            request.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        request.remote = ClientAddress(peer_, request.Header("x-forwarded-for"), shared_->web.Settings().trustedProxies);
        request.secure = tls_.has_value();
        version_ = msg.version();
        keepAlive_ = msg.keep_alive();
        head_ = msg.method() == http::verb::head;
        hasBody_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    }

    // Body memory is taken before the body is read: a declared length at once, a chunked body
    // chunk by chunk. False when a declared length would pass the limit.
    bool ReserveBody() {
        share_ = std::make_shared<BodyShare>(shared_);
        if (auto len = parser_->content_length(); len && *len > 0) {
            if (!shared_->Reserve(static_cast<std::size_t>(*len))) return false;
            share_->bytes = static_cast<std::size_t>(*len);
        }
        if (parser_->chunked()) {
            // The parser keeps a reference to the callback: it lives in the connection.
            chunkHeader_ = [share = share_, shared = shared_.get()](std::uint64_t size, beast::string_view,
                                                                    beast::error_code& cec) {
                if (!shared->Reserve(static_cast<std::size_t>(size))) {
                    cec = net::error::no_buffer_space;
                    return;
                }
                share->bytes += static_cast<std::size_t>(size);
            };
            parser_->on_chunk_header(chunkHeader_);
        }
        request_->hold = share_;
        return true;
    }

    // What is known of the credentials without hashing lets the request on or refuses it; an
    // unknown header goes to the checker threads, in its turn when the client has been failing.
    void CheckCredentials() {
        Request& request = *request_;
        const std::string authorization(request.Header("authorization"));
        Authenticator& auth = Checker();
        switch (auth.Check(authorization, request.Header("cookie"))) {
            case Authenticator::Verdict::Session:
                request.preAuth = PreAuth::Session;
                if (!authorization.empty()) auth.RecordSuccess(request.remote, authorization);
                return ReadBody();
            case Authenticator::Verdict::Good:
                request.preAuth = PreAuth::Verified;
                auth.RecordSuccess(request.remote, authorization);
                return ReadBody();
            case Authenticator::Verdict::Bad:
                if (!authorization.empty()) auth.RecordFailure(request.remote, authorization);
                return Refused(authorization.empty() ? std::chrono::milliseconds(0)
                                                     : auth.Penalty(request.remote, authorization));
            case Authenticator::Verdict::Unknown:
                break;
        }
        // A client that has failed for this user has one new header at a time checked; the others
        // are refused, late, without being hashed. After a few failures each check waits too.
        if (auth.Failing(request.remote, authorization)) {
            const auto penalty = auth.Penalty(request.remote, authorization);
            if (!auth.TakeTurn(request.remote, authorization)) {
                auth.RecordFailure(request.remote, authorization);
                return Refused(std::max(penalty, std::chrono::milliseconds(250)));
            }
            turn_ = true;
            if (penalty.count() > 0) {
                Tcp().expires_never();
                delay_.expires_after(penalty);
                return delay_.async_wait([self = shared_from_this(), authorization](beast::error_code tec) {
                    self->waited_ = true;
                    if (!tec) return self->StartCheck(authorization);
                    self->EndTurn();
                });
            }
        }
        StartCheck(authorization);
    }

    // The authenticator of this request's route and header.
    Authenticator& Checker() { return shared_->web.AuthFor(match_.route, request_->Header("authorization")); }

    void EndTurn() {
        if (!turn_) return;
        turn_ = false;
        Checker().EndTurn(request_->remote, request_->Header("authorization"));
    }

    // The password check on the checker threads; requests with the same header wait for one check.
    void StartCheck(const std::string& authorization) {
        Tcp().expires_never();
        auto done = [self = shared_from_this()](bool ok) {
            net::dispatch(self->Tcp().get_executor(), [self, ok] {
                self->EndTurn();
                if (ok) {
                    self->request_->preAuth = PreAuth::Verified;
                    return self->ReadBody();
                }
                // Held back once, counting from when the request arrived: before the check when
                // it waited its turn, else now for what is left of the penalty.
                auto left = self->Checker().Penalty(self->request_->remote, self->request_->Header("authorization")) -
                            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  self->arrived_);
                self->Refused(self->waited_ ? std::chrono::milliseconds(0) : std::max(left, std::chrono::milliseconds(0)));
            });
        };
        // One check per header and authenticator: the same header may be checked for the
        // devices' routes and for the technician's page at once.
        Authenticator* checker = &Checker();
        std::string key = fmt::format("{}\n{}", static_cast<const void*>(checker), authorization);
        {
            std::lock_guard lock(shared_->checksMutex);
            if (auto it = shared_->checks.find(key); it != shared_->checks.end()) {
                it->second.push_back(std::move(done));
                return;
            }
            if (shared_->checks.size() >= kMaxPendingChecks) {
                EndTurn();
                return Busy("password checks waiting");
            }
            const WebSettings& ws = shared_->web.Settings();
            if (!shared_->budget.Take(request_->remote, ws.authCheckRate, ws.authCheckBurst)) {
                EndTurn();
                return Busy("password checks from this address");
            }
            shared_->checks[key].push_back(std::move(done));
        }
        net::post(shared_->checkers, [shared = shared_, checker, key = std::move(key), authorization,
                                      client = request_->remote] {
            const bool ok = checker->Verify(authorization);
            if (ok) checker->RecordSuccess(client, authorization);
            else checker->RecordFailure(client, authorization);
            std::vector<std::function<void(bool)>> waiting;
            {
                std::lock_guard lock(shared->checksMutex);
                waiting = std::move(shared->checks[key]);
                shared->checks.erase(key);
                shared->budget.Done(client);
            }
            for (auto& w : waiting) w(ok);
        });
    }

    // Refused credentials: the 401 goes out after `delay`; a body that was announced is not read
    // and the connection closes after the answer.
    void Refused(std::chrono::milliseconds delay) {
        request_->preAuth = PreAuth::Refused;
        auto answer = [self = shared_from_this()] {
            if (self->hasBody_) {
                self->keepAlive_ = false;
                self->unread_ = true;
                return self->Dispatch();
            }
            self->ReadBody();
        };
        if (delay.count() <= 0) return answer();
        Tcp().expires_never();
        delay_.expires_after(delay);
        delay_.async_wait([answer](beast::error_code ec) {
            if (!ec) answer();
        });
    }

    void ReadBody() {
        Tcp().expires_after(shared_->bodyTimeout);
        WithStream([this](auto& stream) {
            http::async_read(stream, buffer_, *parser_, beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
        });
    }

    void OnBody(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit)
            return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(2)), version_);
        if (ec == net::error::no_buffer_space) return Busy("request bodies in process");
        if (ec) return Close();
        Tcp().expires_never();
        request_->body = std::move(parser_->get().body());
        Dispatch();
    }

    // The request (body read, or refused without it) goes to its action.
    void Dispatch() {
        auto& metrics = Metrics::Instance();
        if (metrics.inProcess.fetch_add(1) >= kMaxRequestsInProcess) {
            metrics.inProcess.fetch_sub(1);
            ++metrics.rejected;
            Answer busy = ErrorObject(503, "EWebException", "Server busy: too many requests in process");
            busy.headers.emplace_back("Retry-After", "1");
            return Write(std::move(busy));
        }
        auto request = std::move(request_);
        share_.reset();  // the request holds its share now
        if (WebModule::Inline(match_) || request->preAuth == PreAuth::Refused) {
            // Nothing that blocks: answered here, no thread hand-off.
            Answer a = Run(*request, std::move(match_));
            return Write(std::move(a));
        }
        // Reads run on this thread only while few connections are open and none was held up.
        const bool shortReadsNow =
            shared_->open.load(std::memory_order_relaxed) <= ShortReads::kMaxConnections && g_shortReads.Allowed();
        if (shortReadsNow && match_.route && match_.route->pipelined && pipeline_) return Pipelined(std::move(request));
        if (shortReadsNow && WebModule::ShortRead(match_)) {
            std::optional<Answer> a;
            {
                // Only with a session that is idle now: nothing here waits for the pool.
                db::IdleLoan loan(db::kErp, ShortReads::kBudget);
                if (loan) {
                    try {
                        a = shared_->web.Handle(*request, match_);
                    } catch (const ERunElsewhere&) {
                        g_shortReads.Pause();  // nothing was answered: the worker runs it again
                    } catch (const std::exception& e) {
                        a = ErrorObject(500, "Exception", e.what());
                    }
                }
            }
            if (a) {
                Metrics::Instance().inProcess.fetch_sub(1);
                request.reset();
                return Write(std::move(*a));
            }
        }
        net::post(shared_->workers, [self = shared_from_this(), request, match = std::move(match_)]() mutable {
            Answer a = self->Run(*request, std::move(match));
            request.reset();  // the body's memory goes back before the answer is written
            net::dispatch(self->Tcp().get_executor(),
                          [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
        });
    }

    // A request counted in process until it is answered: released once when its answer is made,
    // or by its end when it never is (a loop stopped with it queued).
    struct InProcess {
        bool counted = true;
        void Release() {
            if (std::exchange(counted, false)) Metrics::Instance().inProcess.fetch_sub(1);
        }
        ~InProcess() { Release(); }
    };
    // A short read taken up to its action, while its rows are awaited.
    struct Awaiting {
        std::shared_ptr<Request> request;
        WebModule::Taken taken;
        InProcess inProcess;
    };

    // A read whose statements go out on the loop's own session with the others of this turn; its
    // answer is written when their rows come. Handed back (no session, the database slow or
    // away, its own error), it runs on a worker as any request.
    void Pipelined(std::shared_ptr<Request> request) {
        auto w = std::make_shared<Awaiting>();
        w->request = std::move(request);
        shared_->web.Begin(*w->request, std::move(match_), w->taken);
        if (!w->taken.context) return Finished(*w);  // refused before the action
        const PipelinedRead& read = *w->taken.route->pipelined;
        auto params = read.params(*w->taken.context);
        const bool sent = pipeline_->Submit(read, std::move(params), [self = shared_from_this(), w](std::vector<PGresult*> rows) {
            if (rows.empty()) return self->RunOnWorker(w);
            std::vector<db::ResultSet> sets(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) sets[i] = db::ResultSet(rows[i]);
            const Route& route = *w->taken.route;
            try {
                w->taken.answer =
                    WebModule::Guarded(route, [&] { return route.pipelined->render(*w->taken.context, sets); });
            } catch (const std::exception&) {
                return self->RunOnWorker(w);  // nothing answered yet: the route runs as always
            }
            self->Finished(*w);
        });
        if (!sent) RunOnWorker(std::move(w));
    }

    void Finished(Awaiting& w) {
        Answer a = shared_->web.Finish(*w.request, w.taken);
        w.inProcess.Release();
        Write(std::move(a));
    }

    void RunOnWorker(std::shared_ptr<Awaiting> w) {
        net::post(shared_->workers, [self = shared_from_this(), w = std::move(w)] {
            Answer a;
            try {
                a = self->shared_->web.Complete(*w->request, w->taken);
            } catch (const std::exception& e) {
                a = ErrorObject(500, "Exception", e.what());
            }
            w->inProcess.Release();
            net::dispatch(self->Tcp().get_executor(), [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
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

    // The answer goes out as its head and its body in one write (one sendmsg of both).
    struct Outgoing {
        std::string head, body;
    };
    void Write(Answer&& a) {
        request_.reset();
        share_.reset();
        auto out = std::make_shared<Outgoing>();
        out->head = AnswerHead(a, shared_->web.Settings().serverName, version_, keepAlive_, a.body.size());
        if (!head_) out->body = std::move(a.body);
        if (tls_) {
            // Over TLS as one buffer: the records copy it anyway, and the TLS stream did not carry
            // a large second buffer through (the answer hung after its head).
            out->head += out->body;
            out->body.clear();
        }
        const std::array<net::const_buffer, 2> buffers{net::buffer(out->head), net::buffer(out->body)};
        Tcp().expires_after(shared_->bodyTimeout);
        WithStream([this, &out, &buffers](auto& stream) {
            net::async_write(stream, buffers, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                if (ec) return self->Close();
                if (!self->keepAlive_) return self->unread_ ? self->Linger() : self->Close();
                self->ReadHeader(self->shared_->idleTimeout);
            });
        });
    }

    // Answers and closes: the rest of the request is not read.
    void Refuse(Answer&& a, unsigned version) {
        version_ = version;
        keepAlive_ = false;
        head_ = false;
        unread_ = true;
        Write(std::move(a));
    }

    // After an answer given before the request's body was read: no more sending, and what the
    // client still sends is read and dropped for a moment, so that closing with unread data
    // (a reset) does not destroy the answer before the client has read it.
    void Linger() {
        beast::error_code ec;
        Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
        Tcp().expires_after(std::chrono::seconds(2));
        drained_ = 0;
        Drain();
    }
    void Drain() {
        auto buf = std::make_shared<std::array<char, 16384>>();
        Tcp().async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > (8u << 20)) return self->Close();
            self->Drain();
        });
    }

    void Busy(std::string_view what) {
        Answer busy = ErrorObject(503, "EWebException", fmt::format("Server busy: too many {}", what));
        busy.headers.emplace_back("Retry-After", "1");
        Refuse(std::move(busy), version_);
    }

    void Close() {
        beast::error_code ec;
        Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
        Tcp().socket().close(ec);
    }

    net::steady_timer delay_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<net::ssl::context> context_;  // outlives the TLS stream that uses it
    ReadPipeline* pipeline_;                      // the loop's batched reads (owned by Shared)
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Request> request_;
    std::shared_ptr<BodyShare> share_;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeader_;
    RouteMatch match_;
    std::string peer_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool head_ = false;
    bool hasBody_ = false;
    bool unread_ = false;       // the answer went out before the request was read whole
    bool waited_ = false;       // this request's credentials waited their turn already
    bool handshaking_ = false;  // counted among the TLS handshakes under way
    bool turn_ = false;         // it holds its client's turn to have a header checked
    std::chrono::steady_clock::time_point arrived_;  // when the request's headers were read
    std::size_t drained_ = 0;
};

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
        for (int i = 0; i < std::max(1, Settings.ioThreads); ++i) iocs_.push_back(std::make_unique<net::io_context>());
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

namespace {
// A field value as Beast keeps it: without blanks or tabs at either end.
std::string_view FieldValue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}
void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += FieldValue(value);
    out += "\r\n";
}
}  // namespace

std::string AnswerHead(const Answer& a, std::string_view serverName, unsigned version, bool keepAlive,
                       std::size_t bodySize) {
    std::string out;
    out.reserve(160 + a.contentType.size() + serverName.size());
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {:03} ", version / 10, version % 10, std::clamp(a.status, 0, 999));
    if (a.reason.empty()) {
        const auto reason = http::obsolete_reason(static_cast<http::status>(a.status));
        out.append(reason.data(), reason.size());
    } else {
        // The reason text is the message, printable characters only: a line end would split
        // the status line, and other control bytes have no place in it either.
        for (char c : a.reason) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    out += "\r\n";
    AppendField(out, "Server", serverName);
    AppendField(out, "Content-Type", a.contentType);
    for (const auto& [k, v] : a.headers) AppendField(out, k, v);
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, bodySize).ptr;
    AppendField(out, "Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
    if (version >= 11 && !keepAlive) AppendField(out, "Connection", "close");
    if (version < 11 && keepAlive) AppendField(out, "Connection", "keep-alive");
    out += "\r\n";
    return out;
}

std::unique_ptr<HttpHost> CreateHttpHost(int port) {
    return std::make_unique<BeastHost>(port, std::nullopt, ApiRoutes(), Settings.workers);
}

std::unique_ptr<HttpHost> CreateHttpHost(int port, WebSettings settings, std::span<const Route> routes, int workers) {
    return std::make_unique<BeastHost>(port, std::move(settings), routes, workers);
}
