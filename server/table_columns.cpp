// The columns of the tables that device filters may name, read from the database catalog.
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "server/sql_filter.h"

namespace {
struct CatalogCache {
    std::mutex mutex;
    std::map<std::tuple<std::string, std::string, std::uint64_t>, std::vector<std::string>> columns;
};
CatalogCache& Cache() {
    static CatalogCache c;
    return c;
}
}  // namespace

void CompiledFilter::Bind(db::Query& q) const {
    for (std::size_t i = 0; i < literals.size(); ++i) q.SetText(fmt::format("flt{}", i + 1), literals[i]);
}

std::vector<std::string> TableColumns(const std::string& definition, const std::string& table) {
    auto& cache = Cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.columns.find({definition, table, db::ConnectionManager::Instance().Generation()});
        if (it != cache.columns.end()) return it->second;
    }
    db::Connection c(definition);
    db::Query q(c);
    q.Sql("SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(:t) AND attnum > 0 AND NOT attisdropped "
          "ORDER BY attnum");
    q.SetText("t", table);
    db::ResultSet& rs = q.Open();
    std::vector<std::string> cols;
    for (rs.First(); !rs.Eof(); rs.Next()) cols.push_back(rs.FieldAt(0).AsString());
    if (cols.empty()) throw EDatabaseError(fmt::format("relation \"{}\" has no columns", table));
    std::lock_guard lock(cache.mutex);
    cache.columns[{definition, table, db::ConnectionManager::Instance().Generation()}] = cols;
    return cols;
}

void ForgetTableColumns() {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.columns.clear();
}
