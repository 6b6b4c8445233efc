/*
 * Collects typed column values in order and then writes them as one INSERT or UPDATE. A value's
 * position in values_ is its parameter name, :v0, :v1 and so on, both in the SQL text and in
 * BindValues, so the two must walk the list the same way. Running a statement does not clear the
 * list, which lets the same row go to several tables.
 */
#include "server/row_writer.h"

#include <fmt/format.h>

#include "server/sql_filter.h"

// The reference points into values_ and lasts only until the next Add, which may move the
// elements. The setters therefore fill it in the same statement.
RowWriter::Value& RowWriter::Add(std::string_view column, Value::Kind kind) {
    Value& v = values_.emplace_back();
    v.column = column;
    v.kind = kind;
    return v;
}

RowWriter& RowWriter::Text(std::string_view column, std::string_view value) {
    Add(column, Value::kText).text = value;
    return *this;
}
RowWriter& RowWriter::Int(std::string_view column, std::int64_t value) {
    Add(column, Value::kInt).i = value;
    return *this;
}
RowWriter& RowWriter::Float(std::string_view column, double value) {
    Add(column, Value::kFloat).d = value;
    return *this;
}
RowWriter& RowWriter::MoneyValue(std::string_view column, Money value) {
    Add(column, Value::kMoney).m = value;
    return *this;
}
RowWriter& RowWriter::Date(std::string_view column, const DateTime& value) {
    Add(column, Value::kDate).t = value;
    return *this;
}
RowWriter& RowWriter::Timestamp(std::string_view column, const DateTime& value) {
    Add(column, Value::kTimestamp).t = value;
    return *this;
}
RowWriter& RowWriter::Time(std::string_view column, const DateTime& value) {
    Add(column, Value::kTime).t = value;
    return *this;
}
RowWriter& RowWriter::Null(std::string_view column) {
    // The column stays in the statement with an explicit NULL, so an INSERT does not fall back on
    // the column's default.
    Add(column, Value::kNull);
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
    // Table and column names are pasted in as SQL text, since only values can be parameters; they
    // must come from the program and not from input.
    q.Sql(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, params));
    BindValues(q, table);
    q.Execute();
}

std::int64_t RowWriter::Update(std::string_view where, const std::function<void(db::Query&)>& bind) {
    std::string sets;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i) sets += ", ";
        sets += fmt::format("{} = :v{}", values_[i].column, i);
    }
    db::Query q(conn_);
    q.Sql(fmt::format("UPDATE {} SET {} WHERE {}", table_, sets, where));
    BindValues(q, table_);
    // Called even when the condition has no parameters of its own, and an empty std::function
    // would throw here.
    bind(q);
    return q.Execute();
}

void RowWriter::BindValues(db::Query& q, const std::string& table) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const Value& v = values_[i];
        std::string name = fmt::format("v{}", i);
        switch (v.kind) {
            // The fit is made against the table being written, not table_, because InsertInto may
            // target another one. The stored text stays whole, so each table applies its own
            // width.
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
}
