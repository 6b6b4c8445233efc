/*
 * Turns the lines of one sale into arqnfcitens rows and adds up the totals the caller needs.
 * InserirItensNFCe reads the lines in a fixed order and hands them one by one to Linha, which
 * fills an Item in steps: prices, NCM, tax rule, ICMS, approximate taxes and fuel code, then the
 * insert. The steps depend on that order, since the taxes are worked out on the net total that the
 * price step leaves. The accumulated discount and the sums are carried from line to line. A
 * business refusal comes back as a message and ends the loop with the rows of earlier lines
 * already inserted, so the caller must then roll its transaction back.
 */
#include "services/nfce/itens_nfce.h"

#include <vector>

#include "server/helpers.h"
#include "server/row_writer.h"
#include "server/text.h"

namespace {
// Shared by the generation and by TemLinhasNFCe, so both agree on which lines become items. A line
// with a NULL tiporc counts as live. The ORDER BY also decides which line is last, and so which
// one absorbs the discount remainder and whose CFOP ends up in the sums.
constexpr const char* kLinhas =
    "SELECT codgru, codpro, numfab, nompro, qtdbai, valbai, valtot, valbaibruto, valtotbruto, valdescitem, "
    "perdescitem, codtri, alqicms_s, pertrib_sai, numaba, codbompaf, codbicpaf, codtan, leiini, leifin "
    "FROM arqbai WHERE numorc = :numorc AND COALESCE(tiporc, '') <> 'C' AND codgru <> '0000' AND codpro <> '000000' "
    "ORDER BY codgru, codpro";
// Here icms and lei_ibpt_sai are fallbacks, used when the sale line brings no rate or percentage
// of its own.
constexpr const char* kProduto =
    "SELECT codanp, lei_ibpt_sai, codcest, icms, alqcofins, tabcofins, alqPis, tabpis, alqipi, tabipi, gtin, codncm, "
    "codfis, unipro, id, nompro, simplesfaturamento FROM arqest WHERE codgru = :codgru AND codpro = :codpro";
// Looked up with the CFOP of the tax rule as codnat, for example "5102", so each CFOP the rules
// can give needs a row here with both tables filled.
constexpr const char* kNatureza = "SELECT csosn, tabpis, alqPis, tabcofins, alqcofins FROM arqnat WHERE codnat = :codnat";
constexpr const char* kAnp = "SELECT codanp, desproduto FROM arqanp WHERE codanp = :codanp";

// The start of the messages about one product of the sale.
std::string Mercadoria(const std::string& codgru, const std::string& codpro, const std::string& nompro) {
    return "A mercadoria " + codgru + "-" + codpro + "\rDescrição: " + nompro + "\r";
}

// The product goes through double and is not cut to the cent; a caller that needs cents rounds it
// itself, as Icms does.
Money Vezes(Money a, double b) { return Money::FromDouble(a.ToDouble() * b); }
}  // namespace

// Only the first character left after the blanks are removed counts, and it must be upper case.
// The state comparison matters only to the fuel override below.
RegraTributaria RegraPorCodigo(const std::string& codtri, bool posto, const std::string& codgru, bool interestadual) {
    const std::string code = RemoverEspacos(codtri);
    const char letter = code.empty() ? '\0' : code[0];
    RegraTributaria r;
    // The coupon's variants (F1 ... I3) take the row of their letter.
    switch (letter) {
        case 'T': r = {true, "5102", "000", true, false}; break;
        case 'F': r = {true, "5405", "060", false, true}; break;
        case 'N': r = {true, "5102", "041", false, false}; break;
        case 'I': r = {true, "5102", "040", false, false}; break;
        default: break;
    }
    // Runs after the switch on purpose: it replaces CFOP and CST but keeps the ICMS and CEST flags
    // of the letter. "F1" in an interstate sale gives 5667 and 060 and still uses the CEST. A
    // blank or unknown code becomes known here, with CST 060 and neither flag.
    if (posto && codgru == "0001") {
        r.known = true;
        r.cfop = interestadual ? "5667" : "5656";
        r.cst = letter == 'T' ? "000" : letter == 'N' ? "041" : letter == 'I' ? "040" : "060";
    }
    return r;
}

