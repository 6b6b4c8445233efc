// DAV items: pricing by the header's level, adding, changing and deleting with their digests,
// the header recomputation and the audit row that follow each change, and the item list.
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"
#include "services/coupon/cupom.h"
#include "services/dav/dav.h"
#include "services/dav/dav_common.h"
#include "services/nfce/dmnfce.h"

namespace {
// Prices, adds, changes and deletes DAV items, then brings the header and the audit log in line.
// Adding and changing lock the header, choose the price by its level, compute total and digest,
// write the shared columns through ColunasDePreco and test the new sums with TotaisCabem before
// the commit. After the commit DepoisDaAlteracao recomputes the header and logs the change on
// separate connections, so a failure there does not undo the item. That order matters: the
// recomputation locks the header row and would wait for an item transaction still holding it.
// Order mode skips the header sums.
__extension__ typedef __int128 Int128;

// The product columns an item takes.
// clang-format off
#define PRODUTODAV_FIELDS(F) \
    F(std::string, codgru) \
    F(std::string, codpro) \
    F(double,      preven) \
    F(double,      pnivel2) \
    F(double,      pnivel3) \
    F(double,      pnivel4) \
    F(double,      prepro) \
    F(std::string, codfis) \
    F(std::string, nompro) \
    F(std::string, unipro) \
    F(std::string, simbtot) \
    F(Money,       icms) \
    F(std::string, garantia) \
    F(double,      estatu) \
    F(double,      precom) \
    F(double,      precus2) \
    F(double,      percomvista) \
    F(double,      percomprazo) \
    F(std::string, numfab) \
    F(std::string, codmar) \
    F(std::string, locacao) \
    F(double,      ipi) \
    F(double,      frete) \
    F(double,      subtri) \
    F(double,      outros) \
    F(double,      cusope) \
    F(double,      impfed) \
    F(double,      comvendas) \
    F(double,      comterceiros) \
    F(double,      encven) \
    F(double,      percusmed) \
    F(double,      precusmed) \
    F(std::string, nommar) \
    F(double,      descmin)

// The header columns an item change reads.
#define CABECALHODAV_FIELDS(F) \
    F(std::int32_t, numdav) \
    F(std::string,  condicoes) \
    F(std::string,  codcli) \
    F(std::string,  nomcli) \
    F(std::string,  codven) \
    F(double,       vrdesconto) \
    F(double,       vrtotal) \
    F(std::string,  tipo) \
    F(std::string,  tipret) \
    F(std::string,  nivel)
// clang-format on
struct ProdutoDav {
    // The members must match kProdutoColumns by name. The sale prices are plain doubles from the
    // register and pass through Niveis before they reach an item; only `icms` is read as Money.
    PRODUTODAV_FIELDS(REC_MEMBER)
    REC_FIELDS(PRODUTODAV_FIELDS)
};
// IncluirDavItem copies the client, seller, condition and type columns into the new item. `nivel`
// chooses the price, and `vrdesconto` and `vrtotal` feed the discount percentage.
struct CabecalhoDav {
    CABECALHODAV_FIELDS(REC_MEMBER)
    REC_FIELDS(CABECALHODAV_FIELDS)
};

constexpr const char* kProdutoColumns =
    "codgru, codpro, preven, pnivel2, pnivel3, pnivel4, prepro, codfis, nompro, unipro, simbtot, icms, Garantia, "
    "estatu, precom, precus2, percomvista, PercomPrazo, numfab, codmar, locacao, ipi, frete, subtri, outros, cusope, "
    "impfed, comvendas, comterceiros, encven, percusmed, precusmed, nommar, descmin";
constexpr const char* kItensColumns =
    "iditemdav, numorc, numdav, codgru, codpro, idproducao, numfab, nompro, qtdbai, qtdbai3, valbai, valtot, item, "
    "nommar, pcombinado, preven, pnivel2, pnivel3, pnivel4, valbaibruto, valtotbruto, perdescitem, valdescitem, "
    "valcomvista, valcomprazo, PercomVista, PercomPrazo, Codgrus";

// The largest quantity or value a numeric(15,4) column holds, exclusive.
constexpr double kLimite = 1e11;

// `where` goes into the SQL as text, so callers pass fixed conditions and hand over the values
// through `bind`, whose parameter names must be those used in `where`. No matching row gives
// nullopt, which each caller turns into its own message.
std::optional<ProdutoDav> LerProduto(db::Connection& c, std::string_view where,
                                     const std::function<void(db::Query&)>& bind) {
    db::Query q(c);
    q.Sql(fmt::format("SELECT {} FROM arqest WHERE {} LIMIT 1", kProdutoColumns, where));
    bind(q);
    db::ResultSet& rs = q.Open();
    if (rs.IsEmpty()) return std::nullopt;
    return ReadFirst<ProdutoDav>(rs);
}

std::optional<ProdutoDav> ProdutoPorCodigo(db::Connection& c, const std::string& codgru, const std::string& codpro) {
    return LerProduto(c, "codgru = :codgru AND codpro = :codpro",
                      [&](db::Query& q) { q.SetText("codgru", codgru).SetText("codpro", codpro); });
}

// The header of the pair; `bloquear` takes its row lock until the transaction ends.
std::optional<CabecalhoDav> LerCabecalho(db::Connection& c, std::int32_t numorc, std::int32_t numdav, bool bloquear) {
    db::Query q(c);
    q.Sql(std::string("SELECT numdav, condicoes, codcli, nomcli, codven, vrdesconto, vrtotal, tipo, tipret, nivel "
                      "FROM arqdav WHERE numorc = :numorc AND numdav = :numdav") +
          (bloquear ? " FOR UPDATE" : ""));
    q.SetInteger("numorc", numorc).SetInteger("numdav", numdav);
    db::ResultSet& rs = q.Open();
    // The caller decides what a missing header means: adding answers FALSE, changing throws.
    if (rs.IsEmpty()) return std::nullopt;
    return ReadFirst<CabecalhoDav>(rs);
}

// A sale price prepared for an item: cut to three decimals after the rounding at the ninth that
// absorbs the representation error of floating point.
Money Preparado(double preco) { return Money::FromRaw(static_cast<std::int64_t>(ArredondarValor(preco * 1000)) * 10); }

// Levels 1 to 4; all four the promotional price when there is one.
std::array<Money, 4> Niveis(const ProdutoDav& p) {
    // A promotional price above zero fills all four places, so the level chosen later makes no
    // difference to the price.
    if (p.prepro > 0) {
        const Money promo = Preparado(p.prepro);
        return {promo, promo, promo, promo};
    }
    // The extra decimals are cut, not rounded: 12.3456 × 1000 is 12345.6, the cast leaves 12345,
    // and × 10 gives raw 123450, which is 12.3450.
    return {Preparado(p.preven), Preparado(p.pnivel2), Preparado(p.pnivel3), Preparado(p.pnivel4)};
}

// The level (1 to 4) the header's `nivel` selects: "0" defers to the system's `xnivel` (level 1
// when that names none); any other value selects none (0).
int NivelEscolhido(const std::string& nivel, const std::string& xnivel) {
    // Only a single digit from 1 to 4 names a level; "02", "5" and an empty text give 0. So
    // `nivel` "3" selects 3, "0" with `xnivel` "2" selects 2, and "0" with `xnivel` "7" falls to
    // 1.
    auto level = [](const std::string& t) { return t.size() == 1 && t[0] >= '1' && t[0] <= '4' ? t[0] - '0' : 0; };
    const std::string n = Trim(nivel);
    if (n == "0") {
        const int x = level(Trim(xnivel));
        return x ? x : 1;
    }
    return level(n);
}

// Divides and rounds halves to the even neighbour; `d` must be positive, because it is compared
// with the remainder's magnitude. 25 / 10 leaves half on an even 2 and stays 2; 35 / 10 leaves
// half on an odd 3 and becomes 4. The sign comes from `n`, as the quotient may be 0, so -35 / 10
// gives -4.
Int128 DividirMetadePar(Int128 n, Int128 d) {
    Int128 q = n / d, r = n % d;
    if (r < 0) r = -r;
    const int sign = n < 0 ? -1 : 1;
    if (2 * r > d || (2 * r == d && q % 2 != 0)) q += sign;
    return q;
}

// A quantity of an item: none (0) or more, within what the columns hold, at four decimals.
Money Quantidade(double q) {
    // The finiteness test is needed on its own: NaN compares false with both bounds and would slip
    // past them.
    if (!std::isfinite(q) || q < 0 || q >= kLimite) throw Error(fmt::format("Quantidade inválida: {}", q));
    return Money::FromDouble(q);
}

// round(quantity × price × 100) / 100, halves to the even cent, in exact decimal arithmetic.
Money Total(Money quantidade, Money preco) {
    // Both raw values carry four decimals, so the product carries eight, and dividing by 1000000
    // leaves cents. For 1.5 × 12.345: 15000 × 123450 = 1851750000, which gives 1851.75 and rounds
    // to 1852 cents. Near the limits the product reaches about 10^30, far beyond 64 bits, hence
    // Int128.
    const Int128 centavos = DividirMetadePar(static_cast<Int128>(quantidade.Raw()) * preco.Raw(), 1000000);
    // The range is tested while the value is still 128 bits wide, so the narrowing below cannot
    // lose digits.
    if (centavos >= static_cast<Int128>(kLimite) * 100 || centavos <= -static_cast<Int128>(kLimite) * 100)
        throw Error(fmt::format("Valor fora do limite: {} x {}", quantidade.ToString(), preco.ToString()));
    // Cents return to four-decimal raw form: 1852 becomes 185200, which is 18.52.
    return Money::FromRaw(static_cast<std::int64_t>(centavos) * 100);
}

// A value × 100 as a whole number (halves to even), as the digests write it.
std::int64_t Centesimos(Money v) { return v.RoundTo(2, Money::Rounding::HalfEven).Raw() / 100; }

std::string HashItem(std::int32_t numdav, const DateTime& datmov, std::int32_t item, const ProdutoDav& p,
                     Money quantidade, Money preco, Money total) {
    // The order and width of the pieces define the digest, so any change here yields different
    // values from those already stored for the same data. Quantity, price, total and `icms` enter
    // as hundredths, which means a difference in the third or fourth decimal of a quantity may
    // leave the digest unchanged. The name is cut to 35 characters only for this text.
    return GerarMD5(FormatarZeros(numdav, 10) + FormatShortDate(datmov) + FormatarZeros(item, 6) + p.codfis +
                    FirstCharacters(p.nompro, 35) + FormatarZeros(Centesimos(quantidade), 10) + p.unipro +
                    FormatarZeros(Centesimos(preco), 10) + "0000000000" + "0000000000" +
                    FormatarZeros(Centesimos(total), 10) + p.simbtot + FormatarZeros(Centesimos(p.icms), 10) + "N");
}

// The share of the header's discount in `base`, in percent; 0 without a discount or a base.
double PercentualDesconto(double vrdesconto, double base) {
    // A discount of 10 on a base of 200 gives 5. The test on `base` also prevents a division by
    // zero.
    return vrdesconto > 0 && base > 0 ? vrdesconto / base * 100 : 0;
}

// What adding and changing an item write alike.
struct Precificacao {
    // The amounts start at zero, and order mode depends on that: EditarDavItem then sets only the
    // quantity and leaves price, total and `pcombinado` as they are.
    Money quantidade, preco, total;
    Money baseComissao;  // the total the commission values are taken from
    Money pcombinado;
    double perdesc = 0;
    std::string hash;
};
// Writes the columns common to an insert and an update. The caller must have filled `x`
// completely, digest included, and adds the columns that belong to its own case.
void ColunasDePreco(RowWriter& w, const ProdutoDav& p, const std::array<Money, 4>& niveis, const Precificacao& x) {
    const double valcomvista = x.baseComissao.ToDouble() * p.percomvista / 100;
    const double valcomprazo = x.baseComissao.ToDouble() * p.percomprazo / 100;
    w.Float("estatu", p.estatu).MoneyValue("qtdbai", x.quantidade).MoneyValue("qtdbai2", x.quantidade);
    w.MoneyValue("valbai", x.preco).MoneyValue("valtot", x.total).Text("hash", x.hash);
    w.Float("precus", p.precus2).Float("precom", p.precom).Text("codalq", p.simbtot).Text("codtri", p.simbtot);
    w.Text("codmec", "").Text("codmec2", "").Text("codmec3", "");
    w.Float("percomvista", p.percomvista).Float("percomprazo", p.percomprazo);
    w.Float("valcomvista", valcomvista).Float("valcomprazo", valcomprazo);
    // The percentage is applied a second time, to the commission value just computed: a base of
    // 200 at 5 percent gives 10 for `valcomvista` and 0.50 for `pagcomvista`.
    w.Float("pagcomvista", p.percomvista / 100 * valcomvista).Float("pagcomprazo", p.percomprazo / 100 * valcomprazo);
    w.Float("perdesc", x.perdesc).MoneyValue("pcombinado", x.pcombinado);
    // Indexes 1 to 3 are levels 2 to 4. They hold the prepared prices, so a promotion shows in
    // these columns as well.
    w.MoneyValue("pnivel2", niveis[1]).MoneyValue("pnivel3", niveis[2]).MoneyValue("pnivel4", niveis[3]);
    // Since a change goes through here too, it sets the item's discount, gross total, lot and
    // production id back to empty values.
    w.MoneyValue("icms", p.icms).MoneyValue("perdescitem", Money()).MoneyValue("valdescitem", Money());
    w.MoneyValue("valtotbruto", Money()).Text("numlote", "").Int("idproducao", 0);
}

TDavItemLog Auditoria(std::int32_t numorc, std::int32_t numdav, std::int32_t item, const std::string& codgru,
                      const std::string& codpro, const ProdutoDav& p, Money quantidade, Money valbai, Money valtot,
                      const char* tipo) {
    TDavItemLog log;
    // Codes come as separate arguments because a deletion logs the ones from its path. `preven`
    // receives the unit price charged, not the register's price, and the discount and surcharge
    // amounts keep their defaults.
    log.numorc = numorc, log.numdav = numdav, log.item = item, log.codgru = codgru, log.codpro = codpro;
    log.codgrus = "000", log.codser = "000", log.codmot = "00", log.codfis = p.codfis, log.nompro = p.nompro;
    log.qtdbai = quantidade, log.unipro = p.unipro, log.preven = valbai, log.valtotliq = valtot;
    log.codsit_s = p.simbtot, log.icms = p.icms, log.ind_cancelamento = "N", log.tipo_alteracao = tipo;
    return log;
}

// What follows a committed item change, each on its own connection: the header recomputation,
// then the audit row (written even when the recomputation failed). The first failure is raised.
void DepoisDaAlteracao(const TDavItemLog& log) {
    // The first failure is held back so that the audit row is still attempted. If both steps fail,
    // the error from the recomputation is raised and the one from the log is dropped.
    std::exception_ptr falha;
    try {
        TDavService::AtualizarTotaisDav(log.numorc, log.numdav);
    } catch (...) {
        falha = std::current_exception();
    }
    try {
        TDavService::GravarLogItemDav(log);
    } catch (...) {
        if (!falha) falha = std::current_exception();
    }
    if (falha) std::rethrow_exception(falha);
}

// The header's totals and quantity as its items add them up.
constexpr const char* kSomaItens =
    "SELECT COALESCE(SUM(valtot), 0) AS total, COALESCE(SUM(qtdbai), 0) AS quantidade FROM arqdavitens "
    "WHERE numorc = :numorc AND numdav = :numdav";

// The header's sums once this transaction's item change is in, tried on the header's row inside
// the transaction (and undone there): sums the header would refuse refuse the change before
// anything is committed, as the recomputation after the commit would fail on them.
void TotaisCabem(db::Connection& c, std::int32_t numorc, std::int32_t numdav) {
    // Order mode never writes these sums to the header, so there is nothing to try.
    if (dav::ModoPedido()) return;
    // The savepoint confines the trial: rolling back to it undoes the header update but keeps the
    // item change made earlier in the same transaction.
    c.Execute("SAVEPOINT totais_dav");
    db::Query u(c);
    u.Sql(fmt::format("UPDATE arqdav SET vrtotal = s.total, vrliquido = s.total, vrvista = s.total, "
                      "totpec = s.quantidade FROM ({}) s WHERE arqdav.numdav = :numdav",
                      kSomaItens));
    u.SetInteger("numorc", numorc).SetInteger("numdav", numdav);
    try {
        u.Execute();
    } catch (const EDatabaseError& e) {
        // A header that refuses them (a value out of its range, a rule of the ERP's own): the
        // item change goes with them.
        if (e.SqlState() != "22003") throw;
        // SQLSTATE 22003 is a numeric value out of range and gets a readable message; other
        // database errors pass through as they are. Either way the exception leaves before the
        // caller's commit, so the item change is not committed.
        throw Error(fmt::format("Valor fora do limite: os totais do DAV {} não cabem no cabeçalho", numdav));
    }
    // The header is back to its earlier values. AtualizarTotaisDav writes the final sums after the
    // commit, together with the digest.
    c.Execute("ROLLBACK TO SAVEPOINT totais_dav");
}

// The item `iditemdav` of the DAV, locked; refused when it is not of the product the path names
// (a change or deletion priced or logged as another product).
void ItemDoProduto(db::Connection& c, std::int32_t numorc, std::int32_t numdav, std::int32_t iditemdav,
                   const std::string& codgru, const std::string& codpro) {
    db::Query q(c);
    // The id is matched together with both DAV numbers, so an id that belongs to another DAV
    // counts as not found.
    q.Sql("SELECT codgru, codpro FROM arqdavitens WHERE numorc = :numorc AND numdav = :numdav AND iditemdav = :id "
          "FOR UPDATE");
    db::ResultSet& it = q.SetInteger("numorc", numorc).SetInteger("numdav", numdav).SetInteger("id", iditemdav).Open();
    if (it.IsEmpty()) throw Error("Item não encontrado!");
    const std::string grupo = Trim(it.FieldAt(0).AsString()), produto = Trim(it.FieldAt(1).AsString());
    // Both sides are trimmed, so blanks that pad a stored code do not make it a different product.
    if (grupo != Trim(codgru) || produto != Trim(codpro))
        throw Error(fmt::format("O item {} é do produto {}-{}, não de {}-{}: nada foi alterado.", iditemdav, grupo,
                                produto, Trim(codgru), Trim(codpro)));
}

std::string Causa(std::string_view prefixo, const std::exception& e) { return std::string(prefixo) + e.what(); }
}  // namespace

