#include "services/coupon/cupom.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"
#include "services/coupon/fills.h"
#include "services/nfce/dmnfce.h"

namespace {
constexpr const char* kHeaderColumns =
    "numorc, ncupom, datecf, horecf, codlojaecf, codecf, numccf, numcro, gtecfini, datorc, databe, datult, hororc, "
    "datvenda, tiporc, tipo, nivel, nomcli, codcli, endcli, baicli, muncli, codmun, estcli, cepcli, procli, inscli, "
    "foncli, cpfcli, cgccli, codforpg, desforpg, condicoes, vrtotal, vrliquido, vrvista, vrprazo, totpec, valtotcus, "
    "codven, codvenabe, nomvenabe, placa, km, codusuinc, desvei, motor, numend, numnf, totparcelas, ope_codven, "
    "numparc";
constexpr const char* kItemColumns =
    "numorc, codgru, codpro, nompro, qtdbai, codmar, estatu, numfab, codtri, valbai, valtot, precus, preven, "
    "pcombinado, item, tiporc, codgrus, codser, codmot, codcli, nomcli, pnivel2, pnivel3, pnivel4, precom, ipi, "
    "frete, subtri, outros, cusope, percusmed, impfed, comvendas, comterceiros, encven, precusmed, codbom, numaba, "
    "codfis, alqicms_s, alqiss_s, comple, valbrinde, codmec, codmec2, codmec3, iditemdav, percomvista, percomprazo, "
    "valcomvista, valcomprazo, qtdpec, pertrib_ent, pertrib_sai, codsub, perdescitem, valdescitem, valbaibruto, "
    "valtotbruto, numlote, codven, qtdetgbal, qtdetgordretcli, idlotest, codbompaf, codbicpaf, codtan, leiini, leifin";
constexpr const char* kRecoveredHeader =
    "numorc, ncupom, datecf, horecf, codlojaecf, codecf, numccf, numcro, gtecfini, datorc, databe, datult, hororc, "
    "datvenda, tiporc, tipo, nivel, nomcli, codcli, endcli, baicli, muncli, codmun, estcli, cepcli, procli, inscli, "
    "foncli, cpfcli, cgccli, codforpg, desforpg, condicoes, vrtotal, vrliquido, vrvista, vrprazo, totpec, valtotcus, "
    "codven, codvenabe, nomvenabe, placa, km, desvei, motor, numend, numnf, codusuinc";

constexpr const char* kErro = R"({"mensagem":"ERRO"})";

// The front end's product columns that a coupon item takes; all zero/empty when absent.
struct Produto {
    bool found = false;
    std::string codmar, numfab, codfis, simbtot;
    double estatu = 0, pnivel2 = 0, pnivel3 = 0, pnivel4 = 0, preven = 0, precus2 = 0, precom = 0, ipi = 0,
           frete = 0, subtri = 0, outros = 0, cusope = 0, percusmed = 0, impfed = 0, comvendas = 0,
           comterceiros = 0, encven = 0, precusmed = 0, percomvista = 0, percomprazo = 0, icms = 0,
           alqredicms = 0;

    double Level(const std::string& nivel) const {
        if (nivel == "2") return pnivel2;
        if (nivel == "3") return pnivel3;
        if (nivel == "4") return pnivel4;
        return preven;
    }
};

Produto LerProduto(db::Connection& fe, const std::string& codgru, const std::string& codpro) {
    db::Query q(fe);
    q.Sql("SELECT codgru, codpro, nompro, codsub, pnivel2, pnivel3, numfab, codmar, preven, codfis, pnivel4, estatu, "
          "precus2, precom, ipi, frete, subtri, outros, cusope, percusmed, impfed, comvendas, comterceiros, encven, "
          "precusmed, percomvista, percomprazo, simbtot, icms, alqredicms FROM arqest "
          "WHERE codgru = :codgru AND codpro = :codpro");
    q.SetText("codgru", codgru).SetText("codpro", codpro);
    db::ResultSet& rs = q.Open();
    Produto p;
    if (rs.IsEmpty()) return p;
    auto f = [&](const char* name) { return rs.FieldByName(name).AsFloat(); };
    p.found = true;
    p.codmar = rs.FieldByName("codmar").AsString();
    p.numfab = rs.FieldByName("numfab").AsString();
    p.codfis = rs.FieldByName("codfis").AsString();
    p.simbtot = rs.FieldByName("simbtot").AsString();
    p.estatu = f("estatu"), p.pnivel2 = f("pnivel2"), p.pnivel3 = f("pnivel3"), p.pnivel4 = f("pnivel4");
    p.preven = f("preven"), p.precus2 = f("precus2"), p.precom = f("precom"), p.ipi = f("ipi");
    p.frete = f("frete"), p.subtri = f("subtri"), p.outros = f("outros"), p.cusope = f("cusope");
    p.percusmed = f("percusmed"), p.impfed = f("impfed"), p.comvendas = f("comvendas");
    p.comterceiros = f("comterceiros"), p.encven = f("encven"), p.precusmed = f("precusmed");
    p.percomvista = f("percomvista"), p.percomprazo = f("percomprazo"), p.icms = f("icms");
    p.alqredicms = f("alqredicms");
    return p;
}

// The tax rate of a product by its symbol; none for an empty symbol or one outside the table.
std::optional<double> TaxaIcms(const Produto& p) {
    const std::string s = RemoverEspacos(p.simbtot);
    if (s == "T") {
        if (p.alqredicms > 0) {
            double reduced = p.icms - p.icms * p.alqredicms / 100;
            return ArredondarValor((reduced + 0.005) * 100) / 100.0;
        }
        return p.icms;
    }
    for (const char* zero : {"F", "N", "I", "F1", "N1", "I1", "F2", "N2", "I2", "F3", "N3", "I3"})
        if (s == zero) return 0.0;
    return std::nullopt;
}

// The price level of the pump of `codbom`, or empty without a pump.
std::string NivelBomba(db::Connection& fe, const std::string& codbom) {
    db::Query q(fe);
    q.Sql("SELECT B.tippreco FROM arqbombas B JOIN arqtanques C ON B.codtan = C.codtan WHERE B.codbom = :codbom");
    q.SetText("codbom", codbom);
    db::ResultSet& rs = q.Open();
    return rs.IsEmpty() ? std::string() : Trim(rs.FieldAt(0).AsString());
}

std::string ConsoleState(const db::ResultSet& fill) {
    if (fill.FieldByName("manual").AsString() == "S") return "EMITIDO CFM";
    if (fill.FieldByName("cancelado").AsString() == "S") return "EMITIDO CFC";
    return "EMITIDO CFN";
}

std::string Fixed(double v, int intDigits, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0*.*f", intDigits + decimals + 1 + (v < 0 ? 1 : 0), decimals, v);
    std::string s(buf);
    for (char& c : s)
        if (c == '.') c = Regional().decimalSeparator;
    return s;
}

std::string RespostaAbertura(std::string_view mensagem, std::string_view valtot) {
    std::string out = R"({"mensagem":")";
    AppendJsonEscaped(out, mensagem);
    out += R"(","valtot":")";
    AppendJsonEscaped(out, valtot);
    return out + "\"}";
}

