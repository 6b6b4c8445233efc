#pragma once
// A fuel station with a convenience shop, ready to issue NFC-e: emitter, operation natures, fuel
// codes, products, a seller and a client; closed sales are added by each test.
#include <string>

#include <fmt/format.h>

#include "api_fixture.h"

// What the fixture inserts into the ERP database.
inline constexpr const char* kPostoComConveniencia = R"(
            INSERT INTO sistema (gradeorcamento, lancartefnocx) VALUES ('POSTO', 'N');
            INSERT INTO arqpara VALUES (current_date);
            INSERT INTO arqemitentes (codemp, razemp, nomemp, cgcemp, insemp, insmun, cnae, codregtrib, endemp, numemp,
                baiemp, codmun, munemp, estemp, cepemp, fonemp, msgnf01, msgnf02, msgnf03, msgnf04, webserviceuf,
                webserviceambiente, codcschomologacao, codcsctokenhomologacao, codcsc, codcsctoken, xnumcasasdec,
                numcasasproduto)
            VALUES (0, 'AUTO POSTO BOA VIAGEM LTDA', 'POSTO BOA VIAGEM', '12.345.678/0001-95', '244.123.457.785', '12345',
                '4731800', 3, 'AV. BRASIL', '1500', 'CENTRO', '3509502', 'CAMPINAS', 'SP', '13010000', '(19) 3232-1000',
                'TRIBUTOS CONFORME LEI 12.741/2012', '', '', '', 'SP', 'HOMOLOGACAO',
                '0123456789ABCDEF0123456789ABCDEF', '000001', 'FEDCBA9876543210FEDCBA9876543210', '000002', 3, 3);
            INSERT INTO arqnat (codnat, desnat, csosn, tabpis, alqPis, tabcofins, alqcofins) VALUES
                ('5102', 'VENDA', '102', '01', 1.65, '01', 7.6),
                ('5405', 'VENDA ST', '500', '04', 0, '04', 0),
                ('5656', 'VENDA COMBUSTIVEL', '500', '04', 0, '04', 0),
                ('5667', 'VENDA COMBUSTIVEL FORA', '500', '04', 0, '04', 0);
            INSERT INTO arqanp VALUES ('320102001', 'GASOLINA C COMUM'), ('820101034', 'OLEO DIESEL B S10');
            INSERT INTO arqven VALUES ('002', 'FERNANDA FRENTISTA');
            INSERT INTO arqest (id, codgru, codpro, nompro, unipro, codncm, codcest, codanp, lei_ibpt_sai, icms, gtin,
                                codfis, tabipi, alqipi, simplesfaturamento)
            VALUES (1, '0001', '000001', 'GASOLINA COMUM', 'LT', '27101259', '0600500', '320102001', 0, 0, '', '1', '', 0, 'N'),
                   (2, '0001', '000003', 'OLEO DIESEL S10', 'LT', '27101921', '0600600', ' 820101034 ', 30, 0, '', '3', '', 0, 'N'),
                   (3, '0002', '000001', 'OLEO MOTOR 15W40 1L', 'UN', '27101932', '0600700', '', 25.5, 18, '7891234500011',
                    'LUB-1540', '53', 0, 'N'),
                   (4, '0003', '000001', 'AGUA MINERAL 500ML', 'UN', '22011000', '0300500', '', 10, 0, '7894900011517',
                    'AGUA-500', '', 0, 'N');
            INSERT INTO arqcli (codcli, nomcli, procli, endcli, numend, baicli, muncli, estcli, codmun, cepcli, foncli,
                                cpfcli, cgccli, inscli)
            VALUES ('000002', 'MARIA SOUZA', 'MARIA', 'RUA DAS FLORES', '120-A', 'CENTRO', 'CAMPINAS', 'SP', '3509502',
                    '13010-100', '(19) 99876-5432', '', '', '');
        )";

// A closed sale of the forecourt: a gasoline fill, a diesel fill and a can of oil (33.33 +
// 33.33 + 33.34) with `desconto` off the total, and a cancelled line; `extra` is SQL run after.
inline std::string VendaFechada(int numorc, double desconto = 0, const std::string& extra = "") {
    return fmt::format(R"(
        INSERT INTO arqfec (numorc, tiporc, ncupom, codcli, nomcli, procli, endcli, numend, baicli, muncli, codmun,
            estcli, cepcli, foncli, cpfcli, cgccli, inscli, codforpg, desforpg, condicoes, vrtotal, vrdesconto,
            vrliquido, valfinanceiro, vrvista, vrprazo, valtotcus, numparc, codven, placa, km, motor, desvei)
        VALUES ({0}, 'V', '', '999999', 'CONSUMIDOR FINAL', '', '', '', '', '', '', '', '', '', '', '', '', '001',
            'DINHEIRO', 'V', 100, {1}, 100 - {1}, 0, 100 - {1}, 0, 80, 1, '002', 'ABC1D23', '152000',
            'JOSE DA SILVA PEREIRA DOS SANTOS', 'CAMINHAO VOLVO FH 540 6X4');
        INSERT INTO arqbai (numorc, item, codgru, codpro, nompro, numfab, qtdbai, valbai, valtot, valbaibruto,
            valtotbruto, valdescitem, perdescitem, codtri, alqicms_s, pertrib_sai, numaba, codbompaf, codbicpaf,
            codtan, leiini, leifin, tiporc)
        VALUES ({0}, 1, '0002', '000001', 'OLEO MOTOR 15W40 1L', 'LUB-1540', 1, 33.34, 33.34, 33.34, 33.34, 0, 0,
                'T', 18, 0, 0, '', '', '', 0, 0, 'V'),
               ({0}, 2, '0001', '000003', 'OLEO DIESEL S10', 'DS10', 5.565, 5.989, 33.33, 5.989, 33.33, 0, 0,
                'F', 0, 0, 1002, '02', '02', 'T03', 100550, 100555.565, 'V'),
               ({0}, 3, '0001', '000001', 'GASOLINA COMUM', 'GC', 5.377, 6.199, 33.33, 6.199, 33.33, 0, 0,
                'F', 0, 0, 1001, '01', '01', 'T01', 1234.5, 1239.877, 'V'),
               ({0}, 4, '0003', '000001', 'AGUA CANCELADA', '', 1, 3.5, 3.5, 3.5, 3.5, 0, 0, 'F', 0, 0, 0, '',
                '', '', 0, 0, 'C');
        {2}
        )",
                             numorc, desconto, extra);
}

class NfceTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        dbs_.ExecErp(kPostoComConveniencia);
    }

    // A closed sale (VendaFechada); `extra` may add its payments (arqfecpagamentos rows).
    void Venda(int numorc, double desconto = 0, const std::string& extra = "") {
        dbs_.ExecErp(VendaFechada(numorc, desconto, extra));
    }
    std::string Gerar(int numorc, bool contingencia = false) {
        return Body(fmt::format("/api/nfce/gerar/{}/{}/7/IMEI1", numorc, contingencia ? "true" : "false"));
    }
    std::string Erp(const std::string& sql) { return AdminQueryValue(dbs_.Erp(), sql); }
    // Rows written by generations and intakes.
    std::int64_t Escritos() {
        return dbs_.CountErp("arqnfc") + dbs_.CountErp("arqnfcitens") + dbs_.CountErp("arqnfcpagamentos") +
               dbs_.CountErp("arqnfcduplicatas") + dbs_.CountErp("srvnfe_arqremessa");
    }
};
