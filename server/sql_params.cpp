/*
 * Rewrites a statement with named parameters such as :id into the numbered $1, $2 form and hands
 * back the names in number order. A single left-to-right pass copies quoted text, comments and
 * casts through unchanged, so a colon inside them is not taken for a parameter. The caller binds
 * names[0] to $1, names[1] to $2 and so on; whatever the vector held before is dropped.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "server/db.h"
#include "server/text.h"

namespace db {

std::string TranslateParams(std::string_view sql, std::vector<std::string>& names) {
    names.clear();
    std::string out;
    out.reserve(sql.size() + 8);
    auto isIdStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto isId = [&](char c) { return isIdStart(c) || (c >= '0' && c <= '9'); };
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"') {  // literal or quoted name, with doubled quotes inside
            std::size_t j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    // A doubled quote is part of the text: in 'd''agua' both middle quotes are
                    // skipped and the scan goes on to the last one.
                    if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
                    break;
                }
                ++j;
            }
            // With no closing quote j stops at n, and min keeps the copy inside the statement.
            out.append(sql.substr(i, std::min(j + 1, n) - i));
            i = j + 1;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t j = sql.find('\n', i);
            if (j == std::string_view::npos) j = n;
            out.append(sql.substr(i, j - i));
            i = j;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t j = sql.find("*/", i + 2);
            j = j == std::string_view::npos ? n : j + 2;
            out.append(sql.substr(i, j - i));
            i = j;
        } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
            // Both colons go together; otherwise the second one in x::text would start a parameter
            // named text.
            out.append("::");
            i += 2;
        } else if (c == ':' && i + 1 < n && isIdStart(sql[i + 1])) {
            std::size_t j = i + 1;
            while (j < n && isId(sql[j])) ++j;
            // Names are compared in lower case, so "a = :Id OR b = :id" becomes "a = $1 OR b = $1"
            // with the single name id.
            std::string name = ToLower(sql.substr(i + 1, j - i - 1));
            auto it = std::find(names.begin(), names.end(), name);
            // Taken before push_back: for a new name it equals the old size, which is the place
            // the name is about to get.
            std::size_t idx = static_cast<std::size_t>(it - names.begin());
            if (it == names.end()) names.push_back(name);
            out += '$';
            out += std::to_string(idx + 1);
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace db
