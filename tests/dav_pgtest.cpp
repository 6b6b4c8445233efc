// Pre-sale documents over HTTP: the header and the list, item pricing and digests, the header
// totals after every change, deletion and the item list, instalments and discounts, and devices
// acting on the same DAV at once.
#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "api_fixture.h"
#include "server/helpers.h"
#include "services/dav/dav.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
// Throws when the body is not JSON. The routes that answer plain text when nothing is found
// ("nenhum dav encontrado") are therefore compared through Body() and not parsed here.
json::value Json(const std::string& body) { return json::parse(body); }

// The helpers that write go through the HTTP routes, while Q, Count and the two totals helpers
// read the tables directly. A check thus compares what a device was told with what was really
// stored, and does not trust one route to confirm another.
class DavTest : public ApiTest {
protected:
    // The base fixture comes first because the rows below go into the database it prepares.
    void SetUp() override {
        ApiTest::SetUp();
        // The rows are chosen for their edges. The first price has four decimals (12.3404) to show
        // the cut to cents; the first product's prepro is 0, the second's NULL and the third's
        // 9.99. Two products share codpro 000001 under different groups, so codpro alone does not
        // identify one. Group 0003 has no title of its own. The movement date is 2026-12-15 and
        // the till number 3, both expected in stored rows later.
        dbs_.ExecErp(R"(
            INSERT INTO sistema (gradeorcamento, xnivel, permiteexcluiritemdav) VALUES ('LOJA', '2', 'S');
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
            INSERT INTO arqtitulodavitens VALUES ('0002', 5, 'LUBRIFICANTES'), ('9999', 1, 'GERAL');
        )");
    }

    // One value as text. Tests join several columns with ||, where a single NULL makes the whole
    // result NULL, so a match also proves that no joined column was NULL. concat_ws, used for
    // snapshots, skips NULLs instead.
    std::string Q(const std::string& sql) { return AdminQueryValue(dbs_.Erp(), sql); }
    // An empty `where` counts the whole table.
    std::int64_t Count(const std::string& table, const std::string& where) { return dbs_.CountErp(table, where); }

    // A new DAV through the route; its numorc and numdav.
    std::pair<int, int> NovoDav(const std::string& nivel = "1", const std::string& nomcli = "CONSUMIDOR") {
        // Neither numorc nor numdav is sent, since the server draws both. The body holds just what
        // a device must say about the seller, the client and the price level.
        json::object body{{"codven", "001"}, {"nomvenabe", "CARLOS"}, {"codcli", "999999"}, {"nomcli", nomcli},
                          {"nivel", nivel}};
        // The answer carries numorc as a text and has no numdav, so the second number is read from
        // the stored header. The routes for items and instalments need the pair.
        json::value answer = Json(Post("/api/incluirdav", json::serialize(body)).body);
        int numorc = std::stoi(std::string(answer.at("numorc").as_string()));
        int numdav = std::stoi(Q(fmt::format("SELECT numdav FROM arqdav WHERE numorc = {}", numorc)));
        return {numorc, numdav};
    }
    // `qtd` is a text so that tests can send what is not a plain number: "um", "1e12", "-0.5".
    // `valbai` is the price segment of the path, which the server does not use for pricing.
    std::string Add(std::pair<int, int> d, int idest, const std::string& qtd, const std::string& valbai = "0") {
        return Body(fmt::format("/api/incluirdavitem/{}/{}/{}/{}/{}", d.first, d.second, idest, qtd, valbai));
    }
    // Takes the item's visible number and looks up its iditemdav, because the path wants both. The
    // item must exist in the DAV; to send an unknown id, a test writes the path itself.
    std::string Change(std::pair<int, int> d, int item, const std::string& codgru, const std::string& codpro,
                       const std::string& qtd) {
        int id = std::stoi(Q(fmt::format("SELECT iditemdav FROM arqdavitens WHERE numorc = {} AND item = {}", d.first, item)));
        return Body(fmt::format("/api/editardavitem/{}/{}/{}/{}/{}/{}/{}", d.first, d.second, id, item, codgru, codpro, qtd));
    }
    // COALESCE turns a missing item into id 0, so the request is still sent and the server's
    // refusal can be seen instead of a failure in this helper.
    std::string Delete(std::pair<int, int> d, int item, const std::string& codgru, const std::string& codpro) {
        std::string id = Q(fmt::format("SELECT COALESCE(MAX(iditemdav), 0) FROM arqdavitens WHERE numorc = {} AND item = {}",
                                       d.first, item));
        return Body(fmt::format("/api/excluirdavitem/{}/{}/{}/{}/{}", d.first, d.second, id, codgru, codpro));
    }
    // The header's totals and quantity, and those of its items.
    std::string HeaderTotals(int numorc) {
        // The text has the scale of the columns, four decimals: a DAV with one item of 24.68 and
        // quantity 2 gives "24.6800|24.6800|24.6800|2.0000".
        return Q(fmt::format("SELECT vrtotal || '|' || vrliquido || '|' || vrvista || '|' || totpec FROM arqdav "
                             "WHERE numorc = {}", numorc));
    }
    std::string ItemTotals(int numorc) {
        // The sum is written three times since vrtotal, vrliquido and vrvista are all expected to
        // equal it. The cast to numeric(15,4) gives the same four decimals as HeaderTotals, so the
        // two texts can be compared directly. With no items COALESCE gives 0.0000 and not NULL.
        // Items of 24.68, 0.12 and 9.99 give 34.7900.
        return Q(fmt::format("SELECT s || '|' || s || '|' || s || '|' || q FROM (SELECT COALESCE(SUM(valtot), 0)::numeric(15,4) AS s, "
                             "COALESCE(SUM(qtdbai), 0)::numeric(15,4) AS q FROM arqdavitens WHERE numorc = {}) t", numorc));
    }
};
}  // namespace

