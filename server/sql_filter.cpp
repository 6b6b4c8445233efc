#include "server/sql_filter.h"


#include <fmt/format.h>

#include "server/text.h"

namespace {
enum class Tok { Ident, Quoted, String, Number, Op, LParen, RParen, Dot, End };

struct Token {
    Tok kind;
    std::string text;  // identifier (as written), string value, number, operator
};

constexpr std::size_t kMaxTokens = 2000;
constexpr int kMaxDepth = 64;

[[noreturn]] void Refuse(std::string_view what) {
    throw EFilterRefused(fmt::format("Filtro inválido: {}", what));
}

std::vector<Token> Tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    auto isStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto isPart = [&](char c) { return isStart(c) || (c >= '0' && c <= '9'); };
    auto isDigit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    // A number from `start` (its digits begin at `digits`): integer or decimal, not glued to a
    // name. Returns the position after it.
    auto Number = [&](std::size_t start, std::size_t digits) {
        std::size_t j = digits;
        while (isDigit(j)) ++j;
        if (j < s.size() && s[j] == '.' && isDigit(j + 1)) {
            ++j;
            while (isDigit(j)) ++j;
        }
        if (j < s.size() && isPart(s[j])) Refuse(s.substr(start, j + 1 - start));
        out.push_back({Tok::Number, std::string(s.substr(start, j - start))});
        return j;
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (isStart(c)) {
            std::size_t j = i;
            while (j < s.size() && isPart(s[j])) ++j;
            out.push_back({Tok::Ident, std::string(s.substr(i, j - i))});
            i = j;
        } else if (c >= '0' && c <= '9') {
            i = Number(i, i);
        } else if (c == '\'') {
            std::string v;
            std::size_t j = i + 1;
            for (;;) {
                if (j >= s.size()) Refuse("texto sem aspa de fechamento");
                if (s[j] == '\'') {
                    if (j + 1 < s.size() && s[j + 1] == '\'') {
                        v.push_back('\'');
                        j += 2;
                        continue;
                    }
                    break;
                }
                v.push_back(s[j++]);
            }
            out.push_back({Tok::String, std::move(v)});
            i = j + 1;
        } else if (c == '"') {
            std::size_t j = s.find('"', i + 1);
            if (j == std::string_view::npos) Refuse("nome sem aspa de fechamento");
            std::string name(s.substr(i + 1, j - i - 1));
            if (name.empty() || name.find_first_of("\"\0") != std::string::npos) Refuse(s.substr(i, j + 1 - i));
            out.push_back({Tok::Quoted, std::move(name)});
            i = j + 1;
        } else if (c == '(' || c == ')') {
            out.push_back({c == '(' ? Tok::LParen : Tok::RParen, std::string(1, c)});
            ++i;
        } else if (c == '.') {
            out.push_back({Tok::Dot, "."});
            ++i;
        } else if (c == '=' ) {
            out.push_back({Tok::Op, "="});
            ++i;
        } else if (c == '<' || c == '>' || c == '!') {
            std::string op(1, c);
            std::size_t len = 1;
            if (i + 1 < s.size() && (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'))) {
                op.push_back(s[i + 1]);
                len = 2;
            }
            if (op == "!") Refuse(op);
            if (op == "!=") op = "<>";
            out.push_back({Tok::Op, op});
            i += len;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' &&
                   (out.empty() || out.back().kind == Tok::Op || out.back().kind == Tok::LParen ||
                    (out.back().kind == Tok::Ident && (EqualsNoCase(out.back().text, "like") ||
                                                       EqualsNoCase(out.back().text, "ilike"))))) {
            i = Number(i, i + 1);  // a negative number where a value is expected
        } else {
            // ; -- /* :: || + * / , and every other character
            std::size_t len = 1;
            while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
            Refuse(s.substr(i, len));
        }
        if (out.size() > kMaxTokens) Refuse("filtro longo demais");
    }
    out.push_back({Tok::End, ""});
    return out;
}

bool IsKeyword(const Token& t, std::string_view kw) { return t.kind == Tok::Ident && EqualsNoCase(t.text, kw); }

bool IsReserved(const Token& t) {
    for (auto kw : {"and", "or", "not", "like", "ilike", "is", "null", "where", "select", "from", "union", "true",
                    "false", "in", "between", "exists", "similar", "escape", "collate", "any", "all", "some"})
        if (IsKeyword(t, kw)) return true;
    return false;
}

std::string Quote(std::string_view name) {
    std::string r = "\"";
    for (char c : name) {
        if (c == '"') r += '"';
        r += c;
    }
    r += '"';
    return r;
}

class Parser {
public:
    Parser(std::vector<Token> toks, const std::vector<FilterTable>& tables) : t_(std::move(toks)), tables_(tables) {}

