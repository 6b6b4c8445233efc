#pragma once
// A plain HTTP/1.1 client over a real socket, for tests.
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

class HttpClient {
public:
    explicit HttpClient(int port);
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

private:
    bool Fill(int timeoutMs);
    int fd_ = -1;
    std::string buf_;
};

std::string Base64(std::string_view s);
std::string BasicHeader(std::string_view user, std::string_view password);
// Inflates a gzip (gzip = true) or zlib body.
std::string Inflate(std::string_view data, bool gzip);
