// NFC-e over HTTP on a real database: generation from a closed sale with its taxation and
// payments, the refusals that keep nothing, the queue under repeats and races.
#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "nfce_fixture.h"
#include "services/nfce/itens_nfce.h"

using ::testing::StartsWith;
namespace json = boost::json;

namespace {
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO"})";
json::value Json(const std::string& body) { return json::parse(body); }
}  // namespace

TEST_F(NfceTest, TheDocumentOfASaleWithItsDiscountTaxesAndRequest) {
    Venda(5001, 10, R"(INSERT INTO arqfecpagamentos (numorc, codforpg, desforpg, valpago, numdoc, datven, valdoc)
                       VALUES (5001, 'DH', 'DINHEIRO', 50, '5001/1', current_date, 50),
                              (5001, 'CR', 'CARTAO', 45, '5001/2', current_date + 30, 45),
                              (5001, 'PX', 'PIX', 0, '5001/3', NULL, 0),
                              (5001, 'TR', 'TROCO', 5, '5001/4', current_date, 5);
                       INSERT INTO arqtranstef (idlantrans, numorc, tipcredeb, numdoc, redecnpj, valtransacao)
                       VALUES (1, 5001, 'C', 'DOC1', '01.027.058/0001-91', 30), (2, 5001, 'D', 'DOC2', '', 15);)");
    dbs_.ExecErp("SELECT setval('gerar_numos', 700)");
    ASSERT_EQ(Gerar(5001), kSucesso);

    // Header: the sums of the items, the recipient of the sale, the station's texts.
    EXPECT_EQ(Erp("SELECT numctr || '|' || nfestatus || '|' || cfop || '|' || valtotprod || '|' || valdesconto || '|' || "
                  "valtotnota || '|' || valbascalcicms || '|' || valicms || '|' || total_tributos || '|' || numnf || '|' || "
                  "processado || '|' || formapagamento || '|' || codregtri || '|' || datemi || '|' || foncli || '|' || "
                  "numendcli || '|' || codmunestcli || '|' || coalesce(contingencia, 'null') FROM arqnfc"),
              fmt::format("701|P|5102|100.0000|10.0000|90.0000|30.0000|5.4000|26.5500|0|N|A VISTA|3|{}|00000000000|0||null",
                          Erp("SELECT current_date")));
    EXPECT_EQ(Erp("SELECT infcomple01 || '|' || infcomple02 || '|' || infcomple03 || '|' || infcomple04 || '|' || "
                  "msg_tributos || '|' || msgnf01 FROM arqnfc"),
              "Ref. No. Controle: 0000005001|Vendedor: 002 - FERNANDA FRENTISTA|Placa:ABC1D23 KM:152000|"
              "Mot:JOSE DA SILVA PEREIRA D Veic:CAMINHAO VOLVO |Valor Aproximado dos Tributos R$26,55 (29,50%) "
              "Fonte: IBPT|TRIBUTOS CONFORME LEI 12.741/2012");

    // Items in group/product order; the last line takes the cent the shares left over.
    EXPECT_EQ(Erp("SELECT string_agg(concat_ws('|', codgru, codpro, codcfop, codcst, codcest, csosn, tabpis, valtot, "
                  "valdesc, perdesc, valtotliq, valuniliq, alqicms, valbascalcicms, valicms, pertrib_sai, valtrib_sai, "
                  "codanp, desanp, ufcons, codtan), ' ; ' ORDER BY codgru, codpro) FROM arqnfcitens WHERE numctr = 701"),
              "0001|000001|5656|060|0600500|500|04|33.3300|3.3300|10.0000|30.0000|5.5793|0.0000|0.0000|0.0000|33.0000|"
              "9.9000|320102001|GASOLINA C COMUM|SP|T01 ; "
              "0001|000003|5656|060|0600600|500|04|33.3300|3.3300|10.0000|30.0000|5.3908|0.0000|0.0000|0.0000|30.0000|"
              "9.0000|820101034|OLEO DIESEL B S10|SP|T03 ; "
              "0002|000001|5102|000||102|01|33.3400|3.3400|10.0000|30.0000|30.0000|18.0000|30.0000|5.4000|25.5000|"
              "7.6500|||SP|");

    // Payments by kind, one row per card transaction, an instalment per sale payment.
    EXPECT_EQ(Erp("SELECT string_agg(concat_ws('|', codforpg, valpag, nfce_codtppag, nfce_destppag, nfce_codtpband, "
                  "nfce_codautorizacao, nfce_cnpj), ' ; ' ORDER BY nfce_codtppag) FROM arqnfcpagamentos"),
              "TR|5.0000|-1|TROCO|0|| ; DH|50.0000|0|DINHEIRO|0|| ; CR|30.0000|2|CARTAOCREDITO|9|DOC1|01.027.058/0001-91 ; "
              "CR|15.0000|3|CARTAODEBITO|9|DOC2|");
    EXPECT_EQ(Erp("SELECT string_agg(numdoc, ',' ORDER BY numdoc) FROM arqnfcduplicatas WHERE numctr = 701"),
              "5001/1,5001/2,5001/3,5001/4");

    EXPECT_EQ(Erp("SELECT numctrnfce FROM arqfec WHERE numorc = 5001"), "701");
    EXPECT_EQ(Erp("SELECT concat_ws('|', codemp, datped = current_date, length(horped), maqnome, maqip, maqhd, numctr, "
                  "codusu, codser, desser, situacao, cte, mdfe, coddep, nfce, contingenciaoffline) FROM srvnfe_arqremessa"),
              "0|t|8|GPOS700|BEXLOR|BEXLOR|701|7|1|AUT.NFCE|E|N|N|0|S|N");
}