// The fills of a coupon as a comparable list: its fill numbers in order, items that are no fill
// as 0.
std::string ListaAbastecidas(std::vector<std::int32_t> fills) {
    std::sort(fills.begin(), fills.end());
    std::string out;
    for (std::int32_t n : fills) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

// A sale number that is already taken, open or closed: a device repeating an opening whose
// answer it lost gets the first answer again; any other opening of that number is refused.
// Read in one statement, so that a closing in between cannot hide the sale from both tables.
std::optional<std::string> AberturaRepetida(db::Connection& erp, const TCupom& cupom) {
    db::Query q(erp);
    q.Sql("WITH h AS (SELECT vrtotal, tiporc FROM arqorcusud WHERE numorc = :numorc "
          "UNION ALL SELECT vrtotal, tiporc FROM arqfec WHERE numorc = :numorc), "
          "i AS (SELECT GREATEST(COALESCE(numaba, 0), 0) AS numaba FROM arqorcusu WHERE numorc = :numorc "
          "UNION ALL SELECT GREATEST(COALESCE(numaba, 0), 0) FROM arqbai WHERE numorc = :numorc) "
          "SELECT (SELECT count(*) FROM h) AS cabecalhos, (SELECT max(vrtotal) FROM h) AS vrtotal, "
          "(SELECT count(*) FROM h WHERE tiporc = 'C') AS canceladas, "
          "(SELECT string_agg(numaba::text, ',' ORDER BY numaba) FROM i) AS abastecidas");
    q.SetInteger("numorc", cupom.numorc);
    db::ResultSet& rs = q.Open();
    if (rs.FieldByName("cabecalhos").AsInteger() == 0) return std::nullopt;
    std::vector<std::int32_t> pedidas;
    for (const TCupomItem& item : cupom.Itens) pedidas.push_back(std::max(item.numaba, 0));
    const std::string gravadas = rs.FieldByName("abastecidas").AsString();
    if (rs.FieldByName("canceladas").AsInteger() > 0)
        return RespostaAbertura(fmt::format("A venda {} já existe e foi cancelada.", cupom.numorc), "0");
    if (gravadas != ListaAbastecidas(pedidas))
        return RespostaAbertura(fmt::format("A venda {} já existe com outras abastecidas.", cupom.numorc), "0");
    if (std::find(pedidas.begin(), pedidas.end(), 0) != pedidas.end())
        return RespostaAbertura("Nehuma abastecida selecionada.", "0");
    return RespostaAbertura("SUCESSO", FormatGeneral(rs.FieldByName("vrtotal").AsMoney().ToDouble()));
}

// After a commit in doubt: whether the sale `numorc` is stored (open or closed), or nothing when
// that cannot be known.
std::optional<bool> VendaGravada(const ECommitInDoubt& lost, std::int32_t numorc) {
    if (!db::AwaitOutcome(db::kErp, lost.BackendPid())) return std::nullopt;
    try {
        db::Connection c(db::kErp);
        db::Query q(c);
        q.Sql("SELECT 1 FROM arqorcusud WHERE numorc = :numorc UNION ALL SELECT 1 FROM arqfec WHERE numorc = :numorc");
        q.SetInteger("numorc", numorc);
        return !q.Open().IsEmpty();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// After a commit in doubt: whether the cancellation of sale `numorc` is stored (the sale no longer
// live: the open sale gone and not closed, or the closed sale marked "C"), or nothing when that
// cannot be known.
std::optional<bool> CancelamentoGravado(const ECommitInDoubt& lost, std::int32_t numorc) {
    if (!db::AwaitOutcome(db::kErp, lost.BackendPid())) return std::nullopt;
    try {
        // Under the sale-number lock: once the lost commit released it, a closing may have taken
        // the sale (the open rows gone, but into a live closed sale). Stored means no longer live.
        db::Connection c(db::kErp);
        db::TxGuard tx(c);
        db::LockUntilCommit(c, fill_journal::kLockVenda, numorc);
        const bool stored = !fill_journal::VendaViva(c, numorc).viva;
        tx.Commit();
        return stored;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Why a fill named by a coupon could not be taken.
std::string AbastecidaIndisponivel(db::Connection& fe, std::int32_t numaba) {
    db::Query q(fe);
    q.Sql("SELECT sel, codecf FROM arqabastecidas WHERE numaba = :numaba AND COALESCE(numorc, 0) = 0");
    q.SetInteger("numaba", numaba);
    db::ResultSet& rs = q.Open();
    if (!rs.IsEmpty() && rs.FieldByName("sel").AsString() == "S")
        return RespostaAbertura(fmt::format("O Abastecimento {} já está Selecionado em outra Estação, ECF: {}", numaba,
                                            Trim(rs.FieldByName("codecf").AsString())),
                                "0");
    return RespostaAbertura(fmt::format("O Abastecimento {} não está pendente: já foi vendido ou não existe.", numaba),
                            "0");
}
}  // namespace

std::string NotaAbastecida(const TCupomItem& item) {
    std::string note = "#CF:B" + item.codbompaf + " EI" + Fixed(item.leiini, 7, 3) + " EF" +
                       Fixed(item.leifin, 7, 3) + " V" + Fixed(item.qtdbai, 1, 3);
    return FirstCharacters(note, 50);
}

std::int32_t TCupomService::RetornarNumCaixa() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT numcai FROM numeros LIMIT 1");
    return rs.IsEmpty() ? 0 : rs.FieldAt(0).AsInteger();
}

std::int32_t TCupomService::RetornarNumOrc() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT nextval('gerar_numos')");
    return rs.IsEmpty() || rs.FieldAt(0).IsNull() ? 1 : rs.FieldAt(0).AsInteger();
}

std::int32_t TCupomService::RetornarNumOrcBexlorLoc() {
    // One statement increments and returns: two callers never get the same number.
    db::Connection c(db::kFrontEnd);
    db::ResultSet rs = c.Open("UPDATE arqnumeros SET numorc = COALESCE(numorc, 0) + 1 RETURNING numorc");
    if (rs.IsEmpty()) throw EDatabaseError("arqnumeros has no row");
    return rs.FieldAt(0).AsInteger();
}

namespace {
// What taking a coupon's fills gave: the refusal naming the first fill that could not be taken,
// the journal records of the moves, and for each item (in list order) what the pump recorded for
// its fill, none for an item that is no fill.
struct AbastecidasTomadas {
    std::optional<std::string> recusa;
    std::vector<std::int64_t> moved;
    std::vector<std::optional<FillFigures>> bomba;
};

// Step 1 of the opening: the fills leave the pending table in item order, each in one front-end
// transaction recorded in the fill journal and read there under its row lock. All of them or
// none: on a refusal the ones already moved are settled by their records.
AbastecidasTomadas MoverAbastecidas(db::Connection& fe, const TCupom& cupom) {
    auto copy = [](db::Query& q, const db::ResultSet&) {
        q.Sql("INSERT INTO anoabastecidas (codbom, datmov, hora, numcai, numaba, numorc, qtdlit, sel, numabaori, "
              "leiini, leifin, residual, cancelado, manual, contingencia, numnf, modnf, serienf, datnf) "
              "SELECT codbom, datmov, hora, numcai, numaba, numorc, qtdlit, 'S', numabaori, leiini, leifin, "
              "residual, cancelado, manual, contingencia, numnf, modnf, serienf, datnf FROM arqabastecidas "
              "WHERE numaba = :numaba");
    };
    auto console = [&](db::Query& q, const db::ResultSet& fill) {
        q.Sql("UPDATE arqconsole SET numseriecf = '', datecf = :datecf, horecf = :horecf, ncupom = :ncupom, "
              "codecf = :codecf, numorc = :numorc, status = :status WHERE numaba = :numaba");
        q.SetDate("datecf", cupom.datecf).SetText("horecf", HoraSemSeparador(cupom.horecf.value));
        q.SetText("ncupom", cupom.ncupom).SetText("codecf", cupom.codecf).SetInteger("numorc", cupom.numorc);
        q.SetText("status", ConsoleState(fill));
    };
    // Only a pending fill that no other terminal has selected.
    const FillClaim pending{"COALESCE(A.numorc, 0) = 0 AND NOT (A.sel = 'S' AND "
                            "TRIM(COALESCE(A.codecf, '')) NOT IN ('', :codecf))",
                            [&](db::Query& q) { q.SetText("codecf", Trim(cupom.codecf)); }};
    const FillMoveFor forSale{cupom.numorc, fill_journal::Operacao::Abertura, Trim(cupom.codecf)};
    AbastecidasTomadas out;
    for (const TCupomItem& item : cupom.Itens) {
        if (item.numaba < 1) {
            out.bomba.emplace_back();
            continue;
        }
        auto m = MoveFill(fe, item.numaba, "arqabastecidas", "anoabastecidas", pending, forSale, copy, console);
        if (!m) {
            out.recusa = AbastecidaIndisponivel(fe, item.numaba);
            return out;
        }
        out.moved.push_back(m->record);
        out.bomba.push_back(m->pump);
    }
    return out;
}

// A fill's item as it is billed: its quantity and readings are those the pump recorded, whatever
// the device sent. A device that sent other figures is named in the log.
TCupomItem ComoABombaRegistrou(const TCupom& cupom, const TCupomItem& sent, const FillFigures& pump) {
    auto differs = [](double a, double b) { return std::fabs(a - b) > 0.0005; };
    if (differs(sent.qtdbai, pump.qtdlit) || differs(sent.leiini, pump.leiini) || differs(sent.leifin, pump.leifin))
        spdlog::warn("coupon {}, fill {}: the device of terminal {} sent qtdbai {} leiini {} leifin {}, the pump "
                     "recorded qtdlit {} leiini {} leifin {}; billed as the pump recorded",
                     cupom.numorc, sent.numaba, Trim(cupom.codecf), sent.qtdbai, sent.leiini, sent.leifin,
                     pump.qtdlit, pump.leiini, pump.leifin);
    TCupomItem billed = sent;
    billed.qtdbai = pump.qtdlit;
    billed.leiini = pump.leiini;
    billed.leifin = pump.leifin;
    return billed;
}

// What writing a coupon's items gave: its total, and whether an item was no fill.
struct ItensGravados {
    Money total;
    bool semAbastecida = false;
};

// Step 2: every item priced from the front end's product and pump and written (uncommitted) into
// the open sale's items; a fill's item with the figures of `bomba` (one per item, from step 1).
ItensGravados GravarItens(db::Connection& erp, db::Connection& fe, const TCupom& cupom,
                          const std::vector<std::optional<FillFigures>>& bomba) {
    ItensGravados out;
    int n = 0;
    for (const TCupomItem& sent : cupom.Itens) {
        ++n;
        const std::optional<FillFigures>& pump = bomba.at(n - 1);
        const TCupomItem item = pump ? ComoABombaRegistrou(cupom, sent, *pump) : sent;
        const std::string comple = NotaAbastecida(item);
        const Produto p = LerProduto(fe, item.codgru, item.codpro);
        const double valbai = p.Level(cupom.nivel);
        const std::optional<double> aliquota = p.found ? TaxaIcms(p) : std::nullopt;
        const double precoBomba = p.Level(NivelBomba(fe, item.codbom));
        const Money valtot = Money::FromRaw(static_cast<std::int64_t>(ArredondarValor(valbai * item.qtdbai * 100)) * 100);
        const double valcomvista = p.percomvista / 100 * valtot.ToDouble();
        const double valcomprazo = valtot.ToDouble() * p.percomprazo / 100;
        out.total += valtot;

    RowWriter row(erp, "arqorcusu");
    row.Int("numorc", cupom.numorc).Text("codgru", item.codgru).Text("codpro", item.codpro);
    row.Text("nompro", item.nompro).Float("qtdbai", item.qtdbai).Text("codmar", p.codmar);
    row.Float("estatu", p.estatu).Text("numfab", p.numfab).Text("codtri", p.simbtot);
    row.Float("valbai", valbai).MoneyValue("valtot", valtot).Float("precus", p.precus2);
    row.Float("preven", precoBomba).Float("pcombinado", precoBomba).Int("item", n).Text("tiporc", "V");
    row.Text("codgrus", item.codgrus).Text("codser", item.codser).Text("codmot", item.codmot);
    row.Text("codcli", item.codcli).Text("nomcli", item.nomcli);
    row.Float("pnivel2", p.pnivel2).Float("pnivel3", p.pnivel3).Float("pnivel4", p.pnivel4);
    row.Float("precom", p.precom).Float("ipi", p.ipi).Float("frete", p.frete).Float("subtri", p.subtri);
    row.Float("outros", p.outros).Float("cusope", p.cusope).Float("percusmed", p.percusmed);
    row.Float("impfed", p.impfed).Float("comvendas", p.comvendas).Float("comterceiros", p.comterceiros);
    row.Float("encven", p.encven).Float("precusmed", p.precusmed).Text("codbom", item.codbom);
    row.Int("numaba", item.numaba).Text("codfis", p.codfis);
    if (aliquota) row.Float("alqicms_s", *aliquota);
    else row.Null("alqicms_s");
    row.Float("alqiss_s", item.alqiss_s).Text("comple", comple).Float("valbrinde", 0);
    row.Text("codmec", item.codmec).Text("codmec2", item.codmec2).Text("codmec3", item.codmec3);
    row.Int("iditemdav", item.iditemdav).Float("percomvista", p.percomvista);
    row.Float("percomprazo", p.percomprazo).Float("valcomvista", valcomvista).Float("valcomprazo", valcomprazo);
    row.Int("qtdpec", item.qtdpec).Float("pertrib_ent", item.pertrib_ent.ToDouble());
    row.Float("pertrib_sai", item.pertrib_sai.ToDouble()).Text("codsub", item.codsub);
    row.Float("perdescitem", item.perdescitem.ToDouble()).Float("valdescitem", item.valdescitem.ToDouble());
    row.Float("valbaibruto", valbai).MoneyValue("valtotbruto", valtot).Text("numlote", item.numlote);
    row.Text("codven", item.codven).Float("qtdetgbal", item.qtdetgbal.ToDouble());
    row.Float("qtdetgordretcli", item.qtdetgordretcli.ToDouble()).Int("idlotest", item.idlotest);
    row.Text("codbompaf", item.codbompaf).Text("codbicpaf", item.codbicpaf).Text("codtan", item.codtan);
    row.Float("leiini", item.leiini).Float("leifin", item.leifin);
    row.Insert();

        if (item.numaba < 1) out.semAbastecida = true;
    }
    return out;
}

// Step 3: the open sale's header (uncommitted), its dates and times those of `now`.
void GravarCabecalho(db::Connection& erp, const TCupom& cupom, Money total, const DateTime& now) {
    const DateTime today = now.DateOnly();
    const DateTime time{0, now.ms};
    RowWriter head(erp, "arqorcusud");
    head.Int("numorc", cupom.numorc).Text("ncupom", "").Date("datecf", today).Time("horecf", time);
    head.Text("codlojaecf", cupom.codlojaecf).Text("codecf", cupom.codecf).Text("numccf", cupom.numccf);
    head.Text("numcro", cupom.numcro).Float("gtecfini", cupom.gtecfini).Date("datorc", today);
    head.Date("databe", today).Date("datult", today).Time("hororc", time).Date("datvenda", today);
    head.Text("tiporc", "V").Text("tipo", "B").Text("nivel", cupom.nivel).Text("nomcli", cupom.nomcli);
    head.Text("codcli", cupom.codcli).Text("endcli", cupom.endcli).Text("baicli", cupom.baicli);
    head.Text("muncli", cupom.muncli).Text("codmun", cupom.codmun).Text("estcli", cupom.estcli);
    head.Text("cepcli", cupom.cepcli).Text("procli", cupom.procli).Text("inscli", cupom.inscli);
    head.Text("foncli", cupom.foncli).Text("cpfcli", cupom.cpfcli).Text("cgccli", cupom.cgccli);
    head.Text("codforpg", cupom.codforpg).Text("desforpg", cupom.desforpg).Text("condicoes", cupom.condicoes);
    head.MoneyValue("vrtotal", total).MoneyValue("vrliquido", total).MoneyValue("vrvista", total);
    head.Float("vrprazo", cupom.vrprazo).MoneyValue("totpec", total).Float("valtotcus", cupom.valtotcus);
    head.Text("codven", cupom.codven).Text("codvenabe", cupom.codvenabe).Text("nomvenabe", cupom.nomvenabe);
    head.Text("placa", cupom.placa).Text("km", cupom.km).Text("desvei", cupom.desvei).Text("motor", cupom.motor);
    head.Text("numend", cupom.numend).Text("numnf", cupom.numnf).Int("codusuinc", cupom.codusuinc);
    head.Insert();
}

// Step 4: the sale is committed, and its fills stay sold; when the commit is lost, whether the
// sale was stored decides the answer (the fill journal settles the fills either way).
std::string Confirmar(db::TxGuard& tx, const TCupom& cupom, const std::string& answer,
                      const std::vector<std::int64_t>& moved) {
    try {
        tx.Commit();
    } catch (const ECommitInDoubt& lost) {
        const std::optional<bool> stored = VendaGravada(lost, cupom.numorc);
        if (!stored.value_or(false)) {
            if (!stored) spdlog::error("coupon {}: the outcome of its commit is unknown; its fills are settled by "
                                       "the fill reconciler once it is known", cupom.numorc);
            throw;
        }
    }
    fill_journal::Clear(moved);
    return answer;
}

// After an opening that failed (the ERP side rolled back): its fills go back now when nothing
// else holds the sale, else the reconciler settles them.
void DevolverAbastecidas(std::int32_t numorc) {
    try {
        if (!fill_journal::ReconcileSale(numorc))
            spdlog::warn("sale {} is in use elsewhere: its fill moves are settled by the reconciler", numorc);
    } catch (const std::exception& e) {
        spdlog::warn("the fills of sale {} are not settled yet (the reconciler will): {}", numorc, e.what());
    }
}
}  // namespace

std::string TCupomService::AbrirCupom(const TCupom& cupom) {
    const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
    db::Connection fe(db::kFrontEnd);
    if (params.gradeorcamento == "POSTO" && !fe.Open("SELECT 1 FROM posto_descontinuidade LIMIT 1").IsEmpty())
        return R"({"mensagem":"Foi econtrado registro(s) de descontinuidade de encerrante, isso impede o )"
               R"(funcionamento do PAF-ECF. Informe o motivo para que o PAF-ECF posso emitur Cupom Fiscal!","valtot":"0"})";

    db::Connection erp(db::kErp);
    bool started = false;
    try {
        fill_journal::Ensure(fe);
        db::TxGuard tx(erp);
        // Until this transaction ends no other opening or cancellation of the number runs, and
        // the reconciler leaves its fill moves alone.
        db::LockUntilCommit(erp, fill_journal::kLockVenda, cupom.numorc);
        if (auto answer = AberturaRepetida(erp, cupom)) {
            // Moves whose answer was lost settle by the stored sale; when that fails the reconciler
            // settles them, and the device still gets the sale's answer.
            try {
                fill_journal::Settle(cupom.numorc, fill_journal::VendaViva(erp, cupom.numorc));
            } catch (const std::exception& e) {
                spdlog::warn("sale {}: earlier fill moves not settled yet: {}", cupom.numorc, e.what());
            }
            tx.Commit();
            return *answer;
        }
        // Moves of an earlier try of this number that never learned its outcome: undone first,
        // so that a device repeating its request gets its fills.
        fill_journal::Settle(cupom.numorc, {});
        started = true;
        // The fills are taken before anything is written: the items, the header's totals and the
        // answer are the pump's figures, read under each fill's row lock. Whatever fails after a
        // move is undone by the journal.
        const AbastecidasTomadas tomadas = MoverAbastecidas(fe, cupom);
        if (tomadas.recusa) {
            erp.Rollback();
            DevolverAbastecidas(cupom.numorc);
            return *tomadas.recusa;
        }
        const ItensGravados itens = GravarItens(erp, fe, cupom, tomadas.bomba);
        GravarCabecalho(erp, cupom, itens.total, DateTime::Now());
        const std::string answer = itens.semAbastecida
                                       ? RespostaAbertura("Nehuma abastecida selecionada.", "0")
                                       : RespostaAbertura("SUCESSO", FormatGeneral(itens.total.ToDouble()));
        return Confirmar(tx, cupom, answer, tomadas.moved);
    } catch (const std::exception& e) {
        if (erp.InTransaction()) {
            try { erp.Rollback(); } catch (...) {}
        }
        if (started) DevolverAbastecidas(cupom.numorc);
        spdlog::warn("coupon {} not opened: {}", cupom.numorc, e.what());
        return R"({"mensagem":"ERRO","valtot":"0"})";
    }
}

