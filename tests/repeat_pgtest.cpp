// Every write route sent twice: once more right after its answer (a device that lost the answer
// and retries) and twice at the same moment (a device that retries while the first is still under
// way). After both, the rows the route writes on both databases must be what one request left,
// and the repeat answered as a repeat; the few routes whose repeat is another action by design
// (a toggle, one more line or record) are marked so and checked against what that action leaves.
#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "forecourt_fixture.h"
#include "nfce_fixture.h"
#include "parallel.h"

namespace json = boost::json;

namespace {
// What a repeat of the route is.
enum class Kind {
    kSame,     // the same request again: nothing more is written
    kToggle,   // the repeat undoes the first: the state is back to before either
    kAnother,  // each request is one more record: the repeat adds its own
};

class RepeatTest;

// One write route. Every step takes a key (1, 2 or 3) so that the request sent once, the one sent
// twice in a row and the one sent twice at once act on rows of their own; a snapshot leaves the
// key out, so that the three can be compared.
struct WriteRoute {
    const char* name;
    Kind kind;
    std::function<void(RepeatTest&)> shop;                   // what the databases hold first
    std::function<void(RepeatTest&, int key)> prepare;       // the rows the request acts on
    std::function<std::string(RepeatTest&, int key)> send;   // status and body of the answer
    std::function<std::string(RepeatTest&, int key)> state;  // the rows the route writes
    // The answer to the repeat, when it is not the first answer again.
    std::function<std::string(const std::string& first)> again = nullptr;
    // The state after two requests of a kAnother route.
    std::string twice = {};
    // What of an answer is drawn anew each time (a number), left out before comparing.
    std::function<std::string(const std::string&)> shape = nullptr;
};

class RepeatTest : public ForecourtTest, public ::testing::WithParamInterface<WriteRoute> {
public:
    // The routes below are a table of functions that act on the fixture.
    using ForecourtTest::AddFillPair;
    using ForecourtTest::AddSale;
    using ForecourtTest::Body;
    using ForecourtTest::Coupon;
    using ForecourtTest::dbs_;

    // The shop comes from the route, not from the forecourt fixture.
    void SetUp() override {
        ApiTest::SetUp();
        GetParam().shop(*this);
    }

    std::string Send(const std::string& path) {
        const HttpResult r = Get(path);
        return std::to_string(r.status) + " " + r.body;
    }
    std::string SendBody(const std::string& path, const std::string& body) {
        const HttpResult r = Post(path, body);
        return std::to_string(r.status) + " " + r.body;
    }
    std::string Erp(const std::string& sql) { return AdminQueryValue(dbs_.Erp(), sql); }
    std::string Fe(const std::string& sql) { return AdminQueryValue(dbs_.Fe(), sql); }

    // Fills of key k: 10 * k + base (gasoline, selected by terminal 001) and the next (free).
    static int Fill(int base, int key) { return base + 10 * key; }
    // Where a fill is: pending table (selection), sold table, console.
    std::string FillState(int numaba) {
        return Fe(fmt::format("SELECT concat_ws('|', (SELECT count(*) FROM arqabastecidas WHERE numaba = {0}), "
                              "(SELECT string_agg(sel || codecf || numorc, ',') FROM arqabastecidas WHERE numaba = {0}), "
                              "(SELECT count(*) FROM anoabastecidas WHERE numaba = {0}), "
                              "(SELECT string_agg(status, ',') FROM arqconsole WHERE numaba = {0}))",
                              numaba));
    }
    std::string Open(int numorc, int numaba) {
        return Post("/api/cupom/abrir", Coupon(numorc, {{numaba, "G"}})).body;
    }

    // DAVs of each key, as (numorc, numdav).
    std::map<int, std::pair<int, int>> davs_;
    void NewDav(int key) {
        json::object body{{"codven", "001"}, {"nomvenabe", "CARLOS"}, {"codcli", "999999"},
                          {"nomcli", fmt::format("DAV {}", key)}, {"nivel", "1"}};
        const json::value answer = json::parse(Post("/api/incluirdav", json::serialize(body)).body);
        const int numorc = std::stoi(std::string(answer.at("numorc").as_string()));
        davs_[key] = {numorc, std::stoi(Erp(fmt::format("SELECT numdav FROM arqdav WHERE numorc = {}", numorc)))};
    }
    std::string DavPath(const char* route, int key) {
        return fmt::format("/api/{}/{}/{}", route, davs_.at(key).first, davs_.at(key).second);
    }
    std::string DavItems(int key) {
        return Erp(fmt::format("SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', item, codgru, codpro, qtdbai, "
                               "valbai, valtot), ',' ORDER BY item) FROM arqdavitens WHERE numorc = {0}), "
                               "(SELECT concat_ws(':', vrtotal, vrliquido, totpec) FROM arqdav WHERE numorc = {0}))",
                               davs_.at(key).first));
    }