TEST_F(NfceTest, PaymentsAndRecipientsOfOtherSales) {
    // No payment rows: one cash row for the net total less the financed part, no instalment.
    // The product's NCM goes without its dots.
    dbs_.ExecErp("UPDATE arqest SET codncm = '2710.19.32' WHERE id = 3");
    Venda(5002, 0, "UPDATE arqfec SET valfinanceiro = 20 WHERE numorc = 5002");
    ASSERT_EQ(Gerar(5002), kSucesso);
    const std::string c2 = Erp("SELECT numctrnfce FROM arqfec WHERE numorc = 5002");
    EXPECT_EQ(Erp("SELECT codncm FROM arqnfcitens WHERE codgru = '0002' AND numctr = " + c2), "27101932");
    EXPECT_EQ(Erp("SELECT concat_ws('|', codforpg, desforpg, valpag, nfce_codtppag, nfce_destppag) FROM arqnfcpagamentos "
                  "WHERE numctr = " + c2),
              "001|DINHEIRO|80.0000|0|DINHEIRO");
    EXPECT_EQ(dbs_.CountErp("arqnfcduplicatas", "numctr = " + c2), 0);
    // Without discount the net unit price is 0 and no percentage is written.
    EXPECT_EQ(dbs_.CountErp("arqnfcitens", "numctr = " + c2 + " AND valuniliq = 0 AND perdesc = 0 AND valdesc = 0"), 3);

    // An identified client without CPF/CNPJ takes the sale's and keeps it; an 11-character CPF
    // makes the name the corporate name.
    Venda(5003, 0, "UPDATE arqfec SET codcli = '000002', cpfcli = '12345678909', estcli = 'RJ' WHERE numorc = 5003");
    ASSERT_EQ(Gerar(5003), kSucesso);
    EXPECT_EQ(Erp("SELECT concat_ws('|', nomcli, razcli, cpfcli, cepcli, numendcli, foncli, codmuncli, codmunestcli, "
                  "estcli) FROM arqnfc WHERE numorc = 5003"),
              "MARIA SOUZA|MARIA SOUZA|12345678909|13010100|120A|19998765432|3509502|35|SP");
    EXPECT_EQ(Erp("SELECT cpfcli || '/' || cgccli FROM arqcli WHERE codcli = '000002'"), "12345678909/");
    // The sale's recipient is in RJ: the fuel lines go out with the interstate CFOP.
    EXPECT_EQ(dbs_.CountErp("arqnfcitens", "numctr = (SELECT numctr FROM arqnfc WHERE numorc = 5003) AND "
                                           "codcfop = '5667' AND codgru = '0001'"),
              2);

    // The corporate name stays when the CPF is written with punctuation.
    Venda(5004, 0, "UPDATE arqcli SET cpfcli = '123.456.789-09', procli = 'MARIA ME'; "
                   "UPDATE arqfec SET codcli = '000002' WHERE numorc = 5004");
    ASSERT_EQ(Gerar(5004), kSucesso);
    EXPECT_EQ(Erp("SELECT razcli FROM arqnfc WHERE numorc = 5004"), "MARIA ME");

    // Card payments: the sale's transactions once, whatever the number of "CARTAO" rows; a sale
    // without payment rows gets its transactions and cash for what they leave (none when nothing).
    struct Cartoes {
        int numorc;
        const char* pagamentos;
        const char* transacoes;
        const char* esperado;
    };
    for (const Cartoes& c : {
             Cartoes{5006, "('CR', 'CARTAO', 25, '1'), ('CR', 'CARTAO', 20, '2'), ('DH', 'DINHEIRO', 55, '3')",
                     "(1, 'C', 30), (2, 'D', 15)", "CARTAOCREDITO=30.0000 CARTAODEBITO=15.0000 DINHEIRO=55.0000"},
             Cartoes{5007, "", "(1, 'C', 40)", "CARTAOCREDITO=40.0000 DINHEIRO=60.0000"},
             Cartoes{5008, "", "(1, 'D', 60), (2, 'C', 40)", "CARTAODEBITO=60.0000 CARTAOCREDITO=40.0000"},
         }) {
        const std::string n = std::to_string(c.numorc);
        std::string extra = fmt::format("INSERT INTO arqtranstef (idlantrans, numorc, tipcredeb, valtransacao) "
                                        "SELECT {0} * 10 + t.i, {0}, t.k, t.v FROM (VALUES {1}) t(i, k, v);",
                                        n, c.transacoes);
        if (*c.pagamentos)
            extra += fmt::format("INSERT INTO arqfecpagamentos (numorc, codforpg, desforpg, valpago, numdoc) "
                                 "SELECT {}, p.c, p.d, p.v, p.n FROM (VALUES {}) p(c, d, v, n);",
                                 n, c.pagamentos);
        Venda(c.numorc, 0, extra);
        ASSERT_EQ(Gerar(c.numorc), kSucesso) << n;
        EXPECT_EQ(Erp("SELECT string_agg(nfce_destppag || '=' || valpag, ' ' ORDER BY ctid) FROM arqnfcpagamentos WHERE "
                      "numctr = (SELECT numctrnfce FROM arqfec WHERE numorc = " + n + ")"),
                  c.esperado)
            << n;
    }

    // Contingency: the four columns and the off-line flag of the request; still "P".
    Venda(5005);
    ASSERT_EQ(Gerar(5005, true), kSucesso);
    EXPECT_EQ(Erp("SELECT concat_ws('|', nfestatus, contingencia, contjustificativa, contdata = current_date, "
                  "length(conthora)) FROM arqnfc WHERE numorc = 5005"),
              "P|S|PROBLEMA TECNICOS DE INFRA-ESTRUTURA|t|8");
    EXPECT_EQ(Erp("SELECT contingenciaoffline FROM srvnfe_arqremessa WHERE numctr = "
                  "(SELECT numctr FROM arqnfc WHERE numorc = 5005)"),
              "S");
}