// "2,5" gives 2.5. "1.234,5" becomes "1.234.5", which is not read to its end and so gives 1. "-2"
// is read as -2 and left for Quantidade to refuse.
double QuantidadeDoCaminho(const std::string& text) {
    std::string t = Trim(text);
    for (char& ch : t)
        if (ch == ',') ch = '.';
    // The character test also keeps out "inf" and "nan", which from_chars would accept.
    if (t.empty() || t.find_first_not_of("0123456789.+-eE") != std::string::npos) return 1;
    // from_chars takes a leading minus but no leading plus.
    if (t.front() == '+') t.erase(0, 1);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed, so a number followed by leftovers counts as unreadable. A
    // value too large for a double, such as "1e400", sets `ec` and gives 1 as well.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return 1;
    return v;
}

std::string TDavService::IncluirDavItem(std::int32_t pNumOrc, std::int32_t pNumDav, std::int32_t pIdEst,
                                        double pQtdBai, double /*pValBai: the price comes from the register*/) {
    if (pNumOrc <= 0 || pNumDav <= 0) return dav::Resultado(false, "");
    // Declared outside the block because it is used after the transaction and its connection are
    // gone.
    TDavItemLog log;
    try {
        const DateTime datmov = TParametroSistemaService::RetonarDataMovimento().DateOnly();
        const Money quantidade = Quantidade(pQtdBai);
        db::Connection c(db::kErp);
        db::TxGuard tx(c);
        const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
        const auto produto = LerProduto(c, "id = :id", [&](db::Query& q) { q.SetInteger("id", pIdEst); });
        if (!produto) return dav::Resultado(false, "Produto não encontrado!");
        const ProdutoDav& p = *produto;
        const std::array<Money, 4> niveis = Niveis(p);
        const std::int32_t iditemdav = TDmNFCe::GerarId("IDITEMDAV");

        std::int32_t codtitulo = 999;
        std::string destitulo = "PECAS";
        // The product's own group is tried first, then the general entry "9999"; the first row
        // found ends the search. With neither present, the title stays 999 PECAS.
        for (const std::string& grupo : {p.codgru, std::string("9999")}) {
            db::Query t(c);
            t.Sql("SELECT codtitulo, destitulo FROM arqtitulodavitens WHERE codgru = :codgru LIMIT 1");
            db::ResultSet& rs = t.SetText("codgru", grupo).Open();
            if (rs.IsEmpty()) continue;
            codtitulo = rs.FieldByName("codtitulo").AsInteger();
            destitulo = rs.FieldByName("destitulo").AsString();
            break;
        }

        // The header's row lock orders simultaneous additions: each takes the next number after
        // the other has committed.
        const auto cab = LerCabecalho(c, pNumOrc, pNumDav, true);
        if (!cab) return dav::Resultado(false, "Dados Dav não encontrado!");
        db::Query n(c);
        // An empty DAV starts at 1. With items 1, 2 and 3, removing 2 makes the next number 4,
        // while removing 3 hands out 3 again.
        n.Sql("SELECT COALESCE(MAX(item), 0) + 1 FROM arqdavitens WHERE numorc = :numorc AND numdav = :numdav");
        const std::int32_t item =
            n.SetInteger("numorc", pNumOrc).SetInteger("numdav", pNumDav).Open().FieldAt(0).AsInteger();

        const int nivel = NivelEscolhido(cab->nivel, params.xnivel);
        Precificacao x;
        x.quantidade = quantidade;
        const Money preco1 = niveis[0];
        const Money total1 = Total(quantidade, preco1);
        // Level 3 reads index 2. When the header selects no level, the item is sold at level 1.
        x.preco = x.pcombinado = nivel ? niveis[static_cast<std::size_t>(nivel - 1)] : preco1;
        x.total = Total(quantidade, x.preco);
        // Commission is taken from the total at level 1, even when the item is sold at another
        // level.
        x.baseComissao = total1;
        // The percentage uses the header's discount and total as they stood before this item,
        // since the sums are recomputed only after the commit.
        x.perdesc = PercentualDesconto(cab->vrdesconto, cab->vrtotal);
        // The digest covers the level 1 price and total, while `valbai` and `valtot` hold those of
        // the chosen level.
        x.hash = HashItem(cab->numdav, datmov, item, p, quantidade, preco1, total1);

        RowWriter row(c, "arqdavitens");
        ColunasDePreco(row, p, niveis, x);
        row.Text("codfis", p.codfis).Int("numorc", pNumOrc).Int("numdav", cab->numdav).Text("garantia", p.garantia);
        row.Date("datorc", datmov).Text("tiporc", "P").Text("nompro", p.nompro).Text("condicoes", cab->condicoes);
        row.Text("codcli", cab->codcli).Text("nomcli", cab->nomcli).Text("codven", cab->codven);
        row.Text("codser", "000").Text("codgrus", "000").Text("codmot", "00").Text("codgru", p.codgru);
        row.Text("codpro", p.codpro).MoneyValue("qtdbai3", Money()).MoneyValue("preven", x.preco);
        row.Text("codmar", p.codmar).Text("numfab", p.numfab).Text("locacao", p.locacao).Int("item", item);
        row.Int("numcai", TCupomService::RetornarNumCaixa()).Text("tipo", cab->tipo).Text("tipret", cab->tipret);
        row.Float("ipi", p.ipi).Float("frete", p.frete).Float("subtri", p.subtri).Float("outros", p.outros);
        row.Float("cusope", p.cusope).Float("impfed", p.impfed).Float("comvendas", p.comvendas);
        row.Float("comterceiros", p.comterceiros).Float("encven", p.encven).Float("percusmed", p.percusmed);
        row.Float("precusmed", p.precusmed).Text("unipro", p.unipro).Text("nommar", FirstCharacters(p.nommar, 35));
        row.Text("situacao", "N").Date("datinclusao", datmov);
        row.Int("codtitulo", codtitulo).Text("destitulo", destitulo).Text("tiptitulo", "P");
        row.Float("descmin", p.descmin).MoneyValue("valacritem", Money()).MoneyValue("valdesitem", Money());
        row.Int("iditemdav", iditemdav).MoneyValue("valbaibruto", preco1);
        row.Insert();
        // It must run after the insert, so that the sums include the new item, and before the
        // commit, so that a refusal still takes the item with it.
        TotaisCabem(c, pNumOrc, pNumDav);
        tx.Commit();
        log = Auditoria(pNumOrc, pNumDav, item, p.codgru, p.codpro, p, quantidade, x.preco, x.total, "I");
    } catch (const std::exception& e) {
        throw Error(Causa("Falha ao gravar item.\r", e));
    }
    // This second block is apart from the first because the transaction is already finished; an
    // error here concerns the header or the log.
    try {
        DepoisDaAlteracao(log);
    } catch (const std::exception& e) {
        throw Error(Causa("Falha ao gravar item.\r", e));  // the item itself is committed and stays
    }
    return dav::Resultado(true, "");
}

