/*
 * A blocking HTTP/1.1 client for the loopback address, plain or over TLS, with helpers for Basic
 * credentials and compressed bodies. Request writes a request through Send and takes its response
 * with Read, which calls Fill until buf_ holds enough. Bytes beyond one response stay in buf_ for
 * the next Read, so a connection can carry many requests, and responses come out in the order they
 * arrive. Raw text can also be given to Send directly, with one Read for each response expected.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

// Read stores the names in lower case, so `name` must be lower case too. The first match wins, and
// an absent header reads as empty.
std::string HttpResult::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

HttpClient::HttpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No destructor runs when this constructor throws, so the socket is closed here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The delegated constructor has finished by the time this body runs, so a throw from here does run
// the destructor, which closes the socket. SIGPIPE is ignored for the whole process because
// SSL_write cannot pass MSG_NOSIGNAL as Send does.
HttpClient::HttpClient(int port, const std::string& caFile) : HttpClient(port) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) throw std::runtime_error("no CA file");
    ssl_ = SSL_new(ctx_);
    // The certificate must name this IP address; it has to be set before the handshake, which does
    // the checking.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        // Cleared because the destructor still runs after the throw and would free both a second
        // time.
        ssl_ = nullptr;
        ctx_ = nullptr;
        throw std::runtime_error("TLS handshake failed");
    }
}

std::string HttpClient::PeerSubject() const {
    if (!ssl_) return {};
    // The get1 form returns a reference of our own, released below.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return std::string("CN=") + buf;
}

HttpClient::~HttpClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

// Loops because a write may take only part of the data. A failure is not reported here; it shows
// when the next Read finds no response.
void HttpClient::Send(std::string_view raw) {
    while (!raw.empty()) {
        ssize_t n = ssl_ ? SSL_write(ssl_, raw.data(), static_cast<int>(raw.size()))
                         : ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        raw.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool HttpClient::Fill(int timeoutMs) {
    char tmp[65536];
    for (;;) {
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
        // then could wait out the timeout with data at hand.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
        }
        ssize_t n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
        // A TLS record without data (a session ticket): wait for the next one.
        if (ssl_ && n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

HttpResult HttpClient::Read(int timeoutMs) {
    HttpResult r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        // closed is set on a timeout as well as on a real end of the connection, and status is
        // then not filled in.
        if (!Fill(timeoutMs)) {
            r.closed = true;
            return r;
        }
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at position 9 and the reason at 13.
    r.status = std::stoi(status.substr(9, 3));
    r.reason = status.size() > 13 ? status.substr(13) : "";
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    // Stays 0 without a Content-Length header, and the body is then empty.
    std::size_t length = 0;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        r.headers.emplace_back(name, value);
        pos = e + 2;
    }
    // If the data stops early, the body is returned short and closed is not set.
    while (buf_.size() < length)
        if (!Fill(timeoutMs)) break;
    r.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return r;
}

HttpResult HttpClient::Get(std::string_view path, std::string_view headers) {
    return Request("GET", path, headers, "");
}

// `headers` must be whole lines, each ending in CRLF as BasicHeader makes them, since the blank
// line follows directly.
HttpResult HttpClient::Request(std::string_view method, std::string_view path, std::string_view headers,
                               std::string_view body) {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" +
                      std::string(headers);
    // A POST states its length even when the body is empty, so the server need not guess.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    Send(req);
    return Read();
}

// Three bytes become four characters of six bits each, "Man" giving "TWFu". The rest is padded:
// "M" gives "TQ==" and "Ma" gives "TWE=".
std::string Base64(std::string_view s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    while (i + 2 < s.size()) {
        unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                     static_cast<unsigned char>(s[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
        i += 3;
    }
    if (s.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(s[i]) << 16;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (s.size() - i == 2) {
        unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string BasicHeader(std::string_view user, std::string_view password) {
    return "Authorization: Basic " + Base64(std::string(user) + ":" + std::string(password)) + "\r\n";
}

std::string Inflate(std::string_view data, bool gzip) {
    z_stream zs{};
    // 15 is the largest window and expects a zlib header; adding 16 makes zlib expect a gzip one.
    inflateInit2(&zs, gzip ? 15 + 16 : 15);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Done in one call, so the result must fit the 1 MiB buffer; a larger or incomplete stream
    // does not reach Z_STREAM_END and throws, after zlib's state is released.
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
    return out;
}