TEST_F(NfceTest, RefusalsKeepNothing) {
    struct Case {
        const char* name;
        std::string setup;
        std::string undo;
        std::string message;
        int numorc = 6000;
    };
    const std::string oleo = JsonEscaped("A mercadoria 0002-000001\rDescrição: OLEO MOTOR 15W40 1L\r");
    const Case cases[] = {
        {"unknown sale", "", "", R"({"mensagem":"Venda não encontrada !"})", 6999},
        {"cancelled", "UPDATE arqfec SET tiporc = 'C'", "UPDATE arqfec SET tiporc = 'V'",
         R"({"mensagem":"Registro de venda selecionada está cancelado !"})"},
        {"return", "UPDATE arqfec SET tiporc = 'D'", "UPDATE arqfec SET tiporc = 'V'",
         R"({"mensagem":"Registro selecionado é uma devolução !"})"},
        {"fiscal printer", "UPDATE arqfec SET ncupom = '000123'", "UPDATE arqfec SET ncupom = 'ABC'",
         R"({"mensagem":"Não é possível emitir uma NFC-e referente a uma venda que tenha sido registrada no cupom fiscal !"})"},
        {"no emitter", "UPDATE arqemitentes SET codemp = 1", "UPDATE arqemitentes SET codemp = 0",
         R"({"mensagem":"Não foi possível localizar o cadastro do emitente da empresa Código: 0"})"},
        // The client takes the sale's CPF inside the transaction; the refusal undoes that too.
        {"out of state", "UPDATE arqfec SET codcli = '000002'; UPDATE arqcli SET estcli = 'RJ', inscli = '2'",
         "UPDATE arqfec SET codcli = '999999'; UPDATE arqcli SET estcli = 'SP', inscli = ''",
         R"({"mensagem":"Operação de venda para fora do estado, emita nota fiscal de venda direta !"})"},
        {"simplified billing", "UPDATE arqest SET simplesfaturamento = 'S' WHERE id = 1",
         "UPDATE arqest SET simplesfaturamento = 'N'", R"({"mensagem":"Esta operação não é esperada para GASOLINA COMUM"})"},
        {"no NCM", "UPDATE arqest SET codncm = '' WHERE id = 3", "UPDATE arqest SET codncm = '27101932' WHERE id = 3",
         R"({"mensagem":")" + oleo + R"( não tem NCM informado !"})"},
        {"NCM that is not 8 digits", "UPDATE arqest SET codncm = '2710.19' WHERE id = 3",
         "UPDATE arqest SET codncm = '27101932' WHERE id = 3",
         R"({"mensagem":")" + oleo + R"( tem o NCM \"2710.19\", que não tem 8 dígitos !"})"},
        {"no lines", "UPDATE arqbai SET tiporc = 'C'", "UPDATE arqbai SET tiporc = 'V' WHERE nompro <> 'AGUA CANCELADA'",
         R"({"mensagem":"A venda não tem itens para emitir a NFC-e !"})"},
        {"missing product", "UPDATE arqest SET codpro = '999999' WHERE id = 3",
         "UPDATE arqest SET codpro = '000001' WHERE id = 3", R"({"mensagem":")" + oleo + R"( não tem NCM informado !"})"},
        {"unknown tax code", "UPDATE arqbai SET codtri = 'X'",
         "UPDATE arqbai SET codtri = CASE WHEN codgru = '0002' THEN 'T' ELSE 'F' END",
         R"({"mensagem":")" + oleo + R"( tem o código de tributação \"X\", que não define CFOP nem CST !"})"},
        {"PIS table", "UPDATE arqnat SET tabpis = '' WHERE codnat = '5656'", "UPDATE arqnat SET tabpis = '04'",
         R"({"mensagem":"O Código da Tabela do PIS não esta preenchido para o CFOP 5656"})"},
        {"no nature", "DELETE FROM arqnat WHERE codnat = '5102'",
         "INSERT INTO arqnat VALUES ('5102', 'VENDA', '102', '01', 1.65, '01', 7.6)",
         R"({"mensagem":"O Código da Tabela do PIS não esta preenchido para o CFOP 5102"})"},
        {"COFINS table", "UPDATE arqnat SET tabcofins = NULL WHERE codnat = '5102'", "UPDATE arqnat SET tabcofins = '01'",
         R"({"mensagem":"O Código da Tabela do COFINS não esta preenchido para o CFOP 5102"})"},
        {"negative IBPT", "UPDATE arqest SET lei_ibpt_sai = -1 WHERE id = 3", "UPDATE arqest SET lei_ibpt_sai = 25.5 WHERE id = 3",
         R"({"mensagem":")" + oleo + R"( não tem o percentual de alíquota aproximada dos tributos informado no cadastro !"})"},
        {"pump fill without ANP", "DELETE FROM arqanp WHERE codanp = '820101034'",
         "INSERT INTO arqanp VALUES ('820101034', 'OLEO DIESEL B S10')",
         R"({"mensagem":"O produto OLEO DIESEL S10 não tem o código da ANP informado!"})"},
        {"database failure", "ALTER TABLE arqfecpagamentos RENAME TO arqfecpag",
         "ALTER TABLE arqfecpag RENAME TO arqfecpagamentos",
         R"({"mensagem":"Ocorreu um erro ao tentar gravar o registro !Erro: )"},
    };
    Venda(6000, 10, "UPDATE arqfec SET cpfcli = '111' WHERE numorc = 6000");
    for (const Case& c : cases) {
        if (!c.setup.empty()) dbs_.ExecErp(c.setup);
        const std::string answer = Gerar(c.numorc);
        if (c.message.back() == '}') EXPECT_EQ(answer, c.message) << c.name;
        else EXPECT_THAT(answer, StartsWith(c.message)) << c.name;
        EXPECT_EQ(Escritos(), 0) << c.name;
        EXPECT_EQ(Erp("SELECT coalesce(max(numctrnfce), 0) FROM arqfec"), "0") << c.name;
        EXPECT_EQ(Erp("SELECT cpfcli FROM arqcli WHERE codcli = '000002'"), "") << c.name;
        if (!c.undo.empty()) dbs_.ExecErp(c.undo);
    }
    EXPECT_EQ(Gerar(6000), kSucesso) << "after every undo the sale goes through";
    EXPECT_EQ(dbs_.CountErp("arqnfcitens"), 3);
}

