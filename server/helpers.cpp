/*
 * Supplies small value routines: zero-padded numbers, text filters, reversible scrambling,
 * percentages in cents, month arithmetic and MD5 texts. The month functions build on one another,
 * and the percentage gets its whole cents through ArredondarValor. Both directions of the
 * scrambler walk the same build-time key in step, so a change to one needs its mirror in the
 * other. The generator behind Seed is the only state that changes between calls, and a mutex
 * guards it.
 */
#include "server/helpers.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "server/error.h"
#include "server/text.h"

#ifndef NFCE_SCRAMBLE_KEY
#error "NFCE_SCRAMBLE_KEY must be defined by the build"
#endif

// sizeof counts the closing NUL, hence the minus one. NextKeyPos wraps at 94, so a shorter key
// would be read past its end.
static_assert(sizeof(NFCE_SCRAMBLE_KEY) - 1 == 94, "the scrambler key has 94 characters");

std::string_view ScrambleKey() { return NFCE_SCRAMBLE_KEY; }

std::string FormatarZeros(std::int64_t value, int width) {
    // Negated as unsigned, because the smallest 64-bit value has no positive signed counterpart.
    unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
    std::string digits = std::to_string(mag);
    // Width counts digits without the sign: -5 at width 3 gives "-005".
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

std::string FormatarZeros(std::string_view value, int width) {
    std::int64_t v = 0;
    if (!ParseInt64(value, v))
        throw EConvertError(fmt::format("'{}' is not a valid integer value", value));
    return FormatarZeros(v, width);
}

std::string CodificarSenha(std::string_view text, int addend) {
    std::u16string u = Utf8ToUtf16(text);
    // The sum is unsigned and masked to 16 bits, so a negative addend works too: 65 with -1 gives
    // 64.
    for (char16_t& c : u) c = static_cast<char16_t>((static_cast<std::uint32_t>(c) + static_cast<std::uint32_t>(addend)) & 0xFFFF);
    return Utf16ToUtf8(u);
}

std::string RemoverEspacos(std::string_view text) {
    std::string r;
    r.reserve(text.size());
    for (char c : text)
        if (c != ' ') r.push_back(c);
    return r;
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(std::string_view pair) {
    int v = 0;
    for (char c : pair) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else throw EConvertError(fmt::format("'${}' is not a valid integer value", pair));
        v = v * 16 + d;
    }
    return v;
}

// Positions are 1-based and cycle: 0 (the start) gives 1, 93 gives 94, and 94 gives 1 again.
int NextKeyPos(int p) { return p < 94 ? p + 1 : 1; }

unsigned Seed() {
    static std::mt19937 gen(static_cast<unsigned>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count() ^ std::random_device{}()));
    static std::mutex m;
    // Drawing a number changes the generator, which all threads share.
    std::lock_guard lock(m);
    return std::uniform_int_distribution<unsigned>(0, 255)(gen);
}
}  // namespace

std::string CriptografarTexto(std::string_view mode, std::string_view text) {
    if (text.empty()) return {};
    const std::string_view key = ScrambleKey();
    if (mode == "C") {
        std::u16string u = Utf8ToUtf16(text);
        unsigned s = Seed();
        std::string out;
        out.reserve(2 * u.size() + 2);
        auto put = [&](unsigned v) { out.push_back(kHex[(v >> 4) & 15]); out.push_back(kHex[v & 15]); };
        // The seed goes out as the first pair, since unscrambling needs it as its starting value.
        // It also makes the same text scramble differently from call to call.
        put(s);
        int p = 0;
        for (char16_t c : u) {
            p = NextKeyPos(p);
            // Each output byte feeds the next step. With s = 250 and c = 65, 315 % 255 = 60, which
            // is then XORed with the key character.
            s = ((s + c) % 255) ^ static_cast<unsigned char>(key[static_cast<std::size_t>(p - 1)]);
            put(s);
        }
        return out;
    }
    if (mode == "D") {
        const std::size_t n = text.size();
        if (n < 2) return {};
        int b = HexValue(text.substr(0, 2));
        std::u16string out;
        int p = 0;
        for (std::size_t i = 3; i < n; i += 2) {  // 1-based positions 3, 5, ... while below n
            int c = HexValue(text.substr(i - 1, 2));
            p = NextKeyPos(p);
            int d = c ^ static_cast<unsigned char>(key[static_cast<std::size_t>(p - 1)]);
            // Undoes the sum modulo 255, b being the previous scrambled byte: b = 250 and d = 60
            // give 60 - 250 + 255 = 65; b = 10 and d = 75 give 65 directly.
            out.push_back(static_cast<char16_t>(b < d ? d - b : d - b + 255));
            b = c;
        }
        return Utf16ToUtf8(out);
    }
    // A mode other than "C" or "D" yields an empty text, not an error.
    return {};
}

