#include "services/nfce/itens_nfce.h"

#include <vector>

#include "server/helpers.h"
#include "server/row_writer.h"
#include "server/text.h"

namespace {
constexpr const char* kLinhas =
    "SELECT codgru, codpro, numfab, nompro, qtdbai, valbai, valtot, valbaibruto, valtotbruto, valdescitem, "
    "perdescitem, codtri, alqicms_s, pertrib_sai, numaba, codbompaf, codbicpaf, codtan, leiini, leifin "
    "FROM arqbai WHERE numorc = :numorc AND COALESCE(tiporc, '') <> 'C' AND codgru <> '0000' AND codpro <> '000000' "
    "ORDER BY codgru, codpro";
constexpr const char* kProduto =
    "SELECT codanp, lei_ibpt_sai, codcest, icms, alqcofins, tabcofins, alqPis, tabpis, alqipi, tabipi, gtin, codncm, "
    "codfis, unipro, id, nompro, simplesfaturamento FROM arqest WHERE codgru = :codgru AND codpro = :codpro";
constexpr const char* kNatureza = "SELECT csosn, tabpis, alqPis, tabcofins, alqcofins FROM arqnat WHERE codnat = :codnat";
constexpr const char* kAnp = "SELECT codanp, desproduto FROM arqanp WHERE codanp = :codanp";

// The start of the messages about one product of the sale.
std::string Mercadoria(const std::string& codgru, const std::string& codpro, const std::string& nompro) {
    return "A mercadoria " + codgru + "-" + codpro + "\rDescrição: " + nompro + "\r";
}

Money Vezes(Money a, double b) { return Money::FromDouble(a.ToDouble() * b); }
}  // namespace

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
    if (posto && codgru == "0001") {
        r.known = true;
        r.cfop = interestadual ? "5667" : "5656";
        r.cst = letter == 'T' ? "000" : letter == 'N' ? "041" : letter == 'I' ? "040" : "060";
    }
    return r;
}

