#include "services/stock/lotes.h"

#include <algorithm>
#include <cmath>
#include <utility>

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
// the same product waits and then starts from the stock this one leaves. `ultctg` and
// `ultdatctg` are what the last count left on it.
constexpr const char* kProduto =
    "SELECT codgru, codpro, nompro, estatu, precus, precus2, controlelote, numfab, locacao, codmar, nommar, "
    "ultctg, ultdatctg FROM arqest WHERE codgru = :codgru AND codpro = :codpro LIMIT 1 FOR UPDATE";
constexpr const char* kAtualizarProduto =
    "UPDATE arqest SET estatu = COALESCE(estatu, 0) + :ajuste, locacao = :locacao, ultctg = :ultctg, "
    "ultdatctg = :hoje WHERE codgru = :codgru AND codpro = :codpro";
constexpr const char* kLote =
    "SELECT estatu, codgru, codpro FROM arqestlotes WHERE idlotest = :idlotest FOR UPDATE";

// What a count sent again finds of itself (see Contagem::JaGravada): its stock-card row, its
// count-log rows and its batch-card rows.
constexpr const char* kFichaDaContagem =
    "SELECT 1 FROM ficha WHERE codgru = :codgru AND codpro = :codpro AND data = :dia AND numdoc = :numdoc "
    "AND forcli = :forcli AND COALESCE(idlotest, 0) = 0 AND qtd = :ajuste AND estant = :antes AND tipo = :tipo "
    "AND nompro = :nompro AND codusu = :codusu AND nomusu = :nomusu AND codven = :codven AND nomven = :nomven "
    "AND obs = :obs LIMIT 1";
constexpr const char* kRegistroDaContagem =
    "SELECT COALESCE(idlotest, 0), COALESCE(numlote, ''), qtdcontado, estatulote FROM anocontagem "
    "WHERE codgru = :codgru AND codpro = :codpro AND datent = :dia AND tipdoc = 'CT' AND numdoc = :numdoc "
    "AND computador = :maquina AND estatu = :antes AND locacao = :locacao AND nompro = :nompro "
    "AND obsdoc = :motivo AND codusupro = :codusu AND nomusupro = :nomusu";
constexpr const char* kFichaLoteDaContagem =
    "SELECT idlotest, numlote, qtd, estant FROM fichalote WHERE codgru = :codgru AND codpro = :codpro "
    "AND data = :dia AND numdoc = :numdoc AND forcli = :forcli AND codven = :codven AND nomven = :nomven "
    "AND nompro = :nompro";

constexpr const char* kForCli = "CONTAGEM DE ESTOQUE";
constexpr const char* kMaquina = "APLICATIVO";
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO","result":"true"})";
// What the stock columns hold (numeric(15,4)); beyond it a quantity is refused before any
// arithmetic on it.
constexpr double kMaiorQuantidade = 1e11;

struct Produto {
    bool existe = false;
    std::string nompro, controlelote, numfab, locacao, codmar, nommar;
    Money estatu, precus, precus2;
    bool contado = false;  // the register holds a last count: `ultctg` counted on `ultdatctg`
    Money ultctg;
    DateTime ultdatctg;
};

