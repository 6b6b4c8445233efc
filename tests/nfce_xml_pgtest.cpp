// The XML of a document for the DANFCE, fetched over HTTP and validated against the layout's
// schema: an authorised fuel-station document, an off-line contingency one, the simplified regime,
// the tax groups of every CST and PIS/COFINS table, the status gate.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <type_traits>
#include <tuple>

#include "nfce_fixture.h"
#include "nfce_rules.h"
#include "records/nfce.h"
#include "services/nfce/danfe.h"
#include "services/nfce/dmnfce.h"
#include "services/nfce/nfce_texto.h"
#include "process.h"
#include "xml_schema.h"

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

namespace {
// Its parts are state 35, year and month 2612, the emitter's CNPJ, model 65, series 001, number
// 000000015, emission type 1, code 00000015 and check digit 7: 44 digits. It is the key Autorizar
// builds with its default number 15, so changing the date, CNPJ or number there means changing
// this text as well.
const std::string kChave = "35261212345678000195650010000000151000000157";
const std::string kDhEmi = "2026-12-15T10:20:30-03:00";  // the authorised emission time of kChave
const std::string kCsc = "0123456789ABCDEF0123456789ABCDEF";  // the fixture's homologation CSC
const std::string kCscProducao = "FEDCBA9876543210FEDCBA9876543210";  // and its production one

// A printed document parsed for XPath queries. infNFe is looked up at any depth because the root
// is nfeProc when there is a protocol and NFe when there is none. The inf handle points into doc,
// so it is valid only as long as this object lives.
struct Xml {
    pugi::xml_document doc;
    pugi::xml_node inf;
    explicit Xml(const std::string& text) {
        doc.load_string(text.c_str());
        inf = doc.select_node("//infNFe").node();
    }
    // Gives the text of the first match in document order, and an empty string when nothing
    // matches. An expected empty value therefore cannot tell a missing element from an empty one,
    // which is why the tests use Count to assert absence. It reads elements; attributes go through
    // inf.
    std::string At(const char* xpath) const { return doc.select_node(xpath).node().text().as_string(); }
    std::size_t Count(const char* xpath) const { return doc.select_nodes(xpath).size(); }
};

// The tests follow one order: Venda makes the closed sale, Gerar queues its document, then
// Autorizar or the simulator gives it a final status, and Imprimir fetches it. SQL that changes
// the sale has to run before Gerar, and SQL on arqnfc after it.
class NfceXmlTest : public NfceTest {
protected:
    // The XML answered for a document, of the schema `xsd` (its root); every print is checked
    // against the authority's rules as it is fetched (ApiTest::Get).
    std::string Imprimir(const std::string& numctr, int numorc, const char* xsd) {
        HttpResult r = Get("/api/nfce/" + numctr + "/" + std::to_string(numorc));
        // These are EXPECT checks because googletest's ASSERT macros return without a value and
        // cannot stand in a function that returns a string. After a failure the body is still
        // returned, so the caller's own checks run too and add their findings.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "application/xml");
        // SchemaErrors gives an empty string for a valid document; otherwise its text and the
        // whole XML appear in the failure.
        EXPECT_EQ(SchemaErrors(r.body, xsd), "") << r.body;
        return r.body;
    }
    // Authorised as the NFe service leaves it: number, key, protocol and the QR code of the
    // document (its recipient, the emitter's environment and CSC).
    void Autorizar(int numorc, const std::string& extra = "", std::int64_t numnf = 15) {
        // The number serves both as the document's number and as the code inside the key, so a
        // different numnf is enough to get a different key. With 15 the result is kChave.
        const std::string chave =
            MontarChaveAcesso({"35", DateTime::FromDate(2026, 12, 15), "12345678000195", 65, 1, numnf, 1, numnf});
        // The shared tail of the three queries below, so that recipient, total and ICMS are read
        // from the same sale's document.
        const std::string where = " FROM arqnfc WHERE numorc = " + std::to_string(numorc);
        // The CPF wins when it is not blank, otherwise the CNPJ is taken, and with neither the
        // result is empty, for an unidentified consumer. Punctuation is removed: 123.456.789-09
        // becomes 12345678909, the form the XML carries.
        const std::string cDest = Erp("SELECT CASE WHEN TRIM(COALESCE(cpfcli, '')) <> '' THEN "
                                      "regexp_replace(cpfcli, '[^0-9]', '', 'g') ELSE "
                                      "regexp_replace(COALESCE(cnpjcli, ''), '[^0-9]', '', 'g') END" + where);
        // The environment is read at the moment of the call, and it selects the CSC the hash is
        // made with. A test that moves the emitter to production must do so before calling
        // Autorizar, or the QR code and the printed document would disagree.
        const bool producao = Erp("SELECT webserviceambiente FROM arqemitentes") == "PRODUCAO";
        // The FM format drops the padding and keeps at least one integer digit and two decimals,
        // so 90 gives 90.00 and zero gives 0.00. The hash covers the parameters as text, so the
        // amounts need the same spelling as in the document.
        const std::string qr = QrCodeNFCe(chave, kDhEmi, Erp("SELECT to_char(valtotnota, 'FM9999999990.00')" + where),
                                          Erp("SELECT to_char(valicms, 'FM9999999990.00')" + where), cDest, producao,
                                          producao ? kCscProducao : kCsc);
        // The extra text is pasted into the SET list after the QR code, so it must be empty or
        // begin with a comma, as in ", valtotcredicms = 1234.56". It changes only what the row
        // stores; the QR code was computed before it.
        dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'A', numnf = '" + std::to_string(numnf) + "', nfechave = '" + chave +
                     "', nfenumprotocolo = '135260000000015', qrcode = '" + qr + "' " + extra +
                     " WHERE numorc = " + std::to_string(numorc));
    }
    // The print route wants the control number together with the sale's number, and this finds the
    // first from the second. It is meant for a sale with one document; where a sale is generated
    // twice, the test looks its document up by status.
    std::string NumCtr(int numorc) { return Erp("SELECT numctr FROM arqnfc WHERE numorc = " + std::to_string(numorc)); }
};
}  // namespace

