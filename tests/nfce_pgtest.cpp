// NFC-e over HTTP on a real database: generation from a closed sale with its taxation and
// payments, the refusals that keep nothing, the queue under repeats and races.
#include <gmock/gmock.h>

#include <thread>
#include <vector>

#include "nfce_fixture.h"
#include "services/nfce/itens_nfce.h"

using ::testing::StartsWith;

namespace {
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO"})";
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
    Venda(5002, 0, "UPDATE arqfec SET valfinanceiro = 20 WHERE numorc = 5002");
    ASSERT_EQ(Gerar(5002), kSucesso);
    const std::string c2 = Erp("SELECT numctrnfce FROM arqfec WHERE numorc = 5002");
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
