// The columns of the tables that device filters may name, read from the database catalog.
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "server/sql_filter.h"
#include "server/text.h"

namespace {
// One cache for the whole process, guarded by its mutex. The connection generation is part of each
// key, so entries stored under another generation are no longer found, though they stay in memory
// until ForgetTableColumns clears both maps.
struct CatalogCache {
    std::mutex mutex;
    std::map<std::tuple<std::string, std::string, std::uint64_t>, std::vector<std::string>> columns;
    std::map<std::tuple<std::string, std::string, std::string, std::uint64_t>, int> widths;
};
CatalogCache& Cache() {
    static CatalogCache c;
    return c;
}
}  // namespace

void CompiledFilter::Bind(db::Query& q) const {
    // Numbering starts at 1: literals[0] is bound as flt1. The compiled SQL has to name its
    // parameters the same way.
    for (std::size_t i = 0; i < literals.size(); ++i) q.SetText(fmt::format("flt{}", i + 1), literals[i]);
}

// Answers from the cache or reads the catalog in column order. The lock is released while the
// query runs, so two threads may both read the same table; the later one stores its list over the
// other's.
std::vector<std::string> TableColumns(const std::string& definition, const std::string& table) {
    auto& cache = Cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.columns.find({definition, table, db::ConnectionManager::Instance().Generation()});
        if (it != cache.columns.end()) return it->second;
    }
    db::Connection c(definition);
    db::Query q(c);
    // to_regclass gives NULL for an unknown table instead of an error, so such a table ends in the
    // empty list tested below. System columns have an attnum below 1 and are left out.
    q.Sql("SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(:t) AND attnum > 0 AND NOT attisdropped "
          "ORDER BY attnum");
    q.SetText("t", table);
    db::ResultSet& rs = q.Open();
    std::vector<std::string> cols;
    for (rs.First(); !rs.Eof(); rs.Next()) cols.push_back(rs.FieldAt(0).AsString());
    // Thrown before anything is cached, so a table created later is found by the next call.
    if (cols.empty()) throw EDatabaseError(fmt::format("relation \"{}\" has no columns", table));
    std::lock_guard lock(cache.mutex);
    cache.columns[{definition, table, db::ConnectionManager::Instance().Generation()}] = cols;
    return cols;
}

void ForgetTableColumns() {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.columns.clear();
    cache.widths.clear();
}

// Cuts a text to the declared length of its column, counted in characters and not bytes. A width
// of -1 means no known limit, and the text comes back whole.
std::string FitColumn(const std::string& definition, const std::string& table, const std::string& column,
                      std::string_view text) {
    auto& cache = Cache();
    auto key = std::make_tuple(definition, table, column, db::ConnectionManager::Instance().Generation());
    int width = -1;
    bool known = false;
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.widths.find(key); it != cache.widths.end()) {
            width = it->second;
            known = true;
        }
    }
    if (!known) {
        db::Connection c(definition);
        db::Query q(c);
        // PostgreSQL keeps the declared length plus 4 in atttypmod for these character types:
        // varchar(50) holds 54 and gives 50. Other types, and columns declared without a length,
        // give -1.
        q.Sql("SELECT CASE WHEN atttypmod > 4 AND atttypid IN (1042, 1043) THEN atttypmod - 4 ELSE -1 END AS w "
              "FROM pg_attribute WHERE attrelid = to_regclass(:t) AND lower(attname) = lower(:c) AND NOT attisdropped");
        q.SetText("t", table).SetText("c", column);
        db::ResultSet& rs = q.Open();
        width = rs.IsEmpty() ? -1 : rs.FieldAt(0).AsInteger();
        std::lock_guard lock(cache.mutex);
        // The -1 of a column that was not found is cached too, so it is not asked for again under
        // this generation.
        cache.widths[key] = width;
    }
    if (width < 0) return std::string(text);
    return FirstCharacters(text, static_cast<std::size_t>(width));
}