std::string TCupomService::FecharCupom(std::int32_t pNumCtr) {
    db::Connection c(db::kErp);
    c.StartTransaction();  // a failure here leaves the service
    try {
        // One operation on a sale number at a time: a cancellation waits for this closing to end
        // (and then finds the closed sale), or this closing waits for the cancellation.
        db::LockUntilCommit(c, fill_journal::kLockVenda, pNumCtr);
        db::Query head(c);
        // Under the header's row lock: of two closings at once, the second finds nothing left.
        head.Sql(fmt::format("SELECT {} FROM arqorcusud WHERE numorc = :numorc FOR UPDATE", kHeaderColumns));
        head.SetInteger("numorc", pNumCtr);
        db::ResultSet& h = head.Open();
        if (h.IsEmpty()) {
            // Nothing open: a closing repeated after its answer was lost finds its sale closed and
            // is answered as the first; a number that was never a sale is an error.
            db::Query closed(c);
            closed.Sql("SELECT 1 FROM arqfec WHERE numorc = :numorc LIMIT 1").SetInteger("numorc", pNumCtr);
            const bool wasClosed = !closed.Open().IsEmpty();
            c.Commit();
            return wasClosed ? std::string() : MensagemJson(fmt::format("ERRO=> Venda {} não encontrada", pNumCtr));
        }
        {
            const std::int32_t numcai = RetornarNumCaixa();
            auto text = [&](const char* col) { return h.FieldByName(col).AsString(); };
            const std::string condicoes = text("condicoes");
            Money vrprazo;
            if (condicoes == "P") {
                Money tot = h.FieldByName("totparcelas").AsMoney();
                vrprazo = tot != Money() ? tot : h.FieldByName("vrprazo").AsMoney();
            }
            std::int64_t ope = 0;
            if (!ParseInt64(Trim(text("ope_codven")), ope) || ope < 3) ope = 0;
            RowWriter dia(c, "arqfecdia");
            dia.Int("numorc", h.FieldByName("numorc").AsInteger()).Date("datmov", h.FieldByName("datorc").AsDateTime());
            dia.Int("numcai", numcai).Text("codcli", text("codcli")).Text("nomcli", text("nomcli"));
            dia.Text("codven", text("codven")).Text("nomven", "").Time("hora", DateTime{0, DateTime::Now().ms});
            dia.Text("condicoes", condicoes).MoneyValue("vrvista", h.FieldByName("vrvista").AsMoney());
            dia.MoneyValue("vrprazo", vrprazo).Text("codforpg", text("codforpg")).Text("desforpg", text("desforpg"));
            dia.Int("numparc", h.FieldByName("numparc").AsInteger()).Int("codusurec", ope);
            dia.Text("tipreg", "VD.ECF").Int("numreceb", 0);
            dia.Insert();

            db::Query copy(c);
            copy.Sql(fmt::format("INSERT INTO arqfec ({0}) SELECT {0} FROM arqorcusud WHERE numorc = :numorc",
                                 kHeaderColumns));
            copy.SetInteger("numorc", pNumCtr).Execute();
            copy.Sql(fmt::format("INSERT INTO arqbai ({0}) SELECT {0} FROM arqorcusu WHERE numorc = :numorc",
                                 kItemColumns));
            copy.SetInteger("numorc", pNumCtr).Execute();
        }
        db::Query del(c);
        del.Sql("DELETE FROM arqorcusud WHERE numorc = :numorc").SetInteger("numorc", pNumCtr).Execute();
        del.Sql("DELETE FROM arqorcusu WHERE numorc = :numorc").SetInteger("numorc", pNumCtr).Execute();
        c.Commit();
        return {};
    } catch (const std::exception& e) {
        if (c.InTransaction()) {
            try { c.Rollback(); } catch (...) {}
        }
        return MensagemJson(std::string("ERRO=> ") + e.what());
    }
}