TEST_F(DavTest, CreatingAndUpdatingTheHeader) {
    // The body proposes numorc 77 and a mixed-case name longer than its column, to show that the
    // number is ignored and the name is adapted.
    json::object body{{"codven", "001"}, {"nomvenabe", "CARLOS VENDEDOR"}, {"codcli", "000002"},
                      {"nomcli", "joão da silva sauro pereira de souza lima"}, {"nivel", "1"}, {"numorc", 77}};
    HttpResult created = Post("/api/incluirdav", json::serialize(body));
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, R"({"result":"TRUE","mensagem":"","numorc":"1"})") << "numbers drawn, not taken from the body";
    // The dates come from arqpara and the till from numeros, not from the clock or the body.
    // 1899-12-30 is the zero date, stored while no delivery date is given, and tipret is an empty
    // text, hence the two bars in a row.
    EXPECT_EQ(Q("SELECT numdav || '|' || sitdav || tiporc || tipo || condicoes || '|' || codtipdav || destipdav || titdav || '|' || "
                "davimpresso || mobile || pagoporfinanceira || '|' || numcai || '|' || datorc || databe || datult || '|' || "
                "datetg || '|' || tipret || '|' || vrtotal || '|' || nivel || codven || nomvenabe FROM arqdav"),
              "1|PPP?|01ORCAMENTOORCAMENTO|NSN|3|2026-12-152026-12-152026-12-15|1899-12-30 00:00:00||0.0000|1001CARLOS VENDEDOR");
    // The name is cut to 35 characters, not bytes: the "ã" takes two bytes in UTF-8 and still
    // counts as one. Upper-casing touches ASCII letters alone, so the "ã" stays small.
    EXPECT_EQ(Q("SELECT nomcli FROM arqdav"), "JOãO DA SILVA SAURO PEREIRA DE SOUZ");
    // The digest runs over one joined text: numorc in ten digits, the movement date as dd/mm/yyyy
    // and the total in cents in ten digits. The client's name is not part of it at creation, but
    // it is once an item has been added.
    EXPECT_EQ(Q("SELECT hash_d2 FROM arqdav"), GerarMD5("0000000001" "15/12/2026" "0000000000"));
    EXPECT_EQ(Q("SELECT count(*) FROM arqdav WHERE hororc IS NOT NULL AND muncli IS NULL"), "1") << "no address yet";

    // The update takes the client from the register (cut, not upper-cased) and the totals as sent.
    json::object edit{{"numorc", 1}, {"numdav", 1}, {"codcli", "000002"}, {"nomcli", "ignorado"}, {"vrtotal", 100.5},
                      {"vrdesconto", 0.5}, {"vrliquido", 100}, {"codforpg", "003"}, {"condicoes", "P"}, {"numparc", 3},
                      {"nivel", "2"}, {"melhordia", 10}, {"datetg", "2026-12-20T15:30:00.000Z"}, {"codtipdav", "01"},
                      {"destipdav", "ORCAMENTO"}, {"davimpresso", ""}, {"visivelmobile", "S"}, {"tipret", "X"}};
    // Both numorc and numdav are sent because the update finds its row by the pair. A pair that
    // does not match is answered FALSE further down.
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"TRUE","mensagem":""})");
    // Several members are not stored as sent. The time of datetg is dropped (15:30 becomes
    // 00:00:00), the empty davimpresso becomes "S", the "X" of tipret is ignored, and desforpg is
    // looked up from codforpg 003. The name is the register's, cut to 35 characters, and not
    // "ignorado".
    EXPECT_EQ(Q("SELECT nomcli || '|' || codmuncli || muncli || estcli || cepcli || endcli || baicli || numend || cpfcli || '|' || "
                "vrtotal || '|' || vrdesconto || '|' || vrliquido || '|' || desforpg || condicoes || numparc || nivel || "
                "melhordia || '|' || datetg || '|' || davimpresso || visivelmobile || pagoporfinanceira || '|' || tipret || '|' FROM arqdav"),
              "Maria Aparecida Souza de Oliveira S|3509502CAMPINASSP13010-100RUA DAS FLORESCENTRO120123.456.789-09|"
              "100.5000|0.5000|100.0000|CARTAO CREDITOP3210|2026-12-20 00:00:00|SSN||");
    EXPECT_EQ(Body("/api/situacaodav/1"), R"({"situacao":"P"})");
    // An unknown DAV is no error here: the situation is just empty.
    EXPECT_EQ(Body("/api/situacaodav/2"), R"({"situacao":""})");
    // A number segment that is not a number gives 500 on this route, while the list route and the
    // quantity of an added item give 400. Devices see the difference, so each status is checked as
    // it is.
    EXPECT_EQ(Get("/api/situacaodav/um").status, 500);
    EXPECT_EQ(Body("/api/davvisivel/1"), R"({"result":"TRUE"})");
    EXPECT_EQ(Body("/api/davvisivel/2"), R"({"result":"FALSE"})");

    // The unidentified consumer keeps the address the DAV holds; its name comes from the body.
    edit["codcli"] = "999999";
    // This name is longer than 35 characters and in mixed case. It is cut like the others, but its
    // case is kept, unlike at creation.
    edit["nomcli"] = "Balcão consumidor final com nome muito comprido";
    edit["davimpresso"] = "N";
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"TRUE","mensagem":""})");
    // The address fields still hold the values copied from client 000002 by the previous update.
    EXPECT_EQ(Q("SELECT codcli || '|' || nomcli || '|' || muncli || endcli || cpfcli || '|' || davimpresso FROM arqdav"),
              "999999|Balcão consumidor final com nome mu|CAMPINASRUA DAS FLORES123.456.789-09|N");
    // A code the register does not know empties the address.
    edit["codcli"] = "000404";
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"TRUE","mensagem":""})");
    // The name is emptied along with the address, although the body still carries one. The fields
    // become empty texts, not NULL, or the joined result would be NULL.
    EXPECT_EQ(Q("SELECT codcli || '|' || nomcli || muncli || endcli || cpfcli || codmuncli || '|' FROM arqdav"), "000404||");

    // A numdav that does not belong to this numorc updates nothing and is answered FALSE with an
    // empty message, so a device cannot tell the cause from the text.
    edit["numdav"] = 9;
    EXPECT_EQ(Post("/api/editardav", json::serialize(edit)).body, R"({"result":"FALSE","mensagem":""})");
    edit["numdav"] = 1;
    edit["codforpg"] = "0031234";  // wider than its column: cut, as every text
    edit["vrtotal"] = 1e15;        // more than the column holds
    // The database's own error follows the Portuguese prefix in the message, and the answer keeps
    // the usual result and mensagem members.
    json::value failed = Json(Post("/api/editardav", json::serialize(edit)).body);
    EXPECT_EQ(failed.at("result"), "FALSE");
    EXPECT_THAT(std::string(failed.at("mensagem").as_string()), StartsWith("Falha ao atualizar DAV. ERROR: numeric field overflow"));
    EXPECT_EQ(Q("SELECT vrtotal FROM arqdav"), "100.5000") << "nothing changed";

    // A member of the wrong type makes the request fail with 500 and an error object, while a body
    // of null, below, is answered 200-style with FALSE. On creation that answer also carries
    // numorc "0", again as a text.
    HttpResult unreadable = Post("/api/editardav", R"({"numorc":"um"})");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(Json(unreadable.body).at("classname"), "");
    EXPECT_EQ(Post("/api/editardav", "null").body, R"({"result":"FALSE","mensagem":""})");
    EXPECT_EQ(Post("/api/incluirdav", "null").body, R"({"result":"FALSE","mensagem":"","numorc":"0"})");
    // None of the refused or empty bodies added a header to the one made at the start.
    EXPECT_EQ(Count("arqdav", ""), 1);
}

// A text holding the character U+0000 cannot be stored whole: the body is refused, naming the
// member, and nothing is written.
TEST_F(DavTest, ATextWithANulCharacterIsRefused) {
    // The length 16 is given because the constructor taking just a char pointer would stop at the
    // NUL and send the valid name "ANA".
    json::object body{{"codven", "001"}, {"codcli", "999999"}, {"nomcli", std::string("ANA\0 MARIA SOUZA", 16)}};
    HttpResult r = Post("/api/incluirdav", json::serialize(body));
    EXPECT_NE(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(R"(Invalid value for member \"nomcli\": a text cannot hold the character U+0000)"));
    EXPECT_EQ(Count("arqdav", ""), 0);
}

TEST_F(DavTest, OrderModeCreatesOrdersStillTitledAsQuotes) {
    // The value FRIGO of gradeorcamento switches the server from quotes to orders. The type
    // changes to 02 PEDIDO, while titdav keeps ORCAMENTO.
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FRIGO'");
    auto [numorc, numdav] = NovoDav();
    EXPECT_EQ(Q(fmt::format("SELECT codtipdav || destipdav || titdav FROM arqdav WHERE numdav = {}", numdav)),
              "02PEDIDOORCAMENTO");
    EXPECT_EQ(numorc, 1);
}

