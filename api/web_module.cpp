#include "api/web_module.h"

#include <sodium.h>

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
// /api/acesso/ (in any case, however many slashes part the segments) only the operation's name
// is kept, never a later segment.
std::string LoggablePath(std::string_view path) {
    std::string collapsed;
    for (char c : path) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
        collapsed += c;
    }
    constexpr std::string_view kAccess = "/api/acesso/";
    if (collapsed.size() >= kAccess.size() && EqualsNoCase(std::string_view(collapsed).substr(0, kAccess.size()), kAccess)) {
        const auto third = collapsed.find('/', kAccess.size());
        if (third != std::string::npos) return collapsed.substr(0, std::min<std::size_t>(third, 200)) + "/...";
    }
    return std::string(path.substr(0, std::min<std::size_t>(path.size(), 200)));
}

// "host:port" of an Origin ("http://host:port"), the scheme left aside.
std::string_view OriginAuthority(std::string_view origin) {
    if (auto at = origin.find("://"); at != std::string_view::npos) origin.remove_prefix(at + 3);
    if (auto slash = origin.find('/'); slash != std::string_view::npos) origin = origin.substr(0, slash);
    return origin;
}

// A request a browser sent on behalf of another site: a navigation, form or fetch that a page of
// another origin started (Sec-Fetch-Site), or one whose Origin is not this server as the request
// names it (Host). The handhelds, curl and the app send neither header.
bool CrossSite(const Request& request) {
    const std::string_view site = request.Header("sec-fetch-site");
    if (EqualsNoCase(site, "cross-site") || EqualsNoCase(site, "same-site")) return true;
    if (!request.HasHeader("origin")) return false;
    return !EqualsNoCase(OriginAuthority(request.Header("origin")), request.Header("host"));
}

// The host part of a Host header: "[::1]:8080" -> "::1", "posto.lan:8080" -> "posto.lan".
std::string_view HostName(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(1, close - 1);
    }
    if (const auto colon = host.find(':'); colon != std::string_view::npos) return host.substr(0, colon);
    return host;
}
}  // namespace

bool HostAllowed(const std::vector<std::string>& allowed, std::string_view hostHeader) {
    if (allowed.empty() || hostHeader.empty()) return true;
    const std::string_view name = HostName(hostHeader);
    for (const auto& a : allowed)
        if (EqualsNoCase(a, name)) return true;
    return false;
}

std::string_view BrowserOnlySign(const Request& request) {
    if (EqualsNoCase(request.Header("sec-fetch-mode"), "navigate")) return "Sec-Fetch-Mode: navigate";
    const std::string_view dest = request.Header("sec-fetch-dest");
    for (std::string_view shown : {"document", "iframe", "frame", "fencedframe", "image"})
        if (EqualsNoCase(dest, shown)) return "Sec-Fetch-Dest";
    if (request.HasHeader("upgrade-insecure-requests")) return "Upgrade-Insecure-Requests";
    // A link followed from a page of another host (or port), compared as Origin is with Host.
    if (request.HasHeader("referer") &&
        !EqualsNoCase(OriginAuthority(request.Header("referer")), request.Header("host")))
        return "Referer";
    return {};
}

WebModule* CurrentWebModule() { return g_current.load(); }
void SetCurrentWebModule(WebModule* module) { g_current.store(module); }

std::string RequestTooLargeMessage(int stage) {
    return fmt::format("Request size exceeded the max allowed size [{} KiB] ({})", kMaxRequestSize / 1024, stage);
}

WebModule::WebModule(WebSettings settings, std::span<const Route> routes)
    : settings_(std::move(settings)),
      router_(routes),
      auth_(settings_.apiUser, settings_.apiPasswordHash,
            {settings_.sessionKey, settings_.passwordStamp, settings_.sessionMaxAgeS}),
      statusAuth_(settings_.statusUser, settings_.statusPasswordHash, {.key = {}, .passwordStamp = {}, .maxAgeS = 0, .sessions = false}) {
    // The authenticator keeps only the signing key it derived from these.
    for (std::string* secret : {&settings_.sessionKey, &settings_.passwordStamp}) {
        sodium_memzero(secret->data(), secret->size());
        secret->clear();
    }
}