    CompiledFilter Run(bool requireWhere) {
        CompiledFilter out;
        if (requireWhere) {
            if (Peek().kind == Tok::End) return out;
            if (!IsKeyword(Peek(), "where")) Refuse(Peek().text);
            ++pos_;
        }
        if (Peek().kind == Tok::End) return out;
        std::string sql = Expr(0);
        if (Peek().kind != Tok::End) Refuse(Peek().text);
        out.sql = "(" + sql + ")";
        out.literals = std::move(literals_);
        return out;
    }

private:
    const Token& Peek(std::size_t ahead = 0) const { return t_[std::min(pos_ + ahead, t_.size() - 1)]; }
    const Token& Next() { return t_[std::min(pos_++, t_.size() - 1)]; }

    std::string Expr(int depth) {
        if (depth > kMaxDepth) Refuse("parênteses demais");
        std::string s = Term(depth);
        while (IsKeyword(Peek(), "or")) {
            ++pos_;
            s += " OR " + Term(depth);
        }
        return s;
    }
    std::string Term(int depth) {
        std::string s = Factor(depth);
        while (IsKeyword(Peek(), "and")) {
            ++pos_;
            s += " AND " + Factor(depth);
        }
        return s;
    }
    std::string Factor(int depth) {
        if (depth > kMaxDepth) Refuse("parênteses demais");
        if (IsKeyword(Peek(), "not")) {
            ++pos_;
            return "NOT " + Factor(depth + 1);
        }
        // "(" starts a group unless it is a parenthesised value compared afterwards; values are
        // never parenthesised here, so "(" is always a group.
        if (Peek().kind == Tok::LParen) {
            ++pos_;
            std::string inner = Expr(depth + 1);
            if (Peek().kind != Tok::RParen) Refuse(Peek().kind == Tok::End ? "parêntese sem fechamento" : Peek().text);
            ++pos_;
            return "(" + inner + ")";
        }
        return Predicate();
    }
    std::string Predicate() {
        std::string left = Operand();
        const Token& t = Peek();
        if (t.kind == Tok::Op) {
            std::string op = Next().text;
            return left + " " + op + " " + Operand();
        }
        if (IsKeyword(t, "is")) {
            ++pos_;
            bool neg = false;
            if (IsKeyword(Peek(), "not")) {
                ++pos_;
                neg = true;
            }
            if (!IsKeyword(Peek(), "null")) Refuse(Peek().kind == Tok::End ? "fim inesperado" : Peek().text);
            ++pos_;
            return left + (neg ? " IS NOT NULL" : " IS NULL");
        }
        bool neg = false;
        if (IsKeyword(t, "not") && (IsKeyword(Peek(1), "like") || IsKeyword(Peek(1), "ilike"))) {
            ++pos_;
            neg = true;
        }
        if (IsKeyword(Peek(), "like") || IsKeyword(Peek(), "ilike")) {
            std::string op = IsKeyword(Peek(), "like") ? "LIKE" : "ILIKE";
            ++pos_;
            return left + (neg ? " NOT " : " ") + op + " " + Operand();
        }
        Refuse(t.kind == Tok::End ? "fim inesperado" : t.text);
    }
    std::string Operand() {
        const Token& t = Next();
        switch (t.kind) {
            case Tok::String:
            case Tok::Number: {
                literals_.push_back(t.text);
                return fmt::format(":flt{}", literals_.size());
            }
            case Tok::Ident:
            case Tok::Quoted: {
                if (t.kind == Tok::Ident && IsReserved(t)) Refuse(t.text);
                if (Peek().kind == Tok::Dot) {
                    ++pos_;
                    const Token& col = Next();
                    if (col.kind != Tok::Ident && col.kind != Tok::Quoted) Refuse(col.text.empty() ? "." : col.text);
                    return Qualified(t.text, col.text);
                }
                return Unqualified(t.text);
            }
            default: Refuse(t.kind == Tok::End ? "fim inesperado" : t.text);
        }
    }
    std::string Qualified(const std::string& alias, const std::string& column) {
        for (const auto& tb : tables_) {
            if (tb.alias.empty() || !EqualsNoCase(tb.alias, alias)) continue;
            for (const auto& c : tb.columns)
                if (EqualsNoCase(c, column)) return tb.alias + "." + Quote(c);
            Refuse(alias + "." + column);
        }
        Refuse(alias + "." + column);
    }
    std::string Unqualified(const std::string& column) {
        std::string found;
        int hits = 0;
        for (const auto& tb : tables_)
            for (const auto& c : tb.columns)
                if (EqualsNoCase(c, column)) {
                    if (++hits == 1) found = tb.alias.empty() ? Quote(c) : tb.alias + "." + Quote(c);
                    break;
                }
        if (hits != 1) Refuse(column);
        return found;
    }

    std::vector<Token> t_;
    const std::vector<FilterTable>& tables_;
    std::size_t pos_ = 0;
    std::vector<std::string> literals_;
};

}  // namespace

CompiledFilter CompileFilter(std::string_view text, const std::vector<FilterTable>& tables, bool requireWhere) {
    if (Trim(text).empty()) return {};
    Parser p(Tokenize(text), tables);
    return p.Run(requireWhere);
}