TEST_F(NfceXmlTest, AnAuthorisedFuelStationDocument) {
    // The payments add up to the net total: 40 cash less 5 change, 45 on cards and 10 on account
    // make 90, which is 100 less the discount of 10. The card row does not tell credit from debit;
    // the two arqtranstef rows do, splitting 45 into 30 and 15.
    Venda(5001, 10, R"(INSERT INTO arqfecpagamentos (numorc, codforpg, desforpg, valpago, numdoc, valdoc)
                       VALUES (5001, 'DH', 'DINHEIRO', 40, '1', 40), (5001, 'CR', 'CARTAO', 45, '2', 45),
                              (5001, 'TR', 'TROCO', 5, '3', 5), (5001, 'CN', 'CONVENIOS', 10, '4', 10);
                       INSERT INTO arqtranstef (idlantrans, numorc, tipcredeb, numdoc, valtransacao)
                       VALUES (1, 5001, 'C', 'DOC1', 30), (2, 5001, 'D', 'DOC2', 15);)");
    ASSERT_EQ(Gerar(5001), R"({"mensagem":"SUCESSO"})");
    Autorizar(5001);
    // A stored protocol makes the answer a processed document, so the schema is the one rooted at
    // nfeProc. The tests without a protocol use nfe_v3.10.xsd.
    const Xml x(Imprimir(NumCtr(5001), 5001, "procNFe_v3.10.xsd"));

    EXPECT_STREQ(x.doc.first_child().name(), "nfeProc");
    EXPECT_EQ(x.At("/nfeProc/protNFe/infProt/cStat"), "100");
    EXPECT_EQ(x.At("/nfeProc/protNFe/infProt/chNFe"), kChave);
    EXPECT_EQ(x.At("/nfeProc/protNFe/infProt/nProt"), "135260000000015");
    // The document's key is the stored one, and the emission time the one its QR code was
    // authorised with.
    EXPECT_EQ(std::string(x.inf.attribute("Id").as_string()), "NFe" + kChave);
    // The last digit of kChave, repeated in the identification group.
    EXPECT_EQ(x.At("//ide/cDV"), "7");
    EXPECT_EQ(x.At("//ide/tpEmis"), "1");
    EXPECT_EQ(x.At("//ide/tpAmb"), "2");
    // The same values are written differently here and in the key: the number is 15 here and
    // 000000015 there, the series 1 and 001. Only the code keeps its zeros, with eight digits in
    // both.
    EXPECT_EQ(x.At("//ide/nNF") + "|" + x.At("//ide/cNF") + "|" + x.At("//ide/serie"), "15|00000015|1");
    EXPECT_EQ(x.At("//ide/dhEmi"), kDhEmi);
    EXPECT_EQ(x.At("//emit/CNPJ") + "|" + x.At("//emit/IE") + "|" + x.At("//emit/enderEmit/CEP"),
              "12345678000195|244123457785|13010000");
    EXPECT_EQ(x.Count("//dest"), 0u) << "an unidentified consumer";

    // Items in reading order of the stored rows; the fuel group only on the 5656 lines.
    ASSERT_EQ(x.Count("//det"), 3u);
    EXPECT_EQ(x.Count("//det/prod/comb"), 2u);
    EXPECT_EQ(x.At("//det[prod/cProd='1']/prod/comb/cProdANP"), "320102001");
    EXPECT_EQ(x.At("//det[prod/cProd='1']/prod/comb/encerrante/vEncIni"), "1234.500");
    EXPECT_EQ(x.At("//det[prod/cProd='1']/prod/comb/encerrante/nTanque"), "1");
    // The sale's discount of 10.00 is spread over the items, and this is the share of the first
    // line of product 1.
    EXPECT_EQ(x.At("//det[prod/cProd='1']/prod/vDesc"), "3.33");
    EXPECT_EQ(x.At("//det[prod/cProd='1']/prod/vUnCom"), "6.1990");
    EXPECT_EQ(x.At("//det[prod/cProd='1']/imposto/ICMS/ICMS60/CST"), "60");
    EXPECT_EQ(x.At("//det[prod/cProd='1']/imposto/PIS/PISNT/CST"), "04");
    EXPECT_EQ(x.At("//det[prod/cProd='LUB-1540']/prod/cEAN"), "7891234500011");
    // 5.40 at 18% means a base of 30.00. It is also the whole ICMS of the document in the totals
    // below, as the fuel lines are in ICMS60 and add nothing to it.
    EXPECT_EQ(x.At("//det[prod/cProd='LUB-1540']/imposto/ICMS/ICMS00/vICMS"), "5.40");
    EXPECT_EQ(x.At("//det[prod/cProd='LUB-1540']/imposto/ICMS/ICMS00/pICMS"), "18.00");
    EXPECT_EQ(x.Count("//det/imposto/IPI"), 0u) << "model 65 carries no IPI group";
    EXPECT_EQ(x.At("//det[prod/cProd='LUB-1540']/imposto/PIS/PISAliq/pPIS"), "1.6500");
    EXPECT_EQ(x.At("//det[prod/cProd='LUB-1540']/imposto/vTotTrib"), "7.65");

    // The net value is the products less the discount, 100.00 - 10.00 = 90.00, and the payments
    // further down must reach the same 90.00.
    EXPECT_EQ(x.At("//ICMSTot/vProd") + "|" + x.At("//ICMSTot/vDesc") + "|" + x.At("//ICMSTot/vNF") + "|" +
                  x.At("//ICMSTot/vICMS") + "|" + x.At("//ICMSTot/vTotTrib"),
              "100.00|10.00|90.00|5.40|26.55");
    std::string pags;
    // Joined in document order, so the comparison also fixes the order of the payments and shows
    // an extra or missing one.
    for (auto p : x.doc.select_nodes("//pag"))
        pags += std::string(p.node().child_value("tPag")) + "=" + p.node().child_value("vPag") + " ";
    EXPECT_EQ(pags, "01=35.00 03=30.00 04=15.00 99=10.00 ") << "the change (5.00) comes off the cash";
    EXPECT_THAT(x.At("//infAdic/infCpl"),
                HasSubstr("Ref. No. Controle: 0000005001;Vendedor: 002 - FERNANDA FRENTISTA;Placa:ABC1D23 KM:152000;"));
    EXPECT_THAT(x.At("//infNFeSupl/qrCode"), HasSubstr("chNFe=" + kChave));
}

TEST_F(NfceXmlTest, AnOffLineContingencyDocumentWithoutProtocol) {
    Venda(5005);
    ASSERT_EQ(Gerar(5005, true), R"({"mensagem":"SUCESSO"})");
    // The stored QR code is deliberately too short for the layout. Nothing sets a protocol, so the
    // document is expected alone, with NFe as its root. The statement has no WHERE because this
    // test has a single document.
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'T', numnf = '16', qrcode = 'https://curto?chNFe=1'");
    const Xml x(Imprimir(NumCtr(5005), 5005, "nfe_v3.10.xsd"));
    EXPECT_STREQ(x.doc.first_child().name(), "NFe");
    EXPECT_EQ(x.At("//ide/tpEmis"), "9");
    // The Id starts with the three letters NFe, and 34 digits of the key come before the emission
    // type (2 + 4 + 14 + 2 + 3 + 9), which puts it at offset 37.
    EXPECT_EQ(std::string(x.inf.attribute("Id").as_string()).substr(37, 1), "9") << "the emission type in the key";
    EXPECT_EQ(x.At("//ide/xJust"), "PROBLEMA TECNICOS DE INFRA-ESTRUTURA");
    EXPECT_EQ(x.At("//ide/dhCont").substr(0, 10), Erp("SELECT current_date"));
    EXPECT_EQ(x.Count("//infNFeSupl"), 0u) << "a QR code that cannot satisfy the layout is left out";
    // This sale was made without payment rows of its own, so the full 100.00 is expected as one
    // cash payment.
    EXPECT_EQ(x.At("//pag/tPag") + "=" + x.At("//pag/vPag"), "01=100.00") << "the document's cash row";
}

TEST_F(NfceXmlTest, TheSimplifiedRegimeAndAnIdentifiedRecipient) {
    // The regime is set before the sale and the document exist, so that generating and printing
    // both work with the simplified one.
    dbs_.ExecErp("UPDATE arqemitentes SET codregtrib = 1");
    // The CPF is stored with punctuation on purpose: the XML below must show the digits alone, and
    // Autorizar strips it the same way for the QR code.
    Venda(5003, 0, "UPDATE arqfec SET codcli = '000002', cpfcli = '123.456.789-09' WHERE numorc = 5003");
    ASSERT_EQ(Gerar(5003), R"({"mensagem":"SUCESSO"})");
    // These credit values feed the additional information checked at the end, where they must
    // appear in regional format: 1234.56 as 1.234,56 and 2.5 with four decimals as 2,5000.
    Autorizar(5003, ", valtotcredicms = 1234.56, alqtotcredicms = 2.5");
    const Xml x(Imprimir(NumCtr(5003), 5003, "procNFe_v3.10.xsd"));
    EXPECT_EQ(x.At("//emit/CRT"), "1");
    // The document has three items. The two fuel lines fall in ICMSSN500 and the lubricant,
    // checked next, in ICMSSN102.
    EXPECT_EQ(x.Count("//ICMSSN500"), 2u);
    EXPECT_EQ(x.At("//det[prod/cProd='LUB-1540']/imposto/ICMS/ICMSSN102/CSOSN"), "102");
    EXPECT_EQ(x.At("//dest/CPF") + "|" + x.At("//dest/xNome") + "|" + x.At("//dest/enderDest/cMun") + "|" +
                  x.At("//dest/enderDest/CEP") + "|" + x.At("//dest/enderDest/nro") + "|" + x.At("//dest/indIEDest"),
              "12345678909|MARIA|3509502|13010100|120A|9");
    EXPECT_THAT(x.At("//infAdic/infCpl"),
                HasSubstr("Valor do Credito do ICMS: 1.234,56 - Correspondente à Alíquota de 2,5000%;"));
}