std::string TDavService::EditarDavItem(std::int32_t pNumOrc, std::int32_t pNumDav, std::int32_t pIdItemDav,
                                       std::int32_t pItem, const std::string& pCodGru, const std::string& pCodPro,
                                       const std::string& pQtdBai) {
    try {
        const double lida = QuantidadeDoCaminho(pQtdBai);
        const DateTime datmov = TParametroSistemaService::RetonarDataMovimento().DateOnly();
        const std::int32_t numcai = TCupomService::RetornarNumCaixa();
        if (pNumOrc <= 0 || pNumDav <= 0) return dav::Resultado(false, "");
        const Money quantidade = Quantidade(lida);
        const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
        // Mode and `xnivel` come from the same read of the parameters, so one change cannot mix
        // two settings.
        const bool pedido = params.gradeorcamento == "FRIGO";

        TDavItemLog log;
        {
            db::Connection c(db::kErp);
            db::TxGuard tx(c);
            const auto produto = ProdutoPorCodigo(c, pCodGru, pCodPro);
            if (!produto) throw Error("Produto não encontrado!");
            const ProdutoDav& p = *produto;
            const std::array<Money, 4> niveis = Niveis(p);
            // The header is locked before the item. Additions and changes to one DAV therefore
            // take turns, and the sums tried below include what the previous one committed.
            const auto cab = LerCabecalho(c, pNumOrc, pNumDav, true);
            if (!cab) throw Error("Dados Dav não encontrado!");
            // The price comes from the product named in the path, so the item must be confirmed as
            // that product before anything is written.
            ItemDoProduto(c, pNumOrc, pNumDav, pIdItemDav, pCodGru, pCodPro);

            Precificacao x;
            x.quantidade = quantidade;
            // In order mode price, total and `pcombinado` stay zero, and the commission values and
            // discount percentage derived from the total become zero too.
            if (!pedido) {
                const int nivel = NivelEscolhido(cab->nivel, params.xnivel);
                x.preco = nivel ? niveis[static_cast<std::size_t>(nivel - 1)] : Money();
                // `pcombinado` keeps the level 1 price whatever level sets `valbai`.
                x.pcombinado = niveis[0];
                x.total = Total(quantidade, x.preco);
            }
            x.baseComissao = x.total;
            // The base is the item's own new total: a header discount of 10 on an item of 200
            // gives 5.
            x.perdesc = PercentualDesconto(cab->vrdesconto, x.total.ToDouble());
            x.hash = HashItem(pNumDav, datmov, pItem, p, quantidade, x.preco, x.total);

            RowWriter upd(c, "arqdavitens");
            ColunasDePreco(upd, p, niveis, x);
            upd.Int("numcai", numcai).MoneyValue("valbaibruto", x.preco);
            const auto changed = upd.Update("iditemdav = :w_id AND numdav = :w_numdav AND numorc = :w_numorc",
                                            [&](db::Query& q) {
                                                q.SetInteger("w_id", pIdItemDav).SetInteger("w_numdav", pNumDav);
                                                q.SetInteger("w_numorc", pNumOrc);
                                            });
            if (changed == 0) throw Error("Item não encontrado!");
            TotaisCabem(c, pNumOrc, pNumDav);
            tx.Commit();
            log = Auditoria(pNumOrc, pNumDav, pItem, p.codgru, p.codpro, p, quantidade, x.preco, x.total, "A");
        }
        // Runs after the inner block has released its connection and locks. A failure here is
        // answered as FALSE although the item change is already committed.
        DepoisDaAlteracao(log);
        return dav::Resultado(true, "");
    } catch (const std::exception& e) {
        return dav::Resultado(false, Causa("Falha ao editar item.\r", e));
    }
}