std::optional<std::string> InserirItensNFCe(db::Connection& c, const ItensNFCeEntrada& in, SomasItensNFCe& somas) {
    db::Query linhas(c);
    linhas.Sql(kLinhas).SetInteger("numorc", in.numorc);
    db::ResultSet& l = linhas.Open();
    const int total = l.RecordCount();
    const bool interestadual = !RemoverEspacos(in.estcliVenda).empty() && RemoverEspacos(in.estcliVenda) != in.estemp;
    db::Query produto(c), natureza(c), anp(c);
    Money descontoAcumulado;
    int posicao = 0;
    for (l.First(); !l.Eof(); l.Next()) {
        ++posicao;
        auto text = [&](const char* col) { return l.FieldByName(col).AsString(); };
        auto money = [&](const char* col) { return l.FieldByName(col).AsMoney(); };
        const std::string codgru = text("codgru"), codpro = text("codpro"), nompro = text("nompro");
        const double qtdbai = l.FieldByName("qtdbai").AsFloat();

        // 1. The product.
        produto.Sql(kProduto).SetText("codgru", codgru).SetText("codpro", codpro);
        db::ResultSet& p = produto.Open();
        auto ptext = [&](const char* col) { return p.IsEmpty() ? std::string() : p.FieldByName(col).AsString(); };
        auto pmoney = [&](const char* col) { return p.IsEmpty() ? Money() : p.FieldByName(col).AsMoney(); };
        if (ptext("simplesfaturamento") == "S") return "Esta operação não é esperada para " + ptext("nompro");

        // 2. Prices and discount.
        Money valuni, valtot, valdesc, perdesc, valtotliq, valuniliq;
        if (in.percentualDesconto > 0) {
            valuni = money("valbai");
            valtot = money("valtot");
            perdesc = Money::FromDouble(in.percentualDesconto);
            valdesc = CalcularPercentual(valtot, in.percentualDesconto);
            descontoAcumulado += valdesc;
            // The last line takes what the shares left over (or took too much).
            if (posicao == total && descontoAcumulado != in.vrdesconto) valdesc += in.vrdesconto - descontoAcumulado;
            valtotliq = valtot - valdesc;
            valuniliq = qtdbai != 0 ? Money::FromDouble(valtotliq.ToDouble() / qtdbai) : Money();
        } else if (money("valdescitem") > Money()) {
            valuni = money("valbaibruto");
            valtot = money("valtotbruto");
            valdesc = money("valdescitem");
            perdesc = money("perdescitem");
            valtotliq = money("valtot");
            valuniliq = money("valbai");
        } else {
            valuni = money("valbai");
            valtot = money("valtot");
            valtotliq = money("valtot");
        }
        somas.valtot += valtot;
        somas.valdesc += valdesc;
        somas.valtotliq += valtotliq;

        // 3. NCM.
        const std::string codncm = ptext("codncm");
        if (Trim(codncm).empty()) return Mercadoria(codgru, codpro, nompro) + " não tem NCM informado !";

        // 4-5. CFOP, CST, CEST and ICMS by tax code, with the fuel-station override.
        const std::string codtri = text("codtri");
        const RegraTributaria regra = RegraPorCodigo(codtri, in.posto, codgru, interestadual);
        if (!regra.known)
            return Mercadoria(codgru, codpro, nompro) + " tem o código de tributação \"" + RemoverEspacos(codtri) +
                   "\", que não define CFOP nem CST !";
        Money aliquota, baseIcms, valorIcms;
        if (regra.calculaIcms) {
            aliquota = money("alqicms_s");
            if (aliquota == Money()) aliquota = pmoney("icms");
            if (in.codregtrib == 1) {
                aliquota = Money();
            } else if (aliquota > Money()) {
                baseIcms = valtotliq;
                valorIcms = Vezes(baseIcms, aliquota.ToDouble() / 100);
            }
        }
        const std::string codcest = regra.usaCest ? ptext("codcest") : std::string();
        const std::string& cfop = regra.cfop;

        // 6. PIS and COFINS tables of the operation nature.
        natureza.Sql(kNatureza).SetText("codnat", cfop);
        db::ResultSet& n = natureza.Open();
        auto ntext = [&](const char* col) { return n.IsEmpty() ? std::string() : n.FieldByName(col).AsString(); };
        auto nfloat = [&](const char* col) { return n.IsEmpty() ? 0.0 : n.FieldByName(col).AsFloat(); };
        if (Trim(ntext("tabpis")).empty()) return "O Código da Tabela do PIS não esta preenchido para o CFOP " + cfop;
        if (Trim(ntext("tabcofins")).empty())
            return "O Código da Tabela do COFINS não esta preenchido para o CFOP " + cfop;

        // 7. Approximate taxes: 33 % when neither the line nor the product gives a percentage.
        Money pertrib = money("pertrib_sai");
        if (!(pertrib > Money())) pertrib = pmoney("lei_ibpt_sai");
        if (pertrib == Money()) pertrib = Money::FromUnits(33);
        if (pertrib < Money())
            return Mercadoria(codgru, codpro, nompro) +
                   " não tem o percentual de alíquota aproximada dos tributos informado no cadastro !";
        const Money valtrib = Money::FromDouble(
            ArredondarValor(pertrib.ToDouble() / 100 * valtotliq.ToDouble() * 100) / 100.0);

        // 8. Fuel code; a pump fill cannot go without one.
        std::string codanp, desanp;
        if (const std::string code = RemoverEspacos(ptext("codanp")); !code.empty()) {
            anp.Sql(kAnp).SetText("codanp", code);
            db::ResultSet& a = anp.Open();
            if (!a.IsEmpty()) {
                codanp = a.FieldByName("codanp").AsString();
                desanp = a.FieldByName("desproduto").AsString();
            }
        }
        if (l.FieldByName("numaba").AsInteger() >= 1 && codanp.empty())
            return "O produto " + nompro + " não tem o código da ANP informado!";

        // 9. The item row.
        RowWriter row(c, "arqnfcitens");
        row.Int("numctr", in.numctr).Text("codgru", codgru).Text("codpro", codpro).Text("numfab", text("numfab"));
        row.Text("nompro", nompro).Text("codncm", codncm).Text("codcest", codcest).Text("codcst", regra.cst);
        row.Text("codcfop", cfop).Text("unipro", ptext("unipro")).MoneyValue("valuni", valuni);
        row.MoneyValue("valtot", valtot).MoneyValue("valbascalcicms", baseIcms).MoneyValue("valicms", valorIcms);
        row.Float("valipi", 0).MoneyValue("alqicms", aliquota).MoneyValue("alqipi", pmoney("alqipi"));
        row.Float("qtditem", qtdbai).Text("tabipi", ptext("tabipi")).Text("tabpis", ntext("tabpis"));
        row.Float("alqpis", nfloat("alqPis")).Float("valpis", 0).Text("tabcofins", ntext("tabcofins"));
        row.Float("alqcofins", nfloat("alqcofins")).Float("valcofins", 0);
        for (const char* zero : {"alqredicms", "valredicms", "qtdpecas", "pesobruto", "pesoliquido", "pesobrutouni",
                                 "pesoliquidouni", "valbascalcsubst", "alqsubst", "valsubst", "margsubst"})
            row.Float(zero, 0);
        row.Text("codfis", ptext("codfis")).MoneyValue("valdesc", valdesc).MoneyValue("perdesc", perdesc);
        row.MoneyValue("valtotliq", valtotliq).MoneyValue("valuniliq", valuniliq);
        row.Float("alqcredicms", 0).Float("valcredicms", 0).Text("csosn", ntext("csosn")).Int("idlanitem", 0);
        row.Float("valfrete", 0).Float("perfrete", 0).Float("valfin", 0).Float("perfin", 0).Int("coddep", 0);
        row.Text("gtin", ptext("gtin"));
        for (const char* zero : {"alqsbtconv110", "valpauta", "valbaseconv110", "valicmsconv110", "pertrib_ent"})
            row.Float(zero, 0);
        row.MoneyValue("pertrib_sai", pertrib).Float("valtrib_ent", 0).MoneyValue("valtrib_sai", valtrib);
        row.Text("numlote", "").Int("codproid", p.IsEmpty() ? 0 : p.FieldByName("id").AsInteger());
        for (const char* zero : {"vbcufdest", "pfcpufdest", "picmsufdest", "picmsinter", "picmsinterpart", "vfcpufdest",
                                 "vicmsufdest", "vicmsufremet", "picmsinterpartorigem"})
            row.Float(zero, 0);
        row.Text("codanp", codanp).Text("desanp", desanp).Text("ufcons", in.estemp);
        row.Text("codbompaf", text("codbompaf")).Text("codbicpaf", text("codbicpaf")).Text("codtan", TrimRight(text("codtan")));
        row.Float("leiini", l.FieldByName("leiini").AsFloat()).Float("leifin", l.FieldByName("leifin").AsFloat());
        row.Insert();

        somas.valbascalcicms += baseIcms;
        somas.valicms += valorIcms;
        somas.valtrib_sai += valtrib;
        somas.cfop = cfop;
    }
    return std::nullopt;
}
