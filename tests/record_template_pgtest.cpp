// Records written from rows by template give the bytes the member-by-member writer gives, for
// every record type, over rows of NULLs, empty and non-ASCII texts and extreme values, for results
// that fill all, some or none of a record's members, in any column order.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "pg_harness.h"
#include "records/clientes.h"
#include "records/cupom.h"
#include "records/dav.h"
#include "records/entrega.h"
#include "records/estoque.h"
#include "records/nfce.h"
#include "records/parametros.h"
#include "records/posto.h"
#include "records/produtos.h"
#include "records/record_template.h"
#include "records/usuarios.h"
#include "server/db.h"

namespace {
constexpr int kRows = 5;

// A column's value in row `row` for a member of type T: NULL, the empty or zero value, then
// the largest, the smallest and odd values; texts with quotes, backslashes, control characters
// and characters of two, three and four bytes.
template <class T>
std::string Value(int row) {
    auto pick = [row](std::vector<std::string> v) { return v[static_cast<std::size_t>(row)]; };
    if constexpr (std::is_same_v<T, std::string>)
        return pick({"NULL::text", "''::text", "E'A\\u00e7\\u00e3o \"x\" \\\\ \\t\\n\\u0001 \\u20ac \\U0001F600'",
                     "'Óleo diesel S-10 / açaí'", "'   blanks   '"});
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return pick({"NULL::int4", "0::int4", "2147483647::int4", "(-2147483648)::int4", "7::int4"});
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return pick({"NULL::int8", "0::int8", "9223372036854775807::int8", "(-9223372036854775808)::int8", "7::int8"});
    else if constexpr (std::is_same_v<T, double>)
        return pick({"NULL::float8", "0::float8", "1.7976931348623157e308::float8", "(-5e-324)::float8",
                     "'NaN'::float8"});
    else if constexpr (std::is_same_v<T, Money>)
        return pick({"NULL::numeric", "0::numeric", "922337203685477.5807::numeric", "(-922337203685477.5807)::numeric",
                     "0.0001::numeric"});
    else if constexpr (std::is_same_v<T, bool>)
        return pick({"NULL::bool", "false", "true", "true", "false"});
    else if constexpr (std::is_same_v<T, DateTime>)
        return pick({"NULL::timestamp", "'1899-12-30 00:00:00'::timestamp", "'9999-12-31 23:59:59.999'::timestamp",
                     "'0001-01-01 00:00:00'::timestamp", "'2026-12-13 08:30:05.25'::timestamp"});
    else if constexpr (std::is_same_v<T, DateOnly>)
        return pick({"NULL::date", "'1899-12-30'::date", "'9999-12-31'::date", "'0001-01-01'::date", "'2026-02-28'::date"});
    else if constexpr (std::is_same_v<T, TimeOnly>)
        return pick({"NULL::time", "'00:00:00'::time", "'23:59:59.999'::time", "'00:00:00.5'::time",
                     "'12:00:01'::time"});
    else
        return "NULL::text";  // a list or nested record: never read from a column
}

struct Column {
    std::string name;
    std::vector<std::string> values;  // one a row
};

// The columns of R's members (every one, the even ones or the odd ones), named as the members.
template <Record R>
std::vector<Column> ColumnsFor(int which) {
    std::vector<Column> cols;
    R probe{};
    int i = 0;
    probe.ForEachField([&](std::string_view name, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        const bool take = which == 0 || (i % 2) == (which - 1);
        ++i;
        if (!take) return;
        Column c{std::string(name), {}};
        for (int r = 0; r < kRows; ++r) c.values.push_back(Value<T>(r));
        cols.push_back(std::move(c));
    });
    return cols;
}

// A SELECT of those columns over kRows rows (none when `empty`).
std::string SelectOf(const std::vector<Column>& cols, bool empty) {
    std::string sql;
    for (int r = 0; r < kRows; ++r) {
        sql += r ? " UNION ALL SELECT " : "SELECT ";
        for (std::size_t c = 0; c < cols.size(); ++c) {
            if (c) sql += ", ";
            sql += cols[c].values[static_cast<std::size_t>(r)] + " AS \"" + cols[c].name + "\"";
        }
        if (cols.empty()) sql += "1 AS \"zz_not_a_member\"";
    }
    return "SELECT * FROM (" + sql + ") t" + (empty ? " WHERE false" : "");
}

class RecordTemplateTest : public ::testing::Test {
protected:
    void SetUp() override { dbs_.Register(); }