TEST_F(NfceXmlTest, TaxGroupsOfEveryCodeAndThePaymentsOfAPostedDocument) {
    // One item per row. The first digit of codcst is the origin and the other two are the CST, so
    // 141 is origin 1 with CST 41. The tab value is used for both PIS and COFINS, and icms and pis
    // are the group names expected in the XML.
    struct Case {
        const char* codcst;
        const char* tab;
        const char* icms;
        const char* pis;
    };
    // Several codes share a group: 40, 41 and 50 go to ICMS40, while 80 goes to ICMS90 and the
    // unreadable ZZ to ICMS00. For PIS, the unknown 77, the blank and 05 end in PISAliq, and 50
    // and 99 in PISOutr.
    const Case cases[] = {
        {"000", "01", "ICMS00", "PISAliq"}, {"010", "02", "ICMS10", "PISAliq"}, {"020", "50", "ICMS20", "PISOutr"},
        {"030", "03", "ICMS30", "PISQtde"}, {"040", "04", "ICMS40", "PISNT"},   {"141", "06", "ICMS40", "PISNT"},
        {"050", "07", "ICMS40", "PISNT"},   {"051", "99", "ICMS51", "PISOutr"}, {"060", "77", "ICMS60", "PISAliq"},
        {"070", "", "ICMS70", "PISAliq"},   {"090", "09", "ICMS90", "PISNT"},   {"280", "08", "ICMS90", "PISNT"},
        {"9ZZ", "05", "ICMS00", "PISAliq"},
    };
    json::array itens;
    int n = 0;
    // The increment of n comes first in the braces, and a braced list is evaluated left to right,
    // so the later uses of n see the item's own number. Moving the id further down would shift the
    // names and the special cases. Item 2 alone has substitution tax (20% of 25 is 5), and item 1
    // alone has IPI (10% of 20 is 2).
    for (const Case& c : cases)
        itens.push_back(json::object{{"id", ++n}, {"numctr", 9500}, {"codgru", "0002"}, {"codpro", "000001"},
                                     {"codfis", "P" + std::to_string(n)}, {"nompro", "ITEM  DE\tTESTE ☃"},
                                     {"codncm", "27101932"}, {"codcst", c.codcst}, {"codcfop", "5102"},
                                     {"unipro", "UN"}, {"valuni", 10}, {"valtot", 20}, {"qtditem", 2},
                                     {"valtotliq", 20}, {"valbascalcicms", 20}, {"alqicms", 18}, {"valicms", 3.6},
                                     {"valsubst", n == 2 ? 5 : 0}, {"valbascalcsubst", n == 2 ? 25 : 0},
                                     {"alqsubst", n == 2 ? 20 : 0}, {"tabpis", c.tab}, {"alqpis", 1.65},
                                     {"valpis", 0.33}, {"tabcofins", c.tab}, {"alqcofins", 7.6}, {"valcofins", 1.52},
                                     {"tabipi", n == 1 ? "50" : ""}, {"alqipi", n == 1 ? 10 : 0},
                                     {"valipi", n == 1 ? 2 : 0}, {"valdesc", 0}, {"valtrib_sai", 1}});
    // Item 14 is the fee line. Its group and product codes are zeros and its NCM is the short 00,
    // so it shows that such a line prints under the schema and keeps its taxes.
    itens.push_back(json::object{{"id", ++n}, {"numctr", 9500}, {"codgru", "0000"}, {"codpro", "000000"},
                                 {"codfis", "SERV"}, {"nompro", "SERVICO"}, {"codncm", "00"}, {"codcst", "000"},
                                 {"codcfop", "5102"}, {"unipro", "UN"}, {"valuni", 1}, {"valtot", 1}, {"qtditem", 1},
                                 {"valicms", 9}, {"alqicms", 18}, {"tabpis", "01"}, {"valpis", 5}});
    // Cash of 248 less the change of 2 gives 246; with 5, 4, 3 and 8 that makes 266, the
    // document's total. That total is 13 x 20 + 5 + 1, and item 1's IPI of 2 is not part of it.
    json::array pagamentos;
    for (auto [tipo, valor] : std::initializer_list<std::pair<const char*, double>>{
             {"DINHEIRO", 248}, {"CARTAOCREDITO", 5}, {"CARTAODEBITO", 4}, {"CHEQUE", 3}, {"TROCO", 2}, {"VALE", 8}})
        pagamentos.push_back(json::object{{"numctr", 9500}, {"nfce_destppag", tipo}, {"valpag", valor}});
    // 13 items of 20.00, 5.00 of ST on the second, the fee of 1.00.
    json::object doc{{"numctr", 9500}, {"numorc", 8500}, {"datemi", "2026-12-15T00:00:00.000Z"}, {"tipentsai", "S"},
                     {"nomcfop", "VENDAS"}, {"nfe_finalidadeemissao", "OUTRA"}, {"numnf", "77"},
                     {"cpfcli", "12345678909"}, {"razcli", "A"}, {"valtotnota", 266}, {"Itens", itens},
                     {"Pagamentos", pagamentos}};
    ASSERT_EQ(Post("/api/nfce", json::serialize(doc)).status, 201);
    // The status 4 is the one the receipt test shows as denied; with a protocol stored, the XML is
    // still printed as a processed document.
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = '4', nfenumprotocolo = '135260000000099'");
    const Xml x(Imprimir("9500", 8500, "procNFe_v3.10.xsd"));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The item's number in the XML is its place in the posted list starting at 1, hence i + 1
        // for case i.
        pugi::xml_node det = x.doc.select_node(("//det[@nItem='" + std::to_string(i + 1) + "']").c_str()).node();
        pugi::xml_node icms = det.child("imposto").child("ICMS").first_child();
        EXPECT_STREQ(icms.name(), cases[i].icms) << cases[i].codcst;
        EXPECT_STREQ(det.child("imposto").child("PIS").first_child().name(), cases[i].pis) << cases[i].tab;
        // The COFINS group is expected to be the twin of the PIS one, so its name is built from
        // it: PISAliq without its first three letters is Aliq, giving COFINSAliq.
        EXPECT_STREQ(det.child("imposto").child("COFINS").first_child().name(),
                     ("COFINS" + std::string(cases[i].pis).substr(3)).c_str())
            << cases[i].tab;
    }
    EXPECT_EQ(x.At("//det[@nItem='2']/imposto/ICMS/ICMS10/vICMSST"), "5.00");
    // A group by quantity states an amount per unit instead of a percentage: 0.33 of PIS over 2
    // units is 0.1650.
    EXPECT_EQ(x.At("//det[@nItem='4']/imposto/PIS/PISQtde/vAliqProd"), "0.1650");
    EXPECT_EQ(x.At("//det[@nItem='12']/imposto/ICMS/ICMS90/orig"), "2");
    EXPECT_EQ(x.At("//det[@nItem='12']/imposto/ICMS/ICMS90/CST"), "90") << "CST 80 has no group of its own";
    EXPECT_EQ(x.At("//det[@nItem='9']/imposto/PIS/PISAliq/CST"), "01") << "an unknown table keeps CST 01 with zeros";
    EXPECT_EQ(x.Count("//det/imposto/IPI"), 0u) << "model 65 carries no IPI group, whatever the item holds";
    EXPECT_EQ(x.At("//det[@nItem='14']/imposto/ICMS/ICMS00/vICMS") + "|" +
                  x.At("//det[@nItem='14']/imposto/PIS/PISAliq/vPIS"),
              "9.00|5.00")
        << "a fee line (group 0000, product 000000) carries the taxes its row holds";
    // The tab becomes a space and the snowman a question mark, while the two spaces in a row stay.
    // Cleaning the text replaces characters one by one and does not collapse blanks.
    EXPECT_EQ(x.At("//det[@nItem='1']/prod/xProd"), "ITEM  DE TESTE ?");
    EXPECT_EQ(x.At("//ide/finNFe"), "1");
    EXPECT_EQ(x.At("//dest/CPF"), "12345678909");
    EXPECT_EQ(x.Count("//dest/xNome"), 0u) << "a one-letter name cannot satisfy the layout";
    std::string pags;
    for (auto p : x.doc.select_nodes("//pag"))
        pags += std::string(p.node().child_value("tPag")) + "=" + p.node().child_value("vPag") + " ";
    // The order is that of the posted payments, so the cheque (02) comes after the cards, and the
    // voucher has no code of its own here and goes to 99.
    EXPECT_EQ(pags, "01=246.00 03=5.00 04=4.00 02=3.00 99=8.00 ") << "the change (2.00) comes off the cash";
}

// Also: the route's reads go out together on the event loop's session, and what it answers from
// them (refusals, the XML, an error of the rows) is what the route answers alone on a worker.
TEST_F(NfceXmlTest, TheStatusGateAndWhatStopsThePrinting) {
    Venda(5020);
    ASSERT_EQ(Gerar(5020), R"({"mensagem":"SUCESSO"})");
    const std::string numctr = NumCtr(5020);
    // Fetches again at each call, so each check sees the row as the UPDATE just before it left it.
    auto body = [&] { return Body("/api/nfce/" + numctr + "/5020"); };
    EXPECT_EQ(body(), R"({"mensagem":"Não é possível imprimir pois a situação do Registro é Aguarde... NFCe em processamento"})");
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'C'");
    // Status C has no description to add, so the message ends after "é". The next check shows that
    // a document that does not exist gets the very same answer.
    EXPECT_EQ(body(), R"({"mensagem":"Não é possível imprimir pois a situação do Registro é "})");
    EXPECT_EQ(Body("/api/nfce/1/999"), R"({"mensagem":"Não é possível imprimir pois a situação do Registro é "})");
    // Status A opens the gate, so the request now gets as far as the entry-or-exit type and stops
    // there. With the old status the gate would answer first and hide this error.
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'A', numnf = '20', tipentsai = 'X'");
    EXPECT_EQ(body(), R"({"mensagem":"Ocorreceu um Erro ao Tentar definir o tipo da nota entrada ou saída"})");

    dbs_.ExecErp("UPDATE arqnfc SET tipentsai = 'S', nfe_formaemissao = 'SCAN'");
    // The row is authorised but has no protocol, so the document comes alone and under the plain
    // schema. The SCAN form brings series 900 and a reason of its own.
    const std::string scanBody = Imprimir(numctr, 5020, "nfe_v3.10.xsd");
    const Xml scan(scanBody);
    EXPECT_EQ(scan.At("//ide/serie") + "|" + scan.At("//ide/xJust"), "900|SERVIDOR DO ESTADO INOPERANTE");
    // A contingency document is stamped with the time it is made: compared without its stamps,
    // which differ when two makings straddle a second.
    const auto unstamped = [](std::string xml) {
        // Replaces the text between the opening and closing tag by a dash. The opening tag is the
        // name plus two characters, so the text of dhEmi starts 7 after the find, and the same 7
        // is taken off the length. A document without the tag stays as it is.
        for (const std::string tag : {"dhEmi", "dhCont"}) {
            const auto open = xml.find("<" + tag + ">");
            const auto close = xml.find("</" + tag + ">");
            if (open != std::string::npos && close != std::string::npos)
                xml.replace(open + tag.size() + 2, close - open - tag.size() - 2, "-");
        }
        return xml;
    };
    std::string alone;
    // The function returns an error text, empty on success, and puts the XML in its last argument.
    EXPECT_EQ(TDmNFCe::ImprimirNFCe(std::stoi(numctr), 5020, alone), "");
    EXPECT_EQ(unstamped(alone), unstamped(scanBody)) << "the route alone";
    EXPECT_EQ(unstamped(BatchedBody("/api/nfce/" + numctr + "/5020", TDmNFCe::kLeiturasImpressao)), unstamped(alone))
        << "the six reads in one batch";
    // A column added to a table read whole: the statements prepared before no longer fit it, and
    // the sessions that had them (the pool's and the loops') prepare them again.
    dbs_.ExecErp("ALTER TABLE arqnfc ADD COLUMN xobservacao_extra integer");
    // One request would exercise one session only, so eight are sent to give others their turn.
    // The text compared was made before the column existed: a column the program does not know
    // must leave the document unchanged.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(unstamped(Body("/api/nfce/" + numctr + "/5020")), unstamped(alone)) << i;
    EXPECT_EQ(unstamped(BatchedBody("/api/nfce/" + numctr + "/5020", TDmNFCe::kLeiturasImpressao)), unstamped(alone))
        << "batched again";

    // The hyphen makes the CEP unreadable as a number. Unlike the refusals above, which answer
    // with a message, this is an error with status 500 and a class name. It comes last because the
    // emitter's row stays broken for any later print.
    dbs_.ExecErp("UPDATE arqemitentes SET cepemp = '13010-000'");
    HttpResult r = Get("/api/nfce/" + numctr + "/5020");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body).at("classname"), "EConvertError");
}

