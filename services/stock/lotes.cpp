#include "services/stock/lotes.h"

#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/sql_filter.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"
#include "services/stock/ficha_estoque.h"

namespace {
constexpr const char* kLotes =
    "SELECT id, codgru, codpro, numlote, datven, estatu, numfab, idlotest, 0 AS qtdcontagem, 0.0 AS qtddiferenca "
    "FROM arqestlotes WHERE codgru = :codgru AND codpro = :codpro";
// The product as it stands before the count, locked until the count commits: a second count of
// the same product waits and then starts from the stock this one leaves.
constexpr const char* kProduto =
    "SELECT codgru, codpro, nompro, estatu, precus, precus2, controlelote, numfab, locacao, codmar, nommar "
    "FROM arqest WHERE codgru = :codgru AND codpro = :codpro LIMIT 1 FOR UPDATE";
constexpr const char* kAtualizarProduto =
    "UPDATE arqest SET estatu = COALESCE(estatu, 0) + :ajuste, locacao = :locacao, ultctg = :ultctg, "
    "ultdatctg = :hoje WHERE codgru = :codgru AND codpro = :codpro";
constexpr const char* kLote =
    "SELECT estatu, codgru, codpro FROM arqestlotes WHERE idlotest = :idlotest FOR UPDATE";

constexpr const char* kForCli = "CONTAGEM DE ESTOQUE";
constexpr const char* kMaquina = "APLICATIVO";
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO","result":"true"})";
// What the stock columns hold (numeric(15,4)); beyond it a quantity is refused before any
// arithmetic on it.
constexpr double kMaiorQuantidade = 1e11;

struct Produto {
    std::string nompro, controlelote, numfab, locacao, codmar, nommar;
    Money estatu, precus, precus2;
};

Produto LerProduto(db::Connection& c, const TProdutoLote& p) {
    db::Query q(c);
    q.Sql(kProduto).SetText("codgru", p.codgru).SetText("codpro", p.codpro);
    db::ResultSet& rs = q.Open();
    Produto r;
    if (rs.IsEmpty()) return r;
    auto text = [&](const char* col) { return rs.FieldByName(col).AsString(); };
    r.nompro = text("nompro"), r.controlelote = text("controlelote"), r.numfab = text("numfab");
    r.locacao = text("locacao"), r.codmar = text("codmar"), r.nommar = text("nommar");
    r.estatu = rs.FieldByName("estatu").AsMoney();
    r.precus = rs.FieldByName("precus").AsMoney();
    r.precus2 = rs.FieldByName("precus2").AsMoney();
    return r;
}

// The stock of each batch counted, locked, before anything is written; a batch that does not exist
// or is another product's refuses the whole count.
std::vector<Money> LerLotes(db::Connection& c, const TProdutoLote& e) {
    std::vector<Money> antes;
    db::Query l(c);
    for (const TLotes& lote : e.Lotes) {
        l.Sql(kLote).SetInteger("idlotest", lote.idlotest);
        db::ResultSet& rs = l.Open();
        if (rs.IsEmpty())
            throw Error(fmt::format("O lote {} ({}) não existe: nada foi gravado.", lote.idlotest, lote.numlote));
        if (Trim(rs.FieldAt(1).AsString()) != Trim(e.codgru) || Trim(rs.FieldAt(2).AsString()) != Trim(e.codpro))
            throw Error(fmt::format("O lote {} ({}) é do produto {}/{}, não de {}/{}: nada foi gravado.", lote.idlotest,
                                    lote.numlote, Trim(rs.FieldAt(1).AsString()), Trim(rs.FieldAt(2).AsString()),
                                    Trim(e.codgru), Trim(e.codpro)));
        antes.push_back(rs.FieldAt(0).AsMoney());
    }
    return antes;
}

void Quantidade(double value, std::string_view member) {
    if (!(std::abs(value) < kMaiorQuantidade)) throw Error(fmt::format("Quantidade fora do limite: {}", member));
}

// "De <before> p/ <counted>", numbers as the server writes them, without blanks.
std::string Programa(double antes, double contado) {
    return "De " + RemoverEspacos(FormatGeneral(antes)) + " p/ " + RemoverEspacos(FormatGeneral(contado));
}

std::string Falha(std::string_view mensagem) {
    std::string out = R"({"mensagem":")";
    AppendJsonEscaped(out, mensagem);
    return out + R"(","result":"false"})";
}
}  // namespace

std::vector<TLotes> TLoteService::GetLotes(const std::string& pCodGru, const std::string& pCodPro) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kLotes).SetText("codgru", pCodGru).SetText("codpro", pCodPro);
    return ReadAll<TLotes>(q.Open());
}

