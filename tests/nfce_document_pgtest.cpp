// An NFC-e once issued is one document: generation does not queue an authorised or denied one
// again, the NFe service keeps its key, emission time and QR code, the XML names the environment
// the document was issued in, the protocol is not older than the document, and the taxes stored
// on the item rows are the ones written (totals their sums). Also the check digits of the
// registrations it carries, and the rule checker that every print of the tests goes through.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <pugixml.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "nfce_fixture.h"
#include "nfce_rules.h"
#include "services/nfce/documentos.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

namespace {
struct Xml {
    pugi::xml_document doc;
    explicit Xml(const std::string& text) { doc.load_string(text.c_str()); }
    std::string At(const char* xpath) const { return doc.select_node(xpath).node().text().as_string(); }
    std::string Id() const { return doc.select_node("//infNFe").node().attribute("Id").as_string(); }
};

class NfceDocumentoTest : public NfceTest {
protected:
    int Simulador() {
        const PgCluster& c = TestCluster();
        Child sim(NFCE_SIM, {"--once"},
                  {{"NFCE_ERP_HOST", c.host}, {"NFCE_ERP_DB", dbs_.Erp()}, {"NFCE_DB_PORT", std::to_string(c.port)},
                   {"NFCE_DB_USER", c.user}, {"NFCE_DB_PASSWORD", ""}});
        return sim.Wait(std::chrono::seconds(30));
    }
    std::string NumCtr(int numorc) {
        return Erp("SELECT numctr FROM arqnfc WHERE nfestatus <> 'C' AND numorc = " + std::to_string(numorc));
    }
    // The XML of the sale's document (checked by the fixture's hook as every print is).
    std::string Imprimir(int numorc) {
        const HttpResult r = Get("/api/nfce/" + NumCtr(numorc) + "/" + std::to_string(numorc));
        EXPECT_EQ(r.Header("content-type"), "application/xml") << r.body;
        return r.body;
    }
    std::string Recibo(int numorc) { return Body("/api/nfce/" + NumCtr(numorc) + "/" + std::to_string(numorc) + "/danfe"); }
    // What the service wrote of the document.
    std::string Emitido(int numorc) {
        return Erp("SELECT nfestatus || '|' || nfechave || '|' || nfenumprotocolo || '|' || qrcode FROM arqnfc "
                   "WHERE nfestatus <> 'C' AND numorc = " + std::to_string(numorc));
    }
    // Past the second the service last wrote in: a time it writes again would show.
    static void UmSegundo() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
};
}  // namespace

// A device that asks again for an authorised (or denied) document's NFC-e, with or without
// contingency, gets the same answer and nothing is written; other letters are queued again.
TEST_F(NfceDocumentoTest, AnAuthorisedOrDeniedDocumentIsNeverQueuedAgain) {
    struct Case {
        const char* status;
        bool queued;
    };
    int numorc = 7100;
    for (const Case c : {Case{"A", false}, {"4", false}, {"R", true}, {"T", true}}) {
        SCOPED_TRACE(c.status);
        Venda(++numorc);
        ASSERT_EQ(Gerar(numorc), R"({"mensagem":"SUCESSO"})");
        ASSERT_EQ(Simulador(), 0);
        dbs_.ExecErp("UPDATE arqnfc SET nfestatus = '" + std::string(c.status) + "' WHERE numorc = " +
                     std::to_string(numorc));
        const std::string antes = Emitido(numorc);
        const std::int64_t escritos = Escritos();
        for (bool contingencia : {true, false}) {
            EXPECT_EQ(Gerar(numorc, contingencia), R"({"mensagem":"SUCESSO"})");
            if (c.queued) break;  // the second would find the first request queued
        }
        EXPECT_EQ(Escritos(), escritos + (c.queued ? 1 : 0));
        EXPECT_EQ(Emitido(numorc), antes);
        EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa"), c.queued ? 1 : 0);
        ASSERT_EQ(Simulador(), 0);
    }
}

