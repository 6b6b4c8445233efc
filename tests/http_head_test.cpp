// The head of every answer, byte for byte as Beast's serializer writes the message the server
// built before it wrote heads itself: the status line, the fields in their order, the length and
// the connection's fate.
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "api/http_server.h"

namespace http = boost::beast::http;

namespace {
// Fills a Beast response from the Answer and returns its serialized head alone. The body is set
// too, since prepare_payload takes the Content-Length from it.
std::string BeastHead(const Answer& a, const std::string& serverName, unsigned version, bool keepAlive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(a.status));
    if (!a.reason.empty()) {
        std::string reason = a.reason;
        // A CR or LF left in the reason would end the status line early, so each control character
        // becomes one space: "a\r\nb" turns into "a", two spaces, "b".
        for (char& c : reason)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        res.reason(reason);
    }
    res.set(http::field::server, serverName);
    res.set(http::field::content_type, a.contentType);
    // insert adds a field even when the name is already there, where set would replace the earlier
    // one.
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    res.body() = a.body;
    res.prepare_payload();
    // Comes after prepare_payload because fields are written in the order they were added:
    // Content-Length first, then Connection.
    res.keep_alive(keepAlive);
    http::response_serializer<http::string_body> sr(res);
    // With split on, the first call of next hands over the header buffers without the body, so a
    // single call is enough.
    sr.split(true);
    std::string out;
    boost::system::error_code ec;
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(boost::beast::buffer_bytes(buffers));
    });
    return out;
}
}  // namespace

// Nine answers, two versions, two connection fates and two server names give 72 comparisons.
TEST(AnswerHead, IsWhatBeastWritesForEveryKindOfAnswer) {
    Answer ok;
    ok.body = R"({"a":1})";
    Answer cookie = ok;
    cookie.headers = {{"Set-Cookie", "dtsessionid=s1.1.x.y; Path=/; HttpOnly; SameSite=Strict"},
                      {"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
    Answer unauthorized;
    unauthorized.status = 401;
    unauthorized.contentType = "text/plain";
    unauthorized.body = "401: Not authorized\r\nserver";
    unauthorized.headers = {{"WWW-Authenticate", "Basic realm='x'"}};
    Answer refused = ErrorObject(500, "EBoom", "falhou \"aqui\"\r\nlinha\t2\x7f");
    Answer busy = ErrorObject(503, "EWebException", "Server busy: too many requests in process");
    busy.headers = {{"Retry-After", "1"}};
    Answer blanks = ok;
    blanks.headers = {{"Cache-Control", "  no-store\t "}};
    Answer empty;
    empty.status = 201;
    empty.body.clear();
    Answer misdirected = ErrorObject(421, "EWebException", "");
    // With no reason BeastHead leaves the field unset, and Beast writes the standard phrase of the
    // status.
    misdirected.reason.clear();
    Answer notFound;
    notFound.status = 404;
    notFound.contentType = "text/html";
    notFound.body = std::string(70000, 'x');
    for (const Answer* a : {&ok, &cookie, &unauthorized, &refused, &busy, &blanks, &empty, &misdirected, &notFound})
        for (unsigned version : {10u, 11u})
            for (bool keepAlive : {true, false}) {
                for (const char* server : {"DozaDeNFCe", ""})
                    EXPECT_EQ(AnswerHead(*a, server, version, keepAlive, a->body.size()),
                              BeastHead(*a, server, version, keepAlive))
                        << a->status << " HTTP " << version << (keepAlive ? " keep-alive" : " close");
            }
}