TEST_F(DavTest, TheListOfOpenDavs) {
    // Twelve pending DAVs of the movement date, two more than the default limit, so that the limit
    // has something to cut. The fraction in hororc and the numcai of 3 are there to show that the
    // list leaves them out.
    for (int n = 101; n <= 112; ++n)
        dbs_.ExecErp(fmt::format("INSERT INTO arqdav (numorc, numdav, sitdav, tiporc, datorc, hororc, nomcli, numcai, vrtotal) "
                                 "VALUES ({0}, {0}, 'P', 'P', '2026-12-15', '08:30:15.678', 'CLIENTE {0}', 3, {0}.5)",
                                 n));
    // Each of these rows differs in one respect from a listed one: 200 is of the day before, 201
    // is closed and 202 is of another tiporc.
    dbs_.ExecErp("INSERT INTO arqdav (numorc, numdav, sitdav, tiporc, datorc) VALUES "
                 "(200, 200, 'P', 'P', '2026-12-14'), (201, 201, 'F', 'P', '2026-12-15'), (202, 202, 'P', 'V', '2026-12-15')");

    // The segments after /api/dav are the filter, a DAV number and the limit. An empty filter
    // leaves the double slash, and 0 means not given for the other two.
    json::array all = Json(Body("/api/dav//0/0")).as_array();
    ASSERT_EQ(all.size(), 10u) << "10 rows when no limit is given";
    EXPECT_EQ(all[0].at("numorc"), 112) << "newest first";
    EXPECT_EQ(all[9].at("numorc"), 103);
    const json::object& first = all[0].as_object();
    // The number of members and the first key are part of what devices receive. Boost.JSON keeps
    // members in the order of the text, so begin() is the first one sent.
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
    // Decoded, the filter reads: numorc < 103 or nomcli like '%110'. It matches 101, 102 and 110,
    // and the newest of those comes first.
    ASSERT_EQ(filtered.size(), 3u);
    EXPECT_EQ(filtered[0].at("numorc"), 110);

    // Quote mode lists only the movement date; order mode every pending day.
    EXPECT_EQ(Body("/api/dav//200/0"), "nenhum dav encontrado");
    // The setting is changed between two requests to the same server, and the next answer already
    // follows it: the mode must be read for each request and not kept from an earlier one.
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FRIGO'");
    EXPECT_EQ(Json(Body("/api/dav//200/0")).as_array().size(), 1u);
    // Thirteen are the twelve of the movement date plus 200 of the day before; 201 and 202 stay
    // out in this mode too.
    EXPECT_EQ(Json(Body("/api/dav//0/50")).as_array().size(), 13u) << "neither closed nor other kinds";

    // The filter comes from the path and ends up in a query, so a second statement after a
    // semicolon must be refused before anything runs. The count of 15 (12 + 3 rows) below shows
    // that nothing was deleted.
    HttpResult refused = Get("/api/dav/numorc%20%3D%201;%20delete%20from%20arqdav/0/0");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(Get("/api/dav/senha%20%3D%20'x'/0/0").status, 500) << "not a column of the table";
    EXPECT_EQ(Count("arqdav", ""), 15);
    EXPECT_EQ(Get("/api/dav//x/0").status, 400);
}

