#include "records/record.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace {
[[noreturn]] void Wrong(std::string_view name, std::string_view expected, const boost::json::value& v) {
    const char* got = v.is_string() ? "a string" : v.is_bool() ? "a boolean" : v.is_number() ? "a number"
                    : v.is_object() ? "an object" : v.is_array() ? "an array" : "null";
    throw EJsonRead(fmt::format("Invalid value for member \"{}\": expected {}, got {}", name, expected, got));
}

double Number(const boost::json::value& v, std::string_view name) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    Wrong(name, "a number", v);
}
}  // namespace

void ReadJson(const boost::json::value& v, std::string& out, std::string_view name) {
    if (v.is_null()) { out.clear(); return; }
    if (!v.is_string()) Wrong(name, "a string", v);
    out.assign(v.get_string().data(), v.get_string().size());
    // The database cannot hold it: the text would be stored cut at that point.
    if (out.find('\0') != std::string::npos)
        throw EJsonRead(fmt::format("Invalid value for member \"{}\": a text cannot hold the character U+0000", name));
}

void ReadJson(const boost::json::value& v, std::int64_t& out, std::string_view name) {
    if (v.is_null()) { out = 0; return; }
    if (v.is_int64()) { out = v.get_int64(); return; }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(v.get_uint64());
        return;
    }
    if (v.is_double() && v.get_double() == std::trunc(v.get_double()) && std::abs(v.get_double()) < 9.2e18) {
        out = static_cast<std::int64_t>(v.get_double());
        return;
    }
    Wrong(name, "an integer", v);
}

void ReadJson(const boost::json::value& v, std::int32_t& out, std::string_view name) {
    std::int64_t wide = 0;
    ReadJson(v, wide, name);
    if (wide < INT32_MIN || wide > INT32_MAX) Wrong(name, "a 32-bit integer", v);
    out = static_cast<std::int32_t>(wide);
}

void ReadJson(const boost::json::value& v, double& out, std::string_view name) {
    out = v.is_null() ? 0 : Number(v, name);
}

void ReadJson(const boost::json::value& v, bool& out, std::string_view name) {
    if (v.is_null()) { out = false; return; }
    if (!v.is_bool()) Wrong(name, "a boolean", v);
    out = v.get_bool();
}

void ReadJson(const boost::json::value& v, Money& out, std::string_view name) {
    if (v.is_null()) { out = Money(); return; }
    std::optional<Money> m = v.is_int64() ? Money::TryFromUnits(v.get_int64()) : Money::TryFromDouble(Number(v, name));
    if (!m) Wrong(name, "a money value within its range", v);
    out = *m;
}

void ReadJson(const boost::json::value& v, DateTime& out, std::string_view name) {
    if (v.is_null()) { out = {}; return; }
    if (!v.is_string()) Wrong(name, "a date-time text", v);
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (s.empty()) { out = {}; return; }
    auto d = DateTime::ParseIso(s);
    if (!d) throw EJsonRead(fmt::format("Invalid value for member \"{}\": \"{}\" is not a date-time", name, s));
    out = *d;
}

void ReadJson(const boost::json::value& v, DateOnly& out, std::string_view name) {
    ReadJson(v, out.value, name);
    out.value = out.value.DateOnly();
}

void ReadJson(const boost::json::value& v, TimeOnly& out, std::string_view name) {
    ReadJson(v, out.value, name);
    out.value.days = 0;
}

const boost::json::object& ExpectObject(const boost::json::value& v, std::string_view name) {
    if (!v.is_object()) Wrong(name, "an object", v);
    return v.get_object();
}

const boost::json::array& ExpectArray(const boost::json::value& v, std::string_view name) {
    if (!v.is_array()) Wrong(name, "an array", v);
    return v.get_array();
}

const boost::json::value* FindMember(const boost::json::object& o, std::string_view name) {
    return o.if_contains(boost::json::string_view(name.data(), name.size()));
}

boost::json::value ParseJsonBody(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec) throw EJsonRead(fmt::format("Invalid JSON body: {}", ec.message()));
    return v;
}