// "2710.12.59" gives "27101259" and "0.0" gives "00", while seven digits or a letter give nullopt.
// Only dots and spaces are dropped, so a tab makes the code invalid.
std::optional<std::string> NcmValido(const std::string& ncm) {
    std::string n;
    for (char ch : ncm)
        if (ch != '.' && ch != ' ') n.push_back(ch);
    const bool digitos = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
    if (digitos && (n.size() == 8 || n == "00")) return n;
    return std::nullopt;
}

bool TemLinhasNFCe(db::Connection& c, std::int32_t numorc) {
    db::Query q(c);
    q.Sql(std::string("SELECT EXISTS (") + kLinhas + ")").SetInteger("numorc", numorc);
    // SELECT EXISTS yields exactly one row whatever the sale holds, so the field is read without
    // testing for an empty result.
    return q.Open().FieldAt(0).AsBoolean();
}

namespace {
// What an item is made of, once computed.
struct Item {
    // perdesc, aliquota and pertrib are percentages held in Money, not amounts. A step that does
    // not apply to the line leaves its fields at their defaults, and those are what the row
    // receives.
    Money valuni, valtot, valdesc, perdesc, valtotliq, valuniliq;
    Money aliquota, baseIcms, valorIcms, pertrib, valtrib;
    std::string codncm, codcest, codanp, desanp;
    RegraTributaria regra;
};

// The line's prices and its share of the sale discount; the last line takes what the shares
// left over (or took too much).
void Precos(Item& it, const db::ResultSet& l, const ItensNFCeEntrada& in, bool ultima, Money& descontoAcumulado) {
    auto money = [&](const char* col) { return l.FieldByName(col).AsMoney(); };
    const double qtdbai = l.FieldByName("qtdbai").AsFloat();
    // A percentage on the whole sale takes precedence over a discount given on the line, which is
    // then not shown separately: the line's already reduced prices become the gross ones.
    if (in.percentualDesconto > 0) {
        it.valuni = money("valbai");
        it.valtot = money("valtot");
        it.perdesc = Money::FromDouble(in.percentualDesconto);
        it.valdesc = CalcularPercentual(it.valtot, in.percentualDesconto);
        descontoAcumulado += it.valdesc;
        // The accumulated value already includes this line's own share, so the difference is
        // exactly what is missing. With a sale discount of 10.00 and shares adding up to 9.99, the
        // last line gets 0.01 more; with 10.01, it gets 0.01 less.
        if (ultima && descontoAcumulado != in.vrdesconto) it.valdesc += in.vrdesconto - descontoAcumulado;
        it.valtotliq = it.valtot - it.valdesc;
        // A line with zero quantity gets a zero net unit price instead of a division by zero.
        it.valuniliq = qtdbai != 0 ? Money::FromDouble(it.valtotliq.ToDouble() / qtdbai) : Money();
    } else if (money("valdescitem") > Money()) {
        // In arqbai the "bruto" columns hold the values before the line's discount, while valbai
        // and valtot are already net. They therefore go to the gross and net fields respectively,
        // and nothing is subtracted again.
        it.valuni = money("valbaibruto");
        it.valtot = money("valtotbruto");
        it.valdesc = money("valdescitem");
        it.perdesc = money("perdescitem");
        it.valtotliq = money("valtot");
        it.valuniliq = money("valbai");
    } else {
        it.valuni = money("valbai");
        it.valtot = money("valtot");
        it.valtotliq = money("valtot");
    }
}

// ICMS of a taxed line: the line's rate, or the product's when the line has none; none in the
// simplified regime.
void Icms(Item& it, const db::ResultSet& l, Money icmsProduto, std::int32_t codregtrib) {
    // For the other tax codes the rate, base and value all stay zero.
    if (!it.regra.calculaIcms) return;
    it.aliquota = l.FieldByName("alqicms_s").AsMoney();
    // A zero rate on the line means it has none, so a line cannot force zero over a product that
    // has a rate.
    if (it.aliquota == Money()) it.aliquota = icmsProduto;
    if (codregtrib == 1) {
        it.aliquota = Money();
    } else if (it.aliquota > Money()) {
        // The base is the total after discount: 100.00 less 10.00 at 18 % gives a base of 90.00
        // and ICMS of 16.20. With no rate on either side the base stays zero too.
        it.baseIcms = it.valtotliq;
        // To the cent, as the document shows it: the header's sum is then the sum the XML's
        // items show (6.0012 on each of 58 lines would add up to 0.07 more than they show).
        it.valorIcms = Vezes(it.baseIcms, it.aliquota.ToDouble() / 100).Cents();
    }
}

// Approximate taxes: 33 % when neither the line nor the product gives a percentage; false for a
// negative one.
bool Aproximados(Item& it, Money daLinha, Money doProduto) {
    // A negative percentage on the line is passed over like a missing one; only a negative one on
    // the product makes this return false.
    it.pertrib = daLinha > Money() ? daLinha : doProduto;
    if (it.pertrib == Money()) it.pertrib = Money::FromUnits(33);
    if (it.pertrib < Money()) return false;
    // Multiplied by 100 before rounding so that the rounding falls on cents: 33 % of 90.00 is 2970
    // cents, stored as 29.70.
    it.valtrib = Money::FromDouble(ArredondarValor(it.pertrib.ToDouble() / 100 * it.valtotliq.ToDouble() * 100) / 100.0);
    return true;
}

// Leaves codanp empty both when the product has no code and when arqanp does not list it, so the
// caller's check covers both cases.
void Anp(Item& it, db::Query& anp, const std::string& codigoProduto) {
    const std::string code = RemoverEspacos(codigoProduto);
    if (code.empty()) return;
    anp.Sql(kAnp).SetText("codanp", code);
    db::ResultSet& a = anp.Open();
    if (a.IsEmpty()) return;
    it.codanp = a.FieldByName("codanp").AsString();
    it.desanp = a.FieldByName("desproduto").AsString();
}

void InserirItem(db::Connection& c, const ItensNFCeEntrada& in, const Item& it, const db::ResultSet& l,
                 const db::ResultSet& p, const db::ResultSet& n) {
    // The lambdas tolerate an empty product or nature, but Linha does not get this far with one: a
    // missing product ends at the NCM check and a missing nature at the PIS table check.
    auto text = [&](const char* col) { return l.FieldByName(col).AsString(); };
    auto ptext = [&](const char* col) { return p.IsEmpty() ? std::string() : p.FieldByName(col).AsString(); };
    auto ntext = [&](const char* col) { return n.IsEmpty() ? std::string() : n.FieldByName(col).AsString(); };
    auto nfloat = [&](const char* col) { return n.IsEmpty() ? 0.0 : n.FieldByName(col).AsFloat(); };
    RowWriter row(c, "arqnfcitens");
    row.Int("numctr", in.numctr).Text("codgru", text("codgru")).Text("codpro", text("codpro"));
    row.Text("numfab", text("numfab")).Text("nompro", text("nompro")).Text("codncm", it.codncm);
    row.Text("codcest", it.codcest).Text("codcst", it.regra.cst).Text("codcfop", it.regra.cfop);
    row.Text("unipro", ptext("unipro")).MoneyValue("valuni", it.valuni).MoneyValue("valtot", it.valtot);
    row.MoneyValue("valbascalcicms", it.baseIcms).MoneyValue("valicms", it.valorIcms).Float("valipi", 0);
    row.MoneyValue("alqicms", it.aliquota).MoneyValue("alqipi", p.IsEmpty() ? Money() : p.FieldByName("alqipi").AsMoney());
    row.Float("qtditem", l.FieldByName("qtdbai").AsFloat()).Text("tabipi", ptext("tabipi"));
    // Tables and rates of PIS and COFINS come from the operation nature, not from the product.
    row.Text("tabpis", ntext("tabpis")).Float("alqpis", nfloat("alqPis")).Float("valpis", 0);
    row.Text("tabcofins", ntext("tabcofins")).Float("alqcofins", nfloat("alqcofins")).Float("valcofins", 0);
    for (const char* zero : {"alqredicms", "valredicms", "qtdpecas", "pesobruto", "pesoliquido", "pesobrutouni",
                             "pesoliquidouni", "valbascalcsubst", "alqsubst", "valsubst", "margsubst"})
        row.Float(zero, 0);
    row.Text("codfis", ptext("codfis")).MoneyValue("valdesc", it.valdesc).MoneyValue("perdesc", it.perdesc);
    row.MoneyValue("valtotliq", it.valtotliq).MoneyValue("valuniliq", it.valuniliq);
    row.Float("alqcredicms", 0).Float("valcredicms", 0).Text("csosn", ntext("csosn")).Int("idlanitem", 0);
    row.Float("valfrete", 0).Float("perfrete", 0).Float("valfin", 0).Float("perfin", 0).Int("coddep", 0);
    row.Text("gtin", ptext("gtin"));
    for (const char* zero : {"alqsbtconv110", "valpauta", "valbaseconv110", "valicmsconv110", "pertrib_ent"})
        row.Float(zero, 0);
    row.MoneyValue("pertrib_sai", it.pertrib).Float("valtrib_ent", 0).MoneyValue("valtrib_sai", it.valtrib);
    row.Text("numlote", "").Int("codproid", p.IsEmpty() ? 0 : p.FieldByName("id").AsInteger());
    for (const char* zero : {"vbcufdest", "pfcpufdest", "picmsufdest", "picmsinter", "picmsinterpart", "vfcpufdest",
                             "vicmsufdest", "vicmsufremet", "picmsinterpartorigem"})
        row.Float(zero, 0);
    row.Text("codanp", it.codanp).Text("desanp", it.desanp).Text("ufcons", in.estemp);
    row.Text("codbompaf", text("codbompaf")).Text("codbicpaf", text("codbicpaf")).Text("codtan", TrimRight(text("codtan")));
    row.Float("leiini", l.FieldByName("leiini").AsFloat()).Float("leifin", l.FieldByName("leifin").AsFloat());
    row.Insert();
}

// The queries every line uses.
struct Consultas {
    // Kept as separate queries because Linha holds references to the product and nature results
    // and still reads them for the insert, after the ANP query has run.
    db::Query produto, natureza, anp;
    explicit Consultas(db::Connection& c) : produto(c), natureza(c), anp(c) {}
};

// One line of the sale: its checks in their order, then its row. The message that ends the
// generation, if any.
std::optional<std::string> Linha(db::Connection& c, Consultas& q, const ItensNFCeEntrada& in, const db::ResultSet& l,
                                 bool ultima, bool interestadual, Money& descontoAcumulado, SomasItensNFCe& somas) {
    auto text = [&](const char* col) { return l.FieldByName(col).AsString(); };
    const std::string codgru = text("codgru"), codpro = text("codpro"), nompro = text("nompro");
    // 1. The product.
    q.produto.Sql(kProduto).SetText("codgru", codgru).SetText("codpro", codpro);
    db::ResultSet& p = q.produto.Open();
    auto ptext = [&](const char* col) { return p.IsEmpty() ? std::string() : p.FieldByName(col).AsString(); };
    auto pmoney = [&](const char* col) { return p.IsEmpty() ? Money() : p.FieldByName(col).AsMoney(); };
    if (ptext("simplesfaturamento") == "S") return "Esta operação não é esperada para " + ptext("nompro");
    // 2. Prices and discount.
    Item it;
    Precos(it, l, in, ultima, descontoAcumulado);
    // Added before the remaining checks, so after a message the sums include a line that was not
    // written; they are meaningful only when the generation ends without one.
    somas.valtot += it.valtot;
    somas.valdesc += it.valdesc;
    somas.valtotliq += it.valtotliq;
    // 3. NCM: without dots and blanks, eight digits (or "00"), never cut by the column.
    const std::string codncm = ptext("codncm");
    if (Trim(codncm).empty()) return Mercadoria(codgru, codpro, nompro) + " não tem NCM informado !";
    const std::optional<std::string> ncm = NcmValido(codncm);
    if (!ncm) return Mercadoria(codgru, codpro, nompro) + " tem o NCM \"" + Trim(codncm) + "\", que não tem 8 dígitos !";
    it.codncm = *ncm;
    // 4-5. CFOP, CST, CEST and ICMS by tax code, with the fuel-station override.
    const std::string codtri = text("codtri");
    it.regra = RegraPorCodigo(codtri, in.posto, codgru, interestadual);
    if (!it.regra.known)
        return Mercadoria(codgru, codpro, nompro) + " tem o código de tributação \"" + RemoverEspacos(codtri) +
               "\", que não define CFOP nem CST !";
    Icms(it, l, pmoney("icms"), in.codregtrib);
    if (it.regra.usaCest) it.codcest = ptext("codcest");
    // 6. PIS and COFINS tables of the operation nature.
    q.natureza.Sql(kNatureza).SetText("codnat", it.regra.cfop);
    db::ResultSet& n = q.natureza.Open();
    auto ntext = [&](const char* col) { return n.IsEmpty() ? std::string() : n.FieldByName(col).AsString(); };
    if (Trim(ntext("tabpis")).empty())
        return "O Código da Tabela do PIS não esta preenchido para o CFOP " + it.regra.cfop;
    if (Trim(ntext("tabcofins")).empty())
        return "O Código da Tabela do COFINS não esta preenchido para o CFOP " + it.regra.cfop;
    // 7. Approximate taxes.
    if (!Aproximados(it, l.FieldByName("pertrib_sai").AsMoney(), pmoney("lei_ibpt_sai")))
        return Mercadoria(codgru, codpro, nompro) +
               " não tem o percentual de alíquota aproximada dos tributos informado no cadastro !";
    // 8. Fuel code; a pump fill cannot go without one.
    Anp(it, q.anp, ptext("codanp"));
    if (l.FieldByName("numaba").AsInteger() >= 1 && it.codanp.empty())
        return "O produto " + nompro + " não tem o código da ANP informado!";
    // 9. The item row.
    InserirItem(c, in, it, l, p, n);
    somas.valbascalcicms += it.baseIcms;
    somas.valicms += it.valorIcms;
    somas.valtrib_sai += it.valtrib;
    somas.cfop = it.regra.cfop;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> InserirItensNFCe(db::Connection& c, const ItensNFCeEntrada& in, SomasItensNFCe& somas) {
    db::Query linhas(c);
    linhas.Sql(kLinhas).SetInteger("numorc", in.numorc);
    db::ResultSet& l = linhas.Open();
    const int total = l.RecordCount();
    // A blank recipient state counts as the emitter's own. Blanks are removed from the recipient's
    // state only, so estemp must arrive without them.
    const bool interestadual = !RemoverEspacos(in.estcliVenda).empty() && RemoverEspacos(in.estcliVenda) != in.estemp;
    Consultas q(c);
    Money descontoAcumulado;
    // Counts from 1 to match the record count: in a sale of three lines, only the third compares
    // equal and settles the discount remainder. A sale with no lines skips the loop and returns no
    // message, which is why TemLinhasNFCe exists as a separate test.
    int posicao = 0;
    for (l.First(); !l.Eof(); l.Next())
        if (auto m = Linha(c, q, in, l, ++posicao == total, interestadual, descontoAcumulado, somas)) return m;
    return std::nullopt;
}