Produto LerProduto(db::Connection& c, const TProdutoLote& p) {
    db::Query q(c);
    q.Sql(kProduto).SetText("codgru", p.codgru).SetText("codpro", p.codpro);
    db::ResultSet& rs = q.Open();
    Produto r;
    if (rs.IsEmpty()) return r;
    auto text = [&](const char* col) { return rs.FieldByName(col).AsString(); };
    r.existe = true;
    r.nompro = text("nompro"), r.controlelote = text("controlelote"), r.numfab = text("numfab");
    r.locacao = text("locacao"), r.codmar = text("codmar"), r.nommar = text("nommar");
    r.estatu = rs.FieldByName("estatu").AsMoney();
    r.precus = rs.FieldByName("precus").AsMoney();
    r.precus2 = rs.FieldByName("precus2").AsMoney();
    r.contado = !rs.FieldByName("ultctg").IsNull() && !rs.FieldByName("ultdatctg").IsNull();
    if (r.contado) {
        r.ultctg = rs.FieldByName("ultctg").AsMoney();
        r.ultdatctg = rs.FieldByName("ultdatctg").AsDateTime().DateOnly();
    }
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

// Every quantity of the body within what the stock columns hold.
void QuantidadesNoLimite(const TProdutoLote& e) {
    Quantidade(e.qtdcontagem, "qtdcontagem");
    Quantidade(e.estatu, "estatu");
    for (const TLotes& lote : e.Lotes) {
        Quantidade(lote.qtdcontagem, "Lotes.qtdcontagem");
        Quantidade(lote.qtddiferenca, "Lotes.qtddiferenca");
    }
}

// "De <before> p/ <counted>", numbers as the server writes them, without blanks.
std::string Programa(double antes, double contado) {
    return "De " + RemoverEspacos(FormatGeneral(antes)) + " p/ " + RemoverEspacos(FormatGeneral(contado));
}

// The document number of a count made on `dia`.
std::string NumDoc(const DateTime& dia) { return "CT:" + FormatShortDate(dia); }

// A text as a column of the ERP's `table` keeps it.
std::string NaColuna(const char* table, const char* column, std::string_view text) {
    return FitColumn(db::kErp, table, column, text);
}

std::string Falha(std::string_view mensagem) {
    std::string out = R"({"mensagem":")";
    AppendJsonEscaped(out, mensagem);
    return out + R"(","result":"false"})";
}

// One count of one product, on the transaction of `c`, with the product's row locked.
class Contagem {
public:
    // `produto`: the product's row as LerProduto read and locked it.
    Contagem(db::Connection& c, const TProdutoLote& e, bool farmacia, Produto produto)
        : c_(c), e_(e), farmacia_(farmacia), hoje_(DateTime::Now().DateOnly()), numdoc_(NumDoc(hoje_)),
          codven_(std::to_string(e.codusu)), produto_(std::move(produto)),
          ajuste_(Money::FromDouble(e.qtdcontagem - e.estatu)) {}

    bool JaGravada() const;
    void Gravar() const;

private:
    TFichaEstoque Ficha() const;
    void AtualizarProduto() const;
    RowWriter Registro(double contado) const;
    void GravarLote(const TLotes& lote, Money antes) const;
    bool LotesJaGravados(const DateTime& dia, Money antes) const;

    db::Connection& c_;
    const TProdutoLote& e_;
    const bool farmacia_;
    const DateTime hoje_;
    const std::string numdoc_;
    const std::string codven_;
    const Produto produto_;
    const Money ajuste_;  // the product moves by what was counted less what the device saw
};

// The stock-card row of the count, for the product as it stands before it.
TFichaEstoque Contagem::Ficha() const {
    TFichaEstoque ficha;
    ficha.CodGru = e_.codgru;
    ficha.CodProd = e_.codpro;
    ficha.NomPro = e_.nompro;
    ficha.Programa = Programa(produto_.estatu.ToDouble(), e_.qtdcontagem);
    ficha.Data = hoje_;
    ficha.Qtd = ajuste_;
    ficha.Tipo = e_.qtdcontagem > 0 ? "+" : "-";
    ficha.NumDoc = numdoc_;
    ficha.ForCli = kForCli;
    ficha.CodVen = codven_;
    ficha.NomVen = e_.nomusu;
    ficha.NomUsu = e_.nomusu;
    ficha.EstAnt = produto_.estatu.ToDouble();
    ficha.CodUsu = e_.codusu;
    ficha.Obs = e_.motivo;
    return ficha;
}