std::string TDavService::ExcluirDavItem(std::int32_t pNumOrc, std::int32_t pNumDav, std::int32_t pIdItemDav,
                                        const std::string& pCodGru, const std::string& pCodPro) {
    try {
        {
            db::Connection c(db::kErp);
            db::ResultSet rs = c.Open("SELECT permiteexcluiritemdav FROM sistema LIMIT 1");
            // Deletion needs an explicit 'S'; a missing row or any other value refuses it before a
            // transaction is opened.
            if (rs.IsEmpty() || rs.FieldAt(0).AsString() != "S")
                return dav::Resultado(false, "Função não habilitada!");
        }
        TDavItemLog log;
        {
            db::Connection c(db::kErp);
            db::TxGuard tx(c);
            // Locked: of two simultaneous deletions of the item, the second finds it gone.
            db::Query q(c);
            // Quantity, price and total are read before the deletion because the audit row needs
            // them afterwards.
            q.Sql("SELECT item, qtdbai, valbai, valtot FROM arqdavitens "
                  "WHERE numorc = :numorc AND numdav = :numdav AND iditemdav = :id FOR UPDATE");
            q.SetInteger("numorc", pNumOrc).SetInteger("numdav", pNumDav).SetInteger("id", pIdItemDav);
            db::ResultSet& it = q.Open();
            if (it.IsEmpty()) throw Error("Item não encontrado!");
            // The product must still be in the register, since the audit row takes its name, unit
            // and tax fields from there.
            const auto produto = ProdutoPorCodigo(c, pCodGru, pCodPro);
            if (!produto) throw Error("Produto não encontrado!");
            // This locks the same row again within one transaction, so it does not wait; its
            // purpose here is the comparison of the product codes.
            ItemDoProduto(c, pNumOrc, pNumDav, pIdItemDav, pCodGru, pCodPro);

            db::Query del(c);
            del.Sql("DELETE FROM arqdavitens WHERE numorc = :numorc AND iditemdav = :id");
            del.SetInteger("numorc", pNumOrc).SetInteger("id", pIdItemDav).Execute();
            tx.Commit();
            // `it` still holds the row read before the deletion, so `q` has to stay in scope until
            // the log is filled.
            log = Auditoria(pNumOrc, pNumDav, it.FieldByName("item").AsInteger(), pCodGru, pCodPro, *produto,
                            it.FieldByName("qtdbai").AsMoney(), it.FieldByName("valbai").AsMoney(),
                            it.FieldByName("valtot").AsMoney(), "E");
        }
        DepoisDaAlteracao(log);
        return dav::Resultado(true, "");
    } catch (const std::exception& e) {
        return dav::Resultado(false, Causa("Falha ao excluir item. \r\n", e));
    }
}

