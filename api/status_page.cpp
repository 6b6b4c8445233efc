// The technician's status page: one HTML page with its charts drawn as inline SVG (no script,
// no outside font or style), refreshed by the browser every 30 seconds. Each section reads what
// it shows on its own, so a database that is down leaves the rest of the page standing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "api/actions.h"
#include "api/metrics.h"
#include "api/web_module.h"
#include "server/config.h"
#include "server/console.h"
#include "server/datetime.h"
#include "server/db.h"
#include "server/text.h"
#include "server/tls.h"
#include "services/coupon/fill_journal.h"
#include "services/nfce/documentos.h"

namespace {

std::string Html(std::string_view s) { return HtmlEscaped(s); }

std::string Duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60;
    if (d > 0) return fmt::format("{} d {} h {} min", d, h, m);
    if (h > 0) return fmt::format("{} h {} min", h, m);
    if (m > 0) return fmt::format("{} min {} s", m, seconds % 60);
    return fmt::format("{} s", seconds);
}

std::string Number(double v, int decimals = 0) { return fmt::format("{:.{}f}", v, decimals); }

// A figure with an id, so that a reader (or a test) finds it.
std::string Figure(std::string_view id, std::string_view label, const std::string& value, bool bad = false) {
    return fmt::format(R"(<div class="fig{}"><span class="label">{}</span><span class="value" id="{}">{}</span></div>)",
                       bad ? " bad" : "", Html(label), id, Html(value));
}

// Horizontal bars, one per label.
std::string BarChart(std::string_view id, const std::vector<std::pair<std::string, double>>& bars,
                     std::string_view unit) {
    if (bars.empty()) return R"(<p class="none">none</p>)";
    const double max = std::max(1.0, std::max_element(bars.begin(), bars.end(), [](auto& a, auto& b) {
                                          return a.second < b.second;
                                      })->second);
    const int rowH = 22, labelW = 90, barW = 300, w = labelW + barW + 70;
    const int h = rowH * static_cast<int>(bars.size()) + 4;
    std::string svg = fmt::format(R"(<svg id="{}" class="chart" width="{}" height="{}" viewBox="0 0 {} {}" role="img">)",
                                  id, w, h, w, h);
    int y = 2;
    for (const auto& [label, value] : bars) {
        const int len = static_cast<int>(std::lround(barW * value / max));
        svg += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", labelW - 6, y + 15, Html(label));
        svg += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" class="bar"/>)", labelW, y + 3,
                           std::max(len, 1), rowH - 6);
        svg += fmt::format(R"(<text x="{}" y="{}">{} {}</text>)", labelW + std::max(len, 1) + 6, y + 15,
                           Number(value, value == std::floor(value) ? 0 : 2), Html(unit));
        y += rowH;
    }
    return svg + "</svg>";
}

// The last hour, minute by minute: requests as columns, p50 and p99 latency as lines.
std::string HourChart(const HourFigures& h) {
    const int w = 640, ch = 120, left = 46, right = 64, top = 10;
    const int plotW = w - left - right, H = ch + top + 26;
    std::uint64_t maxReq = 1;
    double maxMs = 1;
    for (const auto& m : h.minutes) {
        maxReq = std::max(maxReq, m.requests);
        maxMs = std::max(maxMs, m.p99Ms);
    }
    const double colW = static_cast<double>(plotW) / static_cast<double>(h.minutes.size());
    std::string svg = fmt::format(
        R"(<svg id="chart-hour" class="chart" width="{}" height="{}" viewBox="0 0 {} {}" role="img">)", w, H, w, H);
    svg += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" class="axis"/>)", left, top + ch, left + plotW, top + ch);
    std::string p50 = "", p99 = "";
    for (std::size_t i = 0; i < h.minutes.size(); ++i) {
        const auto& m = h.minutes[i];
        const double x = left + colW * static_cast<double>(i);
        const double bh = ch * static_cast<double>(m.requests) / static_cast<double>(maxReq);
        if (m.requests > 0)
            svg += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" class="{}"/>)", x + 1,
                               top + ch - bh, colW - 2, bh, m.errors > 0 ? "bar err" : "bar");
        if (m.requests > 0) {
            const double cx = x + colW / 2;
            p50 += fmt::format("{:.1f},{:.1f} ", cx, top + ch - ch * m.p50Ms / maxMs);
            p99 += fmt::format("{:.1f},{:.1f} ", cx, top + ch - ch * m.p99Ms / maxMs);
        }
    }
    if (!p99.empty()) {
        svg += fmt::format(R"(<polyline points="{}" class="p99"/>)", p99);
        svg += fmt::format(R"(<polyline points="{}" class="p50"/>)", p50);
    }
    svg += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}/min</text>)", left - 4, top + 10, maxReq);
    svg += fmt::format(R"(<text x="{}" y="{}">{} ms</text>)", left + plotW + 4, top + 10, Number(maxMs, 1));
    svg += fmt::format(R"(<text x="{}" y="{}">-60 min</text>)", left, top + ch + 18);
    svg += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">now</text>)", left + plotW, top + ch + 18);
    svg += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle" class="legend">)"
                       R"(columns: requests per minute (red: with errors) · lines: p50 and p99 latency</text>)",
                       left + plotW / 2, top + ch + 18);
    return svg + "</svg>";
}

// The share of a pool's sessions in use.
std::string Gauge(std::string_view id, int used, int size) {
    const int w = 200, h = 14;
    const double frac = size > 0 ? std::min(1.0, static_cast<double>(used) / size) : 0;
    return fmt::format(R"(<svg id="{}" class="chart" width="{}" height="{}" role="img">)"
                       R"(<rect x="0" y="0" width="{}" height="{}" class="track"/>)"
                       R"(<rect x="0" y="0" width="{:.0f}" height="{}" class="{}"/></svg>)",
                       id, w, h, w, h, w * frac, h, frac >= 0.9 ? "bar err" : "bar");
}

struct DbFigures {
    std::string label, definition, host, database;
    bool reachable = false;
    std::string version, error, server;
    double latencyMs = 0;
};

DbFigures ProbeDatabase(const char* label, const char* definition, const std::string& host,
                        const std::string& database) {
    DbFigures f;
    f.label = label;
    f.definition = definition;
    f.host = host;
    f.database = database;
    try {
        const auto t0 = std::chrono::steady_clock::now();
        db::Connection c(definition);
        db::ResultSet rs = c.Open("SELECT current_setting('server_version')");
        f.latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        f.version = rs.FieldAt(0).AsString();
        f.server = c.Server();
        f.reachable = true;
    } catch (const std::exception& e) {
        f.error = e.what();
    }
    return f;
}

std::string Section(std::string_view title, const std::string& body) {
    return fmt::format("<section><h2>{}</h2>{}</section>", Html(title), body);
}

std::string ErrorLine(const std::exception& e) {
    return fmt::format(R"(<p class="error">{}</p>)", Html(e.what()));
}

std::string NfceQueue() {
    try {
        db::Connection c(db::kErp);
        db::ResultSet exists = c.Open("SELECT to_regclass('srvnfe_arqremessa') IS NOT NULL");
        if (!exists.FieldAt(0).AsBoolean())
            return R"(<p class="none" id="nfce-queue-missing">the queue table srvnfe_arqremessa is not in this database</p>)";
        db::ResultSet rs = c.Open(
            "SELECT count(*) AS n, EXTRACT(EPOCH FROM localtimestamp - min(datped + CASE WHEN horped ~ "
            "'^[0-9]{2}:[0-9]{2}(:[0-9]{2})?$' THEN horped::time ELSE time '00:00' END))::bigint AS age "
            "FROM srvnfe_arqremessa");
        const std::int64_t n = rs.FieldByName("n").AsInt64();
        std::string body = Figure("nfce-waiting", "requests waiting", std::to_string(n));
        const bool old = n > 0 && rs.FieldByName("age").AsInt64() > 600;
        body += Figure("nfce-oldest", "oldest waiting for", n > 0 ? Duration(rs.FieldByName("age").AsInt64()) : "-", old);
        if (old) body += R"(<p class="error">a request waits for more than 10 minutes: is the NFe service running?</p>)";
        return body;
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

// Warnings on the emitter's registration (wrong check digits of its CNPJ or state registration).
std::string EmitterWarnings() {
    try {
        db::Connection c(db::kErp);
        std::string out;
        for (const std::string& p : ProblemasEmitente(c).value_or(std::vector<std::string>{}))
            out += fmt::format(R"(<p class="error" id="nfce-emitter">{}</p>)", Html(p));
        return out;
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

// Links to the receipts of the last 10 authorised documents.
std::string RecentReceipts() {
    try {
        db::Connection c(db::kErp);
        db::ResultSet rs = c.Open(
            "SELECT numctr, numorc, COALESCE(numnf, '') AS numnf FROM arqnfc WHERE nfestatus = 'A' "
            "ORDER BY numctr DESC LIMIT 10");
        std::string items;
        for (rs.First(); !rs.Eof(); rs.Next()) {
            const std::int64_t numctr = rs.FieldByName("numctr").AsInt64(), numorc = rs.FieldByName("numorc").AsInt64();
            items += fmt::format(R"(<li><a href="/api/nfce/{0}/{1}/danfe">NFC-e {2} (sale {1})</a></li>)", numctr, numorc,
                                 Html(rs.FieldByName("numnf").AsString()));
        }
        if (items.empty()) return R"(<p class="none" id="nfce-receipts">no authorised document yet</p>)";
        return R"(<p>Receipts of the last authorised documents:</p><ul id="nfce-receipts">)" + items + "</ul>";
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

std::string OpenCoupons() {
    try {
        db::Connection c(db::kErp);
        db::ResultSet rs = c.Open(
            "SELECT COALESCE(NULLIF(TRIM(codecf), ''), '(none)') AS terminal, count(*) AS n "
            "FROM arqorcusud GROUP BY 1 ORDER BY 1");
        std::vector<std::pair<std::string, double>> bars;
        std::int64_t total = 0;
        for (rs.First(); !rs.Eof(); rs.Next()) {
            const std::int64_t n = rs.FieldByName("n").AsInt64();
            total += n;
            bars.emplace_back("terminal " + rs.FieldByName("terminal").AsString(), static_cast<double>(n));
        }
        return Figure("coupons-open", "open coupons", std::to_string(total)) + BarChart("chart-coupons", bars, "");
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

std::string PendingFills() {
    try {
        db::Connection c(db::kFrontEnd);
        db::ResultSet rs = c.Open(
            "SELECT codbom, count(*) AS n, COALESCE(sum(qtdlit), 0) AS litros FROM arqabastecidas "
            "WHERE COALESCE(numorc, 0) = 0 GROUP BY codbom ORDER BY codbom");
        std::vector<std::pair<std::string, double>> bars;
        std::int64_t total = 0;
        std::string rows;
        for (rs.First(); !rs.Eof(); rs.Next()) {
            const std::int64_t n = rs.FieldByName("n").AsInt64();
            const std::string pump = rs.FieldByName("codbom").AsString();
            total += n;
            bars.emplace_back("pump " + pump, static_cast<double>(n));
            rows += fmt::format(R"(<tr><td>{}</td><td class="num" id="fills-{}">{}</td><td class="num">{}</td></tr>)",
                                Html(pump), Html(pump), n, Number(rs.FieldByName("litros").AsFloat(), 3));
        }
        std::string body = Figure("fills-pending", "pending fills", std::to_string(total));
        body += BarChart("chart-fills", bars, "fills");
        if (!rows.empty())
            body += "<table><tr><th>pump</th><th>fills</th><th>litres</th></tr>" + rows + "</table>";
        return body;
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

// Fill moves whose sale's outcome is not settled yet: a handful for a moment is normal; records
// that stay say a sale is held (or the reconciler cannot work).
std::string FillMoves() {
    try {
        // Which tables are there first: a statement naming an absent table fails whatever its
        // conditions say.
        db::Connection c(db::kFrontEnd);
        db::ResultSet there = c.Open(fmt::format("SELECT to_regclass('{}') IS NOT NULL, to_regclass('{}') IS NOT NULL",
                                                 fill_journal::kTable, fill_journal::kIntentTable));
        if (!there.FieldAt(0).AsBoolean())
            return Figure("fill-moves-open", "fill moves unsettled", "journal not created yet");
        db::ResultSet rs = c.Open(fmt::format(
            "SELECT (SELECT count(*) FROM {0}){1} AS n, (SELECT COALESCE(EXTRACT(EPOCH FROM now()::timestamp - "
            "min(momento)), 0)::bigint FROM {0}) AS age", fill_journal::kTable,
            there.FieldAt(1).AsBoolean() ? fmt::format(" + (SELECT count(*) FROM {})", fill_journal::kIntentTable)
                                         : std::string()));
        const std::int64_t n = rs.FieldByName("n").AsInt64();
        const std::int64_t age = rs.FieldByName("age").AsInt64();
        return Figure("fill-moves-open", "fill moves unsettled", std::to_string(n), age > 60) +
               Figure("fill-moves-oldest", "oldest unsettled for", n > 0 ? Duration(age) : "-", age > 60);
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

// The TLS port's certificate: until when it is valid (red within 30 days).
std::string TlsCertificate() {
    tls::CertificateFacts facts;
    if (!tls::Published(facts)) return {};
    const long days = facts.DaysLeft();
    return Figure("tls-expiry", "TLS certificate valid until",
                  fmt::format("{:%Y-%m-%d} ({} days; {})", std::chrono::floor<std::chrono::days>(facts.notAfter), days,
                              facts.subject),
                  days < 30);
}

// The zone the documents' times are written in, and a warning when it is UTC.
std::string TimeZone() {
    const FusoHorario fuso = FusoHorarioEmUso();
    const std::string aviso = AvisoFusoHorario(fuso);
    return Figure("time-zone", "time zone", fuso.nome + " (UTC" + fuso.deslocamento + ")", !aviso.empty()) +
           (aviso.empty() ? std::string() : fmt::format(R"(<p class="error" id="time-zone-utc">{}</p>)", Html(aviso)));
}

std::string MovementDate() {
    try {
        db::Connection c(db::kErp);
        db::ResultSet rs = c.Open("SELECT to_char(datmov, 'DD/MM/YYYY') FROM arqpara LIMIT 1");
        return Figure("movement-date", "movement date", rs.IsEmpty() ? "(none)" : rs.FieldAt(0).AsString(),
                      rs.IsEmpty());
    } catch (const std::exception& e) {
        return ErrorLine(e);
    }
}

constexpr std::string_view kStyle = R"(
body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:0 0 .6em;border-bottom:1px solid #ccc}
section{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.8em 1em;margin:0 0 1em;max-width:760px}
.fig{display:inline-block;margin:0 1.6em .6em 0}.label{display:block;font-size:.8em;color:#666}
.value{font-size:1.3em;font-weight:bold}.bad .value{color:#b00}.ok{color:#070}.error{color:#b00}
.none{color:#888}.chart{display:block;margin:.4em 0}.chart text{font-size:11px;fill:#333}.bar{fill:#4a7fb5}.err{fill:#c44}.track{fill:#e4e4e4}
.axis{stroke:#999}.p50{fill:none;stroke:#2a2;stroke-width:2}.p99{fill:none;stroke:#e80;stroke-width:2}
table{border-collapse:collapse;margin-top:.5em}td,th{padding:2px 10px;text-align:left}.num{text-align:right}
.legend{fill:#666}
)";

}  // namespace

Answer StatusPage(Context&) {
    const auto now = std::chrono::system_clock::now();
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - Metrics::Started()).count();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);

    std::string page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"refresh\" content=\"30\"><title>DOZADENFCE status</title><style>";
    page += kStyle;
    page += "</style></head><body>";
    page += fmt::format("<h1>DOZADENFCE status</h1><p>{} · {} · {:%Y-%m-%d %H:%M:%S} UTC</p>", Html(host),
                        Html(Settings.serverName), std::chrono::floor<std::chrono::seconds>(now));

    page += Section("Server", Figure("server-version", "version", kVersion) +
                                  Figure("uptime", "up for", Duration(uptime)) +
                                  Figure("pid", "process", std::to_string(::getpid())) + MovementDate() +
                                  TimeZone() + TlsCertificate());

    // Databases: reachability, versions, pool use.
    std::string dbs;
    const auto stats = db::ConnectionManager::Instance().Stats();
    int index = 0;
    for (const DbFigures& f :
         {ProbeDatabase("ERP", db::kErp, ConfiguracaoConexao.HostServer, ConfiguracaoConexao.DataBaseServer),
          ProbeDatabase("Front end", db::kFrontEnd, ConfiguracaoConexao.HostDBBexlor,
                        ConfiguracaoConexao.DataBaseDBBexlor)}) {
        const std::string key = index++ == 0 ? "erp" : "fe";
        dbs += fmt::format("<h3>{} <small>{} on {}</small></h3>", Html(f.label), Html(f.database), Html(f.host));
        dbs += Figure("db-" + key + "-state", "reachable", f.reachable ? "yes" : "no", !f.reachable);
        if (f.reachable) {
            dbs += Figure("db-" + key + "-version", "PostgreSQL", f.version);
            dbs += Figure("db-" + key + "-server", "on host", f.server);
            dbs += Figure("db-" + key + "-latency", "round trip", Number(f.latencyMs, 1) + " ms");
        } else {
            dbs += fmt::format(R"(<p class="error">{}</p>)", Html(f.error));
        }
        for (const auto& s : stats) {
            if (s.definition != f.definition) continue;
            const int size = Settings.pool ? Settings.poolSize : 0;
            dbs += Figure("pool-" + key + "-in-use", "sessions in use",
                          size > 0 ? fmt::format("{} of {}", s.inUse, size) : std::to_string(s.inUse));
            dbs += Figure("pool-" + key + "-idle", "idle", std::to_string(s.idle));
            dbs += Figure("pool-" + key + "-waits", "waits / timed out", fmt::format("{} / {}", s.waited, s.timedOut),
                          s.timedOut > 0);
            if (size > 0) dbs += "<div class=\"label\">pool use</div>" + Gauge("gauge-pool-" + key, s.inUse, size);
        }
    }
    page += Section("Databases", dbs);

    // Requests of the last hour.
    const HourFigures h = Metrics::Instance().LastHour();
    WebModule* web = CurrentWebModule();
    std::string req = Figure("requests-hour", "requests, last hour", std::to_string(h.requests)) +
                      Figure("requests-per-second", "per second", Number(h.perSecond, 2)) +
                      Figure("latency-p50", "p50", Number(h.p50Ms, 1) + " ms") +
                      Figure("latency-p99", "p99", Number(h.p99Ms, 1) + " ms") +
                      Figure("errors-hour", "answers 5xx", std::to_string(h.errors), h.errors > 0) +
                      Figure("in-process", "in process now", std::to_string(Metrics::Instance().inProcess.load())) +
                      Figure("sessions", "web sessions opened", std::to_string(web ? web->Auth().SessionsOpened() : 0));
    page += Section("Requests", req + HourChart(h));

    page += Section("NFC-e transmission queue", NfceQueue() + EmitterWarnings() + RecentReceipts());
    page += Section("Open coupons", OpenCoupons());
    page += Section("Pending fills per pump", PendingFills());
    page += Section("Fill moves awaiting their sale", FillMoves());
    page += "</body></html>";

    Answer a;
    a.contentType = kHtmlType;
    a.body = std::move(page);
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}