TEST(NfceNumbers, KeysAndFixedDecimals) {
    // The weights 2 to 9 repeat from the right. For this key the weighted sum is 499, the
    // remainder by 11 is 4, and 11 - 4 gives 7. The other two keys differ in number and code, and
    // each gets another digit.
    EXPECT_EQ(DigitoModulo11("3526121234567800019565001000000015100000001"), 7);
    EXPECT_EQ(DigitoModulo11("3526121234567800019565001000000016100000001"), 4);
    EXPECT_EQ(DigitoModulo11("3526121234567800019565001000000023900000002"), 2);
    // The CNPJ is accepted with its punctuation and written as digits. The number 15 and the code
    // 1 are separate fields here, so the key ends in 000000015, 1, 00000001 and the check digit.
    EXPECT_EQ(MontarChaveAcesso({"35", DateTime::FromDate(2026, 12, 15), "12.345.678/0001-95", 65, 1, 15, 1, 1}),
              "35261212345678000195650010000000151000000017");
    struct Case {
        double v;
        int casas;
        const char* ponto;
        const char* regional;
    };
    // Halves go away from zero (0.005 to two places is 0.01), missing decimals are filled (2 gives
    // 2.0000), and with no decimals the separator goes as well. The regional form swaps point and
    // comma and groups thousands: 1234567.5 becomes 1.234.568.
    for (const Case c : {Case{1234.565, 2, "1234.57", "1.234,57"}, {0.005, 2, "0.01", "0,01"}, {2, 4, "2.0000", "2,0000"},
                         {-3.3349, 2, "-3.33", "-3,33"}, {1234567.5, 0, "1234568", "1.234.568"}}) {
        EXPECT_EQ(DecimalPonto(c.v, c.casas), c.ponto) << c.v;
        EXPECT_EQ(FormatarDecimal(c.v, c.casas, true), c.regional) << c.v;
    }
}

namespace {
// The NFe-service simulator run once over the test's ERP database.
int RodarSimulador(const TestDatabases& dbs) {
    // The simulator is a separate process that gets the database through its environment, so it
    // works on the same rows as the server. With --once it ends by itself, and the callers expect
    // exit code 0 within 30 seconds; what it changed can be read as soon as this returns.
    const PgCluster& c = TestCluster();
    Child sim(NFCE_SIM, {"--once"},
              {{"NFCE_ERP_HOST", c.host}, {"NFCE_ERP_DB", dbs.Erp()}, {"NFCE_DB_PORT", std::to_string(c.port)},
               {"NFCE_DB_USER", c.user}, {"NFCE_DB_PASSWORD", ""}});
    return sim.Wait(std::chrono::seconds(30));
}
}  // namespace

TEST_F(NfceXmlTest, TheRoadFromTheCouponToAPrintableDocument) {
    // The device's terminal and the number sequence are seeded by hand, because this test builds
    // its sale through the routes and does not call Venda.
    dbs_.ExecErp("INSERT INTO sistemamobile (imei, xNumTerminalNFCe) VALUES ('IMEI1', '001'); "
                 "INSERT INTO numeros VALUES (1)");
    // Two fills of one pump with readings that follow on: 1234.5 to 1244.5 is 10 L and 1244.5 to
    // 1264.5 is 20 L. Both are still open, with no sale number and a pending console row, so the
    // coupon can take them.
    dbs_.ExecFe(R"(
        INSERT INTO arqest (codgru, codpro, nompro, simbtot, icms, alqredicms, preven, pnivel2, pnivel3, pnivel4, precus,
                            precus2)
        VALUES ('0001', '000001', 'GASOLINA COMUM', 'F', 0, 0, 6.199, 6.1, 6.0, 5.9, 5.3, 5.31);
        INSERT INTO arqtanques VALUES ('T01', '0001', '000001', 'GASOLINA');
        INSERT INTO arqbombas VALUES ('B01', 'T01', 6.199, '1', '01', '01');
        INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf,
                                    cancelado, manual)
        VALUES (1001, 'B01', current_date, '08:00:00', 1, 0, 10, 'S', 1234.5, 1244.5, '001', 'N', 'N'),
               (1002, 'B01', current_date, '08:05:00', 1, 0, 20, 'S', 1244.5, 1264.5, '001', 'N', 'N');
        INSERT INTO arqconsole (numaba, status) VALUES (1001, 'PENDENTE'), (1002, 'PENDENTE');
        INSERT INTO arqnumeros VALUES (1);
        INSERT INTO posto_wfuel VALUES ('N');
    )");
    // Open and close a coupon of the two fills; the device sends 1 L for the second, which the
    // pump recorded as 20 L: the pump's litres are sold.
    const int numorc = std::stoi(Body("/api/gerarid/NUMORC"));
    json::array itens;
    // For the second fill the device sends 1 L while its readings still span 20. Sold as recorded,
    // 30 L at 6.199 give 185.97; taken from the device, 11 L would give 68.19. The total answered
    // on opening therefore tells which quantity was used.
    for (auto [numaba, litros, ini, enviados] :
         {std::tuple{1001, 10.0, 1234.5, 10.0}, std::tuple{1002, 20.0, 1244.5, 1.0}})
        itens.push_back(json::object{{"numaba", numaba}, {"codgru", "0001"}, {"codpro", "000001"},
                                     {"nompro", "GASOLINA COMUM"}, {"codbom", "B01"}, {"codbompaf", "01"},
                                     {"codbicpaf", "02"}, {"codtan", "T01"}, {"qtdbai", enviados}, {"leiini", ini},
                                     {"leifin", ini + litros}});
    json::object cupom{{"numorc", numorc},    {"nivel", "1"},      {"codecf", "001"}, {"codusuinc", 7},
                       {"codcli", "999999"},  {"nomcli", "CONSUMIDOR"}, {"condicoes", "V"}, {"codven", "002"},
                       {"Itens", itens}};
    ASSERT_EQ(Post("/api/cupom/abrir", json::serialize(cupom)).body, R"({"mensagem":"SUCESSO","valtot":"185,97"})");
    // Closing answers with an empty body on success. The document can be generated only from a
    // closed sale, so a failure here ends the test.
    ASSERT_EQ(Body("/api/cupom/fechar/" + std::to_string(numorc)), "");

    // The NFC-e: queued, processed by the service, printable.
    ASSERT_EQ(Gerar(numorc), R"({"mensagem":"SUCESSO"})");
    const std::string numctr = NumCtr(numorc);
    // The status goes from P, queued, to A once the service has run, and the control number must
    // stay the same on both sides of the run.
    EXPECT_EQ(Body("/api/consultar/nfce/" + std::to_string(numorc)),
              R"({"status":"P","numctr":")" + numctr + R"("})");
    ASSERT_EQ(RodarSimulador(dbs_), 0);
    // The service must also have taken its entry off the queue, or the next run in this test would
    // meet it again.
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa"), 0);
    EXPECT_EQ(Body("/api/consultar/nfce/" + std::to_string(numorc)),
              R"({"status":"A","numctr":")" + numctr + R"("})");
    const Xml x(Imprimir(numctr, numorc, "procNFe_v3.10.xsd"));
    EXPECT_EQ("NFe" + x.At("//protNFe/infProt/chNFe"), x.inf.attribute("Id").as_string())
        << "the service's key is the document's";
    EXPECT_EQ(x.Count("//infNFeSupl/qrCode"), 1u);
    EXPECT_EQ(x.Count("//det/prod/comb/encerrante"), 2u);
    // The 20 L sold and the meter readings come from the pump's record, so their difference,
    // 1264.500 - 1244.500, matches the quantity printed.
    EXPECT_EQ(x.At("//det[@nItem='2']/prod/qCom") + "|" + x.At("//det[@nItem='2']/prod/comb/encerrante/vEncIni") +
                  "|" + x.At("//det[@nItem='2']/prod/comb/encerrante/vEncFin"),
              "20.0000|1244.500|1264.500");
    EXPECT_EQ(x.At("//ICMSTot/vNF"), "185.97");

    // A document sent by the device goes the same way.
    json::object doc{{"numctr", 9700}, {"numorc", 9700}, {"datemi", "2026-12-15T00:00:00.000Z"}, {"tipentsai", "S"},
                     {"nomcfop", "VENDAS"}, {"nfestatus", "D"}, {"valtotnota", 3.5}, {"valtotprod", 3.5},
                     {"Itens", json::array{json::object{{"numctr", 9700}, {"codgru", "0003"}, {"codpro", "000001"},
                                                        {"codfis", "AGUA-500"}, {"nompro", "AGUA MINERAL 500ML"},
                                                        {"codncm", "22011000"}, {"codcst", "060"},
                                                        {"codcfop", "5405"}, {"unipro", "UN"}, {"valuni", 3.5},
                                                        {"valtot", 3.5}, {"qtditem", 1}, {"tabpis", "04"},
                                                        {"tabcofins", "04"}}}},
                     {"Pagamentos", json::array{json::object{{"numctr", 9700}, {"nfce_destppag", "DINHEIRO"},
                                                             {"valpag", 3.5}}}}};
    ASSERT_EQ(Post("/api/nfce", json::serialize(doc)).status, 201);
    EXPECT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numctr = 9700"), "P");
    ASSERT_EQ(RodarSimulador(dbs_), 0);
    EXPECT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numctr = 9700"), "A");
    // Called for the checks inside it: status, schema and rules. The text it returns is not
    // needed.
    Imprimir("9700", 9700, "procNFe_v3.10.xsd");

    // Off-line contingency: the service leaves it in "T" without protocol; the document alone.
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'C' WHERE numorc = " + std::to_string(numorc));
    ASSERT_EQ(Gerar(numorc, true), R"({"mensagem":"SUCESSO"})");
    ASSERT_EQ(RodarSimulador(dbs_), 0);
    // Looked up by its status, not with NumCtr, because this sale was generated twice. The check
    // for an empty result comes before the number is used in the route.
    const std::string contingencia = Erp("SELECT numctr FROM arqnfc WHERE nfestatus = 'T'");
    ASSERT_FALSE(contingencia.empty());
    const Xml t(Imprimir(contingencia, numorc, "nfe_v3.10.xsd"));
    EXPECT_EQ(t.At("//ide/tpEmis"), "9");
    // Here the service made the QR code, so it satisfies the layout and is kept, unlike the short
    // one written by hand in the earlier contingency test.
    EXPECT_EQ(t.Count("//infNFeSupl/qrCode"), 1u);
}