// A request for a document the service has issued already (a repeat, or the later transmission
// of an off-line contingency document) keeps its key, emission time and QR code; the off-line
// document's emission is its contingency time, so that the receipt handed out is the document
// transmitted. Its authorisation is received at its emission, not at midnight before it.
TEST_F(NfceDocumentoTest, TheServiceIssuesADocumentOnce) {
    // Authorised, then a repeated request reaches the service.
    Venda(7201);
    ASSERT_EQ(Gerar(7201), R"({"mensagem":"SUCESSO"})");
    ASSERT_EQ(Simulador(), 0);
    const std::string emitido = Emitido(7201), impresso = Imprimir(7201);
    UmSegundo();
    dbs_.ExecErp("INSERT INTO srvnfe_arqremessa (codemp, numctr, codser, desser, situacao, nfce, contingenciaoffline) "
                 "VALUES (0, " + NumCtr(7201) + ", 1, 'AUT.NFCE', 'E', 'S', 'S')");
    ASSERT_EQ(Simulador(), 0);
    EXPECT_EQ(Emitido(7201), emitido) << "a repeat changes nothing, contingency asked or not";
    EXPECT_EQ(Imprimir(7201), impresso);
    const Xml a(impresso);
    EXPECT_EQ(a.At("//protNFe/infProt/dhRecbto"), a.At("//ide/dhEmi"));

    // Off-line contingency, printed before and after its authorisation.
    Venda(7202);
    ASSERT_EQ(Gerar(7202, true), R"({"mensagem":"SUCESSO"})");
    ASSERT_EQ(Simulador(), 0);
    ASSERT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numorc = 7202"), "T");
    const Xml entregue(Imprimir(7202));
    EXPECT_EQ(entregue.At("//ide/dhEmi"), entregue.At("//ide/dhCont")) << "issued when it went into contingency";
    EXPECT_EQ(entregue.At("//ide/dhCont").substr(11, 8), Erp("SELECT conthora FROM arqnfc WHERE numorc = 7202"));
    UmSegundo();
    ASSERT_EQ(Gerar(7202), R"({"mensagem":"SUCESSO"})") << "transmitted once the service is back";
    ASSERT_EQ(Simulador(), 0);
    ASSERT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numorc = 7202"), "A");
    const Xml transmitido(Imprimir(7202));
    EXPECT_EQ(transmitido.Id(), entregue.Id());
    EXPECT_EQ(transmitido.At("//ide/dhEmi"), entregue.At("//ide/dhEmi"));
    EXPECT_EQ(transmitido.At("//ide/tpEmis"), "9");
    EXPECT_EQ(transmitido.At("//infNFeSupl/qrCode"), entregue.At("//infNFeSupl/qrCode"));
    EXPECT_EQ(transmitido.At("//protNFe/infProt/dhRecbto"), transmitido.At("//ide/dhEmi"));
    EXPECT_FALSE(transmitido.At("//protNFe/infProt/nProt").empty());
}

// The environment is the one the document was issued in (its QR code's tpAmb), in ide, in the
// protocol and on the receipt, whatever the emitter is set to now.
TEST_F(NfceDocumentoTest, TheEnvironmentIsTheDocumentsOwn) {
    struct Case {
        int numorc;
        const char* emitida;
        const char* agora;
        const char* tpAmb;
        bool aviso;  // the receipt's homologation notice
    };
    for (const Case c : {Case{7301, "PRODUCAO", "HOMOLOGACAO", "1", false}, {7302, "HOMOLOGACAO", "PRODUCAO", "2", true}}) {
        SCOPED_TRACE(c.emitida);
        dbs_.ExecErp(std::string("UPDATE arqemitentes SET webserviceambiente = '") + c.emitida + "'");
        Venda(c.numorc);
        ASSERT_EQ(Gerar(c.numorc), R"({"mensagem":"SUCESSO"})");
        ASSERT_EQ(Simulador(), 0);
        dbs_.ExecErp(std::string("UPDATE arqemitentes SET webserviceambiente = '") + c.agora + "'");
        const Xml x(Imprimir(c.numorc));
        EXPECT_EQ(x.At("//ide/tpAmb"), c.tpAmb);
        EXPECT_EQ(x.At("//protNFe/infProt/tpAmb"), c.tpAmb);
        EXPECT_THAT(x.At("//infNFeSupl/qrCode"), HasSubstr(std::string("&tpAmb=") + c.tpAmb + "&"));
        const std::string recibo = Recibo(c.numorc);
        if (c.aviso) EXPECT_THAT(recibo, HasSubstr("AMBIENTE DE HOMOLOGAÇÃO"));
        else EXPECT_THAT(recibo, Not(HasSubstr("AMBIENTE DE HOMOLOGAÇÃO")));
    }
}

