// The route table of the server. Later areas add their rows; a route exists only when its
// behaviour exists.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api/metrics.h"
#include "api/router.h"
#include "api/web_module.h"
#include "server/db.h"
#include "server/error.h"

namespace {
constexpr std::string_view kIndexPage =
    "<h1><strong><p style = \"font-family:courier;\">API RESTFULL NFC-e</p></strong></h1>"
    "<p><h2>Servidor Talvorime Informática - ATIVO</h2></p>";

Answer Index(Context&) {
    Answer a;
    a.contentType = kHtmlType;
    a.body = kIndexPage;
    return a;
}

Answer GetLogoEmpresa(Context&) {
    std::ifstream in("logoempresa.png", std::ios::binary);
    if (!in) throw Error("EFOpenError", "Cannot open file \"logoempresa.png\". No such file or directory");
    std::ostringstream ss;
    ss << in.rdbuf();
    Answer a;
    a.contentType = "image/png";
    a.body = ss.str();
    a.isFile = true;
    return a;
}

// Both databases answer a trivial statement: 200, or 503 naming what failed.
Answer Healthz(Context&) {
    std::string body = "{";
    bool ok = true;
    bool first = true;
    for (const char* def : {db::kErp, db::kFrontEnd}) {
        std::string status = "ok";
        try {
            db::Connection c(def);
            c.Open("SELECT 1");
        } catch (const std::exception& e) {
            ok = false;
            status = e.what();
        }
        if (!first) body += ',';
        first = false;
        body += '"';
        body += def;
        body += "\":\"";
        AppendJsonEscaped(body, status);
        body += '"';
    }
    body += fmt::format(",\"status\":\"{}\"}}", ok ? "ok" : "fail");
    Answer a = RenderText(std::move(body));
    a.status = ok ? 200 : 503;
    return a;
}

Answer MetricsText(Context&) {
    WebModule* web = CurrentWebModule();
    Answer a;
    a.contentType = "text/plain; version=0.0.4";
    a.body = Metrics::Instance().Render(web ? web->Auth().LiveSessions() : 0);
    return a;
}

using G = ErrorGroup;
constexpr Route kRoutes[] = {
    // clang-format off
    {"GET", "/healthz",                 "",  &Healthz,        G::G2, Auth::None},
    {"GET", "/metrics",                 "",  &MetricsText,    G::G2, Auth::None},
    {"GET", "/api/",                    "",  &Index},
    {"GET", "/api/imagem/logoempresa",  "",  &GetLogoEmpresa},
    // clang-format on
};
}  // namespace

std::span<const Route> ApiRoutes() { return kRoutes; }
