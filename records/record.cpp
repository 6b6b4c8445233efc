/*
 * Turns a JSON body into typed values in two stages. ParseJsonBody feeds the text to a Boost.JSON
 * parser whose handler, Construtor, assembles a value tree; the ReadJson overloads then convert
 * the members of that tree, chosen by field type in the header's record templates. Null gives a
 * scalar its zero value. A value of the wrong kind or range ends in EJsonRead with the member's
 * name, by which time earlier fields may already be filled.
 */
#include "records/record.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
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
    // Copied by length, not as a C string, so that an embedded U+0000 survives for the check below
    // to find.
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
    // A whole number written as 3.0 or 1e3 is accepted, 3.5 is not. The bound lies just under 2^63
    // (about 9.223e18), so the cast cannot overflow; it also turns away infinity, which equals its
    // own trunc.
    if (v.is_double() && v.get_double() == std::trunc(v.get_double()) && std::abs(v.get_double()) < 9.2e18) {
        out = static_cast<std::int64_t>(v.get_double());
        return;
    }
    Wrong(name, "an integer", v);
}

void ReadJson(const boost::json::value& v, std::int32_t& out, std::string_view name) {
    // Read at full width first: 3000000000 fits 64 bits and is refused here instead of wrapping
    // into a negative number.
    std::int64_t wide = 0;
    ReadJson(v, wide, name);
    if (wide < INT32_MIN || wide > INT32_MAX) Wrong(name, "a 32-bit integer", v);
    out = static_cast<std::int32_t>(wide);
}

void ReadJson(const boost::json::value& v, double& out, std::string_view name) {
    out = v.is_null() ? 0 : Number(v, name);
    // Beyond what a double holds ("2e308") the number would be stored as infinity.
    if (!std::isfinite(out)) Wrong(name, "a number within the range of a double", v);
}

void ReadJson(const boost::json::value& v, bool& out, std::string_view name) {
    if (v.is_null()) { out = false; return; }
    if (!v.is_bool()) Wrong(name, "a boolean", v);
    out = v.get_bool();
}

void ReadJson(const boost::json::value& v, Money& out, std::string_view name) {
    if (v.is_null()) { out = Money(); return; }
    // Signed integers go in without passing through a double, which cannot hold every whole number
    // beyond 2^53. An empty optional from either conversion becomes the error below.
    std::optional<Money> m = v.is_int64() ? Money::TryFromUnits(v.get_int64()) : Money::TryFromDouble(Number(v, name));
    if (!m) Wrong(name, "a money value within its range", v);
    out = *m;
}

void ReadJson(const boost::json::value& v, DateTime& out, std::string_view name) {
    if (v.is_null()) { out = {}; return; }
    if (!v.is_string()) Wrong(name, "a date-time text", v);
    std::string_view s(v.get_string().data(), v.get_string().size());
    // An empty text counts as no date, the same as null.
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

// Gives a null pointer when the member is absent, and the record reader then keeps the field's
// default; a JSON null is found and overwrites it.
const boost::json::value* FindMember(const boost::json::object& o, std::string_view name) {
    return o.if_contains(boost::json::string_view(name.data(), name.size()));
}

namespace {
// Builds the value as Boost.JSON's own parser does, but reads every number with a fraction or an
// exponent from its text with std::from_chars: the library's conversion can be off by one unit
// in the last place, and a value written back would then not read as it was written.
struct Construtor {
    using string_view = boost::json::string_view;
    using error_code = boost::system::error_code;
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();
    // Values wait here until their container closes: {"a":[1,2]} pushes the key, 1 and 2, then
    // push_array(2) folds the two numbers into one value and push_object(1) folds key and array
    // into the object.
    boost::json::value_stack st;
    // Text of a number that arrives in pieces. Integers clear it too when complete; a leftover 12
    // would turn a following 3.5 into 123.5.
    std::string numero;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) { st.push_object(n); return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) { st.push_array(n); return true; }
    bool on_key_part(string_view s, std::size_t, error_code&) { st.push_chars(s); return true; }
    bool on_key(string_view s, std::size_t, error_code&) { st.push_key(s); return true; }
    bool on_string_part(string_view s, std::size_t, error_code&) { st.push_chars(s); return true; }
    bool on_string(string_view s, std::size_t, error_code&) { st.push_string(s); return true; }
    bool on_number_part(string_view s, error_code&) { numero.append(s.data(), s.size()); return true; }
    bool on_int64(std::int64_t i, string_view, error_code&) { numero.clear(); st.push_int64(i); return true; }
    bool on_uint64(std::uint64_t u, string_view, error_code&) { numero.clear(); st.push_uint64(u); return true; }
    bool on_double(double d, string_view s, error_code&) {
        numero.append(s.data(), s.size());
        double exato = 0;
        const auto [fim, erro] = std::from_chars(numero.data(), numero.data() + numero.size(), exato);
        // When from_chars fails, as for 2e308, exato holds no result and the parser's own d stays,
        // so an infinity still reaches the range check of the double reader.
        if (erro == std::errc() && fim == numero.data() + numero.size()) d = exato;
        numero.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) { st.push_bool(b); return true; }
    bool on_null(error_code&) { st.push_null(); return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};
}  // namespace

boost::json::value ParseJsonBody(std::string_view text) {
    boost::system::error_code ec;
    boost::json::basic_parser<Construtor> p(boost::json::parse_options{});
    p.handler().st.reset();
    // The false says that no more text follows, so a body that breaks off is an error at once
    // instead of a wait for the rest.
    const std::size_t lidos = p.write_some(false, text.data(), text.size(), ec);
    // The parser stops after the first complete value without an error: {}x consumes 2 of 3
    // characters, and this check refuses the remainder.
    if (!ec && lidos != text.size()) ec = boost::json::error::extra_data;
    if (ec) throw EJsonRead(fmt::format("Invalid JSON body: {}", ec.message()));
    // Reached only after the error check, as release needs exactly one finished value on the
    // stack.
    return p.handler().st.release();
}
