/*
 * Lists, searches and reads products from arqest, and works out how much of one product is still
 * available. The lists and the read by ID admit only rows that meet kSellable; GetProdutoPorNumFab
 * and EstoqueDisponivel do not apply it. Most answers go through the record templates, but
 * EstoqueDisponivel builds its own JSON text from the stock row, the system settings and the
 * quantities already committed.
 */
#include "services/catalogue/produtos.h"

#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/sql_filter.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"

const char* const kProdutoColumns =
    "ID, codgru, codpro, nompro, numfab, unipro, codncm, codsit_s, codcest, codfis, precom, preven, gtin, icms, "
    "alqredicms, tabipi, tabpis, alqpis, tabcofins, alqcofins, PesoBruto, PesoLiquido, lei_ipi_ent, lei_outros_ent, "
    "lei_iss_sai, lei_ipi_sai, lei_pis_sai, lei_cofins_sai, lei_iof_sai, lei_cide_sai, lei_outros_sai, lei_ibpt_sai, "
    "qtdcontagem";

namespace {
// Holds no OR, so it can be joined to further conditions with AND without parentheses.
constexpr const char* kSellable = "tipcad = 0 AND ativo = 'S'";
// A row passes when it has idportaria 0 or an empty portaria, and also belongs to group 0002 or
// 0003. With idportaria 5 and an empty portaria, group 0002 passes and group 0001 does not.
constexpr const char* kPharmacyRows = "(idportaria = 0 OR portaria = '') AND (codgru = '0003' OR codgru = '0002')";

// Column names cannot be bound as parameters, so the level is mapped to one of four fixed names
// and the caller's text does not reach the SQL. "3" gives PNIVEL3, "1" or "9" gives PREVEN, and
// "abc" throws.
std::string PriceColumn(const std::string& pNivel) {
    std::int64_t level = 0;
    if (!ParseInt64(pNivel, level)) throw EConvertError(fmt::format("'{}' is not a valid integer value", pNivel));
    switch (level) {
        case 2: return "PNIVEL2";
        case 3: return "PNIVEL3";
        case 4: return "PNIVEL4";
        default: return "PREVEN";
    }
}

// Expects a statement whose first column is the sum. Callers wrap SUM in COALESCE because SUM over
// no rows is null, not 0.
double SumOf(db::Query& q) {
    db::ResultSet& rs = q.Open();
    return rs.IsEmpty() ? 0 : rs.FieldAt(0).AsFloat();
}
}  // namespace

// When sistema has no row the subquery is null; COALESCE makes that false, so all sellable
// products qualify. Without it the whole condition would be null and the list empty. There is no
// ORDER BY, so which 100 rows come back is not fixed.
std::string TProdutosService::ConsultarProdutosSql() {
    // The pharmacy's filter applies when the system's first row says so, read in the same
    // statement (one round trip); the text as the server reads it, so char(n) blanks count.
    return fmt::format(
        "SELECT ID, codgru, codpro, nompro, numfab, estatu, unipro, qtdpec, preven, ativo, preven AS preco, portaria "
        "FROM arqest WHERE {} AND (NOT COALESCE((SELECT format('%s', gradeorcamento) = 'FARMACIA' FROM sistema "
        "LIMIT 1), false) OR ({})) LIMIT 100",
        kSellable, kPharmacyRows);
}

RecordsJson<TProdutos> TProdutosService::ConsultarProdutos() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(ConsultarProdutosSql());
    return RowsJson<TProdutos>(rs);
}

RecordsJson<TProdutos> TProdutosService::FiltrarProdutos(const std::string& pFiltro, const std::string& pNivel) {
    // Checked first, so a bad level throws before the filter or the database is touched.
    const std::string price = PriceColumn(pNivel);
    CompiledFilter filter;
    if (!Trim(pFiltro).empty())
        filter = CompileFilter(pFiltro, {{"", TableColumns(db::kErp, "arqest")}}, false);
    db::Connection c(db::kErp);
    db::Query q(c);
    // The price column is used twice, as Preco and as the sort key. PostgreSQL takes a plain ORDER
    // BY name as the output column, here the COALESCE form, so a null price sorts as 0 although
    // Preco itself stays null. The compiled filter arrives in parentheses, so an OR inside it
    // cannot widen the conditions before it.
    q.Sql(fmt::format(
        "SELECT numfab, codgru, codpro, nompro, unipro, COALESCE(precom, 0) AS precom, COALESCE(precus, 0) AS precus, "
        "COALESCE(precus2, 0) AS precus2, id, ativo, nommar, COALESCE(estatu, 0) AS estatu, {0} AS Preco, "
        "COALESCE(preven, 0) AS preven, COALESCE(pnivel2, 0) AS pnivel2, COALESCE(pnivel3, 0) AS pnivel3, "
        "COALESCE(pnivel4, 0) AS pnivel4, COALESCE(qtdpec, 0) AS qtdpec, nummaximoparcelamento, portaria "
        "FROM arqest WHERE {1} AND precom IS NOT NULL AND precus IS NOT NULL AND precus2 IS NOT NULL{2} "
        "ORDER BY {0} LIMIT 100",
        price, kSellable, filter.sql.empty() ? "" : " AND " + filter.sql));
    filter.Bind(q);
    return RowsJson<TProdutos>(q.Open());
}

