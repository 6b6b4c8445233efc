#include "records/record_template.h"

namespace record_template {
std::string ColumnsKey(const db::ResultSet& rs) {
    std::string key;
    for (int c = 0, n = rs.FieldCount(); c < n; ++c) {
        key += rs.FieldName(c);
        key += '\0';
    }
    return key;
}
}  // namespace record_template