std::optional<TCupom> TCupomService::RecuperarCupom(std::int32_t pCodUsu, const std::string& pIMEI) {
    db::Connection c(db::kErp);
    c.StartTransaction();
    try {
        const std::string terminal = TParametroSistemaService::GetNumTerminalNFCe(pIMEI);
        db::Query find(c);
        find.Sql("SELECT numorc FROM arqorcusud WHERE codusuinc = :codusu AND codecf = :codecf LIMIT 1");
        find.SetInteger("codusu", pCodUsu).SetText("codecf", terminal);
        db::ResultSet& found = find.Open();
        if (found.IsEmpty()) {
            c.Commit();
            return std::nullopt;
        }
        const std::int32_t numorc = found.FieldAt(0).AsInteger();
        db::Query head(c);
        head.Sql(fmt::format("SELECT {} FROM arqorcusud WHERE numorc = :numorc LIMIT 1", kRecoveredHeader));
        head.SetInteger("numorc", numorc);
        db::ResultSet& h = head.Open();
        if (h.IsEmpty()) {
            c.Commit();
            return std::nullopt;
        }
        TCupom cupom = ReadFirst<TCupom>(h);
        db::Query items(c);
        items.Sql(fmt::format("SELECT {} FROM arqorcusu WHERE numorc = :numorc", kItemColumns));
        items.SetInteger("numorc", numorc);
        cupom.Itens = ReadAll<TCupomItem>(items.Open());
        c.Commit();
        return cupom;
    } catch (const std::exception& e) {
        spdlog::warn("coupon of user {} not recovered: {}", pCodUsu, e.what());
        return std::nullopt;
    }
}

