// Result sets and the conversion of their fields.
#include "server/db_session.h"
#include "server/db_result.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "server/error.h"
#include "server/regional.h"
#include "server/text.h"

namespace db {

namespace {
bool IsNumeric(Oid t) {
    return t == kInt2Oid || t == kInt4Oid || t == kInt8Oid || t == kOidOid || t == kFloat4Oid ||
           t == kFloat8Oid || t == kNumericOid;
}
}  // namespace

ResultSet::ResultSet(PGresult* res) : res_(res) { rows_ = res ? PQntuples(res) : 0; }

int ResultSet::FieldCount() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string_view ResultSet::FieldName(int c) const { return PQfname(res_.get(), c); }
Oid ResultSet::FieldType(int c) const { return PQftype(res_.get(), c); }

std::size_t ResultSet::NoCaseHash::operator()(std::string_view s) const noexcept {
    std::size_t h = 1469598103934665603ULL;  // FNV-1a over the lower-cased bytes
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

bool ResultSet::NoCaseEq::operator()(std::string_view a, std::string_view b) const noexcept {
    return EqualsNoCase(a, b);
}

int ResultSet::ColumnIndex(std::string_view name) const {
    if (!indexed_) {  // built on the first look-up: many results are only read by position
        indexed_ = true;
        const int n = FieldCount();
        columns_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) columns_.emplace(PQfname(res_.get(), i), i);  // the first of a name wins
    }
    auto it = columns_.find(name);
    return it == columns_.end() ? -1 : it->second;
}

Field ResultSet::FieldByName(std::string_view name) const {
    int c = ColumnIndex(name);
    if (c < 0) throw EDatabaseError(fmt::format("Field '{}' not found", name));
    return Field(*this, c);
}

bool ResultSet::IsNull(int c) const {
    if (row_ >= rows_) throw EDatabaseError("no current record");
    return PQgetisnull(res_.get(), row_, c) != 0;
}

std::string_view ResultSet::Value(int c) const {
    if (row_ >= rows_) throw EDatabaseError("no current record");
    return {PQgetvalue(res_.get(), row_, c), static_cast<std::size_t>(PQgetlength(res_.get(), row_, c))};
}

bool Field::IsNull() const { return rs_->IsNull(col_); }
std::string_view Field::Raw() const { return rs_->Value(col_); }
Oid Field::Type() const { return rs_->FieldType(col_); }

std::string Field::AsString() const {
    if (IsNull()) return {};
    std::string_view v = Raw();
    switch (Type()) {
        case kFloat4Oid:
        case kFloat8Oid:
        case kNumericOid: return FormatGeneral(AsFloat());
        case kBoolOid: return v == "t" ? "True" : "False";
        case kDateOid:
        case kTimestampOid:
        case kTimestampTzOid: return FormatDateTime(AsDateTime());
        case kTimeOid: return FormatLongTime(AsDateTime());
        default: return std::string(v);
    }
}

std::int64_t Field::AsInt64() const {
    if (IsNull()) return 0;
    std::string_view v = Raw();
    Oid t = Type();
    if (t == kBoolOid) return v == "t" ? 1 : 0;
    std::int64_t n = 0;
    if (ParseInt64(v, n)) return n;
    if (IsNumeric(t)) return static_cast<std::int64_t>(std::trunc(AsFloat()));
    throw EConvertError(fmt::format("'{}' is not a valid integer value", v));
}

std::int32_t Field::AsInteger() const { return static_cast<std::int32_t>(AsInt64()); }

double Field::AsFloat() const {
    if (IsNull()) return 0;
    std::string_view v = Raw();
    if (IsNumeric(Type())) return std::strtod(std::string(v).c_str(), nullptr);
    if (Type() == kBoolOid) return v == "t" ? 1 : 0;
    if (auto d = ParseRegionalDecimal(v)) return *d;
    char* end = nullptr;
    std::string s(v);
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0' && !s.empty()) return d;
    throw EConvertError(fmt::format("'{}' is not a valid floating point value", v));
}

Money Field::AsMoney() const {
    if (IsNull()) return Money();
    std::string_view v = Raw();
    if (Type() == kMoneyOid) {
        std::string s;
        for (char c : v)
            if ((c >= '0' && c <= '9') || c == '.' || c == '-') s.push_back(c);
        v = s;
        if (auto m = Money::Parse(s)) return *m;
    }
    if (auto m = Money::Parse(v)) return *m;
    return Money::FromDouble(AsFloat());
}

bool Field::AsBoolean() const {
    if (IsNull()) return false;
    std::string_view v = Raw();
    if (Type() == kBoolOid) return v == "t";
    if (IsNumeric(Type())) return AsFloat() != 0;
    std::string t = ToUpper(Trim(v));
    return t == "T" || t == "TRUE" || t == "S" || t == "Y" || t == "1";
}

DateTime Field::AsDateTime() const {
    if (IsNull()) return {};
    std::string_view v = Raw();
    if (auto d = DateTime::ParseIso(v)) return *d;
    if (auto d = ParseRegionalDate(v)) return *d;
    throw EConvertError(fmt::format("'{}' is not a valid date and time", v));
}

}  // namespace db