TEST_F(DavTest, PricesItemNumbersDigestsAndHeaderTotals) {
    auto dav = NovoDav();
    // Level 1 of 12.3404 is cut to 12.34; the price in the path has no effect.
    EXPECT_EQ(Add(dav, 1, "2", "99.99"), R"({"result":"TRUE","mensagem":""})");
    // Traced for 2 x 12.34 = 24.68: the commissions are 2% (0.4936) and 3% (0.7404) of that total,
    // kept to four decimals. Levels 2 to 4 are stored as the product has them, 10.999 included;
    // the cut to cents is made on level 1. The title comes from group 0002, the brand is cut to 35
    // characters, and datinclusao is the movement date.
    EXPECT_EQ(Count("arqdavitens", "item = 1 AND valbai = 12.34 AND valtot = 24.68 AND preven = 12.34 AND pcombinado = 12.34 "
                                   "AND valbaibruto = 12.34 AND pnivel2 = 11.5 AND pnivel3 = 10.999 AND pnivel4 = 10 AND "
                                   "qtdbai = 2 AND qtdbai2 = 2 AND qtdbai3 = 0 AND valcomvista = 0.4936 AND "
                                   "valcomprazo = 0.7404 AND pagcomvista = 0.0099 AND precus = 8 AND codtitulo = 5 AND "
                                   "destitulo = 'LUBRIFICANTES' AND tiptitulo = 'P' AND numcai = 3 AND situacao = 'N' AND "
                                   "datinclusao = '2026-12-15' AND codgrus = '000' AND codmot = '00' AND icms = 18 AND "
                                   "nommar = 'LUBRAX LUBRIFICANTES DO BRASIL SOCI' AND garantia = '90 DIAS' AND "
                                   "codalq = 'T' AND descmin = 5 AND codven = '001' AND tiporc = 'P' AND numlote = ''"),
              1);
    // The digest joins numorc, date, item in six digits, fiscal code, name, quantity, unit, price,
    // two zero amounts, total, tax code, rate and a final "N". Quantities, amounts and the rate
    // are in hundredths with ten digits: 2 becomes 0000000200, 12.34 becomes 0000001234 and 18%
    // becomes 0000001800. Any change of order or width changes every stored digest.
    EXPECT_EQ(Q("SELECT hash FROM arqdavitens WHERE item = 1"),
              GerarMD5("0000000001" "15/12/2026" "000001" "27101932" "OLEO MOTOR 15W40 1L" "0000000200" "UN"
                       "0000001234" "0000000000" "0000000000" "0000002468" "T" "0000001800" "N"));
    EXPECT_EQ(HeaderTotals(dav.first), "24.6800|24.6800|24.6800|2.0000");
    // Once totals are recomputed the header's digest is written again, now with the client's name
    // between the number and the date.
    EXPECT_EQ(Q("SELECT hash_d2 FROM arqdav"), GerarMD5("0000000001" "CONSUMIDOR" "15/12/2026" "0000002468"));

    // 0.5 x 0.25 = 12.5 cents: the even cent.
    EXPECT_EQ(Add(dav, 2, "0.5"), R"({"result":"TRUE","mensagem":""})");
    // Group 0003 has no row in arqtitulodavitens, so the item falls back to the title of group
    // 9999.
    EXPECT_EQ(Count("arqdavitens", "item = 2 AND valtot = 0.12 AND codtitulo = 1 AND destitulo = 'GERAL'"), 1);
    // A promotional price replaces every level.
    EXPECT_EQ(Add(dav, 3, "1"), R"({"result":"TRUE","mensagem":""})");
    // The promotional price is prepro. The 0 of the first product and the NULL of the second both
    // mean that there is none, as their prices above show.
    EXPECT_EQ(Count("arqdavitens", "item = 3 AND valbai = 9.99 AND pnivel2 = 9.99 AND pnivel3 = 9.99 AND pnivel4 = 9.99"), 1);
    EXPECT_EQ(HeaderTotals(dav.first), ItemTotals(dav.first));

    // The next number is the largest plus one, also after deletions.
    EXPECT_EQ(Delete(dav, 2, "0003", "000001"), R"({"result":"TRUE","mensagem":""})");
    // A deletion recomputes the header too, so the sums must agree after it and not just after
    // additions.
    EXPECT_EQ(HeaderTotals(dav.first), ItemTotals(dav.first));
    EXPECT_EQ(Add(dav, 2, "3"), R"({"result":"TRUE","mensagem":""})");
    // Number 2 stays free: the largest present is 3, so the new item becomes 4.
    EXPECT_EQ(Q("SELECT string_agg(item::text, ',' ORDER BY item) FROM arqdavitens"), "1,3,4");
    EXPECT_EQ(Delete(dav, 4, "0003", "000001"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Add(dav, 2, "1"), R"({"result":"TRUE","mensagem":""})");
    // With item 4 deleted the largest is 3 again, so its number is given out a second time. An
    // item number thus identifies an item among those present, not over the DAV's whole life.
    EXPECT_EQ(Q("SELECT string_agg(item::text, ',' ORDER BY item) FROM arqdavitens"), "1,3,4");
    // 24.68 + 9.99 + 0.25 = 34.92, with quantities 2 + 1 + 1.
    EXPECT_EQ(HeaderTotals(dav.first), "34.9200|34.9200|34.9200|4.0000");

    // A quantity with three decimals is added: its digest position is rounded, halves to even.
    EXPECT_EQ(Add(dav, 2, "0.125"), R"({"result":"TRUE","mensagem":""})");
    // The quantity 0.125 is 12.5 hundredths, which goes to the even 12. The total 0.125 x 0.25 =
    // 0.03125 is stored as 0.03, hence the 3 near the end.
    EXPECT_EQ(Q("SELECT hash FROM arqdavitens WHERE item = 5"),
              GerarMD5("0000000001" "15/12/2026" "000005" "22011000" "AGUA MINERAL 500ML" "0000000012" "UN"
                       "0000000025" "0000000000" "0000000000" "0000000003" "F" "0000000000" "N"));
    EXPECT_EQ(Q("SELECT string_agg(tipo_alteracao || item, ',' ORDER BY id) FROM arqdavitens_log"), "I1,I2,I3,E2,I4,E4,I4,I5");
    // The audit row is dated with the database's current day, while the item itself carries the
    // movement date.
    EXPECT_EQ(Count("arqdavitens_log", "item = 1 AND codgru = '0002' AND codpro = '000001' AND codgrus = '000' AND "
                                       "codser = '000' AND codmot = '00' AND codfis = '27101932' AND qtdbai = 2 AND "
                                       "preven = 12.34 AND valdesc = 0 AND valacr = 0 AND valtotliq = 24.68 AND "
                                       "codsit_s = 'T' AND icms = 18 AND ind_cancelamento = 'N' AND "
                                       "length(horalt) = 8 AND datalt = current_date"),
              1);
}

TEST_F(DavTest, PriceLevelsWhenAddingAndChanging) {
    struct Case { const char* nivel; const char* xnivel; const char* added; const char* changed; };
    // Level "0" takes the level of sistema.xnivel (2 gives 11.50), and an xnivel that is no level
    // falls back to level 1. Adding with an unknown or empty level also uses level 1, but changing
    // an item then prices it 0. Level 3 shows that 10.999 is not cut to cents.
    for (const Case c : {Case{"3", "2", "10.9990", "10.9990"}, {"0", "2", "11.5000", "11.5000"},
                         {"0", "9", "12.3400", "12.3400"}, {"4", "", "10.0000", "10.0000"},
                         {"7", "2", "12.3400", "0.0000"}, {"", "2", "12.3400", "0.0000"}}) {
        dbs_.ExecErp(fmt::format("UPDATE sistema SET xnivel = '{}'", c.xnivel));
        // A new DAV for each case, because the level is read from its header. The queries select
        // by numorc so that items of earlier cases do not mix in.
        auto dav = NovoDav(c.nivel);
        ASSERT_EQ(Add(dav, 1, "1"), R"({"result":"TRUE","mensagem":""})");
        EXPECT_EQ(Q(fmt::format("SELECT valbai || '|' || preven || '|' || valbaibruto FROM arqdavitens WHERE numorc = {}", dav.first)),
                  fmt::format("{0}|{0}|12.3400", c.added)) << "nivel " << c.nivel;
        ASSERT_EQ(Change(dav, 1, "0002", "000001", "2"), R"({"result":"TRUE","mensagem":""})");
        // After a change valbai and valbaibruto take the new price, while pcombinado keeps the
        // level 1 price and preven the price at which the item was added.
        EXPECT_EQ(Q(fmt::format("SELECT valbai || '|' || preven || '|' || pcombinado || '|' || valbaibruto FROM arqdavitens "
                                "WHERE numorc = {}", dav.first)),
                  fmt::format("{0}|{1}|12.3400|{0}", c.changed, c.added)) << "nivel " << c.nivel << ": preven untouched";
    }
}

TEST_F(DavTest, ChangingAnItem) {
    auto dav = NovoDav("1");
    // Set directly in the table, as the route that creates a DAV takes no discount here. It must
    // come before the additions, which work out perdesc from it.
    dbs_.ExecErp("UPDATE arqdav SET vrdesconto = 2");
    ASSERT_EQ(Add(dav, 1, "1"), R"({"result":"TRUE","mensagem":""})");
    ASSERT_EQ(Add(dav, 2, "4"), R"({"result":"TRUE","mensagem":""})");
    // Of the header's total: 0 while the header has none yet, not a division by zero.
    EXPECT_EQ(Count("arqdavitens", "item = 1 AND perdesc = 0"), 1);
    // The header's total before this item was 12.34, so the discount of 2 is 16.2075%. The item's
    // own total plays no part when it is added.
    EXPECT_EQ(Count("arqdavitens", "item = 2 AND perdesc = round(2 / 12.34 * 100, 4)"), 1);

    struct Case { const char* text; const char* qtd; const char* valtot; };
    // A decimal comma is read as a point and an exponent is accepted, while a text that is no
    // number, or a blank, counts as 1 and is not refused.
    for (const Case c : {Case{"2.5", "2.5000", "30.8500"}, {"2,5", "2.5000", "30.8500"}, {"abc", "1.0000", "12.3400"},
                         {"1e1", "10.0000", "123.4000"}, {"%20", "1.0000", "12.3400"}}) {
        ASSERT_EQ(Change(dav, 1, "0002", "000001", c.text), R"({"result":"TRUE","mensagem":""})") << c.text;
        EXPECT_EQ(Q("SELECT qtdbai || '|' || qtdbai2 || '|' || valtot FROM arqdavitens WHERE item = 1"),
                  fmt::format("{0}|{0}|{1}", c.qtd, c.valtot)) << c.text;
        EXPECT_EQ(HeaderTotals(dav.first), ItemTotals(dav.first)) << c.text;
    }
    ASSERT_EQ(Change(dav, 1, "0002", "000001", "3"), R"({"result":"TRUE","mensagem":""})");
    // On a change the percentage is of the item's own new total: 2 / 37.02 gives 5.4025%. This
    // differs from an addition, which uses the header's total.
    EXPECT_EQ(Count("arqdavitens", "item = 1 AND valtot = 37.02 AND valcomvista = 0.7404 AND perdesc = round(2 / 37.02 * 100, 4) "
                                   "AND numcai = 3 AND hash <> ''"),
              1);
    EXPECT_EQ(Q("SELECT hash FROM arqdavitens WHERE item = 1"),
              GerarMD5("0000000001" "15/12/2026" "000001" "27101932" "OLEO MOTOR 15W40 1L" "0000000300" "UN"
                       "0000001234" "0000000000" "0000000000" "0000003702" "T" "0000001800" "N"));
    // 37.02 of the changed item plus 4 x 0.25 of the other, and 3 + 4 pieces.
    EXPECT_EQ(HeaderTotals(dav.first), "38.0200|38.0200|38.0200|7.0000");
    EXPECT_EQ(Q("SELECT vrdesconto FROM arqdav"), "2.0000") << "the discount stays as the device sent it";

    // The plain auto return type makes a copy of the string, so the result outlives the parsed
    // answer it came from.
    auto failure = [&](const std::string& path) { return Json(Body(path)).at("mensagem").as_string(); };
    int id = std::stoi(Q("SELECT iditemdav FROM arqdavitens WHERE item = 1"));
    // Each failing request has one wrong part and the others right, so the message shows which
    // check refused it: the product, the DAV, the item, then the quantity. A numorc of 0 is
    // refused with no message at all.
    EXPECT_EQ(failure(fmt::format("/api/editardavitem/1/1/{}/1/0002/999999/5", id)), "Falha ao editar item.\rProduto não encontrado!");
    EXPECT_EQ(failure(fmt::format("/api/editardavitem/1/9/{}/1/0002/000001/5", id)), "Falha ao editar item.\rDados Dav não encontrado!");
    EXPECT_EQ(failure("/api/editardavitem/1/1/9999/1/0002/000001/5"), "Falha ao editar item.\rItem não encontrado!");
    EXPECT_THAT(std::string(failure(fmt::format("/api/editardavitem/1/1/{}/1/0002/000001/1e12", id))),
                StartsWith("Falha ao editar item.\rQuantidade inválida"));
    EXPECT_EQ(Body(fmt::format("/api/editardavitem/0/1/{}/1/0002/000001/5", id)), R"({"result":"FALSE","mensagem":""})");
    EXPECT_EQ(Count("arqdavitens", "item = 1 AND qtdbai = 3"), 1) << "no failed change wrote anything";
    // Five changes in the loop above and the one to quantity 3. The failures left no audit row.
    EXPECT_EQ(Count("arqdavitens_log", "tipo_alteracao = 'A'"), 6);

    // Order mode: changed items are priced 0 and the header is left alone.
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FRIGO'");
    ASSERT_EQ(Change(dav, 2, "0003", "000001", "10"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Count("arqdavitens", "item = 2 AND qtdbai = 10 AND valbai = 0 AND valtot = 0 AND pcombinado = 0 AND "
                                   "valbaibruto = 0 AND perdesc = 0 AND preven = 0.25"),
              1);
    // In this mode the header and its items part ways on purpose of the check: the item now has 10
    // pieces at 0, yet the header still counts the old 7 pieces and 38.02. HeaderTotals and
    // ItemTotals must not be compared here.
    EXPECT_EQ(HeaderTotals(dav.first), "38.0200|38.0200|38.0200|7.0000");
    EXPECT_EQ(Count("arqdavitens_log", "item = 2 AND tipo_alteracao = 'A' AND valtotliq = 0"), 1);
}

TEST_F(DavTest, AddingRefusalsAndFailures) {
    auto dav = NovoDav();
    EXPECT_EQ(Add({0, dav.second}, 1, "1"), R"({"result":"FALSE","mensagem":""})");
    // An unknown product is an ordinary answer, status 200 with FALSE, while a quantity that
    // cannot be stored, below, fails the request with 500.
    HttpResult missing = Get(fmt::format("/api/incluirdavitem/{}/{}/99/1/0", dav.first, dav.second));
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, R"({"result":"FALSE","mensagem":"Produto não encontrado!"})");
    EXPECT_EQ(Add({dav.first, 99}, 1, "1"), R"({"result":"FALSE","mensagem":"Dados Dav não encontrado!"})");
    // Adding refuses a quantity that is not a number, where changing an item would take it as 1.
    EXPECT_EQ(Get(fmt::format("/api/incluirdavitem/{}/{}/1/um/0", dav.first, dav.second)).status, 400);
    HttpResult huge = Get(fmt::format("/api/incluirdavitem/{}/{}/1/1e12/0", dav.first, dav.second));
    EXPECT_EQ(huge.status, 500);
    EXPECT_THAT(std::string(Json(huge.body).at("message").as_string()), StartsWith("Falha ao gravar item.\rQuantidade inválida"));
    EXPECT_EQ(Count("arqdavitens", "") + Count("arqdavitens_log", ""), 0);

    // A header that refuses the recomputed totals: the item goes with them, and the failure
    // reaches the device.
    dbs_.ExecErp("ALTER TABLE arqdav ADD CONSTRAINT teto CHECK (vrtotal < 1000)");
    // 100 x 12.34 = 1234 breaks the limit of 1000 just created. The item itself is valid, so the
    // failure comes when the header is updated, after the item's part of the work.
    HttpResult refused = Get(fmt::format("/api/incluirdavitem/{}/{}/1/100/0", dav.first, dav.second));
    EXPECT_EQ(refused.status, 500);
    json::value error = Json(refused.body);
    EXPECT_EQ(error.at("classname"), "Exception");
    EXPECT_THAT(std::string(error.at("message").as_string()), StartsWith("Falha ao gravar item.\rERROR: new row"));
    // Item, audit row and header totals stand or fall together: neither of the first two remains
    // when the last is refused.
    EXPECT_EQ(Count("arqdavitens", "") + Count("arqdavitens_log", ""), 0);
    EXPECT_EQ(HeaderTotals(dav.first), "0.0000|0.0000|0.0000|0.0000");
}

// A quantity below zero is refused, adding as changing, and nothing is written: neither the item
// nor the header's totals nor an audit row. Zero is a quantity.
TEST_F(DavTest, AQuantityBelowZeroIsRefused) {
    auto dav = NovoDav();
    ASSERT_EQ(Add(dav, 1, "2"), R"({"result":"TRUE","mensagem":""})");
    const std::string id = Q("SELECT iditemdav FROM arqdavitens");
    // The digest is in the snapshot, so an item written again with other contents would show even
    // if its quantity and price looked the same.
    auto items = [&] {
        return Q("SELECT string_agg(concat_ws('|', item, codpro, qtdbai, qtdbai2, valbai, valtot, hash), ' ' ORDER BY item) "
                 "FROM arqdavitens");
    };
    const std::string itemsBefore = items(), headerBefore = HeaderTotals(dav.first);
    // Adding fails (HTTP 500, the cause in the error's message); changing answers FALSE with it.
    struct Case { const char* name; std::string path; int status; const char* member; const char* message; };
    const std::string add = fmt::format("/api/incluirdavitem/{}/{}/2/", dav.first, dav.second);
    const std::string change = fmt::format("/api/editardavitem/{}/{}/{}/1/0002/000001/", dav.first, dav.second, id);
    // The comma of "-0,5" is already a point in the message, which shows the number as it was read
    // and not the text of the path.
    for (const Case& c : {Case{"adding -5", add + "-5/0", 500, "message", "Falha ao gravar item.\rQuantidade inválida: -5"},
                          Case{"adding -0.5", add + "-0.5/0", 500, "message", "Falha ao gravar item.\rQuantidade inválida: -0.5"},
                          Case{"changing to -5", change + "-5", 200, "mensagem", "Falha ao editar item.\rQuantidade inválida: -5"},
                          Case{"changing to -0,5", change + "-0,5", 200, "mensagem",
                               "Falha ao editar item.\rQuantidade inválida: -0.5"}}) {
        const HttpResult r = Get(c.path);
        EXPECT_EQ(r.status, c.status) << c.name;
        const json::object answer = Json(r.body).as_object();
        // A missing member is compared as null, so the check fails with the whole body in its
        // message instead of at() throwing and ending the test.
        EXPECT_EQ(answer.contains(c.member) ? answer.at(c.member) : json::value(), c.message) << c.name << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(answer.contains("result") ? answer.at("result") : json::value(), "FALSE") << c.name;
        }
        EXPECT_EQ(items(), itemsBefore) << c.name;
        EXPECT_EQ(HeaderTotals(dav.first), headerBefore) << c.name;
        // The single row is the addition made at the start.
        EXPECT_EQ(Count("arqdavitens_log", ""), 1) << c.name;
    }
    EXPECT_EQ(Add(dav, 2, "0"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Count("arqdavitens", "item = 2 AND qtdbai = 0 AND valtot = 0"), 1);
    EXPECT_EQ(Change(dav, 1, "0002", "000001", "0"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Count("arqdavitens", "item = 1 AND qtdbai = 0 AND valtot = 0"), 1);
    // Both items remain with quantity 0; the header is recomputed to zero and not left at its old
    // totals.
    EXPECT_EQ(HeaderTotals(dav.first), "0.0000|0.0000|0.0000|0.0000");
}

// Totals the header's columns cannot hold: the addition or change that would produce them is
// refused with the range message and nothing is kept, however often the device repeats it.
TEST_F(DavTest, TotalsBeyondTheHeadersRangeKeepNothing) {
    auto dav = NovoDav();
    // 6e10 bottles fit an item (15,000,000,000.00) and the quantity column; two of them do not fit
    // the header's quantity (totpec). 1e10 chocolates fit an item; two overflow its total.
    ASSERT_EQ(Add(dav, 2, "60000000000"), R"({"result":"TRUE","mensagem":""})");
    const std::string antes = HeaderTotals(dav.first);
    // Repeated because a device resends a request that failed. Were the item kept each time, the
    // table would grow while every answer said it had failed.
    for (int tentativa = 0; tentativa < 3; ++tentativa) {
        HttpResult r = Get(fmt::format("/api/incluirdavitem/{}/{}/2/60000000000/0", dav.first, dav.second));
        EXPECT_EQ(r.status, 500);
        EXPECT_THAT(std::string(Json(r.body).at("message").as_string()),
                    StartsWith("Falha ao gravar item.\rValor fora do limite: os totais do DAV"));
    }
    EXPECT_EQ(Count("arqdavitens", ""), 1) << "no repeat stored its item";
    EXPECT_EQ(Count("arqdavitens_log", ""), 1);
    EXPECT_EQ(HeaderTotals(dav.first), antes);

    ASSERT_EQ(Add(dav, 3, "1"), R"({"result":"TRUE","mensagem":""})");
    ASSERT_EQ(Add(dav, 3, "1"), R"({"result":"TRUE","mensagem":""})");
    // The bottles go down to 1 so that the quantity column is no longer near its limit: 1 + 1e10 +
    // 1e10 pieces fit, and the refusal that follows can come from the money total alone.
    ASSERT_EQ(Change(dav, 1, "0003", "000001", "1"), R"({"result":"TRUE","mensagem":""})");
    ASSERT_EQ(Change(dav, 2, "0003", "000002", "10000000000"), R"({"result":"TRUE","mensagem":""})");
    const std::string depois = HeaderTotals(dav.first);
    // Each line of 1e10 x 9.99 is 99,900,000,000 and fits by itself; two come to 199,800,000,000,
    // beyond the column.
    EXPECT_THAT(std::string(Json(Change(dav, 3, "0003", "000002", "10000000000")).at("mensagem").as_string()),
                StartsWith("Falha ao editar item.\rValor fora do limite: os totais do DAV"));
    EXPECT_EQ(Count("arqdavitens", "item = 3 AND qtdbai = 1"), 1) << "the refused change is not kept";
    EXPECT_EQ(HeaderTotals(dav.first), depois);
    EXPECT_EQ(HeaderTotals(dav.first), ItemTotals(dav.first));

    // Four devices add at once to a DAV with room for one of their additions (4e10 bottles, each
    // adding 3e10; the quantity column holds less than 1e11): one is stored, three refused.
    auto outro = NovoDav();
    ASSERT_EQ(Add(outro, 2, "40000000000"), R"({"result":"TRUE","mensagem":""})");
    std::vector<std::thread> threads;
    std::vector<std::string> answers(4);
    // Each thread writes its own element of a vector that already has its final size, so no lock
    // is needed.
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = Add(outro, 2, "30000000000"); });
    for (auto& t : threads) t.join();
    // The first addition brings the quantity to 7e10 and a second would reach 1e11, which no
    // longer fits. Were the total read without regard to the other requests, several could each
    // find room for themselves.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), R"({"result":"TRUE","mensagem":""})"), 1);
    EXPECT_EQ(Count("arqdavitens", fmt::format("numorc = {}", outro.first)), 2);
    EXPECT_EQ(Count("arqdavitens_log", fmt::format("numorc = {}", outro.first)), 2);
    EXPECT_EQ(HeaderTotals(outro.first), ItemTotals(outro.first));
}

