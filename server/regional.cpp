/*
 * Writes dates, times and numbers as regional text and reads such text back. Formatters and
 * parsers share one process-wide format, g_format, which nothing here locks, so it has to be set
 * before they run concurrently. The parsers take the whole text or nothing: after outer blanks are
 * trimmed, a leftover character makes the result empty.
 */
#include "server/regional.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace {
RegionalFormat g_format;

// Consumes at most maxDigits digits from the front of s and leaves the rest for the caller to
// judge. False means there was no digit at all; the small limits used here keep v within int.
bool ReadNumber(std::string_view& s, int maxDigits, int& out) {
    int n = 0, v = 0;
    while (!s.empty() && n < maxDigits && s.front() >= '0' && s.front() <= '9') {
        v = v * 10 + (s.front() - '0');
        s.remove_prefix(1);
        ++n;
    }
    out = v;
    return n > 0;
}
}  // namespace

std::optional<RegionalFormat> RegionalFormat::ByName(std::string_view name) {
    RegionalFormat f;
    // An empty name selects the default format, while an unknown one gives nothing, so a caller
    // can tell a missing setting from a mistyped one. Names are matched with their exact case.
    if (name == "pt-BR" || name.empty()) return f;
    if (name == "en-US") {
        f.name = "en-US";
        f.decimalSeparator = '.';
        f.dateOrder = DateOrder::MDY;
        return f;
    }
    return std::nullopt;
}

const RegionalFormat& Regional() { return g_format; }
void SetRegional(const RegionalFormat& format) { g_format = format; }

std::string FormatShortDate(const DateTime& d) {
    auto ymd = d.Ymd();
    int y = static_cast<int>(ymd.year());
    unsigned m = static_cast<unsigned>(ymd.month()), dd = static_cast<unsigned>(ymd.day());
    char s = g_format.dateSeparator;
    switch (g_format.dateOrder) {
        case RegionalFormat::DateOrder::MDY: return fmt::format("{:02}{}{:02}{}{:04}", m, s, dd, s, y);
        case RegionalFormat::DateOrder::YMD: return fmt::format("{:04}{}{:02}{}{:02}", y, s, m, s, dd);
        default: return fmt::format("{:02}{}{:02}{}{:04}", dd, s, m, s, y);
    }
}

std::string FormatLongTime(const DateTime& d) {
    return fmt::format("{:02}:{:02}:{:02}", d.Hour(), d.Minute(), d.Second());
}

std::string FormatDateTime(const DateTime& d) {
    std::string r = FormatShortDate(d);
    // ms counts from midnight, so zero means a plain date, and a real time of exactly 00:00:00 is
    // left out as well.
    if (d.ms != 0) {
        r += ' ';
        r += FormatLongTime(d);
    }
    return r;
}

std::string FormatGeneral(double value) {
    if (value == 0 || !std::isfinite(value)) return "0";
    char buf[40];
    // Fifteen significant digits drop the binary noise of a double: 0.1 + 0.2 comes out as 0.3.
    // The exponent is read from this rounded text, so 9.9999999999999999 already counts as 10.
    std::snprintf(buf, sizeof buf, "%.14e", value);  // d.dddddddddddddde±XX, 15 digits
    std::string_view s(buf);
    bool neg = s.front() == '-';
    if (neg) s.remove_prefix(1);
    auto ePos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, ePos))
        if (c != '.') digits.push_back(c);
    int e = std::atoi(std::string(s.substr(ePos + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = e + 1;  // value = 0.d1d2... × 10^exponent
    std::string out = neg ? "-" : "";
    const char sep = g_format.decimalSeparator;
    // The fixed form covers exponents -3 to 15. 0.00012 has e -4 and exponent -3 and prints as
    // 0,00012 in the default format; 0.00001 has exponent -4 and becomes 1E-5, and 10^15 has
    // exponent 16 and becomes 1E15.
    if (exponent > 15 || exponent < -3) {
        out += digits[0];
        if (digits.size() > 1) {
            out += sep;
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(e);
        return out;
    }
    if (exponent <= 0) {
        out += '0';
        out += sep;
        out.append(static_cast<std::size_t>(-exponent), '0');
        out += digits;
        return out;
    }
    // No digit falls after the point, so zeros fill up the whole part: 1200 has digits "12" and
    // exponent 4 and gets two zeros.
    if (static_cast<int>(digits.size()) <= exponent) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent) - digits.size(), '0');
        return out;
    }
    // 1234.5 has digits "12345" and exponent 4, so the separator goes in after the fourth digit.
    out += digits.substr(0, static_cast<std::size_t>(exponent));
    out += sep;
    out += digits.substr(static_cast<std::size_t>(exponent));
    return out;
}