bool TDavService::ItemDavJaEstaLancado(const std::string& pIdNumOrc, const std::string& pIdNumDav,
                                       const std::string& pCodGru, const std::string& pCodPro) {
    // Text that is no integer raises an error, while a readable number of zero or less simply
    // gives false.
    const std::int32_t numorc = dav::Inteiro(pIdNumOrc);
    const std::int32_t numdav = dav::Inteiro(pIdNumDav);
    if (numorc <= 0 || numdav <= 0) return false;
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT 1 FROM arqdavitens WHERE numorc = :numorc AND numdav = :numdav AND codgru = :codgru AND "
          "codpro = :codpro LIMIT 1");
    q.SetInteger("numorc", numorc).SetInteger("numdav", numdav).SetText("codgru", pCodGru).SetText("codpro", pCodPro);
    return !q.Open().IsEmpty();
}

RecordsJson<TDavItem> TDavService::GetDavItens(const std::string& pNumOrc, const std::string& pNumDav) {
    const std::int32_t numorc = dav::Inteiro(pNumOrc);
    const std::int32_t numdav = dav::Inteiro(pNumDav);
    db::Connection c(db::kErp);
    db::Query q(c);
    // The list is sorted by product name, not by item number.
    q.Sql(fmt::format("SELECT {} FROM arqdavitens WHERE numorc = :numorc AND numdav = :numdav ORDER BY nompro",
                      kItensColumns));
    q.SetInteger("numorc", numorc).SetInteger("numdav", numdav);
    return RowsJson<TDavItem>(q.Open());
}