// An item is changed and deleted only as the product it is: the path naming another product is
// refused and nothing is written, no audit row either.
TEST_F(DavTest, AnItemIsChangedAndDeletedOnlyAsItsOwnProduct) {
    auto dav = NovoDav();
    ASSERT_EQ(Add(dav, 1, "2"), R"({"result":"TRUE","mensagem":""})");
    // A snapshot of the fields that a change would rewrite, compared after both refusals.
    const std::string item = Q("SELECT concat_ws('|', codgru, codpro, qtdbai, valbai, valtot, codtri) FROM arqdavitens");
    const std::string id = Q("SELECT iditemdav FROM arqdavitens");
    // The refusal names the product the item holds and the one in the path. The prefixes of the
    // two routes differ in their line ends, "\r" for a change and " \r\n" for a deletion.
    const std::string recusa = "O item " + id + " é do produto 0002-000001, não de 0003-000002: nada foi alterado.";
    EXPECT_EQ(Json(Change(dav, 1, "0003", "000002", "5")).at("mensagem").as_string(), "Falha ao editar item.\r" + recusa);
    EXPECT_EQ(Json(Delete(dav, 1, "0003", "000002")).at("mensagem").as_string(), "Falha ao excluir item. \r\n" + recusa);
    EXPECT_EQ(Q("SELECT concat_ws('|', codgru, codpro, qtdbai, valbai, valtot, codtri) FROM arqdavitens"), item);
    EXPECT_EQ(Count("arqdavitens_log", "tipo_alteracao <> 'I'"), 0);
    // Its own product still goes through.
    EXPECT_EQ(Change(dav, 1, "0002", "000001", "5"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Delete(dav, 1, "0002", "000001"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Count("arqdavitens", ""), 0);
}

TEST_F(DavTest, DeletingAndListingItems) {
    auto dav = NovoDav();
    // Added in an order that differs from the alphabetical one, so that sorting by name can be
    // told from sorting by item: the water is item 2 and comes first.
    ASSERT_EQ(Add(dav, 3, "2"), R"({"result":"TRUE","mensagem":""})");
    ASSERT_EQ(Add(dav, 2, "1"), R"({"result":"TRUE","mensagem":""})");
    ASSERT_EQ(Add(dav, 1, "1"), R"({"result":"TRUE","mensagem":""})");

    json::array items = Json(Body(fmt::format("/api/davitens/{}/{}", dav.first, dav.second))).as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].at("nompro"), "AGUA MINERAL 500ML") << "by name";
    EXPECT_EQ(items[2].at("nompro"), "OLEO MOTOR 15W40 1L");
    const json::object& oil = items[2].as_object();
    // The members are sent for every item whether filled or not. Some show an empty value although
    // the table has one: codfis is stored and goes into the digest, and numcai is stored as 3.
    EXPECT_EQ(oil.size(), 112u);
    EXPECT_EQ(oil.at("item"), 3);
    EXPECT_EQ(oil.at("valbai"), 12.34);
    EXPECT_EQ(oil.at("percomprazo"), 3);
    EXPECT_EQ(oil.at("codgrus"), "000");
    EXPECT_EQ(oil.at("valbaibruto"), 12.34);
    EXPECT_EQ(oil.at("codfis"), "") << "not among the listed members";
    EXPECT_EQ(oil.at("numcai"), 0);
    EXPECT_TRUE(oil.at("datorc").is_null());

    const std::string base = fmt::format("/api/itemdavjaestalancado/{}/{}/", dav.first, dav.second);
    // TRUE when the DAV holds an item of that group and product. Here 0002/000001 was added and
    // 0002/000002 was not.
    EXPECT_EQ(Body(base + "0002/000001"), R"({"result":"TRUE"})");
    EXPECT_EQ(Body(base + "0002/000002"), R"({"result":"FALSE"})");
    EXPECT_EQ(Body(fmt::format("/api/itemdavjaestalancado/0/{}/0002/000001", dav.second)), R"({"result":"FALSE"})");
    EXPECT_EQ(Get(fmt::format("/api/itemdavjaestalancado/x/{}/0002/000001", dav.second)).status, 500);

    dbs_.ExecErp("UPDATE sistema SET permiteexcluiritemdav = 'N'");
    // With the setting at N the deletion is refused even though item and product match.
    EXPECT_EQ(Delete(dav, 1, "0003", "000002"), R"({"result":"FALSE","mensagem":"Função não habilitada!"})");
    EXPECT_EQ(Count("arqdavitens", ""), 3);
    dbs_.ExecErp("UPDATE sistema SET permiteexcluiritemdav = 'S'");

    auto mensagem = [](const std::string& body) { return std::string(Json(body).at("mensagem").as_string()); };
    // A real product with an unknown item id, and then a real item with an unknown product: the
    // two messages tell them apart.
    EXPECT_EQ(mensagem(Body(fmt::format("/api/excluirdavitem/{}/{}/999/0003/000002", dav.first, dav.second))),
              "Falha ao excluir item. \r\nItem não encontrado!");
    EXPECT_EQ(mensagem(Delete(dav, 1, "0003", "999999")), "Falha ao excluir item. \r\nProduto não encontrado!");
    EXPECT_EQ(Count("arqdavitens", ""), 3);

    EXPECT_EQ(Delete(dav, 1, "0003", "000002"), R"({"result":"TRUE","mensagem":""})");
    // What is left is 12.34 + 0.25, one piece of each.
    EXPECT_EQ(HeaderTotals(dav.first), "12.5900|12.5900|12.5900|2.0000");
    // The audit row keeps the values of the deleted item, 2 x 9.99 = 19.98, which can no longer be
    // read from arqdavitens.
    EXPECT_EQ(Count("arqdavitens_log", "tipo_alteracao = 'E' AND item = 1 AND qtdbai = 2 AND preven = 9.99 AND "
                                       "valtotliq = 19.98 AND nompro = 'CHOCOLATE AO LEITE 90G'"),
              1);
    EXPECT_EQ(Delete(dav, 2, "0003", "000001"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(Delete(dav, 3, "0002", "000001"), R"({"result":"TRUE","mensagem":""})");
    EXPECT_EQ(HeaderTotals(dav.first), "0.0000|0.0000|0.0000|0.0000");
    // An empty list is a plain text and not an empty JSON array, so it must not be parsed.
    EXPECT_EQ(Body(fmt::format("/api/davitens/{}/{}", dav.first, dav.second)), "nenhum dav item encontrado");
    EXPECT_EQ(Get(fmt::format("/api/davitens/{}/x", dav.first)).status, 500);
}

TEST_F(DavTest, InstalmentsDiscountsAndConditionals) {
    auto dav = NovoDav();
    // The date, the instalment number, the document and the value follow, in that order.
    const std::string ins = fmt::format("/api/insertparcelasdav/{}/{}/", dav.first, dav.second);
    // The document number contains a slash, sent as %2F so that it does not split the path; it is
    // stored decoded. The date is day first and the value has a decimal comma.
    EXPECT_EQ(Body(ins + "05-01-2027/1/" + std::to_string(dav.first) + "%2F1/150,5"), R"({"result":"TRUE"})");
    // An unreadable instalment number becomes 1 and an unreadable value 0: the instalment is
    // stored and not refused. A date that does not exist, below, is refused.
    EXPECT_EQ(Body(ins + "05-02-2027/x/DOC-2/abc"), R"({"result":"TRUE"})");
    EXPECT_EQ(Q("SELECT string_agg(numparc || '@' || datven || '=' || valdoc || '#' || numdoc || '#' || idempresa, ' ' "
                "ORDER BY datven) FROM arqdavparcelas"),
              fmt::format("1@2027-01-05=150.5000#{}/1#1 1@2027-02-05=0.0000#DOC-2#1", dav.first));
    HttpResult badDate = Get(ins + "31-02-2027/3/DOC-3/10");
    EXPECT_EQ(badDate.status, 500);
    EXPECT_EQ(Json(badDate.body).at("message"), "'31/02/2027' is not a valid date and time");
    // Unlike the bad date, a value the database rejects is answered 200 with FALSE.
    EXPECT_EQ(Body(ins + "05-03-2027/3/DOC-3/1e12"), R"({"result":"FALSE"})") << "more than the column holds";
    EXPECT_EQ(Count("arqdavparcelas", ""), 2);

    json::array list = Json(Body(fmt::format("/api/parcelasdav/{}/{}", dav.first, dav.second))).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].as_object().size(), 7u);
    EXPECT_EQ(Body(fmt::format("/api/parcelasdav/{}/77", dav.first)), "nenhum parcela encontrado");
    EXPECT_EQ(Get(fmt::format("/api/parcelasdav/{}/x", dav.first)).status, 500);

    EXPECT_EQ(Body(fmt::format("/api/deletarparcelasdav/{}", dav.first)), R"({"result":"TRUE"})");
    EXPECT_EQ(Count("arqdavparcelas", ""), 0);
    // Deleting when nothing is left is a success, so a device may repeat the request.
    EXPECT_EQ(Body(fmt::format("/api/deletarparcelasdav/{}", dav.first)), R"({"result":"TRUE"})") << "none left";

    // Just the first and the last of the 48 columns are set; the ones left empty must come out as
    // 0 and not as null.
    dbs_.ExecErp("UPDATE arqforpg SET xdescparcela01 = 5, xdescparcela48 = 1.25 WHERE codforpg = '003'");
    json::array desc = Json(Body("/api/descparcelasforpg/CARTAO%20CREDITO")).as_array();
    ASSERT_EQ(desc.size(), 1u);
    const json::object& d = desc[0].as_object();
    ASSERT_EQ(d.size(), 48u);
    EXPECT_EQ(d.begin()->key(), "xdescparcela01");
    EXPECT_EQ(d.at("xdescparcela01"), 5);
    EXPECT_EQ(d.at("xdescparcela02"), 0);
    EXPECT_EQ(d.at("xdescparcela48"), 1.25);
    int zeros = 0;
    // Held in a variable because the loop walks a part of it. Looping over a part of a temporary
    // would, before C++23, read a value already destroyed.
    const json::value empty = Json(Body("/api/descparcelasforpg/NOTA%20A%20PRAZO"));
    for (const auto& m : empty.as_array()[0].as_object()) zeros += m.value() == 0 ? 1 : 0;
    EXPECT_EQ(zeros, 48);
    EXPECT_EQ(Body("/api/descparcelasforpg/cartao%20credito"), "nenhum desconto encontrado") << "compared as given";

    EXPECT_EQ(Body(fmt::format("/api/getconslibdescontopornumorc/{}", dav.first)), "nenhum dado encontrado");
    dbs_.ExecErp(fmt::format("INSERT INTO arqlibdescontos (numorc, codforpg, desforpg, condicoes, numparc, vrtotal, despec) "
                             "VALUES ({}, '003', 'CARTAO CREDITO', 'P', 3, 300, 15)",
                             dav.first));
    // Compared as a whole text, which also fixes the order of the members and the form of the
    // numbers: 300 and 15, without the decimals of the columns.
    EXPECT_EQ(Body(fmt::format("/api/getconslibdescontopornumorc/{}", dav.first)),
              R"([{"codforpg":"003","desforpg":"CARTAO CREDITO","condicoes":"P","numparc":3,"vrtotal":300,"despec":15}])");
    // A number that cannot be read finds nothing on this route, where others answer 500.
    EXPECT_EQ(Body("/api/getconslibdescontopornumorc/abc"), "nenhum dado encontrado");

    EXPECT_EQ(Body("/api/clientetemcondicional/000002"), R"({"result":"FALSE","mensagem":""})");
    // This DAV has codtipdav 04 and is pending. It makes the answer TRUE, and closing it below
    // makes it FALSE again.
    dbs_.ExecErp("INSERT INTO arqdav (numorc, numdav, codcli, codtipdav, sitdav) VALUES (900, 900, '000002', '04', 'P')");
    EXPECT_EQ(Body("/api/clientetemcondicional/000002"), R"({"result":"TRUE","mensagem":""})");
    dbs_.ExecErp("UPDATE arqdav SET sitdav = 'F' WHERE numdav = 900");
    EXPECT_EQ(Body("/api/clientetemcondicional/000002"), R"({"result":"FALSE","mensagem":""})");
}

