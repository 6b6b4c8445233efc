#pragma once
// The request pipeline: route (or static file, or 404), authentication, parameter conversion,
// the action with its error group, compression, access log and metrics.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/auth.h"
#include "api/http_types.h"
#include "api/router.h"

// Fixed settings of the engine.
inline constexpr std::size_t kMaxRequestSize = 104857600;  // bytes
inline constexpr int kMaxRequestsInProcess = 1024;
inline constexpr int kListenBacklog = 200;
// TLS handshakes under way at once (each holds some 70 KiB of buffers until it ends); past it
// the TLS port waits to accept, and a handshake gets at most kHandshakeTimeoutS seconds.
inline constexpr int kMaxHandshakes = 1024;
inline constexpr int kHandshakeTimeoutS = 10;
inline constexpr const char* kDocumentRootFolder = "www";
inline constexpr const char* kFallbackResource = "index.html";

struct WebSettings {
    std::string documentRoot;
    std::string serverName = "DOZADENFCE";
    std::string realm = "DOZADENFCE";
    std::string apiUser;
    std::string apiPasswordHash;
    std::string statusUser;                   // the technician's pages (status page, receipts, index)
    std::string statusPasswordHash;           // argon2id; empty: the status page is refused
    std::string sessionKey;                   // signs web sessions; empty: a key of this process
    std::string passwordStamp;                // of the API password, alike on every instance
    std::int64_t sessionMaxAgeS = 86400;      // a web session ends this long after its log-in; 0: never
    bool accessLog = true;
    std::vector<std::string> trustedProxies;  // peers whose X-Forwarded-For names the client
    int maxConnections = 20000;               // open connections; past it new ones wait
    std::size_t maxBodyMemory = 512u << 20;   // bytes of request bodies held at once; past it 503
    bool plainEnabled = true;                 // the plain HTTP port listens
    int tlsPort = 0;                          // the TLS port; 0: none
    std::string tlsCertFile, tlsKeyFile;      // PEM files of the TLS port
    std::vector<std::string> allowedHosts;    // names the server answers for (Host); empty: any
    double authCheckRate = 10;                // password checks a second per address (cached headers and
    int authCheckBurst = 50;                  // cookies are never counted), and the burst above it
    bool refuseBrowserRequests = true;        // the devices' routes refuse what only a browser sends
};

// Whether a request's Host header names this server (any port). Empty list or no header: yes.
bool HostAllowed(const std::vector<std::string>& allowed, std::string_view hostHeader);

class WebModule {
public:
    WebModule(WebSettings settings, std::span<const Route> routes);
    RouteMatch Match(const Request& request) const { return router_.Match(request.method, request.path); }
    // True when the request can be answered without blocking (an inline route, already matched).
    static bool Inline(const RouteMatch& m) { return m.route && m.route->runs == Runs::Inline; }
    static bool ShortRead(const RouteMatch& m) { return m.route && m.route->runs == Runs::ShortRead; }
    Answer Handle(const Request& request) { return Handle(request, Match(request)); }
    Answer Handle(const Request& request, RouteMatch m);

    // A request taken up to its action: `context` set when the action is to run, else `answer`
    // holds the answer (a refusal, a static file, 404).
    struct Taken {
        std::chrono::steady_clock::time_point started;
        const Route* route = nullptr;
        std::string_view label;  // the route pattern (or another fixed text)
        std::string unmatched;   // the shortened path of a request of no route
        std::string newSession;
        std::optional<Context> context;
        Answer answer;
    };
    // Handle in two halves, for an action whose work completes later (a batched read).
    void Begin(const Request& request, RouteMatch m, Taken& taken);
    Answer Finish(const Request& request, Taken& taken);
    // The action of a request taken by Begin (when it is to run), then Finish.
    Answer Complete(const Request& request, Taken& taken);
    // The action's answer, or the answer its error group gives an error it raised.
    static Answer Guarded(const Route& route, const std::function<Answer()>& action);
    const WebSettings& Settings() const { return settings_; }
    // The devices' credentials.
    Authenticator& Auth() { return auth_; }
    // The authenticator a request's header is checked with on this route: the technician's on
    // the status page, and on the other browser pages when the header names the technician; the
    // devices' everywhere else.
    Authenticator& AuthFor(const Route* route, std::string_view authorization);
    Answer Unauthorized(const Request& request) const;

private:
    // The credentials of a request let it on this route (a verdict the connection found already
    // is taken as it is).
    bool Authenticated(const Request& request, const Route& route, Taken& t);

    WebSettings settings_;
    Router router_;
    Authenticator auth_;
    Authenticator statusAuth_;  // the technician's pair: no sessions, no cookie
};

// The name of what marks a request as a browser's own (a navigation, a frame or an image, a link
// followed from another host), or empty: the handhelds' client sends none of it.
std::string_view BrowserOnlySign(const Request& request);

// The text of the 413 answers of an oversized request; `stage` is 1 (declared) or 2 (read).
std::string RequestTooLargeMessage(int stage);
// The module of the running server, for actions that report on it (/metrics).
WebModule* CurrentWebModule();
void SetCurrentWebModule(WebModule* module);