std::string TLoteService::GravarContagemTempoReal(const TProdutoLote& pEstoque) {
    const TProdutoLote& e = pEstoque;
    try {
        Quantidade(e.qtdcontagem, "qtdcontagem");
        Quantidade(e.estatu, "estatu");
        for (const TLotes& lote : e.Lotes) {
            Quantidade(lote.qtdcontagem, "Lotes.qtdcontagem");
            Quantidade(lote.qtddiferenca, "Lotes.qtddiferenca");
        }
        const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
        const bool farmacia = Trim(params.gradeorcamento) == "FARMACIA";
        const DateTime hoje = DateTime::Now().DateOnly();
        const std::string numdoc = "CT:" + FormatShortDate(hoje);
        const std::string codven = std::to_string(e.codusu);

        db::Connection c(db::kErp);
        db::TxGuard tx(c);
        const Produto produto = LerProduto(c, e);
        const std::vector<Money> antesDosLotes = LerLotes(c, e);
        const Money ajuste = Money::FromDouble(e.qtdcontagem - e.estatu);

        TFichaEstoque ficha;
        ficha.CodGru = e.codgru;
        ficha.CodProd = e.codpro;
        ficha.NomPro = e.nompro;
        ficha.Programa = Programa(produto.estatu.ToDouble(), e.qtdcontagem);
        ficha.Data = hoje;
        ficha.Qtd = ajuste;
        ficha.Tipo = e.qtdcontagem > 0 ? "+" : "-";
        ficha.NumDoc = numdoc;
        ficha.ForCli = kForCli;
        ficha.CodVen = codven;
        ficha.NomVen = e.nomusu;
        ficha.NomUsu = e.nomusu;
        ficha.EstAnt = produto.estatu.ToDouble();
        ficha.CodUsu = e.codusu;
        ficha.Obs = e.motivo;
        TFichaEstoqueService::AtualizarFichaEstoque(c, &ficha, e.codusu, e.nomusu, kMaquina);

        db::Query q(c);
        q.Sql(kAtualizarProduto);
        q.SetMoney("ajuste", ajuste).SetText("locacao", FitColumn(db::kErp, "arqest", "locacao", e.locacao));
        q.SetMoney("ultctg", Money::FromDouble(e.qtdcontagem)).SetDateTime("hoje", hoje);
        q.SetText("codgru", e.codgru).SetText("codpro", e.codpro);
        q.Execute();

        // The count log: one row for the product, or one per batch counted.
        auto registro = [&](double contado) {
            RowWriter row(c, "anocontagem");
            row.Date("datent", hoje).Text("codgru", e.codgru).Text("codpro", e.codpro).Text("numfab", produto.numfab);
            row.Text("locacao", e.locacao).Text("local", e.locacao).Float("qtdcontado", contado);
            row.Text("tipdoc", "CT").Text("numdoc", FirstCharacters(numdoc, 9));
            row.Text("nompro", FirstCharacters(e.nompro, 45)).Text("codfor", "0500").Text("nomfor", kForCli);
            row.Text("codmar", produto.codmar).Text("nommar", FirstCharacters(produto.nommar, 45));
            row.MoneyValue("estatu", produto.estatu).Text("tippro", "").Int("numpro", 0).Text("novonumfab", "");
            row.Text("arquivo", "").Text("computador", kMaquina).Int("idempresa", 0).Text("obsdoc", e.motivo);
            row.MoneyValue("precus", produto.precus).MoneyValue("precus2", produto.precus2);
            row.MoneyValue("precus3", produto.precus2).Int("qtdpec", 0).Int("qtdpec_atu", 0);
            row.Text("controlelote", produto.controlelote).Int("idctb", 0).Int("codusupro", e.codusu);
            row.Text("nomusupro", e.nomusu).Text("maqusupro", kMaquina).Int("totqtdcontagem", 0);
            row.Int("totqtdcontagemlote", 0);
            return row;
        };
        if (e.Lotes.empty()) {
            RowWriter row = registro(e.qtdcontagem);
            row.Text("numlote", "").Int("idlotest", 0).Int("estatulote", 0);
            row.Insert();
        }
        for (std::size_t i = 0; i < e.Lotes.size(); ++i) {
            const TLotes& lote = e.Lotes[i];
            const Money antes = antesDosLotes[i];
            db::Query l(c);

            RowWriter row = registro(lote.qtdcontagem);
            row.Text("numlote", lote.numlote).Int("idlotest", lote.idlotest).MoneyValue("estatulote", antes);
            row.Insert();

            RowWriter card(c, "fichalote");
            card.Text("codgru", e.codgru).Text("codpro", e.codpro).Text("nompro", FirstCharacters(e.nompro, 35));
            card.Text("programa", Programa(antes.ToDouble(), lote.qtdcontagem)).Timestamp("data", hoje);
            card.MoneyValue("qtd", Money::FromDouble(lote.qtddiferenca)).Text("tipo", lote.qtdcontagem > 0 ? "+" : "-");
            card.Text("numdoc", numdoc).Text("forcli", kForCli).Text("codven", codven).Text("nomven", e.nomusu);
            card.Int("qtdpec", 0).Text("numlote", lote.numlote).Int("idlotest", lote.idlotest);
            card.MoneyValue("estant", antes);
            card.Insert();

            // In a pharmacy a batch counted at nothing has nothing left, whatever the difference.
            if (farmacia && lote.qtdcontagem == 0 && lote.qtddiferenca != 0)
                l.Sql("UPDATE arqestlotes SET estatu = 0 WHERE idlotest = :idlotest");
            else
                l.Sql("UPDATE arqestlotes SET estatu = COALESCE(estatu, 0) + :diferenca WHERE idlotest = :idlotest")
                    .SetMoney("diferenca", Money::FromDouble(lote.qtddiferenca));
            l.SetInteger("idlotest", lote.idlotest).Execute();
        }
        tx.Commit();
        return kSucesso;
    } catch (const std::exception& ex) {
        spdlog::warn("stock count of {}/{} not recorded: {}", e.codgru, e.codpro, ex.what());
        return Falha(ex.what());
    }
}