TEST_F(DavTest, TwoDevicesAddingToTheSameDavAtOnce) {
    auto dav = NovoDav();
    for (int round = 1; round <= 20; ++round) {
        std::string a, b;
        std::thread one([&] { a = Add(dav, 1, "1"); });
        std::thread two([&] { b = Add(dav, 2, "3"); });
        // Both threads are joined before any ASSERT: a failed one returns from the test, and
        // destroying a thread still joinable would end the whole process.
        one.join();
        two.join();
        ASSERT_EQ(a, R"({"result":"TRUE","mensagem":""})") << "round " << round;
        ASSERT_EQ(b, R"({"result":"TRUE","mensagem":""})") << "round " << round;
        // Equal counts of distinct numbers and of rows show that no number was given twice, and a
        // maximum equal to them shows that none was skipped.
        ASSERT_EQ(Q("SELECT count(DISTINCT item) || '|' || count(*) || '|' || max(item) FROM arqdavitens"),
                  fmt::format("{0}|{0}|{0}", 2 * round)) << "round " << round;
        ASSERT_EQ(HeaderTotals(dav.first), ItemTotals(dav.first)) << "round " << round;
    }
    // Twenty rounds of 12.34 + 3 x 0.25 = 13.09 give 261.80, with 4 pieces each round.
    EXPECT_EQ(HeaderTotals(dav.first), "261.8000|261.8000|261.8000|80.0000");
}

