#include "records/json_writer.h"

void AppendJsonEscaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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