// A device that loses the answer to a count sends the same body again; applied twice, the product
// and its batches would move twice by the same difference. Nothing of our own records a count:
// the count is recognised from the rows it wrote and from the product it left, read here under
// the product's row lock (a copy sent at the same time waits for it and then finds the first one
// committed).
//
// The body is the one already recorded when, all of:
//  - the product register shows this count as its last one: `ultctg` is the quantity counted and
//    `locacao` the location sent, and `estatu` is still what the count left it, so the stock it
//    started from is `estatu` less the adjustment (the device's counted quantity less the stock
//    it saw). Once another count, a sale or a purchase has left the stock elsewhere, the same
//    body is a new count and applies again;
//  - the stock card holds the count's row on the day of `ultdatctg`: document "CT:" and that
//    day, supplier "CONTAGEM DE ESTOQUE", no batch, this adjustment from that starting stock, and
//    the body's product name, clerk (code and name) and reason as the row keeps them;
//  - the count log's rows of that count (same day, product, starting stock, clerk, reason,
//    location, written by the app) are the body's batches and no others, each with what was
//    counted of it, and the batch card holds each batch's difference from the batch stock its log
//    row noted; without batches, the log holds the product's own row with the quantity counted.
// The stock card has no order of its own (a date without time, no key): "last" is what the product
// register says of its last count. A product the register does not hold has no stock a count
// could have left: its counts are never taken for copies.
bool Contagem::JaGravada() const {
    if (!produto_.existe || !produto_.contado) return false;
    if (produto_.ultctg != Money::FromDouble(e_.qtdcontagem)) return false;
    if (produto_.locacao != NaColuna("arqest", "locacao", e_.locacao)) return false;
    const DateTime dia = produto_.ultdatctg;
    const Money antes = produto_.estatu - ajuste_;
    const TFichaEstoque f = Ficha();
    db::Query q(c_);
    q.Sql(kFichaDaContagem).SetText("codgru", f.CodGru.str()).SetText("codpro", f.CodProd.str());
    q.SetDateTime("dia", dia).SetText("numdoc", FirstCharacters(NumDoc(dia), 15)).SetText("forcli", f.ForCli.str());
    q.SetMoney("ajuste", ajuste_).SetMoney("antes", antes).SetText("tipo", f.Tipo.str());
    q.SetText("nompro", f.NomPro.str()).SetInteger("codusu", f.CodUsu).SetText("nomusu", f.NomUsu.str());
    q.SetText("codven", f.CodVen.str()).SetText("nomven", f.NomVen.str()).SetText("obs", f.Obs.str());
    if (q.Open().IsEmpty()) return false;
    return LotesJaGravados(dia, antes);
}

