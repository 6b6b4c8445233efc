/*
 * Reads clients from arqcli, with their receivables, orders and release marks, and can withdraw a
 * client's release. Each database call opens its own connection to the ERP database. The service
 * methods turn rows into JSON records, while the functions in the clientes namespace hand the rows
 * themselves to their caller. Only AtualizarClienteLiberado normalises the client code it is
 * given; the look-ups compare codes as they arrive, so their callers must pad them first.
 */
#include "services/catalogue/clientes.h"

#include <fmt/format.h>

#include "server/helpers.h"
#include "server/sql_filter.h"
#include "server/text.h"

namespace {
// Shared by GetCliente and GetClienteFiltro, so both answer the same fields. COALESCE turns a null
// limit or note into 0 and a null release into 'N'; the aliases are needed because PostgreSQL
// would otherwise name such a column "coalesce".
constexpr const char* kClienteColumns =
    "id, codcli, nomcli, endcli, numend, baicli, muncli, estcli, codmun, cepcli, foncli, cpfcli, cgccli, inscli, "
    "procli, COALESCE(descautvenda, 0) AS descautvenda, formavencimento, diasemana, "
    "COALESCE(diavencimento, 0) AS diavencimento, etiqueta, cpfconjuge, tipnivpag, "
    "COALESCE(Liberado, 'N') AS liberado, Bloqueado AS bloqueado, Motivo AS motivo, serasa, scpc, execucao, "
    "COALESCE(Limite, 0) AS limite, Categoria AS categoria, COALESCE(Notas, 0) AS notas, "
    "Ultatualizacao AS ultatualizacao";

// Runs one statement with every parameter bound as text, so a statement comparing with an integer
// column binds its own value, as ConsultarOrcLiberado does. The rows are moved out because the
// query that holds them ends on return.
db::ResultSet Run(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& params) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(sql);
    for (const auto& [k, v] : params) q.SetText(k, v);
    return std::move(q.Open());
}
}  // namespace

RecordsJson<TClientes> TClientesService::GetClientes() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(
        "SELECT id, codcli, nomcli, endcli, numend, baicli, muncli, estcli, codmun, cepcli, foncli, cpfcli, cgccli "
        "FROM arqcli ORDER BY nomcli LIMIT 50");
    // An empty table is an error here, whereas GetClienteFiltro has no such check.
    if (rs.IsEmpty()) throw EDatabaseError("Nenhum cliente cadastrado na base de dados!");
    return RowsJson<TClientes>(rs);
}

// `idParam` goes into the statement verbatim, so pass a placeholder such as ":id" and bind the
// value afterwards.
std::string TClientesService::GetClienteSql(const char* idParam) {
    return fmt::format("SELECT {} FROM arqcli WHERE ID = {}", kClienteColumns, idParam);
}

RecordJson<TClientes> TClientesService::GetCliente(std::int32_t pId) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(GetClienteSql(":id")).SetInteger("id", pId);
    return FirstRowJson<TClientes>(q.Open());
}

RecordsJson<TClientes> TClientesService::GetClienteFiltro(const std::string& pFiltro) {
    CompiledFilter filter;
    // The device's text is compiled before the connection is opened, so a refused condition ends
    // the call without running the client query. A blank text leaves the filter empty and gives
    // the first 50 clients by name.
    if (!Trim(pFiltro).empty()) filter = CompileFilter(pFiltro, {{"", TableColumns(db::kErp, "arqcli")}}, false);
    db::Connection c(db::kErp);
    db::Query q(c);
    // The test is on the compiled text, not on pFiltro, since a bare "where" also compiles to no
    // condition. For "limite > 100" the statement gains a WHERE with :flt1, and Bind supplies
    // "100".
    q.Sql(fmt::format("SELECT {} FROM arqcli{} ORDER BY nomcli LIMIT 50", kClienteColumns,
                      filter.sql.empty() ? "" : " WHERE " + filter.sql));
    filter.Bind(q);
    return RowsJson<TClientes>(q.Open());
}