    // A delivery order of key k (200 + k) with its own vehicle, waiting in the shop.
    static int Order(int key) { return 200 + key; }
    static std::string Plate(int key) { return fmt::format("RPT{}A00", key); }
    std::string Mark(int key) {
        return Send(fmt::format("/api/entrega/marcarpedidoentrega/{}/{}/7", Order(key), Plate(key)));
    }
    std::string Finish(int key) {
        return Send(fmt::format("/api/entrega/finalizarcarregamento/{}/{}/CAMINHAO%20BAU/7/JOSE%20CARLOS", Order(key),
                                Plate(key)));
    }
    std::string OrderState(int key) {
        return Erp(fmt::format(
            "SELECT concat_ws('|', (SELECT concat_ws(':', situacao, status, etgsel, placa = '{1}', idmotorista, "
            "datcarga IS NULL) FROM arqret WHERE numret = {0}), (SELECT string_agg(concat_ws(':', placa = '{1}', "
            "veiculo, idmotorista, motorista, status, datcarga IS NULL, dattransito IS NULL, datentrega IS NULL, "
            "imgdoc, latitude), ',') FROM arqordentregas WHERE numret = {0}))",
            Order(key), Plate(key)));
    }

    // A product of key k (id 10 + k) with two batches, for counts.
    static std::string Product(int key) { return fmt::format("00001{}", key); }
};

// A document as the device builds it: two items and a cash payment.
std::string Documento(int numctr) {
    json::array itens;
    for (int i = 1; i <= 2; ++i)
        itens.push_back(json::object{{"id", i}, {"numctr", numctr}, {"codgru", "0003"}, {"codpro", "000001"},
                                     {"nompro", "AGUA MINERAL 500ML"}, {"codncm", "22011000"}, {"codcst", "060"},
                                     {"codcfop", "5405"}, {"unipro", "UN"}, {"valuni", 3.5}, {"valtot", 3.5},
                                     {"qtditem", 1}, {"leiini", 0}, {"leifin", 0}});
    json::array pagamentos{json::object{{"id", 1}, {"numctr", numctr}, {"codforpg", "DH"}, {"desforpg", "DINHEIRO"},
                                        {"valpag", 7}, {"nfce_codtppag", 0}, {"nfce_destppag", "DINHEIRO"}}};
    return json::serialize(json::object{
        {"numctr", numctr}, {"numorc", 7000 + numctr}, {"codcli", "999999"}, {"nomcli", "CONSUMIDOR"},
        {"datemi", "2026-12-15T14:35:10.000Z"}, {"nfestatus", "D"}, {"tipentsai", "S"}, {"valtotnota", 7},
        {"numnf", "15"}, {"serienf", 1}, {"Itens", itens}, {"Pagamentos", pagamentos}});
}

// The shops the routes run in.
void Forecourt(RepeatTest& t) {
    t.dbs_.ExecErp(kPostoErp);
    t.dbs_.ExecFe(kPostoFe);
}
void NfceShop(RepeatTest& t) { t.dbs_.ExecErp(kPostoComConveniencia); }
void DavShop(RepeatTest& t) {
    t.dbs_.ExecErp(R"(
        INSERT INTO sistema (gradeorcamento, xnivel) VALUES ('LOJA', '2');
        INSERT INTO arqpara VALUES ('2026-12-15');
        INSERT INTO numeros VALUES (3);
        INSERT INTO arqest (id, codgru, codpro, nompro, unipro, codfis, simbtot, icms, preven, pnivel2, pnivel3,
                            pnivel4, precus2, precom, estatu, numfab, codmar)
        VALUES (1, '0002', '000001', 'OLEO MOTOR 15W40 1L', 'UN', '27101932', 'T', 18, 12.3404, 11.5, 10.999, 10,
                8, 7, 48, 'LUB-1540', 'LUBRAX');
        INSERT INTO arqcli (codcli, nomcli, codmun, muncli, estcli, cepcli, endcli, baicli, numend)
        VALUES ('000002', 'MARIA SOUZA', '3509502', 'CAMPINAS', 'SP', '13010-100', 'RUA DAS FLORES', 'CENTRO', '120');
        INSERT INTO arqforpg (codforpg, desforpg) VALUES ('003', 'CARTAO CREDITO');
    )");
}
void NoShop(RepeatTest&) {}
void StockShop(RepeatTest& t) { t.dbs_.ExecErp("INSERT INTO sistema (gradeorcamento) VALUES ('LOJA')"); }
void Vehicles(RepeatTest& t, int key) {
    t.dbs_.ExecErp(fmt::format(
        "INSERT INTO arqveiculosentrega (id, placa, descricao) VALUES ({0}, '{1}', 'CAMINHAO BAU'); "
        "INSERT INTO arqret (numret, numorc, codcli, nomcli, situacao, status, etgsel, placa, idmotorista) "
        "VALUES ({2}, 9000 + {2}, '000010', 'MARIA SOUZA', 'E', 'DESPACHO', 'N', '', 0); "
        "INSERT INTO arqretirado (numret, numorc, codgru, codpro, nompro, qtdbai, qtdetgbal) "
        "VALUES ({2}, 9000 + {2}, '0002', '000001', 'OLEO', 10, 0)",
        10 + key, RepeatTest::Plate(key), RepeatTest::Order(key)));
}

const WriteRoute kWriteRoutes[] = {
    // Forecourt.
    {"selecionarabastecida", Kind::kToggle, Forecourt,
     [](RepeatTest& t, int k) {
         t.AddFillPair(RepeatTest::Fill(2000, k));
     },
     [](RepeatTest& t, int k) {
         return t.Send(fmt::format("/api/posto/selecionarabastecida/{}/IMEI1", RepeatTest::Fill(2001, k)));
     },
     [](RepeatTest& t, int k) { return t.FillState(RepeatTest::Fill(2001, k)); }},
    {"cupom/abrir", Kind::kSame, Forecourt,
     [](RepeatTest& t, int k) { t.AddFillPair(RepeatTest::Fill(3000, k)); },
     [](RepeatTest& t, int k) {
         return t.SendBody("/api/cupom/abrir", t.Coupon(3100 + k, {{RepeatTest::Fill(3000, k), "G"}}));
     },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', (SELECT count(*) FROM arqorcusud WHERE numorc = {0}), "
                                  "(SELECT string_agg(concat_ws(':', qtdbai, valtot), ',') FROM arqorcusu "
                                  "WHERE numorc = {0}))",
                                  3100 + k)) +
                " " + t.FillState(RepeatTest::Fill(3000, k));
     }},
    {"cupom/fechar", Kind::kSame, Forecourt,
     [](RepeatTest& t, int k) {
         t.AddFillPair(RepeatTest::Fill(3300, k));
         ASSERT_THAT(t.Open(3400 + k, RepeatTest::Fill(3300, k)), ::testing::HasSubstr("SUCESSO"));
     },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/cupom/fechar/{}", 3400 + k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', tiporc, vrliquido), ',') "
                                  "FROM arqfec WHERE numorc = {0}), (SELECT count(*) FROM arqbai WHERE numorc = {0}), "
                                  "(SELECT count(*) FROM arqfecdia WHERE numorc = {0}), "
                                  "(SELECT count(*) FROM arqorcusud WHERE numorc = {0}), "
                                  "(SELECT count(*) FROM arqorcusu WHERE numorc = {0}))",
                                  3400 + k)) +
                " " + t.FillState(RepeatTest::Fill(3300, k));
     }},
    {"cupom/cancelar", Kind::kSame, Forecourt,
     [](RepeatTest& t, int k) {
         t.AddFillPair(RepeatTest::Fill(3500, k));
         ASSERT_THAT(t.Open(3600 + k, RepeatTest::Fill(3500, k)), ::testing::HasSubstr("SUCESSO"));
         ASSERT_EQ(t.Body(fmt::format("/api/cupom/fechar/{}", 3600 + k)), "");
     },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/cupom/cancelar/{}/IMEI1/false", 3600 + k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', (SELECT string_agg(tiporc, ',') FROM arqfec WHERE numorc = {0}), "
                                  "(SELECT string_agg(tiporc, ',') FROM arqbai WHERE numorc = {0}), "
                                  "(SELECT count(*) FROM arqfecdia WHERE numorc = {0}))",
                                  3600 + k)) +
                " " + t.FillState(RepeatTest::Fill(3500, k));
     }},
    {"cupom/cancelar temporario", Kind::kSame, Forecourt,
     [](RepeatTest& t, int k) {
         t.AddFillPair(RepeatTest::Fill(3800, k));
         ASSERT_THAT(t.Open(3900 + k, RepeatTest::Fill(3800, k)), ::testing::HasSubstr("SUCESSO"));
     },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/cupom/cancelar/{}/IMEI1/true", 3900 + k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', (SELECT count(*) FROM arqorcusud WHERE numorc = {0}), "
                                  "(SELECT count(*) FROM arqorcusu WHERE numorc = {0}), "
                                  "(SELECT count(*) FROM arqfec WHERE numorc = {0}))",
                                  3900 + k)) +
                " " + t.FillState(RepeatTest::Fill(3800, k));
     }},
    {"cupom/registrartef", Kind::kSame, Forecourt,
     [](RepeatTest& t, int k) { t.AddSale(3700 + k, "100"); },
     [](RepeatTest& t, int k) {
         json::object tef{{"numorc", 3700 + k}, {"nomrede", "VISACREDITO"}, {"datmov", "2026-05-15T00:00:00.000Z"},
                          {"numparc", 3}, {"valtransacao", 100}, {"numaut", "AUT1"}, {"numdoc", "DOC1"},
                          {"numecf", "1"}, {"codusu", 7}, {"imei", "IMEI1"}};
         return t.SendBody("/api/cupom/registrartef", json::serialize(tef));
     },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', (SELECT count(*) FROM arqtranstef WHERE numorc = {0}), "
                                  "(SELECT string_agg(concat_ws(':', numparc, valdoc, datven), ',' ORDER BY datven) "
                                  "FROM arqdocconvenios WHERE numorc = {0}))",
                                  3700 + k));
     }},

    // NFC-e.
    {"nfce/gerar", Kind::kSame, NfceShop,
     [](RepeatTest& t, int k) { t.dbs_.ExecErp(VendaFechada(5000 + k)); },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/nfce/gerar/{}/false/7/IMEI1", 5000 + k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format(
             "SELECT concat_ws('|', (SELECT string_agg(nfestatus, ',') FROM arqnfc WHERE numorc = {0}), "
             "(SELECT count(*) FROM arqnfcitens WHERE numctr IN (SELECT numctr FROM arqnfc WHERE numorc = {0})), "
             "(SELECT count(*) FROM arqnfcpagamentos WHERE numctr IN (SELECT numctr FROM arqnfc WHERE numorc = {0})), "
             "(SELECT count(*) FROM arqnfcduplicatas WHERE numctr IN (SELECT numctr FROM arqnfc WHERE numorc = {0})), "
             "(SELECT string_agg(desser, ',') FROM srvnfe_arqremessa WHERE numctr IN "
             "(SELECT numctr FROM arqnfc WHERE numorc = {0})), "
             "(SELECT bool_and(numctrnfce IN (SELECT numctr FROM arqnfc WHERE numorc = {0})) FROM arqfec "
             "WHERE numorc = {0}))",
             5000 + k));
     },
     [](const std::string&) {
         return R"(200 {"mensagem":"Existe uma remessa pendente de ser processada na fila para este documento !"})";
     }},
    {"POST nfce", Kind::kSame, NfceShop, [](RepeatTest&, int) {},
     [](RepeatTest& t, int k) { return t.SendBody("/api/nfce", Documento(6000 + k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', (SELECT string_agg(nfestatus || valtotnota, ',') FROM arqnfc "
                                  "WHERE numctr = {0}), (SELECT count(*) FROM arqnfcitens WHERE numctr = {0}), "
                                  "(SELECT count(*) FROM arqnfcpagamentos WHERE numctr = {0}), "
                                  "(SELECT string_agg(desser || situacao, ',') FROM srvnfe_arqremessa "
                                  "WHERE numctr = {0}))",
                                  6000 + k));
     }},

    // DAV.
    {"incluirdav", Kind::kAnother, DavShop, [](RepeatTest&, int) {},
     [](RepeatTest& t, int k) {
         json::object body{{"codven", "001"}, {"nomvenabe", "CARLOS"}, {"codcli", "999999"},
                           {"nomcli", fmt::format("NOVO {}", k)}, {"nivel", "1"}};
         return t.SendBody("/api/incluirdav", json::serialize(body));
     },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT count(DISTINCT numorc) || '|' || count(DISTINCT numdav) FROM arqdav "
                                  "WHERE nomcli = 'NOVO {}'",
                                  k));
     },
     nullptr, "2|2", [](const std::string& a) { return std::regex_replace(a, std::regex("[0-9]+\"\\}"), "N\"}"); }},
    {"editardav", Kind::kSame, DavShop, [](RepeatTest& t, int k) { t.NewDav(k); },
     [](RepeatTest& t, int k) {
         json::object edit{{"numorc", t.davs_.at(k).first}, {"numdav", t.davs_.at(k).second}, {"codcli", "000002"},
                           {"vrtotal", 100.5}, {"vrdesconto", 0.5}, {"vrliquido", 100}, {"codforpg", "003"},
                           {"condicoes", "P"}, {"numparc", 3}, {"nivel", "2"}, {"datetg", "2026-12-20T15:30:00.000Z"},
                           {"codtipdav", "01"}, {"destipdav", "ORCAMENTO"}, {"visivelmobile", "S"}};
         return t.SendBody("/api/editardav", json::serialize(edit));
     },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT concat_ws('|', count(*), string_agg(concat_ws(':', codcli, nomcli, muncli, "
                                  "vrtotal, vrdesconto, vrliquido, desforpg, condicoes, numparc, nivel, datetg), ',')) "
                                  "FROM arqdav WHERE numorc = {}",
                                  t.davs_.at(k).first));
     }},
    {"incluirdavitem", Kind::kAnother, DavShop, [](RepeatTest& t, int k) { t.NewDav(k); },
     [](RepeatTest& t, int k) { return t.Send(t.DavPath("incluirdavitem", k) + "/1/2/0"); },
     [](RepeatTest& t, int k) { return t.DavItems(k); }, nullptr,
     "1:0002:000001:2.0000:12.3400:24.6800,2:0002:000001:2.0000:12.3400:24.6800|49.3600:49.3600:4.0000"},
    {"editardavitem", Kind::kSame, DavShop,
     [](RepeatTest& t, int k) {
         t.NewDav(k);
         ASSERT_THAT(t.Send(t.DavPath("incluirdavitem", k) + "/1/2/0"), ::testing::HasSubstr("TRUE"));
     },
     [](RepeatTest& t, int k) {
         const std::string id =
             t.Erp(fmt::format("SELECT iditemdav FROM arqdavitens WHERE numorc = {}", t.davs_.at(k).first));
         return t.Send(t.DavPath("editardavitem", k) + "/" + id + "/1/0002/000001/5");
     },
     [](RepeatTest& t, int k) { return t.DavItems(k); }},
    {"insertparcelasdav", Kind::kSame, DavShop, [](RepeatTest& t, int k) { t.NewDav(k); },
     [](RepeatTest& t, int k) { return t.Send(t.DavPath("insertparcelasdav", k) + "/05-01-2027/1/DOC-1/150,5"); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT string_agg(concat_ws(':', datven, numparc, numdoc, valdoc), ',') "
                                  "FROM arqdavparcelas WHERE numorc = {}",
                                  t.davs_.at(k).first));
     }},
    {"deletarparcelasdav", Kind::kSame, DavShop,
     [](RepeatTest& t, int k) {
         t.NewDav(k);
         for (const char* parcela : {"/05-01-2027/1/DOC-1/50", "/05-02-2027/2/DOC-2/50"})
             ASSERT_THAT(t.Send(t.DavPath("insertparcelasdav", k) + parcela), ::testing::HasSubstr("TRUE"));
     },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/deletarparcelasdav/{}", t.davs_.at(k).first)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT count(*) FROM arqdavparcelas WHERE numorc = {}", t.davs_.at(k).first));
     }},

    // Log-in and the access log.
    {"loginacessomobile", Kind::kAnother, NoShop, [](RepeatTest&, int) {},
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/acesso/loginacessomobile/RPT{}/1", k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT count(*) || '|' || count(DISTINCT codusu) FROM monacessomobile "
                                  "WHERE imei = 'RPT{}'",
                                  k));
     },
     nullptr, "2|1"},
    {"logonacessomobile", Kind::kSame, NoShop,
     [](RepeatTest& t, int k) {
         ASSERT_THAT(t.Send(fmt::format("/api/acesso/loginacessomobile/RPT{}/1", k)), ::testing::HasSubstr("SUCESSO"));
         ASSERT_THAT(t.Send(fmt::format("/api/acesso/loginacessomobile/RPT{}/2", k)), ::testing::HasSubstr("SUCESSO"));
     },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/acesso/logonacessomobile/RPT{}", k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT count(*) FROM monacessomobile WHERE imei = 'RPT{}'", k));
     }},
    {"registrarlogacesso", Kind::kAnother, NoShop, [](RepeatTest&, int) {},
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/acesso/registrarlogacesso/1/PISTA{}/10.0.0.9", k)); },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format("SELECT count(*) || '|' || count(DISTINCT ipmaquina) FROM tblogacessos "
                                  "WHERE maquina = 'PISTA{}'",
                                  k));
     },
     nullptr, "2|1"},

    // Deliveries.
    {"marcarpedidoentrega", Kind::kSame, NoShop, Vehicles,
     [](RepeatTest& t, int k) { return t.Mark(k); },
     [](RepeatTest& t, int k) { return t.OrderState(k); }},
    {"desmarcarpedidoentrega", Kind::kSame, NoShop,
     [](RepeatTest& t, int k) {
         Vehicles(t, k);
         ASSERT_THAT(t.Mark(k), ::testing::StartsWith("201"));
     },
     [](RepeatTest& t, int k) { return t.Send(fmt::format("/api/entrega/desmarcarpedidoentrega/{}", RepeatTest::Order(k))); },
     [](RepeatTest& t, int k) { return t.OrderState(k); }},
    {"finalizarcarregamento", Kind::kSame, NoShop,
     [](RepeatTest& t, int k) {
         Vehicles(t, k);
         ASSERT_THAT(t.Mark(k), ::testing::StartsWith("201"));
     },
     [](RepeatTest& t, int k) { return t.Finish(k); }, [](RepeatTest& t, int k) { return t.OrderState(k); }},
    {"efetuarentrega", Kind::kSame, NoShop,
     [](RepeatTest& t, int k) {
         Vehicles(t, k);
         ASSERT_THAT(t.Mark(k), ::testing::StartsWith("201"));
         ASSERT_THAT(t.Finish(k), ::testing::HasSubstr("true"));
     },
     [](RepeatTest& t, int k) {
         return t.Send(fmt::format("/api/entrega/efetuarentrega/{}/{}", RepeatTest::Order(k), RepeatTest::Plate(k)));
     },
     [](RepeatTest& t, int k) { return t.OrderState(k); }},
    {"sincronizarordementregas", Kind::kSame, NoShop,
     [](RepeatTest& t, int k) {
         Vehicles(t, k);
         ASSERT_THAT(t.Mark(k), ::testing::StartsWith("201"));
         ASSERT_THAT(t.Finish(k), ::testing::HasSubstr("true"));
     },
     [](RepeatTest& t, int k) {
         json::array itens{json::object{{"numret", RepeatTest::Order(k)}, {"placa", RepeatTest::Plate(k)},
                                        {"imgdoc", "RECIBO"}, {"latitude", -22.9}, {"longitude", -47.06},
                                        {"status", "ENTREGUE"}}};
         return t.SendBody("/api/entrega/sincronizarordementregas",
                           json::serialize(json::object{{"placa", RepeatTest::Plate(k)}, {"Itens", itens}}));
     },
     [](RepeatTest& t, int k) { return t.OrderState(k); }},

    // Stock.
    {"estoque/contagem/gravarcontagem", Kind::kSame, StockShop,
     [](RepeatTest& t, int k) {
         t.dbs_.ExecErp(fmt::format(
             "INSERT INTO arqest (id, codgru, codpro, nompro, estatu, precus, precus2, controlelote, numfab, locacao, "
             "qtdpec, tipcad) VALUES ({0}, '0002', '{1}', 'DIPIRONA 500MG', 12, 4.5, 4.75, 'S', 'DIP500', 'A1', 3, 0); "
             "INSERT INTO arqestlotes (idlotest, id, codgru, codpro, numlote, datven, estatu, numfab) VALUES "
             "({0}1, 1, '0002', '{1}', 'L1', '2027-01-31', 5, 'DIP500'), "
             "({0}2, 2, '0002', '{1}', 'L2', '2027-06-30', 7, 'DIP500')",
             10 + k, RepeatTest::Product(k)));
     },
     [](RepeatTest& t, int k) {
         json::array lotes{json::object{{"idlotest", (10 + k) * 10 + 1}, {"numlote", "L1"}, {"qtdcontagem", 3},
                                        {"qtddiferenca", -2}},
                           json::object{{"idlotest", (10 + k) * 10 + 2}, {"numlote", "L2"}, {"qtdcontagem", 7},
                                        {"qtddiferenca", 0}}};
         return t.SendBody(
             "/api/estoque/contagem/gravarcontagem",
             json::serialize(json::object{{"codgru", "0002"}, {"codpro", RepeatTest::Product(k)},
                                          {"nompro", "DIPIRONA 500MG"}, {"qtdcontagem", 10}, {"estatu", 12},
                                          {"locacao", "B7"}, {"codusu", 12}, {"nomusu", "ANA ESTOQUE"},
                                          {"motivo", "INVENTARIO"}, {"Lotes", lotes}}));
     },
     [](RepeatTest& t, int k) {
         return t.Erp(fmt::format(
             "SELECT concat_ws('|', (SELECT estatu || locacao FROM arqest WHERE codpro = '{0}'), "
             "(SELECT string_agg(numlote || '=' || estatu, ',' ORDER BY numlote) FROM arqestlotes WHERE codpro = '{0}'), "
             "(SELECT count(*) FROM ficha WHERE codpro = '{0}'), (SELECT count(*) FROM fichalote WHERE codpro = '{0}'), "
             "(SELECT count(*) FROM anocontagem WHERE codpro = '{0}'))",
             RepeatTest::Product(k)));
     }},
};