TEST_F(NfceTest, RepeatsRequeueAndParallelCallsMakeOneDocument) {
    Venda(5010);
    std::vector<std::string> answers(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) threads.emplace_back([&, i] { answers[i] = Gerar(5010); });
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& a : answers) {
        if (a == kSucesso) ++ok;
        else EXPECT_EQ(a, R"({"mensagem":"Existe uma remessa pendente de ser processada na fila para este documento !"})");
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(dbs_.CountErp("arqnfc"), 1);
    EXPECT_EQ(dbs_.CountErp("arqnfcitens"), 3);
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa"), 1);
    const std::string numctr = Erp("SELECT numctr FROM arqnfc");

    // Once the service took the request, a new call only queues the live document again.
    dbs_.ExecErp("DELETE FROM srvnfe_arqremessa; UPDATE arqnfc SET nfestatus = 'R'");
    EXPECT_EQ(Gerar(5010), kSucesso);
    EXPECT_EQ(dbs_.CountErp("arqnfc"), 1);
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa", "numctr = " + numctr + " AND desser = 'AUT.NFCE'"), 1);

    // A cancelled document is no longer live: a fresh one with a new number.
    dbs_.ExecErp("DELETE FROM srvnfe_arqremessa; UPDATE arqnfc SET nfestatus = 'C'");
    EXPECT_EQ(Gerar(5010), kSucesso);
    EXPECT_EQ(dbs_.CountErp("arqnfc"), 2);
    EXPECT_EQ(Erp("SELECT numctrnfce FROM arqfec WHERE numorc = 5010 AND numctrnfce <> " + numctr),
              Erp("SELECT numctr FROM arqnfc WHERE nfestatus = 'P'"));

    // A document the device posted for the sale (the sale not linked) is queued under its own number.
    Venda(5011);
    dbs_.ExecErp("INSERT INTO arqnfc (numctr, numorc, nfestatus) VALUES (9100, 5011, 'D')");
    EXPECT_EQ(Gerar(5011), kSucesso);
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa", "numctr = 9100"), 1);
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa", "numctr = 0"), 0);
}

