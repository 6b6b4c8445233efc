#pragma once
// Conditions that devices send in a path segment, accepted only as plain conditions over the
// columns of the tables a route reads: column names (checked against the real columns, written
// as quoted identifiers), the comparisons =, <>, <, >, <=, >=, like, ilike, is [not] null,
// and/or/not, parentheses, and literals, which become bound parameters. Anything else is refused.
#include <string>
#include <string_view>
#include <vector>

#include "server/db.h"
#include "server/error.h"

class EFilterRefused : public Error {
public:
    explicit EFilterRefused(const std::string& message) : Error("EFilterRefused", message) {}
};

struct FilterTable {
    std::string alias;  // "A", or empty for a lone table
    std::vector<std::string> columns;  // the table's real column names
};

struct CompiledFilter {
    std::string sql;                    // "(...)" with :fltN parameters; empty for no condition
    std::vector<std::string> literals;  // values of :flt1, :flt2, ... (bound as texts)
    void Bind(db::Query& q) const;
};

// `requireWhere`: the text must begin with the keyword where (the look-ups' form). An empty text
// (or a bare where) is no condition.
CompiledFilter CompileFilter(std::string_view text, const std::vector<FilterTable>& tables, bool requireWhere);

// The columns of a table, read from the database catalog once per definition and table.
std::vector<std::string> TableColumns(const std::string& definition, const std::string& table);
void ForgetTableColumns();
// The text cut to the width of a character column (as many characters as it holds); unchanged
// when the column has no width.
std::string FitColumn(const std::string& definition, const std::string& table, const std::string& column,
                      std::string_view text);