std::string HoraSemSeparador(const DateTime& t) {
    return FormatarZeros(t.Hour(), 2) + FormatarZeros(t.Minute(), 2) + FormatarZeros(t.Second(), 2);
}

std::int32_t ArredondarValor(double x) {
    // Rounding at nine decimals first absorbs binary noise: 2.9999999999 becomes 3 and not 2,
    // while 2.99 still gives 2.
    long double v = static_cast<long double>(x) * 1e9L;
    v = x >= 0 ? std::floor(v + 0.5L) : std::ceil(v - 0.5L);
    v /= 1e9L;
    return static_cast<std::int32_t>(std::trunc(v));
}

std::string SomenteNumeros(std::string_view text) {
    std::string r(text);
    for (char drop : {',', '.', '/', '-', '(', ')'}) {
        std::string t;
        t.reserve(r.size());
        for (char c : r)
            if (c != drop) t.push_back(c);
        // Trimmed after each pass, so blanks laid bare at the ends go too. Inner blanks and
        // letters stay: "(11) 98765-4321" gives "11 987654321".
        r = Trim(t);
    }
    return r;
}

Money CalcularPercentual(Money value, double percent) {
    if (value.Raw() <= 0 || percent <= 0) return Money();
    long double v = static_cast<long double>(value.Raw());
    std::int64_t t = RoundHalfEvenToInt(v * static_cast<long double>(percent) / 100.0L);
    // Adding 50 ten-thousandths before the fraction is dropped rounds half a cent up: t = 1250
    // gives 13 cents, t = 1249 gives 12.
    std::int32_t c = ArredondarValor(static_cast<double>((t + 50) * 100) / 10000.0);
    return Money::FromRaw(static_cast<std::int64_t>(c) * 100);
}

std::string JuntarTextos(std::initializer_list<std::string_view> texts) {
    std::string r;
    for (auto t : texts)
        if (!t.empty()) {
            r += t;
            r += ';';
        }
    return r;
}

// Lowers the day until the date exists: 31 February 2023 becomes the 28th. The loop stops at day
// 1, so a bad month is not corrected here.
DateTime CriarDataValida(int year, int month, int day) {
    while (day > 1 && !DateTime::IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) --day;
    return DateTime::FromDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

DateTime PrimeiroDiaMes(const DateTime& d) { return DateTime::FromDate(d.Year(), d.Month(), 1); }

DateTime ProximoMes(const DateTime& d) {
    int y = d.Year(), m = static_cast<int>(d.Month()) + 1;
    if (m > 12) m = 1, ++y;
    return CriarDataValida(y, m, static_cast<int>(d.Day()));
}

// Safe from short months because ProximoMes clamps the day: 31 January gives 28 or 29 February,
// then 1 February, then back to 31 January.
DateTime UltimoDiaMes(const DateTime& d) { return PrimeiroDiaMes(ProximoMes(d)).AddDays(-1); }

std::string GerarMD5(std::string_view text) {
    std::string bytes;
    // Works on UTF-16 units, so a character that needs a surrogate pair counts as two '?'.
    for (char16_t c : Utf8ToUtf16(text)) bytes.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}
