#pragma once
// One INSERT (or UPDATE) built column by column: each value is a bound parameter of its own type,
// and texts are cut to the width of their column first.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db.h"

class RowWriter {
public:
    RowWriter(db::Connection& connection, std::string table) : conn_(connection), table_(std::move(table)) {}

    RowWriter& Text(std::string_view column, std::string_view value);
    RowWriter& Int(std::string_view column, std::int64_t value);
    RowWriter& Float(std::string_view column, double value);
    RowWriter& MoneyValue(std::string_view column, Money value);
    RowWriter& Date(std::string_view column, const DateTime& value);
    RowWriter& Timestamp(std::string_view column, const DateTime& value);
    RowWriter& Time(std::string_view column, const DateTime& value);
    RowWriter& Null(std::string_view column);

    // Runs the INSERT on the connection (inside its transaction, if one is open).
    void Insert();
    // The same row into another table with the same columns.
    void InsertInto(const std::string& table);
    // An UPDATE that sets these columns on the rows `where` picks; the condition names parameters
    // of its own (not :vN), which `bind` sets. Returns the rows changed.
    std::int64_t Update(std::string_view where, const std::function<void(db::Query&)>& bind);

private:
    struct Value {
        std::string column;
        enum Kind { kText, kInt, kFloat, kMoney, kDate, kTimestamp, kTime, kNull } kind = kNull;
        std::string text;
        std::int64_t i = 0;
        double d = 0;
        Money m;
        DateTime t;
    };
    Value& Add(std::string_view column, Value::Kind kind);
    void BindValues(db::Query& q, const std::string& table) const;
    db::Connection& conn_;
    std::string table_;
    std::vector<Value> values_;
};
