// Pre-sale documents over HTTP: the header and the list, item pricing and digests, the header
// totals after every change, deletion and the item list, instalments and discounts, and devices
// acting on the same DAV at once.
#include <boost/json.hpp>
#include <gmock/gmock.h>


#include <fmt/format.h>

#include "api_fixture.h"
#include "server/helpers.h"
#include "services/dav/dav.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
json::value Json(const std::string& body) { return json::parse(body); }

class DavTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        dbs_.ExecErp(R"(
            INSERT INTO sistema (gradeorcamento, xnivel) VALUES ('LOJA', '2');
            INSERT INTO arqpara VALUES ('2026-12-15');
            INSERT INTO numeros VALUES (3);
            INSERT INTO arqest (id, codgru, codpro, nompro, unipro, codfis, simbtot, icms, preven, pnivel2, pnivel3,
                                pnivel4, prepro, precus2, precom, percomvista, percomprazo, nommar, garantia, estatu,
                                numfab, codmar, locacao, descmin)
            VALUES (1, '0002', '000001', 'OLEO MOTOR 15W40 1L', 'UN', '27101932', 'T', 18, 12.3404, 11.5, 10.999, 10,
                    0, 8, 7, 2, 3, 'LUBRAX LUBRIFICANTES DO BRASIL SOCIEDADE ANONIMA', '90 DIAS', 48, 'LUB-1540',
                    'LUBRAX', 'A1', 5),
                   (2, '0003', '000001', 'AGUA MINERAL 500ML', 'UN', '22011000', 'F', 0, 0.25, 0.24, 0.23, 0.22,
                    NULL, 0.1, 0.09, 0, 0, 'CRYSTAL', '', 240, 'AGUA-500', 'CRYSTAL', '', 0),
                   (3, '0003', '000002', 'CHOCOLATE AO LEITE 90G', 'UN', '18063210', 'F', 0, 7.9, 7.5, 7.2, 6.9,
                    9.99, 3.4, 3.1, 0, 0, 'LACTA', '', 60, 'CHOC-90', 'LACTA', '', 0);
            INSERT INTO arqcli (codcli, nomcli, codmun, muncli, estcli, cepcli, endcli, baicli, foncli, inscli, cgccli,
                                cpfcli, numend)
            VALUES ('000002', 'Maria Aparecida Souza de Oliveira Santos', '3509502', 'CAMPINAS', 'SP', '13010-100',
                    'RUA DAS FLORES', 'CENTRO', '(19) 99876-5432', '', '', '123.456.789-09', '120');
            INSERT INTO arqforpg (codforpg, desforpg) VALUES ('003', 'CARTAO CREDITO'), ('005', 'NOTA A PRAZO');
        )");
    }

    std::string Q(const std::string& sql) { return AdminQueryValue(dbs_.Erp(), sql); }
    std::int64_t Count(const std::string& table, const std::string& where) { return dbs_.CountErp(table, where); }

    // A new DAV through the route; its numorc and numdav.
    std::pair<int, int> NovoDav(const std::string& nivel = "1", const std::string& nomcli = "CONSUMIDOR") {
        json::object body{{"codven", "001"}, {"nomvenabe", "CARLOS"}, {"codcli", "999999"}, {"nomcli", nomcli},
                          {"nivel", nivel}};
        json::value answer = Json(Post("/api/incluirdav", json::serialize(body)).body);
        int numorc = std::stoi(std::string(answer.at("numorc").as_string()));
        int numdav = std::stoi(Q(fmt::format("SELECT numdav FROM arqdav WHERE numorc = {}", numorc)));
        return {numorc, numdav};
    }
    std::string Add(std::pair<int, int> d, int idest, const std::string& qtd, const std::string& valbai = "0") {
        return Body(fmt::format("/api/incluirdavitem/{}/{}/{}/{}/{}", d.first, d.second, idest, qtd, valbai));
    }
    std::string Change(std::pair<int, int> d, int item, const std::string& codgru, const std::string& codpro,
                       const std::string& qtd) {
        int id = std::stoi(Q(fmt::format("SELECT iditemdav FROM arqdavitens WHERE numorc = {} AND item = {}", d.first, item)));
        return Body(fmt::format("/api/editardavitem/{}/{}/{}/{}/{}/{}/{}", d.first, d.second, id, item, codgru, codpro, qtd));
    }
    std::string Delete(std::pair<int, int> d, int item, const std::string& codgru, const std::string& codpro) {
        std::string id = Q(fmt::format("SELECT COALESCE(MAX(iditemdav), 0) FROM arqdavitens WHERE numorc = {} AND item = {}",
                                       d.first, item));
        return Body(fmt::format("/api/excluirdavitem/{}/{}/{}/{}/{}", d.first, d.second, id, codgru, codpro));
    }
    // The header's totals and quantity, and those of its items.
    std::string HeaderTotals(int numorc) {
        return Q(fmt::format("SELECT vrtotal || '|' || vrliquido || '|' || vrvista || '|' || totpec FROM arqdav "
                             "WHERE numorc = {}", numorc));
    }
    std::string ItemTotals(int numorc) {
        return Q(fmt::format("SELECT s || '|' || s || '|' || s || '|' || q FROM (SELECT COALESCE(SUM(valtot), 0)::numeric(15,4) AS s, "
                             "COALESCE(SUM(qtdbai), 0)::numeric(15,4) AS q FROM arqdavitens WHERE numorc = {}) t", numorc));
    }
};
}  // namespace

