// Device filters: what a device composes is accepted, everything else is refused, and nothing
// but quoted known columns, operators, parentheses and parameters reaches the statement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/sql_filter.h"

namespace {
// The empty qualifier makes output columns unqualified. xNumTerminalNFCe is declared in mixed case
// so that a lower-case filter shows the declared spelling being written to the statement.
const std::vector<FilterTable> kArqest = {{"", {"id", "codgru", "codpro", "nompro", "preven", "ativo", "numfab", "xNumTerminalNFCe"}}};
// coduf stands in both tables, so it needs a qualifier; nommun and siglauf each belong to one
// table and can be resolved without one.
const std::vector<FilterTable> kCities = {{"A", {"codmun", "nommun", "coduf"}}, {"B", {"coduf", "siglauf"}}};
}  // namespace

TEST(Filter, AcceptedConditionsBecomeQuotedColumnsAndParameters) {
    // Literals are compared as text, numbers included: -3 is expected as the string "-3", and a
    // doubled quote inside a string comes out single.
    struct Case { const char* in; const char* sql; std::vector<std::string> literals; };
    // Parameters are numbered from left to right. In the third case 10, 20.5 and -3 become :flt1
    // to :flt3, the source parentheses stay inside the added outer pair, and ID takes its declared
    // spelling "id".
    for (const auto& c : std::vector<Case>{
             {"nompro like 'GAS%'", R"(("nompro" LIKE :flt1))", {"GAS%"}},
             {"codgru = '0001' and codpro = '000002'", R"(("codgru" = :flt1 AND "codpro" = :flt2))", {"0001", "000002"}},
             {"(preven >= 10 AND preven <= 20.5) or ID = -3", R"((("preven" >= :flt1 AND "preven" <= :flt2) OR "id" = :flt3))", {"10", "20.5", "-3"}},
             {"NOT nompro ILIKE 'd''agua%'", R"((NOT "nompro" ILIKE :flt1))", {"d'agua%"}},
             {"numfab is not null and ativo <> 'N'", R"(("numfab" IS NOT NULL AND "ativo" <> :flt1))", {"N"}},
             {"numfab IS NULL", R"(("numfab" IS NULL))", {}},
             {"nompro not like '%X'", R"(("nompro" NOT LIKE :flt1))", {"%X"}},
             {"preven != 0", R"(("preven" <> :flt1))", {"0"}},
             {"xnumterminalnfce = '001'", R"(("xNumTerminalNFCe" = :flt1))", {"001"}},
             {"'A' = codgru", R"((:flt1 = "codgru"))", {"A"}},
             {"  ", "", {}},
         }) {
        CompiledFilter f = CompileFilter(c.in, kArqest, false);
        EXPECT_EQ(f.sql, c.sql) << c.in;
        EXPECT_EQ(f.literals, c.literals) << c.in;
    }
    // The look-ups' form: the keyword where first; qualified names of the two tables.
    EXPECT_EQ(CompileFilter("where A.nommun like 'CAMP%' and b.siglauf = 'SP'", kCities, true).sql,
              R"((A."nommun" LIKE :flt1 AND B."siglauf" = :flt2))");
    // Only table A has nommun, so the bare name gains the A qualifier.
    EXPECT_EQ(CompileFilter("WHERE nommun = 'X'", kCities, true).sql, R"((A."nommun" = :flt1))");
    // A lone keyword carries no condition and gives an empty statement, the same as empty input.
    EXPECT_EQ(CompileFilter("where", kCities, true).sql, "");
    EXPECT_EQ(CompileFilter("", kCities, true).sql, "");
}

TEST(Filter, EverythingElseIsRefused) {
    // The last entry is the look-ups' form: with the third argument false, a leading where is
    // refused too.
    for (const char* in : {
             "nompro = 'a'; DROP TABLE arqest", "nompro = 'a' -- x", "nompro = 'a' /* x */", "preven::text = '1'",
             "upper(nompro) = 'A'", "nompro = (SELECT 1)", "codgru = '1' UNION SELECT 1", "senha = '1'",
             "arqcli.codcli = '1'", "(nompro = 'a'", "nompro = 'a')", "nompro = 'a", "nompro || 'x' = 'y'",
             "preven + 1 > 2", "nompro in ('a','b')", "nompro", "= 'a'", "nompro = ", "and nompro = 'a'",
             "nompro like 'a' escape '!'", "\"nompro\"\" = 1", "preven > 1e5", "nompro = $1", "codgru = :x",
             "preven > 10abc", "true", "nompro between 'a' and 'b'", "nompro = 'a' or", "Z.nompro = 'a'",
             "A.nompro = 'x'", "nompro = 'a' collate \"C\"", "exists (select 1)", "where nompro = 'a'",
         }) {
        EXPECT_THROW(CompileFilter(in, kArqest, false), EFilterRefused) << in;
    }
    // In order: the keyword is missing, coduf is ambiguous, C is not a table here, siglauf is not
    // a column of A, and a second statement follows.
    for (const char* in : {"nommun = 'X'", "where coduf = 1", "where C.nommun = 'x'", "where A.siglauf = 'SP'",
                           "where 1=1; delete from arquf"})
        EXPECT_THROW(CompileFilter(in, kCities, true), EFilterRefused) << in;
    try {
        CompileFilter("nompro = 'a'; drop table x", kArqest, false);
    } catch (const EFilterRefused& e) {
        // The message names only the piece that stopped the reading, not the text behind it.
        EXPECT_STREQ(e.what(), "Filtro inválido: ;");
    }
    // The parentheses balance around a valid condition, so the nesting depth alone causes the
    // refusal.
    std::string deep(200, '(');
    EXPECT_THROW(CompileFilter(deep + "nompro = 'a'" + std::string(200, ')'), kArqest, false), EFilterRefused);
}
