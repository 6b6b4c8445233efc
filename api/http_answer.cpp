// Writing answers: the head made here, head and body in one write; answers that close the
// connection, and the lingering read after an answer given before its request was read whole.
#include "api/http_connection.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "api/http_server.h"

namespace httpd {

void Connection::Write(Answer&& a) {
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
    std::array<net::const_buffer, 2> buffers{net::buffer(out->head), net::buffer(out->body)};
    // In plain HTTP the whole answer is offered to the socket in one call first: most answers go
    // out whole there and then, and a large one does not go out in the 64 KiB writes of a
    // composed write (each of them a wake-up of the reader); what the socket did not take follows
    // as the socket takes it.
    if (!tls_) {
        const std::size_t sent = SendNow(buffers);
        if (sent == SIZE_MAX) return Close();
        if (sent == out->head.size() + out->body.size()) return Written();
        const std::size_t ofHead = std::min(sent, out->head.size());
        buffers[0] = net::buffer(out->head) + ofHead;
        buffers[1] = net::buffer(out->body) + (sent - ofHead);
    }
    Tcp().expires_after(shared_->bodyTimeout);
    WithStream([this, &out, &buffers](auto& stream) {
        net::async_write(stream, buffers, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->Written();
        });
    });
}

// One non-blocking send of what `buffers` hold: the bytes the socket took (0 when it took none
// now), SIZE_MAX when the connection failed.
std::size_t Connection::SendNow(const std::array<net::const_buffer, 2>& buffers) {
    auto& socket = Tcp().socket();
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t sent = socket.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return 0;
    return ec ? SIZE_MAX : sent;
}

// The answer is out: the next request, or the end of the connection.
void Connection::Written() {
    if (!keepAlive_) return unread_ ? Linger() : Close();
    ReadHeader(shared_->idleTimeout);
}

// Answers and closes: the rest of the request is not read.
void Connection::Refuse(Answer&& a, unsigned version) {
    version_ = version;
    keepAlive_ = false;
    head_ = false;
    unread_ = true;
    Write(std::move(a));
}

// After an answer given before the request's body was read: no more sending, and what the
// client still sends is read and dropped for a moment, so that closing with unread data
// (a reset) does not destroy the answer before the client has read it.
void Connection::Linger() {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    Tcp().expires_after(std::chrono::seconds(2));
    drained_ = 0;
    Drain();
}

void Connection::Drain() {
    auto buf = std::make_shared<std::array<char, 16384>>();
    Tcp().async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > (8u << 20)) return self->Close();
        self->Drain();
    });
}

void Connection::Busy(std::string_view what) {
    Answer busy = ErrorObject(503, "EWebException", fmt::format("Server busy: too many {}", what));
    busy.headers.emplace_back("Retry-After", "1");
    Refuse(std::move(busy), version_);
}

void Connection::Close() {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    Tcp().socket().close(ec);
}

}  // namespace httpd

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
        const auto reason = httpd::http::obsolete_reason(static_cast<httpd::http::status>(a.status));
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
