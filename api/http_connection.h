#pragma once
// One client connection: reads a request, has its credentials checked, hands it to its action
// and writes the answer. Its steps are spread over http_connection.cpp (reading),
// http_credentials.cpp, http_dispatch.cpp and http_answer.cpp.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_shared.h"
#include "api/metrics.h"
#include "api/router.h"
#include "api/web_module.h"

namespace httpd {

// One client connection, plain or over TLS (then `context` is the certificate it was accepted with).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::shared_ptr<net::ssl::context> context = nullptr, ReadPipeline* pipeline = nullptr);
    ~Connection();

    void Start();

private:
    void EndHandshake();

    beast::tcp_stream& Tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
    // Runs `f` with the connection's stream, whichever it is.
    template <class F>
    void WithStream(F&& f) {
        if (tls_) f(*tls_);
        else f(*plain_);
    }

    void ReadHeader(std::optional<std::chrono::seconds> timeout);

    void OnHeader(beast::error_code ec, std::size_t);

    void TakeHeader();

    bool ReserveBody();

    void CheckCredentials();

    Authenticator& Checker();

    void EndTurn();

    void StartCheck(const std::string& authorization);

    void Refused(std::chrono::milliseconds delay);

    void ReadBody();

    void OnBody(beast::error_code ec, std::size_t);

    void Dispatch();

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

    void Pipelined(std::shared_ptr<Request> request);

    void Finished(Awaiting& w);

    void RunOnWorker(std::shared_ptr<Awaiting> w);
    void InCoroutine(std::function<Answer()> work);

    Answer Run(const Request& request, RouteMatch match);

    // The answer goes out as its head and its body in one write (one sendmsg of both).
    struct Outgoing {
        std::string head, body;
    };
    void Write(Answer&& a);
    std::size_t SendNow(const std::array<net::const_buffer, 2>& buffers);
    void Written();

    void Refuse(Answer&& a, unsigned version);

    void Linger();
    void Drain();

    void Busy(std::string_view what);

    void Close();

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

}  // namespace httpd