void TDavService::AtualizarTotaisDav(std::int32_t numorc, std::int32_t numdav) {
    if (dav::ModoPedido()) return;
    db::Connection c(db::kErp);
    db::TxGuard tx(c);
    // Under the header's row lock the sum is taken after every change that committed before it,
    // so the last of simultaneous recomputations leaves the header equal to its items.
    db::Query h(c);
    h.Sql("SELECT nomcli, CGCCLi, CPFCLi, Datorc FROM arqdav WHERE numorc = :numorc AND numdav = :numdav FOR UPDATE");
    db::ResultSet& cab = h.SetInteger("numorc", numorc).SetInteger("numdav", numdav).Open();
    if (cab.IsEmpty()) throw Error("Dados Dav não encontrado!");

    db::Query s(c);
    // The sum is a separate statement placed after the lock. Run before it, the sum could miss a
    // change committed while this call was waiting.
    s.Sql(kSomaItens);
    db::ResultSet& soma = s.SetInteger("numorc", numorc).SetInteger("numdav", numdav).Open();
    const Money total = soma.FieldByName("total").AsMoney();
    const Money quantidade = soma.FieldByName("quantidade").AsMoney();
    // The date is the header's own `datorc`, not the current movement date, so recomputing on a
    // later day leaves that part unchanged. The total enters as hundredths: 18.52 is written from
    // 1852.
    const std::string hash =
        GerarMD5(FormatarZeros(numdav, 10) + FirstCharacters(cab.FieldByName("nomcli").AsString(), 35) +
                 cab.FieldByName("cgccli").AsString() + cab.FieldByName("cpfcli").AsString() +
                 FormatShortDate(cab.FieldByName("datorc").AsDateTime()) + FormatarZeros(Centesimos(total), 10));
    try {
        db::Query u(c);
        u.Sql("UPDATE arqdav SET vrtotal = :total, vrliquido = :total, vrvista = :total, totpec = :quantidade, "
              "hash_d2 = :hash WHERE numdav = :numdav");
        u.SetMoney("total", total).SetMoney("quantidade", quantidade).SetText("hash", hash);
        u.SetInteger("numdav", numdav).Execute();
        tx.Commit();
    } catch (const std::exception& e) {
        // Only a failure of the update or the commit gets this prefix; a missing header is raised
        // above with its own text.
        throw Error(Causa("Error Message", e));
    }
}

void TDavService::GravarLogItemDav(const TDavItemLog& log) {
    try {
        // The clock is read once, so date and time belong to the same moment even around midnight.
        const DateTime now = DateTime::Now();
        db::Connection c(db::kErp);
        RowWriter row(c, "arqdavitens_log");
        // Each field goes to the column of the same name, with the writer chosen by its type.
        // Whatever is neither text nor Money is written as an integer, so a field of a new type
        // needs a branch of its own.
        log.ForEachField([&](std::string_view column, const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) row.Text(column, value);
            else if constexpr (std::is_same_v<T, Money>) row.MoneyValue(column, value);
            else row.Int(column, value);
        });
        row.Date("datalt", now.DateOnly()).Text("horalt", FirstCharacters(FormatLongTime(now), 8));
        row.Insert();
    } catch (const std::exception& e) {
        throw Error(Causa("Error Message", e));
    }
}