    // The template writer against ReadAll/ReadFirst and WriteJson over one result.
    template <Record R>
    void Same(const std::string& sql, const std::string& what) {
        db::Connection c(db::kErp);
        db::ResultSet rs = c.Open(sql);
        const std::string expected = ToJson(ReadAll<R>(rs));
        const RecordsJson<R> got = RowsJson<R>(rs);
        EXPECT_EQ(got.json, expected) << what;
        EXPECT_EQ(got.count, rs.RecordCount()) << what;
        for (int row = 0; row < std::max(1, rs.RecordCount()); ++row) {
            rs.SetRow(row);
            EXPECT_EQ(FirstRowJson<R>(rs).json, ToJson(ReadFirst<R>(rs))) << what << ", row " << row;
        }
    }

    template <Record R>
    void AllShapes(const char* record) {
        for (int which : {0, 1, 2}) {
            std::vector<Column> cols = ColumnsFor<R>(which);
            const std::string what = std::string(record) + ", columns " + std::to_string(which);
            Same<R>(SelectOf(cols, false), what);
            // The same columns in reverse order, one more that no member has, and the first
            // member's name again in capitals ahead of it (the first column of a name fills it).
            std::vector<Column> other(cols.rbegin(), cols.rend());
            other.push_back({"zz_not_a_member", std::vector<std::string>(kRows, "'x'")});
            if (!cols.empty()) {
                Column upper = cols.back();
                for (char& ch : upper.name)
                    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
                upper.values.assign(kRows, cols.back().values[3]);
                other.insert(other.begin(), upper);
            }
            Same<R>(SelectOf(other, false), what + " reordered");
            Same<R>(SelectOf(cols, false), what + " again");  // the template kept for these columns
            Same<R>(SelectOf(cols, true), what + " without rows");
        }
        Same<R>(SelectOf({}, false), std::string(record) + ", no member's column");
    }
    TestDatabases dbs_;
};

TEST_F(RecordTemplateTest, EveryRecordTypeWritesTheBytesOfTheMemberByMemberWriter) {
    AllShapes<TClientes>("TClientes");
    AllShapes<TCupomItem>("TCupomItem");
    AllShapes<TCupomTEF>("TCupomTEF");
    AllShapes<TCupom>("TCupom");
    AllShapes<TDav>("TDav");
    AllShapes<TConsDav>("TConsDav");
    AllShapes<TDavItem>("TDavItem");
    AllShapes<TDavParcelas>("TDavParcelas");
    AllShapes<TDescParcelasForPg>("TDescParcelasForPg");
    AllShapes<TLibDescontos>("TLibDescontos");
    AllShapes<TVeiculosEntrega>("TVeiculosEntrega");
    AllShapes<TItensPedidoEntrega>("TItensPedidoEntrega");
    AllShapes<TPedidosEntrega>("TPedidosEntrega");
    AllShapes<TOrdemEntregaItens>("TOrdemEntregaItens");
    AllShapes<TOrdemEntregas>("TOrdemEntregas");
    AllShapes<TLotes>("TLotes");
    AllShapes<TProdutoLote>("TProdutoLote");
    AllShapes<TArqNFCeItens>("TArqNFCeItens");
    AllShapes<TArqNFCePagamentos>("TArqNFCePagamentos");
    AllShapes<TArqNFCe>("TArqNFCe");
    AllShapes<TParametroSistema>("TParametroSistema");
    AllShapes<TParametroSenha>("TParametroSenha");
    AllShapes<TParametroSistemaMobile>("TParametroSistemaMobile");
    AllShapes<TQuadroAbastecidas>("TQuadroAbastecidas");
    AllShapes<TProdutos>("TProdutos");
    AllShapes<TUsuarios>("TUsuarios");
}

// A text column read into a number member and a number column into a text member: the value is
// converted as ReadColumn converts it, not copied.
TEST_F(RecordTemplateTest, ColumnsOfAnotherTypeAreConvertedAsWhenReadIntoTheRecord) {
    Same<TProdutos>("SELECT 12.5::numeric AS nompro, '3,25'::text AS estatu, '1e3'::text AS qtdmax, "
                    "'2026-01-02'::text AS ultcom, 7 AS precom, 42 AS codgru, (-9)::int8 AS codpro, "
                    "'x'::char(3) AS codmar, true AS codbar, '2026-01-02 03:04:05'::timestamp AS unipro, "
                    "'Ó'::name AS obs",
                    "mixed types");
}
}  // namespace
