#include "records/record_template.h"

namespace record_template {
bool IsPlainText(Oid type) {
    switch (type) {
        case 19:    // name
        case 20:    // int8
        case 21:    // int2
        case 23:    // int4
        case 25:    // text
        case 1042:  // char(n)
        case 1043:  // varchar
            return true;
        default: return false;
    }
}

void WriteText(std::string& out, const db::Field& f) {
    out += '"';
    if (!f.IsNull()) AppendJsonEscaped(out, f.Raw());
    out += '"';
}

std::string ColumnsKey(const db::ResultSet& rs) {
    std::string key;
    for (int c = 0, n = rs.FieldCount(); c < n; ++c) {
        key += rs.FieldName(c);
        key += '\0';
    }
    return key;
}
}  // namespace record_template
