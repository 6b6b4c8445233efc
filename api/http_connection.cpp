// A connection's set-up and the reading of a request: its header, then its body.
#include "api/http_connection.h"
#include "api/http_request_head.h"

#include <boost/asio/ip/v6_only.hpp>

#include "api/metrics.h"
#include "server/error.h"

namespace httpd {

Connection::Connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::shared_ptr<net::ssl::context> context,
                       ReadPipeline* pipeline)
    : delay_(socket.get_executor()), shared_(std::move(shared)), context_(std::move(context)), pipeline_(pipeline) {
    if (context_) tls_.emplace(std::move(socket), *context_);
    else plain_.emplace(std::move(socket));
    shared_->open.fetch_add(1);
}

Connection::~Connection() {
    EndHandshake();
    const int before = shared_->open.fetch_sub(1);
    if (before >= shared_->web.Settings().maxConnections && !shared_->stopping.load() && shared_->connectionFreed)
        shared_->connectionFreed();
}

void Connection::Start() {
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

// A handshake over (done, failed or abandoned): a TLS port paused at the cap may accept again.
void Connection::EndHandshake() {
    if (!handshaking_) return;
    handshaking_ = false;
    const int before = shared_->handshakes.fetch_sub(1);
    if (before >= kMaxHandshakes && !shared_->stopping.load() && shared_->connectionFreed) shared_->connectionFreed();
}

// `timeout`: for the headers of the next request; none keeps the deadline already set.
void Connection::ReadHeader(std::optional<std::chrono::seconds> timeout) {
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

void Connection::OnHeader(beast::error_code ec, std::size_t) {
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
void Connection::TakeHeader() {
    auto& msg = parser_->get();
    request_ = std::make_shared<Request>();
    arrived_ = std::chrono::steady_clock::now();
    Request& request = *request_;
    ReadRequestHead(msg, request);
    request.remote = ClientAddress(peer_, request.Header("x-forwarded-for"), shared_->web.Settings().trustedProxies);
    request.secure = tls_.has_value();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    hasBody_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
}

// Body memory is taken before the body is read: a declared length at once, a chunked body
// chunk by chunk. False when a declared length would pass the limit.
bool Connection::ReserveBody() {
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

void Connection::ReadBody() {
    Tcp().expires_after(shared_->bodyTimeout);
    WithStream([this](auto& stream) {
        http::async_read(stream, buffer_, *parser_, beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
    });
}

void Connection::OnBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit)
        return Refuse(ErrorObject(413, "EWebException", RequestTooLargeMessage(2)), version_);
    if (ec == net::error::no_buffer_space) return Busy("request bodies in process");
    if (ec) return Close();
    Tcp().expires_never();
    request_->body = std::move(parser_->get().body());
    Dispatch();
}

}  // namespace httpd

void ReadRequestHead(const boost::beast::http::request_header<>& head, Request& request) {
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    const auto q = request.target.find('?');
    request.path = q == std::string::npos ? request.target : request.target.substr(0, q);
    for (const auto& f : head) {
        std::string name(f.name_string());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        request.headers.emplace_back(std::move(name), std::string(f.value()));
    }
}
