/*
 * Turns a request's method and path into a route with typed parameters, and an escaped error into
 * an answer. The Router constructor cuts the patterns into segments once; Match cuts the path the
 * same way and compares the two, giving parameters that are decoded but still text. ConvertParams
 * has to run before an action reads Int, Float or Bool, which otherwise see zero or false. Actions
 * then look values up by name through Context.
 */
#include "api/router.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "server/error.h"
#include "server/text.h"

// The lookup is linear and case-sensitive: asking for "pid" when the pattern says ($pId) throws,
// and the route's error group shapes the answer.
const ParamValue& Context::Find(std::string_view name) const {
    for (const auto& p : params_)
        if (p.name == name) return p;
    throw Error(fmt::format("Parameter \"{}\" not found", name));
}

namespace {
// Returns at least one segment: "" and "/" both give one empty segment, and "/api/" gives "api"
// and "". The views point into path.
std::vector<std::string_view> Split(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}
}  // namespace

// Stores pointers to the routes and views of their parameter names, so the table must outlive the
// Router and its matches.
Router::Router(std::span<const Route> routes) {
    for (const auto& r : routes) {
        Compiled c{&r, {}};
        for (auto seg : Split(r.pattern)) {
            // "($pId)" has 6 characters, so substr(2, 3) leaves "pId". The size test keeps "($)" a
            // literal, since an empty param marks a literal segment.
            if (seg.size() > 3 && seg.substr(0, 2) == "($" && seg.back() == ')')
                c.segments.push_back({"", seg.substr(2, seg.size() - 3)});
            else
                c.segments.push_back({std::string(seg), {}});
        }
        compiled_.push_back(std::move(c));
    }
}

// The first row that fits wins, so table order matters. Literals ignore case, the method does not,
// and a parameter segment accepts any text, even empty.
RouteMatch Router::Match(std::string_view method, std::string_view path) const {
    RouteMatch m;
    auto segs = Split(path);
    // "/api" is the index as "/api/" is.
    if (segs.size() == 1 && EqualsNoCase(segs[0], "api")) segs.emplace_back();
    for (const auto& c : compiled_) {
        if (c.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i)
            if (c.segments[i].param.empty() && !EqualsNoCase(c.segments[i].literal, segs[i])) ok = false;
        if (!ok) continue;
        m.pathMatched = true;
        // Goes on searching, as a later row may have the same path with this method.
        if (c.route->method != method) continue;
        m.route = c.route;
        // Decoding comes after splitting, so "%2F" inside a parameter yields a slash without
        // adding a segment.
        for (std::size_t i = 0; i < segs.size(); ++i)
            if (!c.segments[i].param.empty())
                m.params.push_back({c.segments[i].param, UrlDecode(segs[i])});
        return m;
    }
    return m;
}

std::string UrlDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, "A". An incomplete or non-hex escape is copied as it
        // stands, and so is "+".
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<Answer> ConvertParams(const Route& route, std::vector<ParamValue>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Parameters beyond the end of types stay text.
        char type = i < route.types.size() ? route.types[i] : 'S';
        ParamValue& p = params[i];
        if (type == 'I') {
            std::int64_t v = 0;
            // The 32-bit range check makes the narrowing cast in Context::Int lossless.
            if (!ParseInt64(p.text, v) || v < INT32_MIN || v > INT32_MAX || p.text.find(' ') != std::string::npos)
                return ErrorObject(400, "EWebException",
                                   fmt::format("Invalid Integer value for param [{}] - [CLASS: EConvertError][MSG: "
                                               "'{}' is not a valid integer value]",
                                               p.name, p.text));
            p.integer = v;
        } else if (type == 'D') {
            double v = 0;
            const char* b = p.text.data();
            const char* e = b + p.text.size();
            auto [ptr, ec] = std::from_chars(b, e, v);
            // from_chars stops at the comma in "1,5", so ptr != e rejects it; isfinite rejects
            // "inf" and "nan", which from_chars accepts.
            if (p.text.empty() || ec != std::errc() || ptr != e || !std::isfinite(v))
                return ErrorObject(400, "EWebException",
                                   fmt::format("Invalid Float value for param [{}] - [CLASS: EConvertError][MSG: "
                                               "'{}' is not a valid floating point value]",
                                               p.name, p.text));
            p.number = v;
        } else if (type == 'B') {
            std::string t = ToLower(p.text);
            if (t == "true" || t == "1") p.boolean = true;
            else if (t == "false" || t == "0") p.boolean = false;
            else
                return ErrorObject(400, "EWebException",
                                   fmt::format("Invalid boolean value for parameter {}. Boolean parameters accepts "
                                               "only \"true\"/\"false\" or \"1\"/\"0\".",
                                               p.name));
        }
    }
    return std::nullopt;
}

Answer AnswerForError(ErrorGroup group, const std::string& className, const std::string& message) {
    switch (group) {
        case ErrorGroup::G1: return ErrorObject(500, "", message);
        case ErrorGroup::G3: {
            std::string t = "\"result\":\"ERRO: ";
            AppendJsonEscaped(t, message);
            t += '"';
            return RenderText(std::move(t));
        }
        case ErrorGroup::G4: return RenderText(R"({"result":"ERRO"})");
        // G2 lands here and keeps the class name.
        default: return ErrorObject(500, className, message);
    }
}