TEST_F(DavTest, RepeatedRequestsOfDevicesOnFlakyLinks) {
    auto dav = NovoDav();
    ASSERT_EQ(Add(dav, 1, "1"), R"({"result":"TRUE","mensagem":""})");
    ASSERT_EQ(Add(dav, 2, "1"), R"({"result":"TRUE","mensagem":""})");
    // The same deletion twice at once: one deletes, the other finds nothing; one audit row.
    const std::string id = Q("SELECT iditemdav FROM arqdavitens WHERE item = 1");
    // The path is built once, not through Delete(), which looks the id up each time: the later
    // request could then find the item gone and send id 0 instead of a true repeat.
    const std::string path = fmt::format("/api/excluirdavitem/{}/{}/{}/0002/000001", dav.first, dav.second, id);
    std::string a, b;
    std::thread one([&] { a = Body(path); });
    std::thread two([&] { b = Body(path); });
    one.join();
    two.join();
    std::multiset<std::string> answers{a, b};
    // Which of the two wins is left open, so the answers are counted and not compared in order.
    EXPECT_EQ(answers.count(R"({"result":"TRUE","mensagem":""})"), 1u) << a << " / " << b;
    EXPECT_EQ(Count("arqdavitens_log", "tipo_alteracao = 'E'"), 1);
    // The item is taken off the totals once, leaving the one bottle at 0.25.
    EXPECT_EQ(HeaderTotals(dav.first), "0.2500|0.2500|0.2500|1.0000");

    // The same instalment sent again (twice at once, then once more) is stored once; another
    // instalment of the same number is stored beside it.
    const std::string ins = fmt::format("/api/insertparcelasdav/{}/{}/10-01-2027/1/A1/50,25", dav.first, dav.second);
    std::thread three([&] { a = Body(ins); });
    std::thread four([&] { b = Body(ins); });
    three.join();
    four.join();
    EXPECT_EQ(a, R"({"result":"TRUE"})");
    EXPECT_EQ(b, R"({"result":"TRUE"})");
    EXPECT_EQ(Body(ins), R"({"result":"TRUE"})");
    // Three identical requests, all answered TRUE, leave one row. A repeat is a success for the
    // device, which may not have received the first answer.
    EXPECT_EQ(Count("arqdavparcelas", ""), 1);
    // The date alone differs from the request above, and that is enough to make it another
    // instalment.
    EXPECT_EQ(Body(fmt::format("/api/insertparcelasdav/{}/{}/10-02-2027/1/A1/50,25", dav.first, dav.second)),
              R"({"result":"TRUE"})");
    EXPECT_EQ(Count("arqdavparcelas", ""), 2);
}