void PrintTo(const WriteRoute& r, std::ostream* os) { *os << r.name; }
std::string Shaped(const WriteRoute& r, const std::string& answer) { return r.shape ? r.shape(answer) : answer; }
}  // namespace

// Key 1 gets the request once; key 2 twice in a row; key 3 twice at the same moment.
TEST_P(RepeatTest, SentTwiceInARowAndTwiceAtOnce) {
    const WriteRoute& r = GetParam();
    for (int k = 1; k <= 3; ++k) {
        r.prepare(*this, k);
        if (HasFatalFailure()) return;
    }
    const std::string before = r.state(*this, 1);
    const std::string first = Shaped(r, r.send(*this, 1));
    const std::string once = r.state(*this, 1);
    ASSERT_NE(once, before) << "the request wrote nothing: " << first;
    const std::string again = r.again ? r.again(first) : first;

    const std::string inARow[] = {Shaped(r, r.send(*this, 2)), Shaped(r, r.send(*this, 2))};
    std::vector<std::string> atOnce = AllAtOnce(2, [&](int) { return Shaped(r, r.send(*this, 3)); });

    const std::string expected = r.kind == Kind::kSame ? once : r.kind == Kind::kToggle ? before : r.twice;
    EXPECT_EQ(r.state(*this, 2), expected) << "twice in a row";
    EXPECT_EQ(r.state(*this, 3), expected) << "twice at once";
    EXPECT_EQ(inARow[0], first);
    EXPECT_EQ(inARow[1], again) << "the repeat";
    std::vector<std::string> answers{first, again};
    std::sort(answers.begin(), answers.end());
    std::sort(atOnce.begin(), atOnce.end());
    EXPECT_EQ(atOnce, answers) << "at once, one is answered as the first and the other as the repeat";
}

INSTANTIATE_TEST_SUITE_P(WriteRoutes, RepeatTest, ::testing::ValuesIn(kWriteRoutes),
                         [](const ::testing::TestParamInfo<WriteRoute>& route) {
                             std::string name = route.param.name;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });
