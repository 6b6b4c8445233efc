#include "api/static_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/router.h"
#include "server/coroutine.h"
#include "server/text.h"

std::string_view ContentTypeFor(std::string_view name) {
    auto dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : ToLower(name.substr(dot + 1));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html;charset=utf-8"}, {"htm", "text/html;charset=utf-8"},
        {"css", "text/css"},                 {"js", "application/javascript"},
        {"json", "application/json"},        {"png", "image/png"},
        {"jpg", "image/jpeg"},               {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},             {"txt", "text/plain;charset=utf-8"},
        {"xml", "application/xml"},          {"pdf", "application/pdf"},
        {"woff", "font/woff"},               {"woff2", "font/woff2"},
        {"apk", "application/vnd.android.package-archive"}};
    for (auto [e, t] : kTypes)
        if (ext == e) return t;
    return "application/octet-stream";
}

namespace {
// The file `rel` names under `root`, when it is a regular file there (a link may not lead out).
std::optional<Answer> ReadUnder(const std::string& root, const std::string& rel) {
    char rootReal[PATH_MAX], fileReal[PATH_MAX];
    if (!::realpath(root.c_str(), rootReal)) return std::nullopt;
    std::string full = std::string(rootReal) + "/" + rel;
    if (!::realpath(full.c_str(), fileReal)) return std::nullopt;
    std::string r(rootReal), f(fileReal);
    if (f.size() <= r.size() + 1 || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/') return std::nullopt;
    struct stat st {};
    if (::stat(fileReal, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(fileReal, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    Answer a;
    a.contentType = ContentTypeFor(rel);
    a.body = ss.str();
    a.isFile = true;
    return a;
}
}  // namespace

std::optional<Answer> ServeStaticFile(const std::string& root, std::string_view method, std::string_view path) {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string lower = ToLower(path);
    // Encoded dots, slashes and backslashes never name a file here.
    for (const char* bad : {"%2e", "%2f", "%5c", "%00", "\\"})
        if (lower.find(bad) != std::string::npos) return std::nullopt;
    std::string rel = UrlDecode(path.substr(1));
    if (rel.empty()) rel = "index.html";
    if (rel.find('\0') != std::string::npos) return std::nullopt;
    // No segment may be "." or ".."; no empty segment (an absolute path after "//").
    std::size_t start = 0;
    for (;;) {
        auto slash = rel.find('/', start);
        std::string_view seg = std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Reading a file may wait for the disk: on the blocking pool when the caller is a coroutine.
    std::optional<Answer> found;
    co::OffLoop([&] { found = ReadUnder(root, rel); });
    return found;
}
