#include "records/json_writer.h"

namespace {
// The length of the well-formed UTF-8 sequence at `i` (a lead byte of 0x80 or more), 0 when the
// bytes there are not one: overlong forms, surrogates and code points beyond U+10FFFF included.
std::size_t SequenciaUtf8(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        const unsigned char c = at(k);
        return c >= lo && c <= hi;
    };
    const unsigned char c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}
}  // namespace

// Escapes what JSON requires; a byte that is not part of well-formed UTF-8 becomes U+FFFD, so the
// answer is always valid UTF-8 whatever a database row or a request held.
void AppendJsonEscaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
        if (c >= 0x80) {
            if (const std::size_t n = SequenciaUtf8(s, i)) {
                i += n - 1;
                continue;
            }
            out.append(s.data() + start, i - start);
            start = i + 1;
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.data() + start, s.size() - start);
}

std::string MensagemJson(std::string_view text) {
    std::string m = R"({"mensagem":")";
    AppendJsonEscaped(m, text);
    return m + "\"}";
}

std::string JsonEscaped(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    AppendJsonEscaped(r, s);
    return r;
}
