#pragma once
// Money as the ERP keeps it: a fixed-point value with four decimals, held as a 64-bit count of
// ten-thousandths. Never a double on the way in or out, except where a Part computes in floating
// point and then converts (FromDouble rounds halves to even, like the ERP's currency type).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Nearest integer, halves to even.
std::int64_t RoundHalfEvenToInt(long double x);

class Money {
public:
    static constexpr std::int64_t kScale = 10000;

    constexpr Money() = default;
    static constexpr Money FromRaw(std::int64_t tenThousandths) { return Money(tenThousandths); }
    // The largest whole amount a Money holds (about 922 trillion).
    static constexpr std::int64_t kMaxUnits = INT64_MAX / kScale;
    static constexpr Money FromUnits(std::int64_t units) { return Money(units * kScale); }
    // Whole units; nothing when the amount does not fit.
    static constexpr std::optional<Money> TryFromUnits(std::int64_t units) {
        if (units > kMaxUnits || units < -kMaxUnits) return std::nullopt;
        return Money(units * kScale);
    }
    // Nearest ten-thousandth, halves to even; nothing when the value is not finite or does not fit.
    static std::optional<Money> TryFromDouble(double value);
    // As TryFromDouble; a value that does not fit is an EConvertError, never a wrapped amount.
    static Money FromDouble(double value);
    // "12", "-0.5", "1234.56789" ('.' as separator; extra decimals rounded halves to even).
    static std::optional<Money> Parse(std::string_view text);

    constexpr std::int64_t Raw() const { return v_; }
    double ToDouble() const { return static_cast<double>(v_) / kScale; }
    // Shortest decimal text with '.' and up to four decimals: 12.5, 3, -0.0001.
    std::string ToString() const;

    enum class Rounding { HalfEven, HalfUp, Truncate };
    // The value at `decimals` places (0..4) by the given rule.
    Money RoundTo(int decimals, Rounding mode) const;
    Money Truncate(int decimals) const { return RoundTo(decimals, Rounding::Truncate); }
    Money Cents() const { return RoundTo(2, Rounding::HalfUp); }

    constexpr Money operator+(Money o) const { return Money(v_ + o.v_); }
    constexpr Money operator-(Money o) const { return Money(v_ - o.v_); }
    constexpr Money operator-() const { return Money(-v_); }
    Money& operator+=(Money o) { v_ += o.v_; return *this; }
    Money& operator-=(Money o) { v_ -= o.v_; return *this; }
    constexpr bool operator==(const Money&) const = default;
    constexpr auto operator<=>(const Money&) const = default;

private:
    constexpr explicit Money(std::int64_t v) : v_(v) {}
    std::int64_t v_ = 0;
};
