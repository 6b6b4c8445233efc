#pragma once
// The rows a statement returned: a result set with a current row, read by column name or position.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/datetime.h"
#include "server/money.h"

namespace db {

class ResultSet;

// One column of the current row of a result set.
class Field {
public:
    Field(const ResultSet& rs, int column) : rs_(&rs), col_(column) {}
    bool IsNull() const;
    std::string AsString() const;  // NULL: ""; numbers in the regional decimal form
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsFloat() const;
    Money AsMoney() const;
    bool AsBoolean() const;
    DateTime AsDateTime() const;  // NULL: the zero date-time
    std::string_view Raw() const;  // the text PostgreSQL sent ("" for NULL)
    Oid Type() const;

private:
    const ResultSet* rs_;
    int col_;
};

class ResultSet {
public:
    ResultSet() = default;
    explicit ResultSet(PGresult* res);
    ResultSet(ResultSet&&) noexcept = default;
    ResultSet& operator=(ResultSet&&) noexcept = default;

    bool IsEmpty() const { return rows_ == 0; }
    void First() { row_ = 0; }
    void Next() { if (row_ < rows_) ++row_; }
    bool Eof() const { return row_ >= rows_; }
    int RecordCount() const { return rows_; }
    int Row() const { return row_; }
    void SetRow(int row) { row_ = row; }

    int FieldCount() const;
    std::string_view FieldName(int column) const;
    Oid FieldType(int column) const;
    int ColumnIndex(std::string_view name) const;  // -1 when absent; without regard to case
    Field FieldByName(std::string_view name) const;  // EDatabaseError naming a missing column
    Field FieldAt(int column) const { return Field(*this, column); }

    bool IsNull(int column) const;
    std::string_view Value(int column) const;
    PGresult* Handle() const { return res_.get(); }

private:
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    std::unique_ptr<PGresult, Clear> res_;
    // Column name -> first column with it, without regard to case; looked up without allocating.
    struct NoCaseHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept;
    };
    struct NoCaseEq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    // Keys point into the PGresult, which lives as long as the set.
    mutable std::unordered_map<std::string_view, int, NoCaseHash, NoCaseEq> columns_;
    mutable bool indexed_ = false;
    int rows_ = 0;
    int row_ = 0;
};

}  // namespace db