TEST(DavQuantity, ThePathTextOfAChangedQuantity) {
    struct Case { const char* text; double value; };
    // A negative number is returned as it is, since refusing it is left to the route. A thousands
    // separator, a hexadecimal form, infinities, NaN and a number beyond double's range all count
    // as unreadable and give 1. The values used are exact in binary, so == is sound.
    for (const Case c : {Case{"2.5", 2.5}, {"2,5", 2.5}, {"10", 10}, {"-1", -1}, {"abc", 1}, {"", 1}, {"1.234,5", 1},
                         {"inf", 1}, {"nan", 1}, {"1e400", 1}, {"0x10", 1}})
        EXPECT_EQ(QuantidadeDoCaminho(c.text), c.value) << c.text;
}

TEST(DavRecords, TheHeaderAsJsonText) {
    // No server or database is needed: a new record with two fields set shows what the untouched
    // fields become in the text.
    TDav dav;
    dav.numorc = 5;
    dav.nomcli = "JOSE \"ZE\"";
    const json::object o = json::parse(dav.AsJsonString()).as_object();
    // The full record has 193 members, against the 48 sent for each DAV by the list route.
    EXPECT_EQ(o.size(), 193u);
    EXPECT_EQ(o.begin()->key(), "numorc");
    EXPECT_EQ((o.end() - 1)->key(), "visivelmobile");
    EXPECT_EQ(o.at("numorc"), 5);
    EXPECT_EQ(o.at("nomcli"), "JOSE \"ZE\"");
    EXPECT_TRUE(o.at("datorc").is_null()) << "a zero date";
    // An unset time is an empty text, while an unset date is null.
    EXPECT_EQ(o.at("hororc"), "");
}