// Documents of every kind, each taken through the NFe-service simulator and printed: the XML must
// pass the schema and the authority's rules (the QR code's hash included).
TEST_F(NfceXmlTest, EveryKindOfDocumentPassesTheAuthoritysRules) {
    // The extra SQL runs inside Venda, so generation already sees it. The contingencia flag
    // selects both the way the document is generated and the schema it is checked with.
    struct Case {
        const char* name;
        int numorc;
        std::string extra;      // SQL after the closed sale
        bool contingencia;
        std::function<void(const Xml&)> check;
    };
    // In the first case 60 in cash less 15 of change is 45, and the cards add 45, which makes the
    // net 90. The two card rows hold 25 and 20, but the transactions say 30 and 15, and those are
    // the amounts the XML must show.
    const Case cases[] = {
        {"fuel with a sale discount, cash with change, two card transactions", 6001,
         R"(INSERT INTO arqfecpagamentos (numorc, codforpg, desforpg, valpago, numdoc)
            VALUES (6001, 'DH', 'DINHEIRO', 60, '1'), (6001, 'CR', 'CARTAO', 25, '2'), (6001, 'CR', 'CARTAO', 20, '3'),
                   (6001, 'TR', 'TROCO', 15, '4');
            INSERT INTO arqtranstef (idlantrans, numorc, tipcredeb, numdoc, valtransacao)
            VALUES (61, 6001, 'C', 'DOC1', 30), (62, 6001, 'D', 'DOC2', 15);
            UPDATE arqfec SET vrdesconto = 10, vrliquido = 90 WHERE numorc = 6001)",
         false,
         [](const Xml& x) {
             std::string pags;
             for (auto p : x.doc.select_nodes("//pag"))
                 pags += std::string(p.node().child_value("tPag")) + "=" + p.node().child_value("vPag") + " ";
             EXPECT_EQ(pags, "01=45.00 03=30.00 04=15.00 ");
             EXPECT_EQ(x.At("//ICMSTot/vDesc"), "10.00");
         }},
        {"a CNPJ customer", 6002, "UPDATE arqfec SET cgccli = '11.222.333/0001-81', nomcli = 'TRANSPORTES X LTDA' "
                                  "WHERE numorc = 6002",
         false, [](const Xml& x) { EXPECT_EQ(x.At("//dest/CNPJ"), "11222333000181"); }},
        {"an out-of-state customer", 6003, "UPDATE arqfec SET cpfcli = '123.456.789-09', estcli = 'RJ' WHERE numorc = 6003",
         false,
         [](const Xml& x) {
             // Although the customer's state is another one, the sale takes place at the pump and
             // stays an internal operation. The customer's state shows only in the CFOP of the two
             // fuel lines, 5667.
             EXPECT_EQ(x.At("//ide/idDest"), "1");
             EXPECT_EQ(x.At("//dest/CPF"), "12345678909");
             EXPECT_EQ(x.Count("//det/prod[CFOP='5667']"), 2u);
         }},
        {"an off-line contingency document", 6004, "", true,
         [](const Xml& x) {
             EXPECT_STREQ(x.doc.first_child().name(), "NFe");
             EXPECT_EQ(x.At("//ide/tpEmis"), "9");
             EXPECT_EQ(x.At("//ide/xJust"), "PROBLEMA TECNICOS DE INFRA-ESTRUTURA");
         }},
    };
    // The cases share one database and run in order, so each has its own sale number, and its
    // queued document is processed before the next sale is made. SCOPED_TRACE puts the case's name
    // in the failures.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Venda(c.numorc, 0, c.extra);
        ASSERT_EQ(Gerar(c.numorc, c.contingencia), R"({"mensagem":"SUCESSO"})");
        ASSERT_EQ(RodarSimulador(dbs_), 0);
        const std::string numctr = NumCtr(c.numorc);
        const Xml x(Imprimir(numctr, c.numorc, c.contingencia ? "nfe_v3.10.xsd" : "procNFe_v3.10.xsd"));
        c.check(x);
        // The document is fetched a second time and the two times compared. A time taken from the
        // clock at printing would pass the schema but would no longer match the one inside the QR
        // code.
        EXPECT_EQ(x.At("//ide/dhEmi"), Xml(Imprimir(numctr, c.numorc, c.contingencia ? "nfe_v3.10.xsd" : "procNFe_v3.10.xsd"))
                                           .At("//ide/dhEmi"))
            << "a reprint shows the authorised emission time";
    }

    // The contingency document once the service transmitted it and got its protocol: the same
    // key, still emission type 9 with its contingency time and reason.
    const std::string chave = Erp("SELECT nfechave FROM arqnfc WHERE numorc = 6004");
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'A', nfenumprotocolo = '135260000000077' WHERE numorc = 6004");
    const Xml autorizada(Imprimir(NumCtr(6004), 6004, "procNFe_v3.10.xsd"));
    EXPECT_EQ(autorizada.At("//protNFe/infProt/chNFe"), chave);
    EXPECT_EQ(std::string(autorizada.inf.attribute("Id").as_string()), "NFe" + chave);
    EXPECT_EQ(autorizada.At("//ide/tpEmis"), "9");
    EXPECT_FALSE(autorizada.At("//ide/dhCont").empty());
}