namespace {
// The cancellation's intents to give back the fills of the sale, recorded (and committed) on the
// front end before the ERP commits; no fill moves yet. The records' ids.
std::vector<std::int64_t> PretenderDevolucoes(db::Connection& fe, std::int32_t numorc, const std::string& terminal,
                                              const std::vector<std::int32_t>& fills) {
    std::vector<std::int64_t> intents;
    for (std::int32_t numaba : fills) {
        if (numaba < 1) continue;
        if (auto id = fill_journal::IntendGiveBack(fe, numaba, numorc, Trim(terminal))) intents.push_back(*id);
    }
    return intents;
}
// Why a closed sale cannot be cancelled yet: a live NFC-e of it that is not cancelled nor rejected.
std::optional<std::string> NFCeViva(db::Connection& erp, std::int32_t numorc) {
    db::Query q(erp);
    q.Sql("SELECT numctr, COALESCE(nfestatus, '') FROM arqnfc WHERE numorc = :numorc AND "
          "COALESCE(nfestatus, '') NOT IN ('C', 'R') ORDER BY numctr LIMIT 1");
    db::ResultSet& r = q.SetInteger("numorc", numorc).Open();
    if (r.IsEmpty()) return std::nullopt;
    const std::string letra = r.FieldAt(1).AsString();
    const std::string situacao = StatusNFCeText(letra);
    return fmt::format("A venda {} tem a NFC-e de controle {} ({}): cancele a NFC-e antes de cancelar o cupom.",
                       numorc, r.FieldAt(0).AsInteger(), situacao.empty() ? "situação " + letra : situacao);
}

// The device's terminal number, the empty text for a device that is not registered.
std::string TerminalDoAparelho(db::Connection& erp, const std::string& imei) {
    db::Query t(erp);
    t.Sql("SELECT xNumTerminalNFCe FROM sistemamobile WHERE imei = :imei LIMIT 1").SetText("imei", imei);
    db::ResultSet& tr = t.Open();
    return tr.IsEmpty() ? std::string() : tr.FieldAt(0).AsString();
}

// The sale read under its row locks (a cancellation and a closing of one sale also run one after
// the other on the sale-number lock, and the second sees what the first did). The answer when
// the cancellation ends here: a sale already cancelled (its fills may belong to a newer sale by
// now: nothing is given back), one that a live NFC-e declares sold, or, for a definitive
// cancellation, a sale that is still open.
std::optional<std::string> CancelamentoTerminado(db::Connection& erp, std::int32_t numorc, bool temporario) {
    db::Query q(erp);
    if (temporario) {
        q.Sql("SELECT numorc FROM arqorcusud WHERE numorc = :numorc FOR UPDATE").SetInteger("numorc", numorc);
        q.Open();
        return std::nullopt;
    }
    q.Sql("SELECT Datorc, tiporc FROM arqfec WHERE numorc = :numorc FOR UPDATE").SetInteger("numorc", numorc);
    db::ResultSet& sale = q.Open();
    if (!sale.IsEmpty() && Trim(sale.FieldByName("tiporc").AsString()) == "C") return R"({"mensagem":"SUCESSO"})";
    if (sale.IsEmpty()) {
        // Still open (its closing not come yet): answered SUCESSO, the closing would then store it
        // live; the open coupon is cancelled as such.
        db::Query open(erp);
        open.Sql("SELECT 1 FROM arqorcusud WHERE numorc = :numorc FOR UPDATE").SetInteger("numorc", numorc);
        if (!open.Open().IsEmpty())
            return MensagemJson(fmt::format("A venda {} ainda está aberta: cancele o cupom aberto.", numorc));
    }
    // The row lock above keeps a generation of the sale from slipping in between.
    if (auto nfce = NFCeViva(erp, numorc)) return MensagemJson(*nfce);
    return std::nullopt;
}

// The fills the sale's items name, their rows locked.
std::vector<std::int32_t> AbastecidasDaVenda(db::Connection& erp, std::int32_t numorc, bool temporario) {
    db::Query items(erp);
    items.Sql(fmt::format("SELECT numaba FROM {} WHERE numorc = :numorc FOR UPDATE", temporario ? "arqorcusu" : "arqbai"));
    items.SetInteger("numorc", numorc);
    std::vector<std::int32_t> fills;
    db::ResultSet& ir = items.Open();
    for (ir.First(); !ir.Eof(); ir.Next()) fills.push_back(ir.FieldAt(0).AsInteger());
    return fills;
}

// The sale's own rows (uncommitted): an open sale deleted, a closed one marked cancelled.
void DesfazerVenda(db::Connection& erp, std::int32_t numorc, bool temporario) {
    db::Query q(erp);
    if (temporario) {
        q.Sql("DELETE FROM arqorcusud WHERE numorc = :numorc").SetInteger("numorc", numorc).Execute();
        q.Sql("DELETE FROM arqorcusu WHERE numorc = :numorc").SetInteger("numorc", numorc).Execute();
    } else {
        q.Sql("UPDATE arqfec SET tiporc = 'C' WHERE numorc = :numorc").SetInteger("numorc", numorc).Execute();
        q.Sql("UPDATE arqbai SET tiporc = 'C' WHERE numorc = :numorc").SetInteger("numorc", numorc).Execute();
    }
}

// Commits the cancellation; throws unless it is known stored (a lost commit is looked up).
void GravarCancelamento(db::Connection& erp, std::int32_t numorc) {
    try {
        erp.Commit();
    } catch (const ECommitInDoubt& lost) {
        const std::optional<bool> stored = CancelamentoGravado(lost, numorc);
        if (stored.value_or(false)) return;
        if (!stored) spdlog::error("cancellation of coupon {}: the outcome of its commit is unknown; its "
                                   "fills are settled by the fill reconciler once it is known", numorc);
        throw;
    }
}
}  // namespace