bool Contagem::LotesJaGravados(const DateTime& dia, Money antes) const {
    struct Linha {
        std::int32_t idlotest;
        std::string numlote;
        Money quantidade, estoque;  // log: counted and the batch's stock before; card: difference and before
    };
    auto ler = [&](db::Query& q) {
        std::vector<Linha> linhas;
        db::ResultSet& rs = q.Open();
        for (rs.First(); !rs.Eof(); rs.Next())
            linhas.push_back({rs.FieldAt(0).AsInteger(), rs.FieldAt(1).AsString(), rs.FieldAt(2).AsMoney(),
                              rs.FieldAt(3).AsMoney()});
        return linhas;
    };
    db::Query r(c_);
    r.Sql(kRegistroDaContagem).SetText("codgru", e_.codgru).SetText("codpro", e_.codpro).SetDate("dia", dia);
    r.SetText("numdoc", NaColuna("anocontagem", "numdoc", FirstCharacters(NumDoc(dia), 9)));
    r.SetText("maquina", kMaquina).SetMoney("antes", antes);
    r.SetText("locacao", NaColuna("anocontagem", "locacao", e_.locacao));
    r.SetText("nompro", NaColuna("anocontagem", "nompro", FirstCharacters(e_.nompro, 45)));
    r.SetText("motivo", NaColuna("anocontagem", "obsdoc", e_.motivo)).SetInteger("codusu", e_.codusu);
    r.SetText("nomusu", NaColuna("anocontagem", "nomusupro", e_.nomusu));
    const std::vector<Linha> registro = ler(r);
    if (registro.empty()) return false;

    if (e_.Lotes.empty())
        return std::all_of(registro.begin(), registro.end(), [&](const Linha& l) {
            return l.idlotest == 0 && l.quantidade == Money::FromDouble(e_.qtdcontagem);
        });

    auto doLote = [](const TLotes& lote, const Linha& l) {
        return l.idlotest == lote.idlotest && l.numlote == NaColuna("anocontagem", "numlote", lote.numlote);
    };
    auto contado = [&](const TLotes& lote, const Linha& l) {
        return doLote(lote, l) && l.quantidade == Money::FromDouble(lote.qtdcontagem);
    };
    for (const Linha& l : registro)
        if (std::none_of(e_.Lotes.begin(), e_.Lotes.end(), [&](const TLotes& lote) { return contado(lote, l); }))
            return false;  // the count recorded had a batch this body has not, or counted it otherwise

    db::Query f(c_);
    f.Sql(kFichaLoteDaContagem).SetText("codgru", e_.codgru).SetText("codpro", e_.codpro).SetDateTime("dia", dia);
    f.SetText("numdoc", NaColuna("fichalote", "numdoc", NumDoc(dia))).SetText("forcli", kForCli);
    f.SetText("codven", NaColuna("fichalote", "codven", codven_)).SetText("nomven", NaColuna("fichalote", "nomven", e_.nomusu));
    f.SetText("nompro", NaColuna("fichalote", "nompro", FirstCharacters(e_.nompro, 35)));
    const std::vector<Linha> cartao = ler(f);
    for (const TLotes& lote : e_.Lotes) {
        const Money diferenca = Money::FromDouble(lote.qtddiferenca);
        const bool gravado = std::any_of(registro.begin(), registro.end(), [&](const Linha& l) {
            return contado(lote, l) && std::any_of(cartao.begin(), cartao.end(), [&](const Linha& card) {
                       return doLote(lote, card) && card.quantidade == diferenca && card.estoque == l.estoque;
                   });
        });
        if (!gravado) return false;
    }
    return true;
}

void Contagem::AtualizarProduto() const {
    db::Query q(c_);
    q.Sql(kAtualizarProduto);
    q.SetMoney("ajuste", ajuste_).SetText("locacao", NaColuna("arqest", "locacao", e_.locacao));
    q.SetMoney("ultctg", Money::FromDouble(e_.qtdcontagem)).SetDateTime("hoje", hoje_);
    q.SetText("codgru", e_.codgru).SetText("codpro", e_.codpro);
    q.Execute();
}

// The count-log row of the product or of one batch, but for the batch's own columns.
RowWriter Contagem::Registro(double contado) const {
    const Produto& p = produto_;
    RowWriter row(c_, "anocontagem");
    row.Date("datent", hoje_).Text("codgru", e_.codgru).Text("codpro", e_.codpro).Text("numfab", p.numfab);
    row.Text("locacao", e_.locacao).Text("local", e_.locacao).MoneyValue("qtdcontado", Money::FromDouble(contado));
    row.Text("tipdoc", "CT").Text("numdoc", FirstCharacters(numdoc_, 9));
    row.Text("nompro", FirstCharacters(e_.nompro, 45)).Text("codfor", "0500").Text("nomfor", kForCli);
    row.Text("codmar", p.codmar).Text("nommar", FirstCharacters(p.nommar, 45));
    row.MoneyValue("estatu", p.estatu).Text("tippro", "").Int("numpro", 0).Text("novonumfab", "");
    row.Text("arquivo", "").Text("computador", kMaquina).Int("idempresa", 0).Text("obsdoc", e_.motivo);
    row.MoneyValue("precus", p.precus).MoneyValue("precus2", p.precus2);
    row.MoneyValue("precus3", p.precus2).Int("qtdpec", 0).Int("qtdpec_atu", 0);
    row.Text("controlelote", p.controlelote).Int("idctb", 0).Int("codusupro", e_.codusu);
    row.Text("nomusupro", e_.nomusu).Text("maqusupro", kMaquina).Int("totqtdcontagem", 0);
    row.Int("totqtdcontagemlote", 0);
    return row;
}