Authenticator& WebModule::AuthFor(const Route* route, std::string_view authorization) {
    if (!route) return auth_;
    if (route->auth == Auth::Status) return statusAuth_;
    if (route->auth == Auth::Page && Authenticator::NamesUser(authorization, settings_.statusUser)) return statusAuth_;
    return auth_;
}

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

void WebModule::Begin(const Request& request, RouteMatch m, Taken& t) {
    t.started = std::chrono::steady_clock::now();
    t.route = m.route;
    if (!HostAllowed(settings_.allowedHosts, request.Header("host"))) {
        // A name this server is not known by: a page that rebound its own name to this address.
        t.label = "(other host)";
        t.answer = ErrorObject(421, "EWebException", "Misdirected request: this server does not answer for that host");
        return;
    }
    if (!m.route) {
        t.unmatched = LoggablePath(request.path);  // the label in the log
        std::string_view rel = request.path;
        if (auto fromFiles = ServeStaticFile(settings_.documentRoot, request.method, rel)) {
            t.answer = std::move(*fromFiles);
        } else {
            t.answer = ErrorObject(404, "EWebException", "[EWebException] Not Found");
        }
        return;
    }
    const Route& route = *m.route;
    t.label = route.pattern;
    if (route.auth != Auth::None && !Authenticated(request, route, t)) {
        t.answer = Unauthorized(request);
    } else if (route.auth != Auth::None && CrossSite(request)) {
        // Authenticated, but sent by a browser for another site (cached credentials or the
        // session cookie would otherwise let any page act as the technician).
        t.answer = ErrorObject(403, "EWebException", "Forbidden: a cross-site request is refused");
    } else if (route.auth == Auth::Basic && settings_.refuseBrowserRequests && !BrowserOnlySign(request).empty()) {
        // The devices' credentials in a browser: over plain HTTP on a LAN name a browser sends
        // no Sec-Fetch-Site and, on a navigation, no Origin, so what only a browser sends tells it.
        t.answer = ErrorObject(403, "EWebException", "Forbidden: a request of a browser is refused on this route");
    } else if (auto refused = ConvertParams(route, m.params)) {
        t.answer = std::move(*refused);
    } else {
        t.context.emplace(request, route, std::move(m.params));
    }
}

bool WebModule::Authenticated(const Request& request, const Route& route, Taken& t) {
    if (request.preAuth == PreAuth::Refused) return false;
    const std::string_view authorization = request.Header("authorization");
    Authenticator& auth = AuthFor(&route, authorization);
    return auth.Authenticate(authorization, request.Header("cookie"), t.newSession,
                             request.preAuth == PreAuth::Session    ? Authenticator::Verdict::Session
                             : request.preAuth == PreAuth::Verified ? Authenticator::Verdict::Good
                                                                    : Authenticator::Verdict::Unknown);
}

Answer WebModule::Guarded(const Route& route, const std::function<Answer()>& action) {
    try {
        return action();
    } catch (const Error& e) {
        return AnswerForError(route.errors, e.ClassName(), e.what());
    } catch (const std::exception& e) {
        return AnswerForError(route.errors, "Exception", e.what());
    }
}

Answer WebModule::Finish(const Request& request, Taken& t) {
    Answer answer = std::move(t.answer);
    if (!t.newSession.empty())
        answer.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}", kSessionCookie,
                                                              t.newSession, request.secure ? "; Secure" : ""));
    CompressAnswer(request.Header("accept-encoding"), answer);
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t.started);
    // Paths that match no route count under one label, so the metrics stay bounded.
    Metrics::Instance().Observe(t.route ? t.route->pattern : std::string_view("(no route)"), answer.status, elapsed);
    if (settings_.accessLog)
        spdlog::info("{} {} {} {} {}us {}", request.method, t.unmatched.empty() ? t.label : t.unmatched, answer.status, answer.body.size(), elapsed.count(),
                     request.remote);
    return answer;
}

Answer WebModule::Complete(const Request& request, Taken& t) {
    if (t.context) {
        const db::faults::RequestScope crashScope(request.path);
        const db::RouteScope routeScope(t.route->pattern);
        Context& ctx = *t.context;
        t.answer = Guarded(*t.route, [&] { return t.route->action(ctx); });
    }
    return Finish(request, t);
}

Answer WebModule::Handle(const Request& request, RouteMatch m) {
    Taken t;
    Begin(request, std::move(m), t);
    return Complete(request, t);
}