std::string TCupomService::CancelarCupom(std::int32_t pNumCtr, const std::string& pIMEI, bool pTemporario) {
    db::Connection erp(db::kErp);
    db::Connection fe(db::kFrontEnd);
    erp.StartTransaction();
    bool started = false;
    try {
        const std::string terminal = TerminalDoAparelho(erp, pIMEI);
        // One operation on a sale number at a time (openings and closings included); moves of an
        // earlier operation on it that never learned its outcome are settled first (a give-back
        // of an earlier cancellation that was stored is finished there).
        db::LockUntilCommit(erp, fill_journal::kLockVenda, pNumCtr);
        fill_journal::Ensure(fe);
        fill_journal::Settle(pNumCtr, fill_journal::VendaViva(erp, pNumCtr));
        started = true;
        if (auto answer = CancelamentoTerminado(erp, pNumCtr, pTemporario)) {
            if (answer->find("SUCESSO") != std::string::npos) erp.Commit();
            else erp.Rollback();
            return *answer;
        }
        const std::vector<std::int32_t> fills = AbastecidasDaVenda(erp, pNumCtr, pTemporario);
        DesfazerVenda(erp, pNumCtr, pTemporario);
        // The fills stay sold until the cancellation is stored: a fill given back before would be
        // claimable by another sale while this one may still stay live. The journal holds the
        // intent meanwhile, so a give-back cut off after the commit is finished by the next
        // operation on the sale or by the reconciler.
        const std::vector<std::int64_t> intents = PretenderDevolucoes(fe, pNumCtr, terminal, fills);
        GravarCancelamento(erp, pNumCtr);
        fill_journal::FinishGiveBacks(intents);
        return R"({"mensagem":"SUCESSO"})";
    } catch (const std::exception& e) {
        if (erp.InTransaction()) {
            try { erp.Rollback(); } catch (...) {}
        }
        if (started) DevolverAbastecidas(pNumCtr);
        spdlog::warn("coupon {} not cancelled: {}", pNumCtr, e.what());
        return kErro;
    }
}
