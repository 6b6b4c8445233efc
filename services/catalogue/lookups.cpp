/*
 * Answers the pick lists with rows from the ERP database, opening a connection for each call. The
 * filtered lists go through Filtered, which compiles the device's condition against the columns
 * TableColumns reports and binds its literals. Vendedor and Grupo take a plain value instead of a
 * condition and bind it themselves.
 */
#include "services/catalogue/lookups.h"

#include <fmt/format.h>

#include "server/helpers.h"
#include "server/sql_filter.h"
#include "server/text.h"

namespace {
// The 77 columns of the payment methods; NULL counts as 0 in all but the ten descriptive ones.
std::string FormaPagamentoColumns() {
    // The names are fixed by the code, so joining them into SQL takes in no caller text. The
    // groups add up to 10 + 16 + 48 + 3 = 77 columns.
    std::string s =
        "codforpg, desforpg, condicoes, pagoporfinanceira, exigirentrada, gervenfinanceira, "
        "COALESCE(maxpar, 0) AS maxpar, TipoFinanceiro AS tipofinanceiro, codclir, tipdebcre";
    // Gives descniv1 to descniv4, then the same four numbers for each other prefix.
    for (const char* prefix : {"descniv", "descsegniv", "descniv_ser", "descnivseg_ser"})
        for (int i = 1; i <= 4; ++i) s += fmt::format(", COALESCE({0}{1}, 0) AS {0}{1}", prefix, i);
    // The number has two digits, from finanparcela01 to finanparcela48.
    for (int i = 1; i <= 48; ++i) s += fmt::format(", COALESCE(FinanParcela{0:02}, 0) AS finanparcela{0:02}", i);
    s += ", COALESCE(exigirentradaminima, 0) AS exigirentradaminima, nivel, COALESCE(tipnivpagnum, 0) AS tipnivpagnum";
    return s;
}

// A statement with an optional device filter (the look-ups' "where ..." form) before its tail.
db::ResultSet Filtered(const std::string& head, const std::string& tail, const std::vector<FilterTable>& tables,
                       const std::string& pFiltro) {
    // Compiled before the connection is opened, so a filter that is refused costs none here.
    CompiledFilter f = CompileFilter(pFiltro, tables, true);
    db::Connection c(db::kErp);
    db::Query q(c);
    // head must end where a WHERE may follow, and tail must bring its own leading space. An empty
    // compiled filter leaves the statement unrestricted.
    q.Sql(head + (f.sql.empty() ? "" : " WHERE " + f.sql) + tail);
    f.Bind(q);
    return std::move(q.Open());
}
}  // namespace

namespace lookups {

db::ResultSet Vendedores() {
    db::Connection c(db::kErp);
    return c.Open("SELECT codven, nomven FROM arqven ORDER BY nomven");
}

// An empty filter lists every seller. Otherwise the text is the start of a name and, if it is an
// integer, also a code: 7 finds names starting with 7 and the seller 007.
db::ResultSet Vendedor(const std::string& pFiltro) {
    db::Connection c(db::kErp);
    if (pFiltro.empty()) return c.Open("SELECT codven, nomven FROM arqven");
    db::Query q(c);
    std::int64_t code = 0;
    bool isCode = ParseInt64(pFiltro, code);
    q.Sql(std::string("SELECT codven, nomven FROM arqven WHERE nomven LIKE :nome || '%'") +
          (isCode ? " OR codven = :codven" : ""));
    q.SetText("nome", pFiltro);
    // Bound only when the statement has :codven, which is added under the same condition.
    if (isCode) q.SetText("codven", FormatarZeros(code, 3));
    return std::move(q.Open());
}

// Offers the active methods with condicoes V or C. FormaPagamento applies neither condition, so
// its rows depend on the device's filter alone.
db::ResultSet FormaPagamentos() {
    db::Connection c(db::kErp);
    return c.Open("SELECT " + FormaPagamentoColumns() +
                  " FROM arqforpg WHERE (condicoes = 'V' OR condicoes = 'C') AND ativo = 'S' ORDER BY desforpg");
}

db::ResultSet FormaPagamento(const std::string& pFiltro) {
    return Filtered("SELECT " + FormaPagamentoColumns() + " FROM arqforpg", " ORDER BY desforpg",
                    {{"", TableColumns(db::kErp, "arqforpg")}}, pFiltro);
}

db::ResultSet Convenios(const std::string& pFiltro) {
    return Filtered("SELECT nomadm, cgccnv FROM arqconvenios", "", {{"", TableColumns(db::kErp, "arqconvenios")}},
                    pFiltro);
}

db::ResultSet ConveniosRedes(const std::string& pFiltro) {
    return Filtered("SELECT nomrede FROM arqconveniosredes", "",
                    {{"", TableColumns(db::kErp, "arqconveniosredes")}}, pFiltro);
}

// The names A and B given to the filter tables must match the aliases in the statement, since both
// tables have a coduf column. The inner join drops cities whose coduf is not in arquf.
db::ResultSet Cidade(const std::string& pFiltro) {
    return Filtered("SELECT A.codmun, A.nommun, B.siglauf FROM arqmunicipios A INNER JOIN arquf B ON A.coduf = B.coduf",
                    " ORDER BY A.nommun LIMIT 50",
                    {{"A", TableColumns(db::kErp, "arqmunicipios")}, {"B", TableColumns(db::kErp, "arquf")}}, pFiltro);
}

db::ResultSet Grupo(const std::string& pCodGru) {
    // Group codes are looked up with four digits, so 12 becomes 0012. This comes before the
    // connection, so a code that fails to convert opens none.
    std::string code = FormatarZeros(pCodGru, 4);
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT codgru, nomgru, venestzerado FROM arqgru WHERE codgru = :codgru").SetText("codgru", code);
    return std::move(q.Open());
}

}  // namespace lookups