// The control number and the sale must name the same document; every text, whatever a device
// put in it, leaves the answer well-formed.
TEST_F(NfceXmlTest, PrintingNeverMixesDocumentsAndAlwaysAnswersWellFormedXml) {
    Venda(6101);
    Venda(6102);
    ASSERT_EQ(Gerar(6101), R"({"mensagem":"SUCESSO"})");
    ASSERT_EQ(Gerar(6102), R"({"mensagem":"SUCESSO"})");
    // One run processes both queued documents, so both are printable and the refusals below can
    // only come from the pair of numbers asked for.
    ASSERT_EQ(RodarSimulador(dbs_), 0);
    const std::string semDocumento = R"({"mensagem":"Não é possível imprimir pois a situação do Registro é "})";
    EXPECT_EQ(Body("/api/nfce/" + NumCtr(6101) + "/6102"), semDocumento) << "another sale's document";
    EXPECT_EQ(Body("/api/nfce/424242/6102"), semDocumento) << "a number no document of the sale has";

    // A posted document whose every text member carries control characters.
    const std::string sujo = "A\x01" "B\x1f" "C\x7f";
    // Overwrites the string members, apart from those named in keep, and leaves numbers alone.
    // Both calls pass an empty list, so the fields that need a real value are set again
    // afterwards; setting them before the call would lose them.
    auto sujar = [&](json::object& o, std::initializer_list<const char*> keep) {
        for (auto& kv : o) {
            if (!kv.value().is_string()) continue;
            if (std::find_if(keep.begin(), keep.end(), [&](const char* n) { return kv.key() == n; }) != keep.end())
                continue;
            kv.value() = sujo;
        }
    };
    json::object item;
    // The record itself lists its fields, and those of type std::string get a placeholder for
    // sujar to replace. A text field added to the record later is thus tested without touching
    // this code.
    TArqNFCeItens{}.ForEachField([&](std::string_view name, const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) item[name] = "x";
    });
    sujar(item, {});
    // NCM and CFOP get real codes again, as the layout accepts only digits there; the other texts
    // stay dirty.
    item["codncm"] = "22011000";
    item["codcfop"] = "5405";
    for (auto [k, v] : {std::pair{"numctr", 9800.0}, {"valuni", 3.5}, {"valtot", 3.5}, {"qtditem", 1.0}}) item[k] = v;
    // The pairs above make the control number a floating-point value, so it is written once more
    // as an integer.
    item["numctr"] = 9800;
    json::object pagamento{{"numctr", 9800}, {"valpag", 3.5}, {"nfce_destppag", sujo}, {"codforpg", sujo}};
    json::object doc;
    TArqNFCe{}.ForEachField([&](std::string_view name, const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) doc[name] = "x";
    });
    // From here on, the values that are not free text are restored: dates, amounts, codes, and the
    // flags that steer the printing. A dirty tipentsai, for one, would end in the refusal seen in
    // the status gate test.
    sujar(doc, {});
    doc["numctr"] = 9800;
    doc["numorc"] = 9800;
    doc["datemi"] = "2026-12-15T00:00:00.000Z";
    doc["valtotnota"] = 3.5;
    doc["valtotprod"] = 3.5;
    doc["contingencia"] = "N";
    doc["tipentsai"] = "S";
    doc["numnf"] = "21";
    doc["cepcli"] = "13010100";
    doc["codmuncli"] = "3509502";
    doc["cpfcli"] = "12345678909";
    doc["Itens"] = json::array{item};
    doc["Pagamentos"] = json::array{pagamento};
    const HttpResult posted = Post("/api/nfce", json::serialize(doc));
    ASSERT_EQ(posted.status, 201) << posted.body;
    ASSERT_EQ(RodarSimulador(dbs_), 0);
    const Xml x(Imprimir("9800", 9800, "procNFe_v3.10.xsd"));
    // Each control character becomes a space, and the one left at the end is trimmed, so three
    // letters and two spaces remain.
    EXPECT_EQ(x.At("//det/prod/xProd"), "A B C");
    EXPECT_EQ(x.At("//dest/xNome"), "A B C");
}

namespace {
// The text of the page's element with this id (up to its closing tag), without markup.
std::string Texto(const std::string& page, const std::string& id) {
    const auto at = page.find("id=\"" + id + "\"");
    // A missing element gives a text naming the id, so the failed comparison says at once what the
    // page lacks.
    if (at == std::string::npos) return "(no " + id + ")";
    std::string out;
    for (std::size_t i = page.find('>', at) + 1; i < page.size(); ++i) {
        // The first closing div or span ends the text, so this suits elements that hold no other
        // div or span. Other tags inside, such as line breaks, are skipped and leave no space
        // behind.
        if (page.compare(i, 6, "</div>") == 0 || page.compare(i, 7, "</span>") == 0) break;
        if (page[i] == '<') {
            // Moves to the end of the tag; the loop's own step then goes past it.
            i = page.find('>', i);
            continue;
        }
        out += page[i];
    }
    return out;
}
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on after the whole match, so overlapping occurrences count once.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}
// Splits the 44 digits into eleven groups of four with single spaces and none in front: kChave
// begins 3526 1212 3456.
std::string EmGrupos(const std::string& chave) {
    std::string out;
    for (std::size_t i = 0; i < chave.size(); i += 4) out += (i ? " " : "") + chave.substr(i, 4);
    return out;
}
// Cuts by fixed positions and drops the offset from UTC: 2026-12-15T10:20:30-03:00 gives
// 15/12/2026 10:20:30.
std::string DataHoraBr(const std::string& v) {
    return v.substr(8, 2) + "/" + v.substr(5, 2) + "/" + v.substr(0, 4) + " " + v.substr(11, 8);
}
}  // namespace