std::optional<DateTime> ParseRegionalDate(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    int a = 0, b = 0, c = 0;
    auto sepOk = [&](std::string_view& t) {
        // The dash is accepted whatever the format, because a slash would split a path segment.
        if (!t.empty() && (t.front() == g_format.dateSeparator || t.front() == '-')) {
            t.remove_prefix(1);
            return true;
        }
        return false;
    };
    std::string_view t = s;
    // Only the year may take four digits, and it comes first in YMD and last in the other orders.
    int firstMax = g_format.dateOrder == RegionalFormat::DateOrder::YMD ? 4 : 2;
    int lastMax = g_format.dateOrder == RegionalFormat::DateOrder::YMD ? 2 : 4;
    if (!ReadNumber(t, firstMax, a) || !sepOk(t) || !ReadNumber(t, 2, b) || !sepOk(t)) return std::nullopt;
    std::size_t before = t.size();
    if (!ReadNumber(t, lastMax, c)) return std::nullopt;
    std::size_t lastLen = before - t.size();
    int y = 0, m = 0, d = 0;
    switch (g_format.dateOrder) {
        case RegionalFormat::DateOrder::MDY: m = a, d = b, y = c; break;
        case RegionalFormat::DateOrder::YMD: y = a, m = b, d = c; break;
        default: d = a, m = b, y = c; break;
    }
    // A year of one or two digits at the end belongs to this century: "13/12/26" is 2026. The
    // digit count decides and not the value, so "0026" stays year 26.
    if (g_format.dateOrder != RegionalFormat::DateOrder::YMD && lastLen <= 2) y += 2000;
    if (m < 1 || m > 12 || d < 1 || !DateTime::IsValidDate(y, static_cast<unsigned>(m), static_cast<unsigned>(d)))
        return std::nullopt;
    DateTime r = DateTime::FromDate(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    if (t.empty()) return r;
    if (t.front() != ' ') return std::nullopt;
    t.remove_prefix(1);
    int h = 0, mi = 0, se = 0;
    if (!ReadNumber(t, 2, h) || t.empty() || t.front() != ':') return std::nullopt;
    t.remove_prefix(1);
    if (!ReadNumber(t, 2, mi)) return std::nullopt;
    if (!t.empty() && t.front() == ':') {
        t.remove_prefix(1);
        if (!ReadNumber(t, 2, se)) return std::nullopt;
    }
    // Anything left after the seconds fails the parse. The limits also keep the product below in
    // range: 08:30 is 30600000 ms, and 23:59:59 gives 86399000.
    if (!t.empty() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    r.ms = ((h * 60 + mi) * 60 + se) * 1000;
    return r;
}

std::optional<double> ParseRegionalDecimal(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    std::string t(s);
    const char sep = g_format.decimalSeparator;
    for (char& ch : t) {
        // from_chars reads only '.' as the point. A '.' in a format that uses ',' is refused, so
        // "1.234" cannot pass for a thousand or for a fraction.
        if (ch == sep) ch = '.';
        else if (ch == '.' && sep != '.') return std::nullopt;
    }
    // from_chars does not accept a leading plus sign.
    if (t.front() == '+') t.erase(0, 1);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use, so the end must be compared: "1,2,3"
    // becomes "1.2.3" and stops at the second point.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}
