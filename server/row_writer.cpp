#include "server/row_writer.h"

#include <fmt/format.h>

#include "server/sql_filter.h"

RowWriter& RowWriter::Text(std::string_view column, std::string_view value) {
    Value v{std::string(column), Value::kText};
    v.text = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::Int(std::string_view column, std::int64_t value) {
    Value v{std::string(column), Value::kInt};
    v.i = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::Float(std::string_view column, double value) {
    Value v{std::string(column), Value::kFloat};
    v.d = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::MoneyValue(std::string_view column, Money value) {
    Value v{std::string(column), Value::kMoney};
    v.m = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::Date(std::string_view column, const DateTime& value) {
    Value v{std::string(column), Value::kDate};
    v.t = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::Timestamp(std::string_view column, const DateTime& value) {
    Value v{std::string(column), Value::kTimestamp};
    v.t = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::Time(std::string_view column, const DateTime& value) {
    Value v{std::string(column), Value::kTime};
    v.t = value;
    values_.push_back(std::move(v));
    return *this;
}
RowWriter& RowWriter::Null(std::string_view column) {
    values_.push_back(Value{std::string(column), Value::kNull});
    return *this;
}

void RowWriter::Insert() { InsertInto(table_); }

void RowWriter::InsertInto(const std::string& table) {
    std::string cols, params;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i) {
            cols += ", ";
            params += ", ";
        }
        cols += values_[i].column;
        params += fmt::format(":v{}", i);
    }
    db::Query q(conn_);
    q.Sql(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, params));
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const Value& v = values_[i];
        std::string name = fmt::format("v{}", i);
        switch (v.kind) {
            case Value::kText: q.SetText(name, FitColumn(conn_.Definition(), table, v.column, v.text)); break;
            case Value::kInt: q.SetInteger(name, v.i); break;
            case Value::kFloat: q.SetFloat(name, v.d); break;
            case Value::kMoney: q.SetMoney(name, v.m); break;
            case Value::kDate: q.SetDate(name, v.t); break;
            case Value::kTimestamp: q.SetDateTime(name, v.t); break;
            case Value::kTime: q.SetTime(name, v.t); break;
            case Value::kNull: q.SetNull(name); break;
        }
    }
    q.Execute();
}
