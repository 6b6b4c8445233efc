#include "api/web_module.h"

#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/compress.h"
#include "api/metrics.h"
#include "api/static_files.h"
#include "server/db.h"
#include "server/error.h"
#include "server/text.h"

namespace {
std::atomic<WebModule*> g_current{nullptr};

// A path that matched no route goes to the log without what may follow a login route: under
// /api/acesso/ (in any case) only the operation's name is kept, never a later segment.
std::string LoggablePath(std::string_view path) {
    std::string shown(path.substr(0, std::min<std::size_t>(path.size(), 200)));
    constexpr std::string_view kAccess = "/api/acesso/";
    if (shown.size() >= kAccess.size() && EqualsNoCase(std::string_view(shown).substr(0, kAccess.size()), kAccess)) {
        auto third = shown.find('/', kAccess.size());
        if (third != std::string::npos) shown = shown.substr(0, third) + "/...";
    }
    return shown;
}
}  // namespace

WebModule* CurrentWebModule() { return g_current.load(); }
void SetCurrentWebModule(WebModule* module) { g_current.store(module); }

std::string RequestTooLargeMessage(int stage) {
    return fmt::format("Request size exceeded the max allowed size [{} KiB] ({})", kMaxRequestSize / 1024, stage);
}

WebModule::WebModule(WebSettings settings, std::span<const Route> routes)
    : settings_(std::move(settings)),
      router_(routes),
      auth_(settings_.apiUser, settings_.apiPasswordHash, settings_.maxSessions) {}

Answer WebModule::Unauthorized(const Request& request) const {
    Answer a;
    a.status = 401;
    a.headers.emplace_back("WWW-Authenticate", "Basic realm='" + settings_.realm + "'");
    if (request.Header("accept").find("text/html") != std::string_view::npos) {
        a.contentType = "text/html";
        a.body = fmt::format("<html><body><h1>{}</h1><p>{}</p></body></html>", "401: Not authorized",
                             settings_.serverName);
    } else {
        a.contentType = "text/plain";
        a.body = "401: Not authorized\r\n" + settings_.serverName;
    }
    return a;
}

Answer WebModule::Handle(const Request& request, RouteMatch m) {
    const auto started = std::chrono::steady_clock::now();
    std::string_view path = request.path;
    Answer answer;
    std::string unmatched;
    std::string_view label;  // the route pattern, or the (shortened) path of no route
    if (!m.route) {
        unmatched = LoggablePath(path);
        label = unmatched;
        std::string_view rel = path;
        if (auto fromFiles = ServeStaticFile(settings_.documentRoot, request.method, rel)) {
            answer = std::move(*fromFiles);
        } else {
            answer = ErrorObject(404, "EWebException", "[EWebException] Not Found");
        }
    } else {
        const Route& route = *m.route;
        label = route.pattern;
        const db::faults::RequestScope crashScope(path);
        std::string newSession;
        if (route.auth == Auth::Basic &&
            (request.preAuth == PreAuth::Refused ||
             !auth_.Authenticate(request.Header("authorization"), request.Header("cookie"), newSession,
                                 request.preAuth == PreAuth::Verified))) {
            answer = Unauthorized(request);
        } else if (auto refused = ConvertParams(route, m.params)) {
            answer = std::move(*refused);
        } else {
            Context ctx(request, route, std::move(m.params));
            try {
                answer = route.action(ctx);
            } catch (const ERunElsewhere&) {
                throw;  // run again where it may wait: nothing to answer yet
            } catch (const Error& e) {
                answer = AnswerForError(route.errors, e.ClassName(), e.what());
            } catch (const std::exception& e) {
                answer = AnswerForError(route.errors, "Exception", e.what());
            }
        }
        if (!newSession.empty())
            answer.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly{}", kSessionCookie, newSession,
                                                                  request.secure ? "; Secure" : ""));
    }
    CompressAnswer(request.Header("accept-encoding"), answer);
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Paths that match no route count under one label, so the metrics stay bounded.
    Metrics::Instance().Observe(m.route ? m.route->pattern : std::string_view("(no route)"), answer.status, elapsed);
    if (settings_.accessLog)
        spdlog::info("{} {} {} {} {}us {}", request.method, label, answer.status, answer.body.size(), elapsed.count(),
                     request.remote);
    return answer;
}