namespace clientes {

std::string NormalizarCodCli(const std::string& code) { return FormatarZeros(code, 6); }

// Matches an exact code or the beginning of a name, with one parameter serving both. The code must
// be in its stored form: "12" does not find 000012. LIKE is case-sensitive in PostgreSQL.
db::ResultSet BuscarCliente(const std::string& pFiltro) {
    return Run("SELECT id, codcli, nomcli, procli, cpfcli, cgccli, endcli, numend, baicli FROM arqcli "
               "WHERE codcli = :filtro OR nomcli LIKE :filtro || '%' ORDER BY nomcli LIMIT 50",
               {{"filtro", pFiltro}});
}

// Receivables without a counterpart in arqfecconferido stay in the list with idconferido 0. The
// CASE joins by numorc when it is positive, otherwise by nsudocr when that is positive: numorc 0
// with nsudocr 55 looks for nsudocr 55. With neither, nothing matches, which keeps rows holding 0
// on both sides from pairing up.
db::ResultSet ConsReceberPorCodCli(const std::string& codcli) {
    return Run("SELECT COALESCE(B.id, 0) AS idconferido, B.assinado, A.codcli, A.numdoc, A.tipdoc, A.datemi, "
               "A.datven, A.valdoc, A.codven, A.numorc "
               "FROM arqdocr A LEFT JOIN arqfecconferido B ON A.idempresa = B.idempresa AND "
               "CASE WHEN A.numorc > 0 THEN A.numorc = B.numorc "
               "WHEN A.nsudocr > 0 THEN A.nsudocr = B.nsudocr ELSE false END "
               "WHERE A.codcli = :codcli ORDER BY A.datemi DESC",
               {{"codcli", codcli}});
}

db::ResultSet UltimoAtendimentoArqFec(const std::string& codcli) {
    return Run("SELECT codcli, datorc, condicoes FROM arqfec WHERE codcli = :codcli AND condicoes = 'P' "
               "ORDER BY datorc DESC LIMIT 1",
               {{"codcli", codcli}});
}

db::ResultSet UltimoAtendimentoArqCli(const std::string& pCpfCli) {
    return Run("SELECT codcli, nomcli FROM arqcli WHERE cpfcli = :cpf", {{"cpf", pCpfCli}});
}

// Only an upper-case "S" leaves out documents whose valdoc is zero or negative; any other value
// keeps them. The added condition starts with a blank so that it does not run into the parameter
// name.
db::ResultSet ConsultaArqDocR(const std::string& codcli, const std::string& pDavCalcDevLimite) {
    return Run(fmt::format("SELECT valdoc, Datven FROM arqdocr WHERE codcli = :codcli{} ORDER BY datven",
                           pDavCalcDevLimite == "S" ? " AND valdoc > 0" : ""),
               {{"codcli", codcli}});
}

// Finds the orders that carry this client's cpfcli in contratoavalistacpf, then their receivables.
// Thus cli and nom are the client asked about, while f.codcli and f.nomcli come from the order.
// The WHERE on f drops a client with no such order; an order without receivables remains, with
// null valdoc and datven.
db::ResultSet DebitosCliente(const std::string& codcli) {
    return Run("SELECT C.codcli AS cli, C.nomcli AS nom, d.valdoc, d.datven, f.codcli, f.nomcli, f.numorc "
               "FROM arqcli C LEFT JOIN arqfec f ON f.contratoavalistacpf = C.cpfcli "
               "LEFT JOIN arqdocr d ON f.numorc = d.numorc "
               "WHERE f.contratoavalistacpf <> '' AND C.codcli = :codcli",
               {{"codcli", codcli}});
}

db::ResultSet ConsultarOrcLiberado(const std::string& codcli, const std::string& pNumOrc) {
    std::int64_t numorc = 0;
    // Text that is no integer, or one outside 32 bits, becomes 0 instead of an error: "3000000000"
    // exceeds 2147483647, so the query looks for numorc 0.
    if (!ParseInt64(pNumOrc, numorc) || numorc < INT32_MIN || numorc > INT32_MAX) numorc = 0;
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT * FROM arqorcliberado WHERE codcli = :codcli AND numorc = :numorc");
    q.SetText("codcli", codcli).SetInteger("numorc", numorc);
    return std::move(q.Open());
}

// Failures come back as text, not as exceptions. Normalising happens inside the try, so a code
// such as "abc" also yields an "ERRO: " text.
std::string AtualizarClienteLiberado(const std::string& pCodCli) {
    if (pCodCli.empty()) return "AtualizarClienteLiberado: \rInforme o código do cliente.";
    try {
        std::string codcli = NormalizarCodCli(pCodCli);
        db::Connection c(db::kErp);
        db::Query q(c);
        q.Sql("UPDATE arqcli SET liberado = 'N', lib_codven = NULL, lib_nomven = NULL WHERE codcli = :codcli");
        q.SetText("codcli", codcli);
        // The number of changed rows is not looked at: a code that matches no client also returns
        // the empty text.
        q.Execute();
        return {};
    } catch (const std::exception& e) {
        return std::string("ERRO: ") + e.what();
    }
}

}  // namespace clientes