// The receipt page and the XML are one document: the key shown is the XML's Id without "NFe",
// the emission time its dhEmi; each kind of document states what the manual asks of it.
TEST_F(NfceXmlTest, TheReceiptPageShowsTheXmlsDocument) {
    // The venda SQL shapes the sale before its document exists, while depois changes the document
    // afterwards and may contain {numctr}, since that number is known only then. The check
    // receives the page, after the comparisons common to the cases.
    struct Case {
        const char* name;
        int numorc;
        std::string venda;   // SQL after the closed sale
        bool contingencia;
        std::string depois;  // SQL on arqnfc once generated and processed
        std::function<void(const std::string& page)> check;
    };
    const Case cases[] = {
        {"authorised, homologation, paid in cash with change, additional information", 6201,
         "INSERT INTO arqfecpagamentos (numorc, codforpg, desforpg, valpago, numdoc, valdoc) VALUES "
         "(6201, 'DH', 'DINHEIRO', 105, '1', 105), (6201, 'TR', 'TROCO', 5, '2', 5)",
         false, "UPDATE arqnfc SET infcomple01 = 'PEDIDO 77', msgnf01 = 'VOLTE SEMPRE' WHERE numctr = {numctr}",
         [](const std::string& p) {
             EXPECT_THAT(p, HasSubstr("id=\"protocolo\">Protocolo de autorização: 135260000000015"));
             EXPECT_THAT(p, HasSubstr("EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL"));
             EXPECT_EQ(Texto(p, "consumidor"), "CONSUMIDOR NÃO IDENTIFICADO");
             EXPECT_EQ(Texto(p, "url-chave"), "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica")
                 << "the state's key consultation for homologation, not the QR code's page";
             // The cash handed over and the change (the XML nets the change off the cash).
             EXPECT_THAT(p, HasSubstr("<tr><td>Dinheiro</td><td class=\"r\">105,00</td></tr>"));
             EXPECT_THAT(p, HasSubstr("<tr id=\"troco\"><td>Troco R$</td><td class=\"r\">5,00</td></tr>"));
             EXPECT_THAT(p, HasSubstr("PEDIDO 77<br>"));
             EXPECT_THAT(Texto(p, "infcpl"), HasSubstr("VOLTE SEMPRE"));
             EXPECT_EQ(Count(p, "class=\"via\""), 1u);
         }},
        {"authorised, production, a consumer with CPF and address, a long product name", 6202,
         "UPDATE arqfec SET cpfcli = '123.456.789-09', nomcli = 'MARIA DA SILVA', "
         "endcli = 'RUA DAS FLORES', numend = '120-A', baicli = 'CENTRO', muncli = 'CAMPINAS', codmun = '3509502', "
         "estcli = 'SP', cepcli = '13010-100' WHERE numorc = 6202;"
         "UPDATE arqemitentes SET webserviceambiente = 'PRODUCAO'",
         false, "UPDATE arqnfcitens SET nompro = 'OLEO LUBRIFICANTE SINTETICO OLEO LUBRIFICANTE SINTETICO 5W30' WHERE numctr = {numctr}",
         [](const std::string& p) {
             // This case's SQL moves the emitter to production, and the change outlasts it because
             // the cases share the database. The contingency case that follows therefore sets
             // homologation again.
             EXPECT_THAT(p, Not(HasSubstr("HOMOLOGAÇÃO")));
             EXPECT_EQ(Texto(p, "consumidor"), "CONSUMIDOR CPF: 123.456.789-09 MARIA DA SILVA");
             // The hyphen of 120-A disappears from the house number, while the CPF, digits only in
             // the XML, is shown with its punctuation.
             EXPECT_EQ(Texto(p, "consumidor-endereco"), "RUA DAS FLORES, 120A, CENTRO, CAMPINAS - SP");
             EXPECT_EQ(Texto(p, "url-chave"), "https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica");
             EXPECT_THAT(p, HasSubstr("OLEO LUBRIFICANTE SINTETICO OLEO LUBRIFICANTE SINTETICO"));
             EXPECT_THAT(p, Not(HasSubstr("id=\"troco\""))) << "no change, no line";
         }},
        {"off-line contingency, not authorised: the consumer's copy and the establishment's", 6203,
         "UPDATE arqemitentes SET webserviceambiente = 'HOMOLOGACAO'", true, "",
         [](const std::string& p) {
             EXPECT_EQ(Count(p, "EMITIDA EM CONTINGÊNCIA<br>Pendente de autorização"), 2u);
             EXPECT_THAT(p, Not(HasSubstr("id=\"protocolo\"")));
             ASSERT_EQ(Count(p, "class=\"via\""), 2u);
             const auto consumidor = p.find(">Via Consumidor<"), estabelecimento = p.find(">Via Estabelecimento<");
             ASSERT_NE(consumidor, std::string::npos);
             ASSERT_NE(estabelecimento, std::string::npos);
             // The consumer's label must stand before the second copy starts and the
             // establishment's after it, which proves both the order and that each label is in its
             // own copy. The angle brackets in the search keep other uses of the words out.
             EXPECT_LT(consumidor, p.find("class=\"via\"", p.find("class=\"via\"") + 1));
             EXPECT_GT(estabelecimento, p.find("class=\"via\"", p.find("class=\"via\"") + 1));
         }},
        {"60 items: a long roll", 6206,
         "INSERT INTO arqbai (numorc, item, codgru, codpro, nompro, numfab, qtdbai, valbai, valtot, valbaibruto, "
         "valtotbruto, valdescitem, perdescitem, codtri, alqicms_s, pertrib_sai, numaba, codbompaf, codbicpaf, codtan, "
         "leiini, leifin, tiporc) SELECT numorc, 10 + g, codgru, codpro, nompro, numfab, qtdbai, valbai, valtot, "
         "valbaibruto, valtotbruto, valdescitem, perdescitem, codtri, alqicms_s, pertrib_sai, numaba, codbompaf, "
         "codbicpaf, codtan, leiini, leifin, tiporc FROM arqbai, generate_series(1, 57) g WHERE numorc = 6206 AND "
         "item = 1; UPDATE arqfec SET vrtotal = vrtotal + 57 * 33.34, vrliquido = vrliquido + 57 * 33.34, "
         "vrvista = vrvista + 57 * 33.34 WHERE numorc = 6206",
         false, "",
         [](const std::string& p) {
             // The sale's 3 items and the 57 copies of its first one. The same SQL raises the
             // sale's totals by 57 x 33.34, so they still agree with the items.
             EXPECT_THAT(p, HasSubstr("<td>Qtde. total de itens</td><td class=\"r\">60</td>"));
         }},
        {"denied", 6204, "", false, "UPDATE arqnfc SET nfestatus = '4' WHERE numctr = {numctr}",
         [](const std::string& p) {
             // Autorizar stored a protocol for this document too, so the status must prevail over
             // it: the page says denied and shows no authorisation.
             EXPECT_THAT(p, HasSubstr("NFC-e DENEGADA"));
             EXPECT_THAT(p, Not(HasSubstr("id=\"protocolo\"")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Venda(c.numorc, 0, c.venda);
        ASSERT_EQ(Gerar(c.numorc, c.contingencia), R"({"mensagem":"SUCESSO"})");
        // The contingency document goes through the simulator and stays without authorisation; the
        // others are authorised by hand. Their sale number is used as document number because a
        // key may have only one QR code across prints, and these documents have different totals.
        if (c.contingencia) ASSERT_EQ(RodarSimulador(dbs_), 0);
        else Autorizar(c.numorc, "", c.numorc);  // each document its own key
        const std::string numctr = NumCtr(c.numorc);
        std::string depois = c.depois;
        // The placeholder is 8 characters long, and its first occurrence alone is replaced, so
        // each SQL text may use it once.
        if (auto at = depois.find("{numctr}"); at != std::string::npos) depois.replace(at, 8, numctr);
        if (!depois.empty()) dbs_.ExecErp(depois);
        const HttpResult xml = Get("/api/nfce/" + numctr + "/" + std::to_string(c.numorc));
        ASSERT_EQ(xml.status, 200);
        const Xml x(xml.body);
        const HttpResult page = Get("/api/nfce/" + numctr + "/" + std::to_string(c.numorc) + "/danfe");
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.Header("content-type"), "text/html;charset=utf-8");
        // The XML fetched just above is the reference. Its Id without the three letters NFe, in
        // groups of four, must be the key a person reads on the receipt.
        EXPECT_EQ(Texto(page.body, "chave"), EmGrupos(std::string(x.inf.attribute("Id").as_string()).substr(3)));
        EXPECT_EQ(Texto(page.body, "emissao"), DataHoraBr(x.At("//ide/dhEmi")));
        EXPECT_THAT(page.body, HasSubstr("<svg class=\"qr\""));
        // The page has to print by itself: no script, and no image, style or link loaded from the
        // network. The consultation address is allowed because it is plain text and not a src or
        // href.
        EXPECT_THAT(page.body, Not(HasSubstr("<script")));
        EXPECT_THAT(page.body, Not(::testing::ContainsRegex("(src|href)=\"?https?:"))) << "nothing from outside";
        c.check(page.body);
        // The manual's divisions in its order: emitter, identification, items, totals with the
        // taxes, the fiscal message with the key, the consumer, the QR code, the additional
        // information.
        std::size_t at = 0;
        for (const char* mark : {"id=\"emitente\"", "id=\"identificacao\"", "id=\"itens\"", "id=\"totais\"",
                                 "id=\"tributos\"", "id=\"url-chave\"", "id=\"chave\"", "id=\"consumidor\"",
                                 "id=\"emissao\"", "<svg class=\"qr\""}) {
            // Each search starts where the previous mark was found, so a mark in the wrong place
            // counts as missing. After a miss the position stays, and the remaining marks are
            // still checked.
            const auto next = page.body.find(mark, at);
            EXPECT_NE(next, std::string::npos) << mark << " after position " << at;
            if (next != std::string::npos) at = next;
        }
        if (const auto infcpl = page.body.find("id=\"infcpl\""); infcpl != std::string::npos) {
            EXPECT_GT(infcpl, page.body.find("<svg class=\"qr\""));
        }
        // Batched on the event loop, the page the route makes alone.
        std::string alone;
        SituacaoNFCe situacao;
        // Besides the XML, the status and the change come back in situacao. The page needs both:
        // the XML has the change already taken off the cash, so 105,00 paid and 5,00 returned
        // could not be told from it.
        ASSERT_EQ(TDmNFCe::ImprimirNFCe(std::stoi(numctr), c.numorc, alone, &situacao), "");
        EXPECT_EQ(BatchedBody("/api/nfce/" + numctr + "/" + std::to_string(c.numorc) + "/danfe?largura=58",
                              TDmNFCe::kLeiturasImpressao),
                  DanfeHtml(alone, {.largura = 58, .status = situacao.status, .troco = situacao.troco}));
    }
    // The status page links the receipts of the authorised ones.
    const std::string status = Page("/status").body;
    EXPECT_THAT(status, HasSubstr("href=\"/api/nfce/" + NumCtr(6201) + "/6201/danfe\""));
    EXPECT_THAT(status, Not(HasSubstr("/6204/danfe"))) << "a denied document is no authorised one";

    // Not printable: the refusal of the XML route, as JSON.
    Venda(6205);
    ASSERT_EQ(Gerar(6205), R"({"mensagem":"SUCESSO"})");
    const HttpResult pendente = Get("/api/nfce/" + NumCtr(6205) + "/6205/danfe");
    // Generated but not yet processed. The text checked stops before the description of the
    // status, and the comparison with the XML route covers the rest.
    EXPECT_THAT(pendente.body, HasSubstr(R"({"mensagem":"Não é possível imprimir pois a situação do Registro é )"));
    EXPECT_EQ(pendente.body, Get("/api/nfce/" + NumCtr(6205) + "/6205").body) << "the XML route's refusal";
}

// Once authorised, an off-line contingency document (its key and tpEmis stay 9) prints one copy
// with its protocol and no pending text; the page's width is 58 or 80 mm and nothing else.
TEST_F(NfceXmlTest, TheReceiptOfAnAuthorisedContingencyDocumentAndTheRollsWidth) {
    Venda(6210);
    ASSERT_EQ(Gerar(6210), R"({"mensagem":"SUCESSO"})");
    Autorizar(6210);
    const std::string numctr = NumCtr(6210);
    std::string xml = Get("/api/nfce/" + numctr + "/6210").body;
    const auto tpEmis = xml.find("<tpEmis>1</tpEmis>");
    ASSERT_NE(tpEmis, std::string::npos);
    // The 18 characters are the whole element being replaced. The document was authorised as a
    // normal one and only this copy is edited, so the page is made directly from it and not
    // through the route.
    xml.replace(tpEmis, 18, "<tpEmis>9</tpEmis>");
    // With status A, and also when no status is given, the protocol in the XML is enough for the
    // page to count as authorised.
    for (const std::string status : {"A", ""}) {
        SCOPED_TRACE("status '" + status + "'");
        const std::string page = DanfeHtml(xml, {.status = status});
        EXPECT_THAT(page, Not(HasSubstr("Pendente de autorização")));
        EXPECT_THAT(page, HasSubstr("EMITIDA EM CONTINGÊNCIA"));
        EXPECT_THAT(page, HasSubstr("id=\"protocolo\">Protocolo de autorização: 135260000000015"));
        EXPECT_EQ(Count(page, "class=\"via\""), 1u);
        EXPECT_THAT(page, Not(HasSubstr("Via Estabelecimento")));
    }
    // The same XML with its protocol, but status T: the status given overrides the protocol, and
    // the two copies come back.
    EXPECT_THAT(DanfeHtml(xml, {.status = "T"}), HasSubstr("Via Estabelecimento")) << "not yet authorised";

    const std::string route = "/api/nfce/" + numctr + "/6210/danfe";
    struct Case {
        const char* query;
        int status;
        const char* size;  // in the page's @page rule
    };
    // No parameter means 80, and a parameter whose name merely ends in largura is another one and
    // is ignored. The value is compared whole: 580 and 5 are refused even though they share digits
    // with 58, and so is an empty value.
    for (const Case c : {Case{"", 200, "size: 80mm "}, {"?largura=80", 200, "size: 80mm "},
                         {"?largura=58", 200, "size: 58mm "}, {"?x=1&largura=58", 200, "size: 58mm "},
                         {"?xlargura=58", 200, "size: 80mm "}, {"?largura=580", 400, ""}, {"?largura=5", 400, ""},
                         {"?largura=", 400, ""}}) {
        const HttpResult r = Get(route + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        // A refusal must name the parameter at fault. The space after the width in the expected
        // text stands before the height in the page's rule.
        EXPECT_THAT(r.body, HasSubstr(c.status == 200 ? c.size : "largura")) << c.query;
    }
}

namespace {
// What a browser's PDF says of its pages: how many, and the first one's size in points (each
// page object carries its /MediaBox uncompressed).
struct Pdf {
    int pages = 0;
    double width = 0, height = 0;
};
Pdf ReadPdf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    Pdf pdf;
    const std::regex box(R"(/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\])");
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), box), end; it != end; ++it) {
        // Each match is one page, and the first one's size is kept. A file that was not written
        // has no match and gives zero pages, so the callers' page count fails.
        if (pdf.pages++ == 0) {
            pdf.width = std::stod((*it)[1]);
            pdf.height = std::stod((*it)[2]);
        }
    }
    return pdf;
}
// A point is 1/72 inch and an inch is 25.4 mm, so the 80 mm roll is about 226.8 points wide and
// the 58 mm one about 164.4.
constexpr double kPontosPorMm = 72 / 25.4;
}  // namespace

// In a browser at 80 mm and at 58 mm: the QR code read back from the screenshot is the stored
// text; printed to PDF, the page is the roll's width and holds the receipt whole (an off-line
// contingency one on two pages, a copy each), quantity and unit apart. The screenshots and PDFs
// are kept in the build tree (test-artifacts/danfe-80mm.png, .pdf, -58mm, -contingencia-80mm.pdf).
TEST_F(NfceXmlTest, TheReceiptInABrowserCarriesAQrCodeThatReadsBack) {
    const char* chromium = "/usr/bin/chromium";
    // A missing tool fails the test instead of skipping it, and the message names the script that
    // installs it.
    ASSERT_TRUE(fs::exists(chromium)) << "run scripts/install-deps.sh --tests";
    ASSERT_TRUE(fs::exists("/usr/bin/zbarimg")) << "run scripts/install-deps.sh --tests";
    Venda(6301);
    ASSERT_EQ(Gerar(6301), R"({"mensagem":"SUCESSO"})");
    Autorizar(6301);
    Venda(6302);
    ASSERT_EQ(Gerar(6302, true), R"({"mensagem":"SUCESSO"})");
    ASSERT_EQ(RodarSimulador(dbs_), 0);
    const std::string qr = Erp("SELECT qrcode FROM arqnfc WHERE numorc = 6301");
    // The pictures and PDFs go to the build tree and outlive the test; the page and the browser's
    // profile go to a temporary directory removed at the end.
    const fs::path artifacts = fs::path(NFCE_BINARY).parent_path() / "test-artifacts";
    fs::create_directories(artifacts);
    const std::string dir = MakeTempDir();
    // Opens the one danfe.html of the temporary directory, so the page to show must be written
    // there before each call. The profile also lives there, which keeps the user's own browser
    // settings out of the result.
    const auto browser = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + dir + "/profile"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("file://" + dir + "/danfe.html");
        Child b(chromium, all, {});
        EXPECT_EQ(b.Wait(std::chrono::seconds(90)), 0) << b.Output();
    };
    for (int largura : {80, 58}) {
        SCOPED_TRACE(largura);
        const std::string mm = std::to_string(largura) + "mm";
        const HttpResult page = Get("/api/nfce/" + NumCtr(6301) + "/6301/danfe" + (largura == 58 ? "?largura=58" : ""));
        ASSERT_EQ(page.status, 200);
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the browser reads it.
        std::ofstream(dir + "/danfe.html") << page.body;
        const fs::path shot = artifacts / ("danfe-" + mm + ".png");
        // Rounded so that the window is a little wider than the roll and the receipt is not cut:
        // 80 mm are 302.4 CSS pixels and this gives 308; 58 mm are 219.2 and it gives 223.
        const int px = largura * 96 / 25 + 1;  // the roll's width in CSS pixels
        // Three device pixels per CSS pixel give the QR code's small squares enough detail to be
        // read from the picture.
        browser({"--force-device-scale-factor=3", "--window-size=" + std::to_string(px) + ",1400",
                 "--screenshot=" + shot.string()});
        ASSERT_TRUE(fs::exists(shot));
        // Other kinds of code are switched off before QR is switched on, and --raw prints the
        // content without a type in front, so the output can be compared with the stored text as
        // it is.
        Child zbar("/usr/bin/zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", shot.string()}, {});
        ASSERT_EQ(zbar.Wait(std::chrono::seconds(60)), 0) << zbar.Output();
        // Its last line (zbarimg may first say it found no session bus: not its finding).
        std::string read = zbar.Output();
        while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
        // With the final line breaks gone, the text after the last remaining one is the content
        // read; if none remains, the whole output is.
        read = read.substr(read.rfind('\n') == std::string::npos ? 0 : read.rfind('\n') + 1);
        EXPECT_EQ(read, qr);

        const fs::path pdfFile = artifacts / ("danfe-" + mm + ".pdf");
        browser({"--no-pdf-header-footer", "--print-to-pdf=" + pdfFile.string()});
        const Pdf pdf = ReadPdf(pdfFile);
        EXPECT_EQ(pdf.pages, 1) << "the receipt on one page of the roll";
        // A page of the printer's default size would be 612 points wide, far outside this
        // tolerance of one point.
        EXPECT_NEAR(pdf.width, largura * kPontosPorMm, 1.0) << "the roll's width, not Letter";
        // The height follows the content: above 90 mm the receipt is not cut short, and below 297
        // mm, the length of an A4 sheet, the roll has no long blank tail.
        EXPECT_GT(pdf.height, 90 * kPontosPorMm);
        EXPECT_LT(pdf.height, 297 * kPontosPorMm);
        EXPECT_THAT(page.body, HasSubstr(R"(<td class="r q">5,3770</td><td class="u">LT</td>)"))
            << "quantity and unit in columns of their own";
        const auto tributos = page.body.find("Tributos Totais"), consulte = page.body.find("Consulte pela Chave");
        EXPECT_LT(tributos, consulte) << "the taxes with the totals";

        // The contingency document not yet authorised: two pages, the consumer's copy first.
        const HttpResult dupla = Get("/api/nfce/" + NumCtr(6302) + "/6302/danfe" + (largura == 58 ? "?largura=58" : ""));
        ASSERT_EQ(dupla.status, 200);
        std::ofstream(dir + "/danfe.html") << dupla.body;
        const fs::path duplaPdf = artifacts / ("danfe-contingencia-" + mm + ".pdf");
        browser({"--no-pdf-header-footer", "--print-to-pdf=" + duplaPdf.string()});
        // Kept for a person to look at; no check reads it. The window is taller than before
        // because the two copies stand one below the other.
        browser({"--force-device-scale-factor=2", "--window-size=" + std::to_string(px) + ",2400",
                 "--screenshot=" + (artifacts / ("danfe-contingencia-" + mm + ".png")).string()});
        const Pdf vias = ReadPdf(duplaPdf);
        EXPECT_EQ(vias.pages, 2) << "a page a copy";
        EXPECT_NEAR(vias.width, largura * kPontosPorMm, 1.0);
        const auto consumidor = dupla.body.find("Via Consumidor"), estabelecimento = dupla.body.find("Via Estabelecimento");
        ASSERT_NE(consumidor, std::string::npos);
        ASSERT_NE(estabelecimento, std::string::npos);
        EXPECT_LT(consumidor, estabelecimento) << "the consumer's copy first";
    }
    // A long receipt (30 items, names that wrap) on the narrow roll: still one page, its last
    // line on it.
    dbs_.ExecErp("UPDATE arqnfcitens SET nompro = 'OLEO LUBRIFICANTE SINTETICO PARA MOTORES A GASOLINA 5W30' "
                 "WHERE numctr = " + NumCtr(6301) + ";"
                 "INSERT INTO arqnfcitens SELECT i.* FROM (SELECT * FROM arqnfcitens WHERE numctr = " + NumCtr(6301) +
                 " LIMIT 1) i, generate_series(1, 27)");
    std::ofstream(dir + "/danfe.html") << Get("/api/nfce/" + NumCtr(6301) + "/6301/danfe?largura=58").body;
    const fs::path longo = artifacts / "danfe-longo-58mm.pdf";
    browser({"--no-pdf-header-footer", "--print-to-pdf=" + longo.string()});
    const Pdf pdf = ReadPdf(longo);
    // One page means that the page's height grew with the items instead of breaking the receipt,
    // and the width must still be that of the narrow roll.
    EXPECT_EQ(pdf.pages, 1) << "the long receipt whole on one page";
    EXPECT_NEAR(pdf.width, 58 * kPontosPorMm, 1.0);
    fs::remove_all(dir);
}