// A device's document with a fee line (group and product "0000000000") that carries taxes and two
// items with PIS/COFINS by quantity (CST 03): the item rows' taxes are written and the totals are
// their sums (48.90 of ICMS base, 8.80 of ICMS, and PIS and COFINS of all three lines).
TEST_F(NfceDocumentoTest, TheItemRowsTaxesReachTheXml) {
    struct Item {
        const char* codgru;
        const char* codpro;
        double qtd, valtot, icms, pis, cofins;
        const char* tab;
    };
    const Item itens[] = {{"0002", "000001", 2, 20, 3.60, 0.10, 0.46, "03"},
                          {"0003", "000001", 3, 18.90, 3.40, 0.64, 2.96, "03"},
                          {"0000", "000000", 1, 10, 1.80, 0.17, 0.76, "01"}};
    json::array rows;
    int id = 0;
    for (const Item& it : itens)
        rows.push_back(json::object{{"id", ++id}, {"numctr", 9900}, {"codgru", it.codgru}, {"codpro", it.codpro},
                                    {"codfis", "P" + std::to_string(id)}, {"nompro", "ITEM " + std::to_string(id)},
                                    {"codncm", "22011000"}, {"codcst", "000"}, {"codcfop", "5102"},
                                    {"unipro", "UN"}, {"valuni", it.valtot / it.qtd}, {"valtot", it.valtot},
                                    {"qtditem", it.qtd}, {"valtotliq", it.valtot}, {"valbascalcicms", it.valtot},
                                    {"alqicms", 18}, {"valicms", it.icms}, {"tabpis", it.tab}, {"alqpis", 1.65},
                                    {"valpis", it.pis}, {"tabcofins", it.tab}, {"alqcofins", 7.6},
                                    {"valcofins", it.cofins}});
    json::object doc{{"numctr", 9900}, {"numorc", 9900}, {"datemi", "2026-12-15T00:00:00.000Z"}, {"tipentsai", "S"},
                     {"nomcfop", "VENDAS"}, {"numnf", "99"}, {"valtotprod", 48.90}, {"valtotnota", 48.90},
                     {"valbascalcicms", 48.90}, {"valicms", 8.80}, {"totpis", 0.91}, {"totcofins", 4.18},
                     {"Itens", rows},
                     {"Pagamentos", json::array{json::object{{"numctr", 9900}, {"nfce_destppag", "DINHEIRO"},
                                                             {"valpag", 48.90}}}}};
    ASSERT_EQ(Post("/api/nfce", json::serialize(doc)).status, 201);
    ASSERT_EQ(Simulador(), 0);
    const Xml x(Imprimir(9900));
    EXPECT_EQ(x.At("//det[@nItem='3']/imposto/ICMS/ICMS00/vBC") + "|" + x.At("//det[@nItem='3']/imposto/ICMS/ICMS00/vICMS") +
                  "|" + x.At("//det[@nItem='3']/imposto/PIS/PISAliq/vPIS") + "|" +
                  x.At("//det[@nItem='3']/imposto/COFINS/COFINSAliq/vCOFINS"),
              "10.00|1.80|0.17|0.76")
        << "the fee line";
    EXPECT_EQ(x.At("//det[@nItem='2']/imposto/PIS/PISQtde/qBCProd") + "|" +
                  x.At("//det[@nItem='2']/imposto/PIS/PISQtde/vAliqProd") + "|" +
                  x.At("//det[@nItem='2']/imposto/PIS/PISQtde/vPIS") + "|" +
                  x.At("//det[@nItem='2']/imposto/COFINS/COFINSQtde/vCOFINS"),
              "3.0000|0.2133|0.64|2.96")
        << "by quantity: the stored value, the rate per unit that gives it";
    EXPECT_EQ(x.At("//ICMSTot/vBC") + "|" + x.At("//ICMSTot/vICMS") + "|" + x.At("//ICMSTot/vPIS") + "|" +
                  x.At("//ICMSTot/vCOFINS"),
              "48.90|8.80|0.91|4.18");
    EXPECT_EQ(ViolacoesNFCe(Imprimir(9900)), "");
}

// Each rule the checker adds catches its fault on an otherwise passing document.
TEST_F(NfceDocumentoTest, TheRuleCheckerCatchesEachFault) {
    Venda(7401, 0, "UPDATE arqfec SET cpfcli = '123.456.789-09' WHERE numorc = 7401");
    ASSERT_EQ(Gerar(7401), R"({"mensagem":"SUCESSO"})");
    ASSERT_EQ(Simulador(), 0);
    const std::string bom = Imprimir(7401);
    ASSERT_EQ(ViolacoesNFCe(bom), "");
    const Xml x(bom);
    auto trocar = [&](const std::string& de, const std::string& para) {
        std::string s = bom;
        const auto at = s.find(de);
        EXPECT_NE(at, std::string::npos) << de;
        return at == std::string::npos ? s : s.replace(at, de.size(), para);
    };
    const std::string dhEmi = x.At("//ide/dhEmi");
    struct Case {
        std::string xml, regra;
    };
    const Case cases[] = {
        {trocar("<tpAmb>2</tpAmb><verAplic>", "<tpAmb>1</tpAmb><verAplic>"), "protocol tpAmb = ide tpAmb"},
        {trocar("<dhRecbto>" + dhEmi, "<dhRecbto>" + dhEmi.substr(0, 11) + "00:00:00" + dhEmi.substr(19)),
         dhEmi.substr(11, 8) == "00:00:00" ? "" : "before dhEmi"},
        {trocar("<CNPJ>12345678000195</CNPJ>", "<CNPJ>12345678000190</CNPJ>"), "rule 207"},
        {trocar("<IE>244123457785</IE>", "<IE>244123456789</IE>"), "rule 209"},
        {trocar("<CPF>12345678909</CPF>", "<CPF>12345678900</CPF>"), "rule 237"},
        {trocar("<vICMS>", "<vICMS>1"), "rule 532"},
    };
    for (const Case& c : cases) {
        if (c.regra.empty()) continue;
        EXPECT_THAT(ViolacoesNFCe(c.xml), HasSubstr(c.regra));
    }
    // Across prints: another emission time or QR code for the same key.
    ImpressoesNFCe impressoes;
    EXPECT_EQ(impressoes.Verificar(bom, {}), "");
    EXPECT_EQ(impressoes.Verificar(bom, {}), "");
    const std::string outraHora = dhEmi.substr(0, 18) + (dhEmi[18] == '0' ? "1" : "0") + dhEmi.substr(19);
    std::string reimpresso = bom;
    for (std::size_t at; (at = reimpresso.find(dhEmi)) != std::string::npos;) reimpresso.replace(at, dhEmi.size(), outraHora);
    EXPECT_THAT(impressoes.Verificar(reimpresso, {}), HasSubstr("printed with dhEmi"));
    EXPECT_THAT(impressoes.Verificar(trocar("cHashQRCode=", "cHashQRCode=0"), {}), HasSubstr("another QR code"));
}