TEST_F(DavTest, CreatingAndUpdatingTheHeader) {
    json::object body{{"codven", "001"}, {"nomvenabe", "CARLOS VENDEDOR"}, {"codcli", "000002"},
                      {"nomcli", "joão da silva sauro pereira de souza lima"}, {"nivel", "1"}, {"numorc", 77}};
    HttpResult created = Post("/api/incluirdav", json::serialize(body));
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, R"({"result":"TRUE","mensagem":"","numorc":"1"})") << "numbers drawn, not taken from the body";
    EXPECT_EQ(Q("SELECT numdav || '|' || sitdav || tiporc || tipo || condicoes || '|' || codtipdav || destipdav || titdav || '|' || "
                "davimpresso || mobile || pagoporfinanceira || '|' || numcai || '|' || datorc || databe || datult || '|' || "
                "datetg || '|' || tipret || '|' || vrtotal || '|' || nivel || codven || nomvenabe FROM arqdav"),
              "1|PPP?|01ORCAMENTOORCAMENTO|NSN|3|2026-12-152026-12-152026-12-15|1899-12-30 00:00:00||0.0000|1001CARLOS VENDEDOR");
    EXPECT_EQ(Q("SELECT nomcli FROM arqdav"), "JOãO DA SILVA SAURO PEREIRA DE SOUZ");
    EXPECT_EQ(Q("SELECT hash_d2 FROM arqdav"), GerarMD5("0000000001" "15/12/2026" "0000000000"));
    EXPECT_EQ(Q("SELECT count(*) FROM arqdav WHERE hororc IS NOT NULL AND muncli IS NULL"), "1") << "no address yet";

    // The update takes the client from the register (cut, not upper-cased) and the totals as sent.
    json::object edit{{"numorc", 1}, {"numdav", 1}, {"codcli", "000002"}, {"nomcli", "ignorado"}, {"vrtotal", 100.5},
                      {"vrdesconto", 0.5}, {"vrliquido", 100}, {"codforpg", "003"}, {"condicoes", "P"}, {"numparc", 3},
                      {"nivel", "2"}, {"melhordia", 10}, {"datetg", "2026-12-20T15:30:00.000Z"}, {"codtipdav", "01"},
                      {"destipdav", "ORCAMENTO"}, {"davimpresso", ""}, {"visivelmobile", "S"}, {"tipret", "X"}};
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Q("SELECT nomcli || '|' || codmuncli || muncli || estcli || cepcli || endcli || baicli || numend || cpfcli || '|' || "
                "vrtotal || '|' || vrdesconto || '|' || vrliquido || '|' || desforpg || condicoes || numparc || nivel || "
                "melhordia || '|' || datetg || '|' || davimpresso || visivelmobile || pagoporfinanceira || '|' || tipret || '|' FROM arqdav"),
              "Maria Aparecida Souza de Oliveira S|3509502CAMPINASSP13010-100RUA DAS FLORESCENTRO120123.456.789-09|"
              "100.5000|0.5000|100.0000|CARTAO CREDITOP3210|2026-12-20 00:00:00|SSN||");
    EXPECT_EQ(Body("/api/situacaodav/1"), R"({"situacao":"P"})");
    EXPECT_EQ(Body("/api/situacaodav/2"), R"({"situacao":""})");
    EXPECT_EQ(Get("/api/situacaodav/um").status, 500);
    EXPECT_EQ(Body("/api/davvisivel/1"), R"({"result":"TRUE"})");
    EXPECT_EQ(Body("/api/davvisivel/2"), R"({"result":"FALSE"})");

    // The unidentified consumer keeps the address the DAV holds; its name comes from the body.
    edit["codcli"] = "999999";
    edit["nomcli"] = "Balcão consumidor final com nome muito comprido";
    edit["davimpresso"] = "N";
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Q("SELECT codcli || '|' || nomcli || '|' || muncli || endcli || cpfcli || '|' || davimpresso FROM arqdav"),
              "999999|Balcão consumidor final com nome mu|CAMPINASRUA DAS FLORES123.456.789-09|N");
    // A code the register does not know empties the address.
    edit["codcli"] = "000404";
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Q("SELECT codcli || '|' || nomcli || muncli || endcli || cpfcli || codmuncli || '|' FROM arqdav"), "000404||");

    edit["numdav"] = 9;
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"FALSE","mensagem":""})");
    edit["numdav"] = 1;
    edit["codforpg"] = "0031234";  // wider than its column: cut, as every text
    edit["vrtotal"] = 1e15;        // more than the column holds
    json::value failed = Json(Post("/api/editardav", json::serialize(edit)).body);
    EXPECT_EQ(failed.at("result"), "FALSE");
    EXPECT_THAT(std::string(failed.at("mensagem").as_string()), StartsWith("Falha ao atualizar DAV. ERROR: numeric field overflow"));
    EXPECT_EQ(Q("SELECT vrtotal FROM arqdav"), "100.5000") << "nothing changed";

    HttpResult unreadable = Post("/api/editardav", R"({"numorc":"um"})");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(Json(unreadable.body).at("classname"), "");
    EXPECT_EQ(Post("/api/editardav", "null").body, R"({"result":"FALSE","mensagem":""})");
    EXPECT_EQ(Post("/api/incluirdav", "null").body, R"({"result":"FALSE","mensagem":"","numorc":"0"})");
    EXPECT_EQ(Count("arqdav", ""), 1);
}

