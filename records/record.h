#pragma once
// A record is declared once, as a list of fields:
//
//   #define TGRUPO_FIELDS(F) F(std::string, codgru) F(std::string, nomgru) F(Money, preco)
//   struct TGrupo { TGRUPO_FIELDS(REC_MEMBER) REC_FIELDS(TGRUPO_FIELDS) };
//
// and JSON writing (members in declaration order, named as declared), JSON reading (members by
// name, absent ones keep their defaults) and reading from a result set (columns of the same
// names) all walk that one list through ForEachField.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "records/json_writer.h"
#include "server/datetime.h"
#include "server/db.h"
#include "server/error.h"
#include "server/money.h"

#define REC_MEMBER(type, name) type name{};
#define REC_VISIT(type, name) f(#name, name);
#define REC_FIELDS(FIELDS)                                 \
    template <class F>                                     \
    void ForEachField(F&& f) { FIELDS(REC_VISIT) }          \
    template <class F>                                     \
    void ForEachField(F&& f) const { FIELDS(REC_VISIT) }

// A date without time of day ("YYYY-MM-DD") and a time of day ("hh:nn:ss"); a plain DateTime is
// a date-time ("YYYY-MM-DDThh:nn:ss.zzzZ"). Zero values are null in JSON.
struct DateOnly {
    DateTime value;
    bool operator==(const DateOnly&) const = default;
};
struct TimeOnly {
    DateTime value;
    bool operator==(const TimeOnly&) const = default;
};

template <class T>
concept Record = requires(T& r) { r.ForEachField([](std::string_view, auto&) {}); };

// The error of a body that cannot be read into its record.
class EJsonRead : public Error {
public:
    explicit EJsonRead(const std::string& message) : Error("EJSONReadError", message) {}
};

// ---- writing ----------------------------------------------------------------------------------
inline void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteJson(JsonWriter& w, std::int32_t v) { w.Int(v); }
inline void WriteJson(JsonWriter& w, std::int64_t v) { w.Int(v); }
inline void WriteJson(JsonWriter& w, double v) { w.Double(v); }
inline void WriteJson(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteJson(JsonWriter& w, Money v) { w.MoneyValue(v); }
inline void WriteJson(JsonWriter& w, const DateTime& v) { w.DateTimeValue(v); }
inline void WriteJson(JsonWriter& w, const DateOnly& v) { w.Date(v.value); }
inline void WriteJson(JsonWriter& w, const TimeOnly& v) { w.Time(v.value); }
template <Record R>
void WriteJson(JsonWriter& w, const R& r);
template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
    w.BeginArray();
    for (const auto& item : list) WriteJson(w, item);
    w.EndArray();
}
template <class T>
void WriteJson(JsonWriter& w, const std::unique_ptr<T>& p) {
    if (p) WriteJson(w, *p); else w.Null();
}
// A record's member names as they are written, quoted and with their colon, made once per record.
template <Record R>
const std::vector<std::string>& JsonKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        R probe{};
        probe.ForEachField([&](std::string_view name, auto&) { k.push_back("\"" + std::string(name) + "\":"); });
        return k;
    }();
    return keys;
}
template <Record R>
void WriteJson(JsonWriter& w, const R& r) {
    w.BeginObject();
    const std::vector<std::string>& keys = JsonKeys<R>();
    std::size_t i = 0;
    r.ForEachField([&](std::string_view, const auto& value) {
        w.QuotedKey(keys[i++]);
        WriteJson(w, value);
    });
    w.EndObject();
}

template <class T>
std::string ToJson(const T& value) {
    std::string out;
    JsonWriter w(out);
    WriteJson(w, value);
    return out;
}

// ---- reading JSON -----------------------------------------------------------------------------
void ReadJson(const boost::json::value& v, std::string& out, std::string_view name);
void ReadJson(const boost::json::value& v, std::int32_t& out, std::string_view name);
void ReadJson(const boost::json::value& v, std::int64_t& out, std::string_view name);
void ReadJson(const boost::json::value& v, double& out, std::string_view name);
void ReadJson(const boost::json::value& v, bool& out, std::string_view name);
void ReadJson(const boost::json::value& v, Money& out, std::string_view name);
void ReadJson(const boost::json::value& v, DateTime& out, std::string_view name);
void ReadJson(const boost::json::value& v, DateOnly& out, std::string_view name);
void ReadJson(const boost::json::value& v, TimeOnly& out, std::string_view name);
const boost::json::object& ExpectObject(const boost::json::value& v, std::string_view name);
const boost::json::array& ExpectArray(const boost::json::value& v, std::string_view name);
const boost::json::value* FindMember(const boost::json::object& o, std::string_view name);