// As the condition includes kSellable, an inactive product reads as not found. `idParam` is
// inserted as it stands and should be a placeholder.
std::string TProdutosService::GetProdutoSql(const char* idParam) {
    return fmt::format("SELECT {} FROM arqest WHERE {} AND ID = {}", kProdutoColumns, kSellable, idParam);
}

// Takes rows already opened, so whoever runs GetProdutoSql gets the same error and record as
// GetProduto. `pId` serves only the message.
RecordJson<TProdutos> TProdutosService::ProdutoLido(std::int32_t pId, db::ResultSet& rs) {
    if (rs.IsEmpty()) throw EDatabaseError(fmt::format("Produto \"{}\" não encontrado na base de dados!", pId));
    return FirstRowJson<TProdutos>(rs);
}

RecordJson<TProdutos> TProdutosService::GetProduto(std::int32_t pId) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(GetProdutoSql(":id"));
    q.SetInteger("id", pId);
    return ProdutoLido(pId, q.Open());
}

// Answers every product with this numfab, inactive ones included, and sets no row limit.
RecordsJson<TProdutos> TProdutosService::GetProdutoPorNumFab(const std::string& pNumFab) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT ID, codgru, codpro, nompro, numfab, portaria, unipro, locacao, locacao2, estatu, ultdatctg, "
          "controlelote FROM arqest WHERE numfab = :numfab");
    q.SetText("numfab", pNumFab);
    return RowsJson<TProdutos>(q.Open());
}

// Starts from estatu and subtracts what is committed elsewhere. A positive pIdEst decides the
// product and the two codes are then ignored; otherwise group and code together do.
std::string TProdutosService::EstoqueDisponivel(std::int32_t pIdEst, const std::string& pCodGru,
                                                const std::string& pCodPro) {
    TParametroSistema p = TParametroSistemaService::GetParametroSistema();
    db::Connection c(db::kErp);
    db::Query q(c);
    if (pIdEst > 0) {
        q.Sql("SELECT codgru, codpro, estatu FROM arqest WHERE id = :id").SetInteger("id", pIdEst);
    } else {
        q.Sql("SELECT codgru, codpro, estatu FROM arqest WHERE codgru = :codgru AND codpro = :codpro");
        q.SetText("codgru", pCodGru).SetText("codpro", pCodPro);
    }
    db::ResultSet& rs = q.Open();
    // All three values are written as JSON strings, the quantity included. Escaping is needed
    // because the message can hold a carriage return.
    auto answer = [](std::string_view result, std::string_view message, std::string_view estatu) {
        std::string t = R"({"result":")";
        AppendJsonEscaped(t, result);
        t += R"(","mensagem":")";
        AppendJsonEscaped(t, message);
        t += R"(","estatu":")";
        AppendJsonEscaped(t, estatu);
        t += "\"}";
        return t;
    };
    if (rs.IsEmpty()) return answer("FALSE", fmt::format("Nenhum produto encontrado.\rCódigo: {}", pIdEst), "0");
    // The codes are taken from the row, since a search by ID may come without them and the sums
    // below need both.
    const std::string codgru = rs.FieldByName("codgru").AsString();
    const std::string codpro = rs.FieldByName("codpro").AsString();
    double available = rs.FieldByName("estatu").AsFloat();

    db::Query pending(c);
    // Adds up what is still to be withdrawn: qtdbai 10 with qtdretirado 4 counts 6. The last
    // condition keeps rows withdrawn beyond qtdbai from adding stock back.
    pending.Sql("SELECT COALESCE(SUM(qtdbai - qtdretirado), 0) FROM arqretirar WHERE codgru = :codgru AND "
                "codpro = :codpro AND situacao = 'A' AND qtdbai > qtdretirado");
    pending.SetText("codgru", codgru).SetText("codpro", codpro);
    available -= SumOf(pending);
    // Quantities in these arqdav documents reduce the stock only when the setting is exactly "S".
    if (p.xhabcondicial == "S") {
        db::Query approval(c);
        approval.Sql("SELECT COALESCE(SUM(A.qtdbai), 0) FROM arqdavitens A JOIN arqdav B ON A.numdav = B.numdav "
                     "WHERE A.codgru = :codgru AND A.codpro = :codpro AND B.tiporc = 'P' AND B.tipo = 'C' AND "
                     "B.sitdav = 'P'");
        approval.SetText("codgru", codgru).SetText("codpro", codpro);
        available -= SumOf(approval);
    }
    // With estatu 20, 6 pending and 3 from arqdav, the answer is 11. The result is not held at
    // zero, so commitments above the stock give a negative quantity.
    return answer("TRUE", "", FormatGeneral(available));
}