TEST_F(DavTest, OrderModeCreatesOrdersStillTitledAsQuotes) {
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FRIGO'");
    auto [numorc, numdav] = NovoDav();
    EXPECT_EQ(Q(fmt::format("SELECT codtipdav || destipdav || titdav FROM arqdav WHERE numdav = {}", numdav)),
              "02PEDIDOORCAMENTO");
    EXPECT_EQ(numorc, 1);
}

TEST_F(DavTest, TheListOfOpenDavs) {
    for (int n = 101; n <= 112; ++n)
        dbs_.ExecErp(fmt::format("INSERT INTO arqdav (numorc, numdav, sitdav, tiporc, datorc, hororc, nomcli, numcai, vrtotal) "
                                 "VALUES ({0}, {0}, 'P', 'P', '2026-12-15', '08:30:15.678', 'CLIENTE {0}', 3, {0}.5)",
                                 n));
    dbs_.ExecErp("INSERT INTO arqdav (numorc, numdav, sitdav, tiporc, datorc) VALUES "
                 "(200, 200, 'P', 'P', '2026-12-14'), (201, 201, 'F', 'P', '2026-12-15'), (202, 202, 'P', 'V', '2026-12-15')");

    json::array all = Json(Body("/api/dav//0/0")).as_array();
    ASSERT_EQ(all.size(), 10u) << "10 rows when no limit is given";
    EXPECT_EQ(all[0].at("numorc"), 112) << "newest first";
    EXPECT_EQ(all[9].at("numorc"), 103);
    const json::object& first = all[0].as_object();
    EXPECT_EQ(first.size(), 48u);
    EXPECT_EQ(first.at("hororc"), "08:30:15");
    EXPECT_EQ(first.at("datorc"), "2026-12-15T00:00:00.000Z");
    EXPECT_EQ(first.at("numcai"), 0) << "never read";
    EXPECT_EQ(first.at("vrtotal"), 112.5);
    EXPECT_EQ(first.begin()->key(), "numorc");

    EXPECT_EQ(Json(Body("/api/dav//0/3")).as_array().size(), 3u);
    json::array one = Json(Body("/api/dav//105/0")).as_array();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].at("nomcli"), "CLIENTE 105");
    // With a filter the number is ignored.
    json::array filtered = Json(Body("/api/dav/numorc%20%3C%20103%20or%20nomcli%20like%20'%25110'/105/0")).as_array();
    ASSERT_EQ(filtered.size(), 3u);
    EXPECT_EQ(filtered[0].at("numorc"), 110);

    // Quote mode lists only the movement date; order mode every pending day.
    EXPECT_EQ(Body("/api/dav//200/0"), "nenhum dav encontrado");
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FRIGO'");
    EXPECT_EQ(Json(Body("/api/dav//200/0")).as_array().size(), 1u);
    EXPECT_EQ(Json(Body("/api/dav//0/50")).as_array().size(), 13u) << "neither closed nor other kinds";

    HttpResult refused = Get("/api/dav/numorc%20%3D%201;%20delete%20from%20arqdav/0/0");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(Get("/api/dav/senha%20%3D%20'x'/0/0").status, 500) << "not a column of the table";
    EXPECT_EQ(Count("arqdav", ""), 15);
    EXPECT_EQ(Get("/api/dav//x/0").status, 400);
}