template <Record R>
void ReadJson(const boost::json::value& v, R& r, std::string_view name);
template <class T>
void ReadJson(const boost::json::value& v, std::vector<T>& out, std::string_view name) {
    out.clear();
    if (v.is_null()) return;
    for (const auto& item : ExpectArray(v, name)) {
        T element{};
        ReadJson(item, element, name);
        out.push_back(std::move(element));
    }
}
template <class T>
void ReadJson(const boost::json::value& v, std::unique_ptr<T>& out, std::string_view name) {
    if (v.is_null()) { out.reset(); return; }
    out = std::make_unique<T>();
    ReadJson(v, *out, name);
}
template <Record R>
void ReadJson(const boost::json::value& v, R& r, std::string_view name) {
    const auto& o = ExpectObject(v, name);
    r.ForEachField([&](std::string_view key, auto& member) {
        if (const auto* m = FindMember(o, key)) ReadJson(*m, member, key);
    });
}

// A body text into a record: an unreadable body or a member of the wrong type is an EJsonRead
// whose message names it.
boost::json::value ParseJsonBody(std::string_view text);
template <Record R>
R FromJson(std::string_view text) {
    R r{};
    ReadJson(ParseJsonBody(text), r, "body");
    return r;
}

// ---- reading a result set ---------------------------------------------------------------------
inline void ReadColumn(const db::Field& f, std::string& v) { v = f.AsString(); }
inline void ReadColumn(const db::Field& f, std::int32_t& v) { v = f.AsInteger(); }
inline void ReadColumn(const db::Field& f, std::int64_t& v) { v = f.AsInt64(); }
inline void ReadColumn(const db::Field& f, double& v) { v = f.AsFloat(); }
inline void ReadColumn(const db::Field& f, bool& v) { v = f.AsBoolean(); }
inline void ReadColumn(const db::Field& f, Money& v) { v = f.AsMoney(); }
inline void ReadColumn(const db::Field& f, DateTime& v) { v = f.AsDateTime(); }
inline void ReadColumn(const db::Field& f, DateOnly& v) { v.value = f.AsDateTime().DateOnly(); }
inline void ReadColumn(const db::Field& f, TimeOnly& v) { v.value = {0, f.AsDateTime().ms}; }
template <class T>
void ReadColumn(const db::Field&, std::vector<T>&) {}  // lists are not columns
template <class T>
void ReadColumn(const db::Field&, std::unique_ptr<T>&) {}

// A record's fields by lower-case name (positions in ForEachField order), built once per record.
template <Record R>
const std::unordered_map<std::string, std::vector<int>>& FieldsByName() {
    static const auto fields = [] {
        std::unordered_map<std::string, std::vector<int>> m;
        R probe{};
        int i = 0;
        probe.ForEachField([&](std::string_view name, auto&) {
            std::string key(name);
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            m[key].push_back(i++);
        });
        return m;
    }();
    return fields;
}

// Column numbers of a record's fields in a result (-1: no such column; the first column of a name
// when several have it, without regard to case), found once per result from its columns: a
// result has far fewer columns than most records have fields.
template <Record R>
std::vector<int> ColumnsOf(const db::ResultSet& rs) {
    static const std::size_t count = [] {
        std::size_t n = 0;
        R probe{};
        probe.ForEachField([&](std::string_view, auto&) { ++n; });
        return n;
    }();
    std::vector<int> cols(count, -1);
    const auto& fields = FieldsByName<R>();
    std::string key;
    for (int c = 0, n = rs.FieldCount(); c < n; ++c) {
        key.assign(rs.FieldName(c));
        for (char& ch : key)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        for (int f : it->second)
            if (cols[static_cast<std::size_t>(f)] < 0) cols[static_cast<std::size_t>(f)] = c;
    }
    return cols;
}

// Fills the fields that have a column of the same name from the current row.
template <Record R>
void ReadRow(const db::ResultSet& rs, const std::vector<int>& cols, R& r) {
    std::size_t i = 0;
    r.ForEachField([&](std::string_view, auto& member) {
        int c = cols[i++];
        if (c >= 0) ReadColumn(rs.FieldAt(c), member);
    });
}

// The first row as a record; a record with its defaults when there is no row.
template <Record R>
R ReadFirst(const db::ResultSet& rs) {
    R r{};
    if (!rs.IsEmpty()) ReadRow(rs, ColumnsOf<R>(rs), r);
    return r;
}

template <Record R>
std::vector<R> ReadAll(db::ResultSet& rs) {
    std::vector<R> out;
    out.reserve(static_cast<std::size_t>(rs.RecordCount()));
    auto cols = ColumnsOf<R>(rs);
    for (rs.First(); !rs.Eof(); rs.Next()) ReadRow(rs, cols, out.emplace_back());
    return out;
}