// The check digits of CNPJ, CPF and the state registration of São Paulo.
TEST(NfceRegistros, CheckDigits) {
    for (const char* ok : {"12.345.678/0001-95", "11222333000181", "45.987.654/0001-99"}) EXPECT_TRUE(CnpjValido(ok)) << ok;
    for (const char* bad : {"12.345.678/0001-90", "11222333000180", "00000000000000", "1122233300018", "1122233300018A", ""})
        EXPECT_FALSE(CnpjValido(bad)) << bad;
    for (const char* ok : {"123.456.789-09", "98765432100"}) EXPECT_TRUE(CpfValido(ok)) << ok;
    for (const char* bad : {"123.456.789-00", "11111111111", "1234567890", ""}) EXPECT_FALSE(CpfValido(bad)) << bad;
    struct Case {
        const char* uf;
        const char* ie;
        InscricaoEstadual esperado;
    };
    for (const Case c : {Case{"SP", "110.042.490.114", InscricaoEstadual::Valida},
                         {"SP", "244.123.457.785", InscricaoEstadual::Valida},
                         {"sp", "244987656416", InscricaoEstadual::Valida},
                         {"SP", "244.123.456.789", InscricaoEstadual::Invalida},   // the 9th digit
                         {"SP", "110.042.490.115", InscricaoEstadual::Invalida},   // the 12th digit
                         {"SP", "11004249011", InscricaoEstadual::Invalida},
                         {"SP", "ISENTO", InscricaoEstadual::SemRegra},
                         {"RJ", "12345678", InscricaoEstadual::SemRegra}})
        EXPECT_EQ(VerificarInscricaoEstadual(c.uf, c.ie), c.esperado) << c.uf << " " << c.ie;
}

// The demo's emitter and clients carry valid check digits, so its documents pass the authority's
// rules on them.
TEST_F(NfceDocumentoTest, TheDemoDataHasValidRegistrations) {
    TestDatabases demo;
    std::ifstream in(std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    demo.ExecErp(sql.str());
    const std::string erp = demo.Erp();
    EXPECT_EQ(ProblemasEmitente(AdminQueryValue(erp, "SELECT cgcemp FROM arqemitentes"),
                                AdminQueryValue(erp, "SELECT insemp FROM arqemitentes"),
                                AdminQueryValue(erp, "SELECT estemp FROM arqemitentes")),
              std::vector<std::string>{});
    const std::string clientes =
        AdminQueryValue(erp, "SELECT string_agg(codcli || '=' || COALESCE(cpfcli, '') || '|' || COALESCE(cgccli, '') "
                             "|| '|' || COALESCE(inscli, '') || '|' || estcli, ';' ORDER BY codcli) FROM arqcli");
    std::stringstream lista(clientes);
    for (std::string cli; std::getline(lista, cli, ';');) {
        std::vector<std::string> f;
        std::stringstream campos(cli.substr(cli.find('=') + 1));
        for (std::string v; std::getline(campos, v, '|');) f.push_back(v);
        f.resize(4);
        EXPECT_TRUE(f[0].empty() || CpfValido(f[0])) << cli;
        EXPECT_TRUE(f[1].empty() || CnpjValido(f[1])) << cli;
        EXPECT_TRUE(f[2].empty() || VerificarInscricaoEstadual(f[3], f[2]) != InscricaoEstadual::Invalida) << cli;
    }
}
