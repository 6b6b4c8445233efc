// libFuzzer target: what the server does with the bytes of a request before an action runs, as
// pure functions, without a socket. The input is the raw request: Beast's parser with the
// server's limits, the request as the connection builds it (method, target, path, headers with
// lower-case names, the client behind trusted proxies), the route table's router, the
// conversion of the path parameters, the Basic header and the session cookie.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "api/http_request_head.h"
#include "api/http_types.h"
#include "api/router.h"
#include "api/web_module.h"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {
const Router& TheRouter() {
    static const Router router(ApiRoutes());
    return router;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::size_t ParamCount(std::string_view pattern) {
    std::size_t n = 0;
    for (auto at = pattern.find("($"); at != std::string_view::npos; at = pattern.find("($", at + 2)) ++n;
    return n;
}

bool Within(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(kMaxRequestSize);
    parser.eager(true);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    beast::error_code ec;
    while (!rest.empty() && !parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec == http::error::need_more) break;  // the request goes on past these bytes
        if (ec) return 0;                         // refused: the connection closes
        if (used == 0) break;
        rest.remove_prefix(used);
    }
    if (!parser.is_header_done()) return 0;

    // The request as the connection builds it from the header.
    const auto& msg = parser.get();
    Request request;
    ReadRequestHead(msg, request);
    static const std::vector<std::string> kProxies = {"10.0.0.1", "10.0.0.2", "::1"};
    request.remote = ClientAddress("10.0.0.1", request.Header("x-forwarded-for"), kProxies);
    if (request.remote.empty()) Fail("no client address");
    if (ClientAddress("192.0.2.7", request.Header("x-forwarded-for"), kProxies) != "192.0.2.7")
        Fail("an untrusted peer named another client");

    // Routing and the path parameters.
    RouteMatch m = TheRouter().Match(request.method, request.path);
    if (m.route) {
        if (m.route->method != request.method) Fail("route of another method");
        if (m.params.size() != ParamCount(m.route->pattern)) Fail("parameters and pattern disagree");
        if (auto refused = ConvertParams(*m.route, m.params)) {
            if (refused->status != 400) Fail("a conversion refused with another status");
        } else {
            for (std::size_t i = 0; i < m.params.size() && i < m.route->types.size(); ++i)
                if (m.route->types[i] == 'D' && !std::isfinite(m.params[i].number)) Fail("a float that is not finite");
        }
    }

    // Credentials: the Basic header and the session cookie.
    std::string user, password;
    if (Authenticator::ParseBasic(request.Header("authorization"), user, password) &&
        (user.find(':') != std::string::npos || password.find(':') != std::string::npos))
        Fail("a colon inside the user or the password");
    const std::string_view cookies = request.Header("cookie");
    if (!Within(CookieValue(cookies, kSessionCookie), cookies)) Fail("a cookie value outside its header");
    return 0;
}