TEST(NfceTaxCodes, CfopAndCstByCodeAndStation) {
    struct Case {
        const char* codtri;
        bool posto;
        const char* codgru;
        bool fora;
        bool known;
        const char* cfop;
        const char* cst;
    };
    for (const Case c : {Case{"T", false, "0002", false, true, "5102", "000"},
                         {" F ", false, "0002", false, true, "5405", "060"},
                         {"N", false, "0002", false, true, "5102", "041"},
                         {"I", false, "0002", false, true, "5102", "040"},
                         {"F2", false, "0002", false, true, "5405", "060"},
                         {"I1", true, "0002", false, true, "5102", "040"},
                         {"T", true, "0001", false, true, "5656", "000"},
                         {"N", true, "0001", true, true, "5667", "041"},
                         {"X", true, "0001", false, true, "5656", "060"},
                         {"", true, "0001", true, true, "5667", "060"},
                         {"X", true, "0002", false, false, "", ""},
                         {"", false, "0001", false, false, "", ""}}) {
        RegraTributaria r = RegraPorCodigo(c.codtri, c.posto, c.codgru, c.fora);
        EXPECT_EQ(r.known, c.known) << c.codtri << c.codgru;
        EXPECT_EQ(r.cfop, c.cfop) << c.codtri << c.codgru;
        EXPECT_EQ(r.cst, c.cst) << c.codtri << c.codgru;
    }
    EXPECT_TRUE(RegraPorCodigo("T", false, "0002", false).calculaIcms);
    EXPECT_TRUE(RegraPorCodigo("F", true, "0001", false).usaCest);
    EXPECT_FALSE(RegraPorCodigo("X", true, "0001", false).usaCest);
}

