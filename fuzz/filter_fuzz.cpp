// libFuzzer target: whatever the filter compiler accepts, the fragment it writes holds only
// known quoted identifiers, the fixed operators and keywords, parentheses and $n parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/db.h"
#include "server/sql_filter.h"

namespace {
const std::vector<FilterTable> kTables = {{"A", {"codbom", "numaba", "sel", "xNumTerminalNFCe"}},
                                          {"B", {"codbom", "prebomba"}},
                                          {"C", {"nompro"}}};

bool Allowed(std::string_view sql) {
    static const std::string_view kWords[] = {
        "A.\"codbom\"", "A.\"numaba\"", "A.\"sel\"", "A.\"xNumTerminalNFCe\"", "B.\"codbom\"",
        "B.\"prebomba\"", "C.\"nompro\"", "AND", "OR", "NOT", "LIKE", "ILIKE", "IS", "NULL",
        "=", "<>", "<", ">", "<=", ">=", "(", ")"};
    std::size_t i = 0;
    while (i < sql.size()) {
        if (sql[i] == ' ') { ++i; continue; }
        if (sql[i] == '$') {
            std::size_t j = i + 1;
            while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
            if (j == i + 1) return false;
            i = j;
            continue;
        }
        bool matched = false;
        for (auto w : kWords) {
            if (sql.substr(i, w.size()) == w) {
                std::size_t end = i + w.size();
                // words end at a blank, a parenthesis or the end
                if (end < sql.size() && sql[end] != ' ' && sql[end] != ')' && w != "(" && w != ")") continue;
                i = end;
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool where = size > 0 && (data[0] & 1);
    CompiledFilter f;
    try {
        f = CompileFilter(text, kTables, where);
    } catch (const EFilterRefused&) {
        return 0;
    }
    std::vector<std::string> names;
    std::string sql = db::TranslateParams(f.sql, names);
    if (!Allowed(sql) || names.size() != f.literals.size()) std::abort();
    return 0;
}
