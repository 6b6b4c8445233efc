/*
 * Turns results into finished answers: fixed texts, the status object and the rows of a query,
 * each as JSON. A JsonWriter is built over the answer's own body, so the text grows in place and
 * the answer is returned as it stands. RenderQuery wraps WriteResultSet, which picks the JSON form
 * of each cell by its column's PostgreSQL type.
 */
#include "api/http_types.h"

#include "server/text.h"

Answer ErrorObject(int status, std::string_view className, std::string_view message) {
    Answer a;
    a.status = status;
    a.reason = std::string(message);
    JsonWriter w(a.body);
    w.BeginObject();
    w.Key("classname");
    w.String(className);
    w.Key("items");
    w.BeginArray();
    w.EndArray();
    w.Key("statuscode");
    w.Int(status);
    w.Key("reasonstring");
    // Success answers use this object too: 201 gives "ok", 404 gives "error".
    w.String(status >= 200 && status < 300 ? "ok" : "error");
    w.Key("message");
    w.String(message);
    w.Key("data");
    w.Null();
    w.EndObject();
    return a;
}

// The content type stays the JSON default, so the text must already be JSON.
Answer RenderText(std::string text) {
    Answer a;
    a.body = std::move(text);
    return a;
}

Answer RenderB1(bool value) { return RenderText(value ? R"({"result":"TRUE"})" : R"({"result":"FALSE"})"); }
Answer RenderB2(bool value) { return RenderText(value ? R"({"result":true})" : R"({"result":false})"); }
Answer RenderS201() { return ErrorObject(201, "", "ok"); }

namespace {
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184;

// A numeric as PostgreSQL printed it, without trailing zeros of the fraction.
std::string_view TrimNumeric(std::string_view v) {
    // Without a point the zeros are significant (1200 must not become 12), and with an exponent
    // they may belong to it.
    if (v.find('.') == std::string_view::npos || v.find_first_of("eE") != std::string_view::npos) return v;
    while (!v.empty() && v.back() == '0') v.remove_suffix(1);
    // 12.500 ends as 12.5, while 3.000 is cut to "3." and needs its point dropped too.
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    return v;
}
}  // namespace

// Names and types are read once per column, not per cell. Column names that differ only in case
// give the same key twice in a row's object.
void WriteResultSet(JsonWriter& w, const db::ResultSet& rs) {
    const int n = rs.FieldCount();
    std::vector<std::string> names;
    std::vector<Oid> types;
    for (int c = 0; c < n; ++c) {
        names.push_back(ToLower(rs.FieldName(c)));
        types.push_back(rs.FieldType(c));
    }
    w.BeginArray();
    PGresult* res = rs.Handle();
    const int rows = rs.RecordCount();
    for (int r = 0; r < rows; ++r) {
        w.BeginObject();
        for (int c = 0; c < n; ++c) {
            w.Key(names[static_cast<std::size_t>(c)]);
            if (PQgetisnull(res, r, c)) {
                w.Null();
                continue;
            }
            std::string_view v(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
            switch (types[static_cast<std::size_t>(c)]) {
                case kInt2:
                case kInt4:
                case kInt8:
                case kOid: w.Raw(v); break;
                case kNumeric:
                case kFloat4:
                case kFloat8:
                    // JSON has no number for these three, so they become null.
                    if (v == "NaN" || v == "Infinity" || v == "-Infinity") w.Null();
                    else w.Raw(TrimNumeric(v));
                    break;
                case kBool: w.Bool(v == "t"); break;
                case kDate:
                case kTime:
                case kTimestamp:
                case kTimestampTz: {
                    auto d = DateTime::ParseIso(v);
                    // A value that ParseIso does not accept goes out as PostgreSQL's own text
                    // instead of being lost.
                    if (!d) w.String(v);
                    else if (types[static_cast<std::size_t>(c)] == kDate) w.Date(*d);
                    else if (types[static_cast<std::size_t>(c)] == kTime) w.String(d->IsoTime());
                    else w.DateTimeValue(*d);
                    break;
                }
                default: w.String(v);
            }
        }
        w.EndObject();
    }
    w.EndArray();
}

Answer RenderQuery(const db::ResultSet& rs) {
    Answer a;
    // Only a starting guess to spare reallocations: 10 rows reserve 896 bytes, and longer bodies
    // still grow.
    a.body.reserve(256 + static_cast<std::size_t>(rs.RecordCount()) * 64);
    JsonWriter w(a.body);
    WriteResultSet(w, rs);
    return a;
}