namespace {
// A document as the device builds it: two items and a cash payment.
json::object Documento(int numctr, double total = 25.5) {
    json::array itens;
    for (int i = 1; i <= 2; ++i)
        itens.push_back(json::object{{"id", i}, {"numctr", numctr}, {"codgru", "0003"}, {"codpro", "000001"},
                                     {"nompro", "AGUA MINERAL 500ML"}, {"codncm", "22011000"}, {"codcst", "060"},
                                     {"codcfop", "5405"}, {"unipro", "UN"}, {"valuni", 3.5}, {"valtot", 3.5},
                                     {"qtditem", 1}, {"obsitem09", "nove"}, {"obsitem10", "dez"},
                                     {"valtrib_sai", 0.35}, {"leiini", 0}, {"leifin", 0}});
    json::array pagamentos{json::object{{"id", 1}, {"numctr", numctr}, {"codforpg", "DH"}, {"desforpg", "DINHEIRO"},
                                        {"valpag", total}, {"nfce_codtppag", 0}, {"nfce_destppag", "DINHEIRO"}}};
    return json::object{{"numctr", numctr}, {"numorc", 7000 + numctr}, {"codcli", "999999"}, {"nomcli", "CONSUMIDOR"},
                        {"datemi", "2026-12-15T14:35:10.000Z"}, {"email_hora", "10:20:30"}, {"nfestatus", "D"},
                        {"tipentsai", "S"}, {"valtotnota", total}, {"total_tributos", 0.7}, {"numnf", "15"},
                        {"serienf", 1}, {"Itens", itens}, {"Pagamentos", pagamentos}};
}
}  // namespace

TEST_F(NfceTest, ADocumentSentByTheDeviceIsStoredAndQueued) {
    HttpResult r = Post("/api/nfce", json::serialize(Documento(9001)));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"classname":"","items":[],"statuscode":201,"reasonstring":"ok","message":"Enviado NFC-e","data":null})");
    EXPECT_EQ(Erp("SELECT concat_ws('|', numorc, nfestatus, datemi, email_hora, valtotnota, total_tributos, numnf, "
                  "email_dataenvio IS NULL) FROM arqnfc WHERE numctr = 9001"),
              "16001|P|2026-12-15|10:20:30|25.5000|0.7000|15|t");
    EXPECT_EQ(Erp("SELECT string_agg(id || obsitem09 || obsitem10 || valtrib_sai, ',' ORDER BY id) FROM arqnfcitens "
                  "WHERE numctr = 9001"),
              "1novedez0.3500,2novedez0.3500");
    EXPECT_EQ(dbs_.CountErp("arqnfcpagamentos", "numctr = 9001 AND valpag = 25.5"), 1);
    EXPECT_EQ(Erp("SELECT concat_ws('|', codemp, datped = current_date, length(horped), maqnome, maqip, maqhd, numctr, "
                  "codusu, codser, desser, situacao, email, cte, mdfe, nfce, bpe, contingenciaoffline IS NULL) "
                  "FROM srvnfe_arqremessa"),
              "0|t|8||||9001|123|1|ENVIAR NFCE|P||N|N|S|N|t");

    // The same send again (a lost answer): nothing doubled, still 201.
    EXPECT_EQ(Post("/api/nfce", json::serialize(Documento(9001))).status, 201);
    EXPECT_EQ(dbs_.CountErp("arqnfc") + dbs_.CountErp("arqnfcitens") + dbs_.CountErp("srvnfe_arqremessa"), 4);
    // Another document under the same number is refused.
    HttpResult other = Post("/api/nfce", json::serialize(Documento(9001, 30)));
    EXPECT_EQ(other.status, 500);
    EXPECT_EQ(Json(other.body).at("message"), "Já existe outro documento NFC-e com o número de controle 9001.");

    // A document whose number already has a request is stored and keeps the status it came with.
    dbs_.ExecErp("INSERT INTO srvnfe_arqremessa (numctr, desser) VALUES (9002, 'AUT.NFCE')");
    EXPECT_EQ(Post("/api/nfce", json::serialize(Documento(9002))).status, 201);
    EXPECT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numctr = 9002"), "D");
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa", "numctr = 9002"), 1);

    // Parallel sends of one document: one copy, one request.
    std::vector<std::thread> threads;
    std::vector<int> status(6);
    for (std::size_t i = 0; i < status.size(); ++i)
        threads.emplace_back([&, i] { status[i] = Post("/api/nfce", json::serialize(Documento(9003))).status; });
    for (auto& t : threads) t.join();
    for (int s : status) EXPECT_EQ(s, 201);
    EXPECT_EQ(dbs_.CountErp("arqnfc", "numctr = 9003"), 1);
    EXPECT_EQ(dbs_.CountErp("arqnfcitens", "numctr = 9003"), 2);
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa", "numctr = 9003"), 1);
}

