/*
 * Turns text and doubles into a 64-bit count of ten-thousandths and back, and rounds such counts
 * to fewer decimals. A double goes through Parse by way of its decimal text, so numbers and typed
 * texts share one overflow test and one rounding rule. Nothing is kept between calls.
 */
#include "server/money.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "server/error.h"

namespace {
// Needs a positive unit. Working on the size of the remainder makes negative values mirror
// positive ones: with unit 100, -250 gives q -2 and r -50, a tie, so HalfUp returns -3 and
// HalfEven -2.
std::int64_t DivRound(std::int64_t v, std::int64_t unit, Money::Rounding mode) {
    std::int64_t q = v / unit, r = v % unit;  // truncates towards zero
    if (r == 0 || mode == Money::Rounding::Truncate) return q;
    std::int64_t twice = 2 * (r < 0 ? -r : r);
    int sign = v < 0 ? -1 : 1;
    if (twice > unit) return q + sign;
    if (twice < unit) return q;
    if (mode == Money::Rounding::HalfUp) return q + sign;
    return (q % 2 == 0) ? q : q + sign;
}
}  // namespace

std::int64_t RoundHalfEvenToInt(long double x) {
    // floor keeps the difference in [0, 1) for negative input too: -2.5 gives f -3 and diff 0.5,
    // and since -3 is odd the result is -2.
    long double f = std::floor(x);
    long double diff = x - f;
    if (diff > 0.5L) return static_cast<std::int64_t>(f) + 1;
    if (diff < 0.5L) return static_cast<std::int64_t>(f);
    auto i = static_cast<std::int64_t>(f);
    return (i % 2 == 0) ? i : i + 1;
}

std::optional<Money> Money::TryFromDouble(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= static_cast<double>(kMaxUnits)) return std::nullopt;
    // Through the shortest decimal text that reads back as the same double, so a value typed as
    // 2.00005 rounds as written and not as the binary 2.0000499999...
    char buf[64];
    // Very small or large values may come out in exponent form, such as 1e-05, so Parse has to
    // read exponents.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return std::nullopt;
    return Parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

Money Money::FromDouble(double value) {
    if (auto m = TryFromDouble(value)) return *m;
    throw EConvertError(fmt::format("{} is out of the range of a money value", value));
}

std::optional<Money> Money::Parse(std::string_view s) {
    while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s.front() == '-' || s.front() == '+') {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    int exp10 = 0;
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view ex = s.substr(e + 1);
        s = s.substr(0, e);
        bool eneg = false;
        if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) {
            eneg = ex.front() == '-';
            ex.remove_prefix(1);
        }
        // Three digits cover the exponents a double can have and keep exp10 far from overflow.
        if (ex.empty() || ex.size() > 3) return std::nullopt;
        for (char c : ex) {
            if (c < '0' || c > '9') return std::nullopt;
            exp10 = exp10 * 10 + (c - '0');
        }
        if (eneg) exp10 = -exp10;
    }
    // Collect digits and the position of the point.
    std::string digits;
    int pointPos = -1;
    for (char c : s) {
        if (c == '.') {
            if (pointPos >= 0) return std::nullopt;
            pointPos = static_cast<int>(digits.size());
        } else if (c >= '0' && c <= '9') {
            digits.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    if (pointPos < 0) pointPos = static_cast<int>(digits.size());
    pointPos += exp10;
    // Integer part = digits[0, pointPos), fraction the rest; value scaled by 10^4.
    __int128 acc = 0;
    int scaleDigits = pointPos + 4;  // digits that land in the scaled integer
    // Zeros stand in for digits past the end, so "12" (scaleDigits 6) becomes 120000. Testing the
    // limit at each step also keeps the 128-bit accumulator from overflowing.
    for (int i = 0; i < scaleDigits; ++i) {
        int d = i < static_cast<int>(digits.size()) && i >= 0 ? digits[i] - '0' : 0;
        acc = acc * 10 + d;
        if (acc > static_cast<__int128>(INT64_MAX)) return std::nullopt;
    }
    // Rounding by the remaining digits, halves to even.
    if (scaleDigits < static_cast<int>(digits.size())) {
        int first = scaleDigits >= 0 ? digits[scaleDigits] - '0' : 0;
        bool restNonZero = false;
        for (std::size_t i = static_cast<std::size_t>(std::max(scaleDigits + 1, 0)); i < digits.size(); ++i)
            if (digits[i] != '0') restNonZero = true;
        // The value is below 0.00001 here, under half of the last kept place, so it must not round
        // up.
        if (scaleDigits < 0) first = 0, restNonZero = true;
        // 2.00005 leaves acc 20000 and first 5 with nothing after it, a tie on an even number, so
        // it stays 2.0000. 2.00015 leaves 20001, which is odd, and goes up to 20002.
        if (first > 5 || (first == 5 && (restNonZero || acc % 2 == 1))) ++acc;
    }
    auto v = static_cast<std::int64_t>(acc);
    return Money(neg ? -v : v);
}

std::string Money::ToString() const {
    std::int64_t a = v_ < 0 ? -v_ : v_;
    std::string s = std::to_string(a / kScale);
    std::int64_t frac = a % kScale;
    if (frac != 0) {
        char buf[8];
        // Zero padding keeps the place value: 5 must read 0005, giving 0.0005 and not 0.5.
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(frac));
        std::string f(buf);
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += '.';
        s += f;
    }
    // The sign comes from v_, because the whole part of -0.0001 is 0 and carries none.
    return v_ < 0 ? "-" + s : s;
}

Money Money::RoundTo(int decimals, Rounding mode) const {
    static constexpr std::int64_t kUnits[] = {10000, 1000, 100, 10, 1};
    if (decimals >= 4) return *this;
    if (decimals < 0) decimals = 0;
    std::int64_t unit = kUnits[decimals];
    // To cents, 123450 divides by 100 to 1234 remainder 50; HalfUp makes that 1235, and
    // multiplying back gives 123500, or 12.35.
    return Money(DivRound(v_, unit, mode) * unit);
}