// One batch counted: its log row, its batch-card row and its stock.
void Contagem::GravarLote(const TLotes& lote, Money antes) const {
    RowWriter row = Registro(lote.qtdcontagem);
    row.Text("numlote", lote.numlote).Int("idlotest", lote.idlotest).MoneyValue("estatulote", antes);
    row.Insert();

    RowWriter card(c_, "fichalote");
    card.Text("codgru", e_.codgru).Text("codpro", e_.codpro).Text("nompro", FirstCharacters(e_.nompro, 35));
    card.Text("programa", Programa(antes.ToDouble(), lote.qtdcontagem)).Timestamp("data", hoje_);
    card.MoneyValue("qtd", Money::FromDouble(lote.qtddiferenca)).Text("tipo", lote.qtdcontagem > 0 ? "+" : "-");
    card.Text("numdoc", numdoc_).Text("forcli", kForCli).Text("codven", codven_).Text("nomven", e_.nomusu);
    card.Int("qtdpec", 0).Text("numlote", lote.numlote).Int("idlotest", lote.idlotest);
    card.MoneyValue("estant", antes);
    card.Insert();

    db::Query l(c_);
    // In a pharmacy a batch counted at nothing has nothing left, whatever the difference.
    if (farmacia_ && lote.qtdcontagem == 0 && lote.qtddiferenca != 0)
        l.Sql("UPDATE arqestlotes SET estatu = 0 WHERE idlotest = :idlotest");
    else
        l.Sql("UPDATE arqestlotes SET estatu = COALESCE(estatu, 0) + :diferenca WHERE idlotest = :idlotest")
            .SetMoney("diferenca", Money::FromDouble(lote.qtddiferenca));
    l.SetInteger("idlotest", lote.idlotest).Execute();
}

// The stock card, the product, then the count log with the batches (or the product's own row).
void Contagem::Gravar() const {
    const std::vector<Money> antesDosLotes = LerLotes(c_, e_);
    const TFichaEstoque ficha = Ficha();
    TFichaEstoqueService::AtualizarFichaEstoque(c_, &ficha, e_.codusu, e_.nomusu, kMaquina);
    AtualizarProduto();
    if (e_.Lotes.empty()) {
        RowWriter row = Registro(e_.qtdcontagem);
        row.Text("numlote", "").Int("idlotest", 0).Int("estatulote", 0);
        row.Insert();
    }
    for (std::size_t i = 0; i < e_.Lotes.size(); ++i) GravarLote(e_.Lotes[i], antesDosLotes[i]);
}
}  // namespace

RecordsJson<TLotes> TLoteService::GetLotes(const std::string& pCodGru, const std::string& pCodPro) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kLotes).SetText("codgru", pCodGru).SetText("codpro", pCodPro);
    return RowsJson<TLotes>(q.Open());
}

std::string TLoteService::GravarContagemTempoReal(const TProdutoLote& pEstoque) {
    const TProdutoLote& e = pEstoque;
    try {
        QuantidadesNoLimite(e);
        const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
        db::Connection c(db::kErp);
        db::TxGuard tx(c);
        const Contagem contagem(c, e, Trim(params.gradeorcamento) == "FARMACIA", LerProduto(c, e));
        if (contagem.JaGravada()) {
            tx.Commit();
            spdlog::info("stock count of {}/{} sent again: already recorded, nothing written", e.codgru, e.codpro);
            return kSucesso;  // the answer the device did not get the first time
        }
        contagem.Gravar();
        tx.Commit();
        return kSucesso;
    } catch (const std::exception& ex) {
        spdlog::warn("stock count of {}/{} not recorded: {}", e.codgru, e.codpro, ex.what());
        return Falha(ex.what());
    }
}