TEST_F(NfceTest, ADocumentThatCannotBeStoredLeavesNothing) {
    auto failed = [&](const std::string& body, const std::string& message, const std::string& type = "application/json") {
        HttpClient c(port_);
        HttpResult r = c.Request("POST", "/api/nfce", BasicHeader("app", "pw") + "Content-Type: " + type + "\r\n", body);
        EXPECT_EQ(r.status, 500) << message;
        EXPECT_THAT(std::string(Json(r.body).at("message").as_string()), StartsWith(message));
        EXPECT_EQ(Escritos(), 0) << message;
    };
    json::object semItens = Documento(9010);
    semItens["Itens"] = json::array();
    failed(json::serialize(semItens), "Nenhum item foi informado!");
    failed(json::serialize(Documento(9010)), "Body ContentType \"text/plain\" not supported", "text/plain");
    json::object grande = Documento(9010);
    grande["numctr"] = 3000000000LL;
    failed(json::serialize(grande), "Invalid value for member \"numctr\"");
    // Items and payments belong to the header; an NCM is eight digits once its dots are gone.
    json::object outroItem = Documento(9010);
    outroItem["Itens"].as_array()[1].as_object()["numctr"] = 1003;
    failed(json::serialize(outroItem), "O item 2 é do documento 1003, não do documento 9010 que o traz");
    json::object outroPagamento = Documento(9010);
    outroPagamento["Pagamentos"].as_array()[0].as_object()["numctr"] = 1004;
    failed(json::serialize(outroPagamento), "O pagamento 1 é do documento 1004, não do documento 9010 que o traz");
    json::object ncm = Documento(9010);
    ncm["Itens"].as_array()[0].as_object()["codncm"] = "2710.19";
    failed(json::serialize(ncm), "O item 1 (0003-000001 AGUA MINERAL 500ML) tem o NCM \"2710.19\", que não tem 8 dígitos");
    // The second item cannot be stored: the header and the first item go too.
    json::object estouro = Documento(9010);
    estouro["Itens"].as_array()[1].as_object()["leiini"] = 1e20;
    failed(json::serialize(estouro), "ERROR: numeric field overflow");

    // The queue cannot be written: the document stays, the answer says why.
    dbs_.ExecErp("ALTER TABLE srvnfe_arqremessa RENAME TO srvnfe_fila");
    HttpResult r = Post("/api/nfce", json::serialize(Documento(9011)));
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(std::string(Json(r.body).at("message").as_string()), StartsWith("Erro ao tentar gravar Remessa. \rErro: "));
    EXPECT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numctr = 9011"), "D");
}

// A sale has one live document; a document already authorised is not queued again by a repeat.
TEST_F(NfceTest, ASaleKeepsOneLiveDocumentAndAnAuthorisedOneStaysAsItIs) {
    json::object pontos = Documento(9020);
    pontos["Itens"].as_array()[0].as_object()["codncm"] = "2201.10.00";
    ASSERT_EQ(Post("/api/nfce", json::serialize(pontos)).status, 201);
    EXPECT_EQ(Erp("SELECT string_agg(codncm, ',' ORDER BY id) FROM arqnfcitens WHERE numctr = 9020"),
              "22011000,22011000");

    // Another document for the same sale (16020) while 9020 lives: refused, nothing written.
    json::object segundo = Documento(9021);
    segundo["numorc"] = 16020;
    HttpResult r = Post("/api/nfce", json::serialize(segundo));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json(r.body).at("message"), "A venda 16020 já tem a NFC-e de controle 9020: nada foi gravado.");
    EXPECT_EQ(dbs_.CountErp("arqnfc", "numorc = 16020"), 1);
    EXPECT_EQ(dbs_.CountErp("arqnfcitens", "numctr = 9021") + dbs_.CountErp("srvnfe_arqremessa", "numctr = 9021"), 0);
    // Once 9020 is cancelled, the new one goes.
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'C' WHERE numctr = 9020");
    EXPECT_EQ(Post("/api/nfce", json::serialize(segundo)).status, 201);

    // Six devices post six documents of one sale at once: one is stored.
    std::vector<std::thread> threads;
    std::vector<int> status(6);
    for (std::size_t i = 0; i < status.size(); ++i)
        threads.emplace_back([&, i] {
            json::object d = Documento(9030 + static_cast<int>(i));
            d["numorc"] = 16030;
            status[i] = Post("/api/nfce", json::serialize(d)).status;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(status.begin(), status.end(), 201), 1);
    EXPECT_EQ(std::count(status.begin(), status.end(), 500), 5);
    EXPECT_EQ(dbs_.CountErp("arqnfc", "numorc = 16030"), 1);
    EXPECT_EQ(dbs_.CountErp("arqnfcitens", "numctr BETWEEN 9030 AND 9035"), 2);
    EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa", "numctr BETWEEN 9030 AND 9035"), 1);

    // A repeat of a document that the service authorised (or that is final) writes and queues
    // nothing and keeps its status; a rejected one is sent again.
    for (const char* situacao : {"A", "T", "4", "R"}) {
        dbs_.ExecErp(fmt::format("DELETE FROM srvnfe_arqremessa; UPDATE arqnfc SET nfestatus = '{}' WHERE numctr = 9021",
                                 situacao));
        EXPECT_EQ(Post("/api/nfce", json::serialize(segundo)).status, 201) << situacao;
        const bool final = std::string(situacao) != "R";
        EXPECT_EQ(Erp("SELECT nfestatus FROM arqnfc WHERE numctr = 9021"), final ? situacao : "P") << situacao;
        EXPECT_EQ(dbs_.CountErp("srvnfe_arqremessa"), final ? 0 : 1) << situacao;
        EXPECT_EQ(dbs_.CountErp("arqnfcitens", "numctr = 9021"), 2) << situacao;
    }
}

