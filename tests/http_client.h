#pragma once
// A plain HTTP/1.1 client over a real socket, for tests; over TLS when given a CA.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpResult {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool closed = false;  // the server closed the connection instead of answering
    std::string Header(std::string_view lowerName) const;
};

struct ssl_st;
struct ssl_ctx_st;

class HttpClient {
public:
    explicit HttpClient(int port);
    // The same over TLS, trusting the certificates signed by `caFile` (PEM) and checking that the
    // server's names 127.0.0.1. Throws when the handshake fails.
    HttpClient(int port, const std::string& caFile);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void Send(std::string_view raw);
    HttpResult Read(int timeoutMs = 30000);
    // GET with optional extra header lines ("Name: value\r\n" each).
    HttpResult Get(std::string_view path, std::string_view headers = "");
    HttpResult Request(std::string_view method, std::string_view path, std::string_view headers,
                       std::string_view body);
    bool Connected() const { return fd_ >= 0; }
    // TLS: the subject of the certificate the server showed ("CN=localhost").
    std::string PeerSubject() const;

private:
    bool Fill(int timeoutMs);
    int fd_ = -1;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string buf_;
};

std::string Base64(std::string_view s);
std::string BasicHeader(std::string_view user, std::string_view password);
// Inflates a gzip (gzip = true) or zlib body.
std::string Inflate(std::string_view data, bool gzip);