// A closed sale that a live NFC-e declares sold is not cancelled until that document is; a
// cancellation racing a generation ends with one of them, never a cancelled sale with a live
// document.
TEST_F(NfceTest, ASaleWithALiveDocumentIsNotCancelled) {
    Venda(5030);
    ASSERT_EQ(Gerar(5030), kSucesso);
    const std::string numctr = Erp("SELECT numctr FROM arqnfc WHERE numorc = 5030");
    for (const char* status : {"P", "A", "T", "4", "D"}) {
        dbs_.ExecErp(fmt::format("UPDATE arqnfc SET nfestatus = '{}'", status));
        EXPECT_THAT(Body("/api/cupom/cancelar/5030/IMEI1/false"),
                    StartsWith(R"({"mensagem":"A venda 5030 tem a NFC-e de controle )" + numctr))
            << status;
        EXPECT_EQ(Erp("SELECT tiporc || (SELECT string_agg(DISTINCT tiporc, '') FROM arqbai WHERE numorc = 5030 AND "
                      "nompro <> 'AGUA CANCELADA') FROM arqfec WHERE numorc = 5030"),
                  "VV")
            << status;
    }
    for (const char* status : {"C", "R"}) {
        dbs_.ExecErp(fmt::format("UPDATE arqfec SET tiporc = 'V' WHERE numorc = 5030; UPDATE arqnfc SET nfestatus = '{}'",
                                 status));
        EXPECT_EQ(Body("/api/cupom/cancelar/5030/IMEI1/false"), kSucesso) << status;
        EXPECT_EQ(Erp("SELECT tiporc FROM arqfec WHERE numorc = 5030"), "C") << status;
    }
    // The device sends its own document for the cancelled sale: refused, nothing written.
    json::object doc = Documento(9060);
    doc["numorc"] = 5030;
    HttpResult r = Post("/api/nfce", json::serialize(doc));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json(r.body).at("message"), "A venda 5030 está cancelada: nada foi gravado.");
    EXPECT_EQ(dbs_.CountErp("arqnfc", "numctr = 9060") + dbs_.CountErp("srvnfe_arqremessa", "numctr = 9060"), 0);

    // Races: each sale gets a generation and a cancellation at once.
    std::vector<std::thread> threads;
    for (int numorc = 5040; numorc < 5050; ++numorc) {
        Venda(numorc);
        threads.emplace_back([this, numorc] { Gerar(numorc); });
        threads.emplace_back([this, numorc] { Body(fmt::format("/api/cupom/cancelar/{}/IMEI1/false", numorc)); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Erp("SELECT count(*) FROM arqfec f WHERE numorc BETWEEN 5040 AND 5049 AND (f.tiporc = 'C') = EXISTS "
                  "(SELECT 1 FROM arqnfc n WHERE n.numorc = f.numorc AND n.nfestatus <> 'C')"),
              "0")
        << "every sale is either cancelled or has its document, never both nor neither";
}
