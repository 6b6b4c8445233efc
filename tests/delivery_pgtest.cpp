// Deliveries through the API: vehicles and order lists, marking, loading, confirming and
// synchronising, with the database checked after each step.
#include <boost/json.hpp>
#include <gmock/gmock.h>


#include <fmt/format.h>

#include "api_fixture.h"
#include "parallel.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
// Drives the delivery endpoints over HTTP and checks each answer against the rows in the ERP
// database. An order begins as a row of arqret; marking ties it to a vehicle and driver, and
// finishing the loading opens a load order in arqordentregas. Confirming turns that load order to
// ENTREGUE, while the arqret rows follow when the vehicle has nothing left on the road; a
// synchronisation also closes the orders it carries. The fixture seeds vehicles, clients and
// orders 120 to 125, and its Mark and Finish helpers bring orders to the stage a test starts from.
json::value Json(const std::string& body) { return json::parse(body); }

// Reads a single value past the API. Tests join several columns with '|' so that one comparison
// covers them; in SQL a NULL in such a chain makes the whole text NULL, so a column left unset
// shows up as well.
std::string Erp(const TestDatabases& dbs, const std::string& sql) { return AdminQueryValue(dbs.Erp(), sql); }

// Keeps the order of the list, so a comparison checks sorting as well as content. as_int64 accepts
// a JSON integer, not a number sent as text.
std::vector<int> Numbers(const json::value& list, const char* member = "numret") {
    std::vector<int> out;
    for (const auto& v : list.as_array()) out.push_back(static_cast<int>(v.at(member).as_int64()));
    return out;
}

// Each seeded order has a role. 120 is complete, with items delivered partly, fully and not at all
// (NULL). 121 belongs to client 999999, who has no row in arqcli. 122 has a NULL plate, 123 has
// situacao 'R' instead of 'E'. 124 and 125 share a client and a date and differ by one hour, which
// makes sorting by time visible. Changing a row here shifts the expected lists of several tests.
class DeliveryTest : public ApiTest {
protected:
    void SetUp() override {
        // Has to come first: the inserts below need tables that this class does not create.
        ApiTest::SetUp();
        dbs_.ExecErp(R"(
            INSERT INTO arqveiculosentrega (id, placa, descricao) VALUES
                (1, 'ABC1D23', 'CAMINHAO BAU'), (2, 'XYZ9K88', 'FIORINO'), (3, 'DEF4G56', 'VAN');
            INSERT INTO arqcli (codcli, nomcli, numend) VALUES ('000010', 'MARIA SOUZA', '120'),
                                                               ('000020', 'JOAO LIMA', '7');
            INSERT INTO arqret (numret, numorc, codcli, nomcli, endcli, baicli, cepcli, muncli, estcli, datret,
                                horret, obsret1, situacao, status, etgsel, placa, idmotorista) VALUES
                (120, 9120, '000010', 'MARIA SOUZA', 'RUA DAS FLORES', 'CENTRO', '13010-100', 'CAMPINAS', 'SP',
                 '2026-03-10', '14:35:20', 'PORTAO AZUL', 'E', 'DESPACHO', 'N', '', 0),
                (121, 9121, '999999', 'BALCAO', 'AV. BRASIL', 'TAQUARAL', '', 'CAMPINAS', 'SP',
                 '2026-03-10', '09:00:00', '', 'E', 'DESPACHO', 'N', '', 0),
                (122, 9122, '000010', 'MARIA SOUZA', 'RUA DAS FLORES', 'CENTRO', '', 'CAMPINAS', 'SP',
                 '2026-03-09', '08:00:00', '', 'E', 'DESPACHO', 'N', NULL, 0),
                (123, 9123, '000010', 'MARIA SOUZA', 'RUA DAS FLORES', 'CENTRO', '', 'CAMPINAS', 'SP',
                 '2026-03-08', '08:00:00', '', 'R', 'DESPACHO', 'N', '', 0),
                (124, 9124, '000020', 'JOAO LIMA', 'RUA ALFA', 'BOSQUE', '', 'AMERICANA', 'SP',
                 '2026-03-11', '10:00:00', '', 'E', 'DESPACHO', 'N', '', 0),
                (125, 9125, '000020', 'JOAO LIMA', 'RUA BETA', 'BOSQUE', '', 'AMERICANA', 'SP',
                 '2026-03-11', '11:00:00', '', 'E', 'DESPACHO', 'N', '', 0);
            INSERT INTO arqretirado (numret, numorc, codgru, codpro, nompro, qtdbai, qtdetgbal) VALUES
                (120, 9120, '0002', '000001', 'OLEO', 10, 4),
                (120, 9120, '0001', '000009', 'FILTRO', 2, 2),
                (120, 9120, '0001', '000003', 'ADITIVO', 1, NULL),
                (121, 9121, '0001', '000001', 'PNEU', 4, 0);
        )");
    }

    // A synchronisation body as the driver's app sends it.
    static std::string Sync(std::vector<std::tuple<int, std::string, std::string, double>> items) {
        json::array a;
        // Longitude and status are the same for each item; latitude is a parameter so that a test
        // can send a value a constraint refuses.
        for (const auto& [numret, placa, imgdoc, lat] : items)
            a.push_back(json::object{{"numret", numret}, {"placa", placa}, {"imgdoc", imgdoc}, {"latitude", lat},
                                     {"longitude", -47.06}, {"status", "ENTREGUE"}});
        // The outer plate is fixed at ABC1D23, whatever plates the items carry.
        return json::serialize(json::object{{"placa", "ABC1D23"}, {"Itens", a}});
    }
    // Status 201 says that the request ran, not that an order changed: an unknown number gets it
    // too. A test that depends on the marking must look at arqret.
    std::string Mark(int numret, const std::string& placa = "ABC1D23", int driver = 7) {
        HttpResult r = Get(fmt::format("/api/entrega/marcarpedidoentrega/{}/{}/{}", numret, placa, driver));
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body;
    }
    // Success or failure is in the result member of the body, so callers compare the returned
    // text. Vehicle description, driver 7 and driver name are fixed, with spaces encoded as %20
    // because they are path segments.
    std::string Finish(int numret, const std::string& placa = "ABC1D23") {
        return Body(fmt::format("/api/entrega/finalizarcarregamento/{}/{}/CAMINHAO%20BAU/7/JOSE%20CARLOS", numret, placa));
    }
};
}  // namespace

TEST_F(DeliveryTest, VehiclesFreeOfLoadsAndAllVehicles) {
    auto plates = [&](const std::string& path) {
        std::vector<std::string> out;
        const json::value list = Json(Body(path));
        for (const auto& v : list.as_array()) out.emplace_back(v.at("placa").as_string());
        return out;
    };
    // CAMINHAO BAU, FIORINO, VAN: sorted by plate, DEF4G56 would come second instead of last.
    EXPECT_EQ(plates("/api/entrega/todosveiculos"), (std::vector<std::string>{"ABC1D23", "XYZ9K88", "DEF4G56"}))
        << "by description";
    // Both vehicles have a load order, but only the one EM TRANSITO keeps its vehicle off the free
    // list; a delivered one does not.
    dbs_.ExecErp("INSERT INTO arqordentregas (numret, placa, status) VALUES (120, 'ABC1D23', 'EM TRANSITO'), "
                 "(121, 'XYZ9K88', 'ENTREGUE')");
    EXPECT_EQ(plates("/api/entrega/veiculos"), (std::vector<std::string>{"XYZ9K88", "DEF4G56"}));
    EXPECT_EQ(plates("/api/entrega/todosveiculos").size(), 3u);
    EXPECT_THAT(Body("/api/entrega/todosveiculos"), StartsWith(R"([{"id":1,"placa":"ABC1D23","descricao":"CAMINHAO BAU"},)"));

    dbs_.ExecErp("DELETE FROM arqveiculosentrega");
    HttpResult none = Get("/api/entrega/veiculos");
    EXPECT_EQ(none.status, 200);
    // An empty list is answered with status 200 and a plain sentence, not with []. A client has to
    // recognise it before parsing the body as JSON.
    EXPECT_EQ(none.body, "nenhum veículo encontrado");
    EXPECT_EQ(Body("/api/entrega/todosveiculos"), "nenhum veículo encontrado");
}

TEST_F(DeliveryTest, OrderListsNamesTimesAndOrder) {
    // Sets the marking directly in the table, so this test does not depend on the marking
    // endpoint. Orders 122 and 123 stay unmarked and must not appear.
    dbs_.ExecErp("UPDATE arqret SET etgsel = 'S', placa = 'ABC1D23' WHERE numret IN (120, 121, 124, 125)");
    json::value marked = Json(Body("/api/entrega/pedidos/ABC1D23"));
    // Newest date first, then the latest time.
    EXPECT_EQ(Numbers(marked), (std::vector<int>{125, 124, 120, 121}));
    const json::object& maria = marked.as_array()[2].as_object();
    // The exact count catches a member that is added or lost, which the single lookups below would
    // miss.
    EXPECT_EQ(maria.size(), 20u);
    // Seeded as 14:35:20; this list cuts the seconds, whereas the list of orders in transit keeps
    // them.
    EXPECT_EQ(maria.at("horret"), "14:35");
    EXPECT_EQ(maria.at("numend"), "120");
    EXPECT_EQ(maria.at("obsret1"), "PORTAO AZUL");
    EXPECT_EQ(maria.at("datret"), "2026-03-10T00:00:00.000Z");
    EXPECT_EQ(maria.at("sel"), "S");
    EXPECT_EQ(maria.at("numorc"), 9120);
    EXPECT_EQ(maria.at("Itens"), json::array());
    const json::object& balcao = marked.as_array()[3].as_object();
    // The seeded name is BALCAO; for this order of client 999999 the answer carries the general
    // consumer name instead.
    EXPECT_EQ(balcao.at("nomcli"), "CONSUMIDOR FINAL");
    EXPECT_EQ(balcao.at("numend"), "") << "no such client";

    EXPECT_EQ(Body("/api/entrega/pedidopornumret/123"), "nenhum pedido de entrega encontrado") << "not delivered by the shop";
    json::value one = Json(Body("/api/entrega/pedidopornumret/121"));
    ASSERT_EQ(one.as_array().size(), 1u);
    EXPECT_EQ(one.as_array()[0].at("horret"), "09:00");
    HttpResult bad = Get("/api/entrega/pedidopornumret/12a");
    // This path reports a malformed number as 500 with a class name in the body, while the item
    // list answers 400 to the same kind of input. Clients may depend on either, so the two are
    // pinned separately.
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(Json(bad.body).at("classname"), "EConvertError");
    EXPECT_EQ(Body("/api/entrega/pedidos/XYZ9K88"), "nenhum pedido de entrega encontrado");

    // Two identical rows of the load (the same order on two load orders) are listed once.
    dbs_.ExecErp("INSERT INTO arqordentregas (numret, numorc, placa, status) VALUES "
                 "(120, 9120, 'ABC1D23', 'EM TRANSITO'), (120, 9120, 'ABC1D23', 'EM TRANSITO')");
    EXPECT_EQ(Numbers(Json(Body("/api/entrega/pedidosemtransito/ABC1D23"))), (std::vector<int>{120}));
}

TEST_F(DeliveryTest, PendingOrdersOfAClient) {
    // Pending means delivered by the shop, not marked, and with an empty plate. A NULL plate is
    // not equal to '' in SQL, which is why 122 stays out.
    json::value pending = Json(Body("/api/entrega/pedidospendentes/000010"));
    // 122 has no plate at all (NULL), 123 is not delivered by the shop.
    ASSERT_EQ(Numbers(pending), (std::vector<int>{120}));
    const json::object& o = pending.as_array()[0].as_object();
    EXPECT_EQ(o.at("nomcli"), "MARIA SOUZA");
    EXPECT_EQ(o.at("endcli"), "") << "only number, client, name and date";
    EXPECT_EQ(o.at("horret"), "");
    EXPECT_EQ(o.at("numorc"), 0);
    EXPECT_EQ(Numbers(Json(Body("/api/entrega/pedidospendentes/000020"))), (std::vector<int>{124, 125})) << "oldest first";
    // Order 121 is seeded for this code with an empty plate and no marking, yet the code is
    // expected to have no pending list.
    EXPECT_EQ(Body("/api/entrega/pedidospendentes/999999"), "nenhum pedido pendente de entrega foi encontrado");
    Mark(120);
    EXPECT_EQ(Body("/api/entrega/pedidospendentes/000010"), "nenhum pedido pendente de entrega foi encontrado");
}

TEST_F(DeliveryTest, ItemsStillToDeliver) {
    // Of three rows, 2 of 2 delivered drops out, 4 of 10 stays, and 1 with a NULL delivered
    // quantity stays because NULL has to count as 0. A plain comparison with NULL would lose that
    // row.
    json::value items = Json(Body("/api/entrega/itenspedido/120"));
    ASSERT_EQ(items.as_array().size(), 2u) << "the fully delivered filter is left out";
    const json::object& first = items.as_array()[0].as_object();
    // Group 0001 comes before 0002; by product code alone, OLEO (000001) would be first.
    EXPECT_EQ(first.at("codpro"), "000003") << "by group and product; nothing delivered yet";
    const json::object& oleo = items.as_array()[1].as_object();
    EXPECT_EQ(oleo.at("qtdbai"), 10) << "the whole quantity, not what is left";
    EXPECT_EQ(oleo.at("id"), 0);
    EXPECT_EQ(oleo.at("numret"), 120);
    EXPECT_EQ(oleo.at("numorc"), 9120);
    EXPECT_EQ(oleo.at("nompro"), "OLEO");
    EXPECT_EQ(Body("/api/entrega/itenspedido/999"), "nenhum item de pedido de entrega encontrado");
    EXPECT_EQ(Get("/api/entrega/itenspedido/abc").status, 400);
}

TEST_F(DeliveryTest, ThePlateADriverIsUsing) {
    EXPECT_EQ(Body("/api/entrega/retornarplacamotorista/7"), R"({"placa":""})");
    // The driver has two load orders, and the delivered one must be passed over. The second plate
    // contains a quote and a backslash, so it breaks the answer if it is put into JSON without
    // escaping.
    dbs_.ExecErp("INSERT INTO arqordentregas (numret, placa, idmotorista, status) VALUES (120, 'QQQ1A11', 7, 'ENTREGUE'), "
                 "(121, 'AB\"C\\1', 7, 'EM TRANSITO')");
    HttpResult r = Get("/api/entrega/retornarplacamotorista/7");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json(r.body).at("placa"), "AB\"C\\1") << "any character of a plate stays valid JSON";
    // Renaming the table makes the statement fail on the server, a simple way to reach the error
    // answer: status 500, an empty class name and the server's message.
    dbs_.ExecErp("ALTER TABLE arqordentregas RENAME TO arqordentregas_x");
    HttpResult failed = Get("/api/entrega/retornarplacamotorista/7");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(Json(failed.body).at("classname"), "");
    EXPECT_THAT(std::string(Json(failed.body).at("message").as_string()), HasSubstr("arqordentregas"));
}

TEST_F(DeliveryTest, MarkingAndUnmarking) {
    HttpResult marked = Get("/api/entrega/marcarpedidoentrega/120/ABC1D23/7");
    EXPECT_EQ(marked.status, 201);
    EXPECT_EQ(Json(marked.body).at("message"), "ok");
    EXPECT_EQ(Json(marked.body).at("statuscode"), 201);
    // The marking writes its own date and time of loading; the pattern holds the time to HH:MM:SS
    // with leading zeros, the form that finishing later copies into the load order.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 120 AND etgsel = 'S' AND placa = 'ABC1D23' AND idmotorista = 7 AND "
                                      "datcarga = current_date AND horcarga ~ '^[0-9]{2}:[0-9]{2}:[0-9]{2}$'"),
              1);
    EXPECT_EQ(Numbers(Json(Body("/api/entrega/pedidos/ABC1D23"))), (std::vector<int>{120}));
    // There is no load order yet, so the plate comes from the marked order.
    EXPECT_EQ(Body("/api/entrega/retornarplacamotorista/7"), R"({"placa":"ABC1D23"})");

    EXPECT_EQ(Get("/api/entrega/desmarcarpedidoentrega/120").status, 201);
    // Unmarking writes empty values and the zero date, not NULL. That matters for the plate: with
    // NULL the order would not return to the pending list, as order 122 shows.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 120 AND etgsel = 'N' AND placa = '' AND idmotorista = 0 AND "
                                      "datcarga = '1899-12-30 00:00:00' AND horcarga = ''"),
              1);
    EXPECT_EQ(Numbers(Json(Body("/api/entrega/pedidospendentes/000010"))), (std::vector<int>{120}));
    EXPECT_EQ(Get("/api/entrega/marcarpedidoentrega/999/ABC1D23/7").status, 201) << "no such order: nothing to change";

    // A plate longer than its column is cut to it.
    Mark(121, "ABCDEFGHIJKLMNOP");
    // The 16 letters A to P are cut to the first ten, A to J, instead of failing the update.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 121 AND placa = 'ABCDEFGHIJ'"), 1);

    dbs_.ExecErp("ALTER TABLE arqret RENAME TO arqret_x");
    for (const char* path : {"/api/entrega/marcarpedidoentrega/120/ABC1D23/7", "/api/entrega/desmarcarpedidoentrega/120"}) {
        HttpResult failed = Get(path);
        EXPECT_EQ(failed.status, 500) << path;
        EXPECT_THAT(std::string(Json(failed.body).at("message").as_string()), HasSubstr("arqret")) << path;
    }
}

TEST_F(DeliveryTest, TheWholeRoadFromMarkingToTheLastDelivery) {
    Mark(120);
    Mark(124);
    // A fixed past stamp replaces the one Mark has just written. Without it the test could not
    // tell a copied loading time from one taken afresh at finishing.
    dbs_.ExecErp("UPDATE arqret SET datcarga = '2026-03-12 00:00', horcarga = '07:30:00' WHERE numret = 120");
    EXPECT_EQ(Finish(120), R"({"result":"true"})");
    EXPECT_EQ(Finish(124), R"({"result":"true"})");
    // The load order carries the sale number of the order and the loading stamp of the marking.
    EXPECT_EQ(Erp(dbs_, "SELECT numret || '|' || numorc || '|' || placa || '|' || veiculo || '|' || idmotorista || '|' || "
                        "motorista || '|' || status || '|' || datcarga || '|' || horcarga || '|' || "
                        "(dattransito = current_date) || '|' || length(hortransito) FROM arqordentregas WHERE numret = 120"),
              "120|9120|ABC1D23|CAMINHAO BAU|7|JOSE CARLOS|EM TRANSITO|2026-03-12 00:00:00|07:30:00|true|8");
    EXPECT_EQ(dbs_.CountErp("arqret", "numret IN (120, 124) AND status = 'EM TRANSITO' AND placa = 'ABC1D23' AND "
                                      "idmotorista = 7"),
              2);
    Mark(125);  // the vehicle's next trip, marked while it is out

    EXPECT_EQ(Body("/api/entrega/veiculos").find("ABC1D23"), std::string::npos) << "out on the road";
    json::value load = Json(Body("/api/entrega/pedidosemtransito/ABC1D23"));
    // 125 is marked for the same vehicle but has no load order, so it does not belong to the load.
    EXPECT_EQ(Numbers(load), (std::vector<int>{124, 120})) << "AMERICANA before CAMPINAS";
    const json::object& maria = load.as_array()[1].as_object();
    // Unlike the list of marked orders, this one keeps the seconds.
    EXPECT_EQ(maria.at("horret"), "14:35:20");
    EXPECT_EQ(maria.at("status"), "EM TRANSITO");
    EXPECT_EQ(maria.at("numend"), "120");
    EXPECT_EQ(maria.at("obsret1"), "") << "not read for the load";
    EXPECT_EQ(maria.at("situacao"), "");
    json::value orders = Json(Body("/api/entrega/ordementregas/ABC1D23/7"));
    // The same two orders as in the load above, but in the opposite sequence: this list does not
    // sort by town.
    ASSERT_EQ(Numbers(orders), (std::vector<int>{120, 124}));
    EXPECT_EQ(orders.as_array()[0].at("numorc"), 9120);
    EXPECT_EQ(orders.as_array()[0].at("nomcli"), "MARIA SOUZA");
    EXPECT_EQ(orders.as_array()[0].at("horcarga"), "07:30:00");
    EXPECT_EQ(orders.as_array()[0].at("Itens"), json::array());
    EXPECT_EQ(Body("/api/entrega/ordementregas/ABC1D23/8"), "nenhum pedido de entrega encontrado") << "another driver";

    EXPECT_EQ(Body("/api/entrega/efetuarentrega/120/ABC1D23"), R"({"result":"true"})");
    // The load order is closed at once; its arqret row waits until the last order of the vehicle
    // is confirmed.
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 120 AND status = 'ENTREGUE' AND datentrega = current_date AND "
                                              "length(horentrega) = 8"),
              1);
    EXPECT_EQ(dbs_.CountErp("arqret", "status = 'ENTREGUE'"), 0) << "one order of the vehicle still out";

    EXPECT_EQ(Body("/api/entrega/efetuarentrega/124/ABC1D23"), R"({"result":"true"})");
    EXPECT_EQ(dbs_.CountErp("arqret", "numret IN (120, 124) AND status = 'ENTREGUE'"), 2) << "the whole load delivered";
    // Order 125 carries the same plate, so closing a load by plate alone would mark goods as
    // delivered that are still in the shop.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 125 AND status = 'DESPACHO' AND etgsel = 'S'"), 1)
        << "the next trip is still waiting to be loaded";
    EXPECT_EQ(Numbers(Json(Body("/api/entrega/pedidos/ABC1D23"))), (std::vector<int>{125}));
    EXPECT_NE(Body("/api/entrega/veiculos").find("ABC1D23"), std::string::npos) << "free again";
    EXPECT_EQ(Body("/api/entrega/ordementregas/ABC1D23/7"), "nenhum pedido de entrega encontrado");
    EXPECT_EQ(Body("/api/entrega/pedidosemtransito/ABC1D23"), "nenhum pedido de entrega encontrado");
}

TEST_F(DeliveryTest, FinishingAgainOpensNoSecondLoadOrder) {
    Mark(120);
    EXPECT_EQ(Finish(120), R"({"result":"true"})");
    // The id reveals a row that was deleted and written again, the transit time one that was
    // overwritten.
    const std::string stamp = Erp(dbs_, "SELECT id || hortransito FROM arqordentregas");
    EXPECT_EQ(Finish(120), R"({"result":"true"})") << "a repeat answers as the first did";
    EXPECT_EQ(dbs_.CountErp("arqordentregas"), 1);
    EXPECT_EQ(Erp(dbs_, "SELECT id || hortransito FROM arqordentregas"), stamp);

    // Finished again onto another vehicle: the one load order moves with the order, and what the
    // first vehicle had delivered meanwhile is closed.
    Mark(124);
    EXPECT_EQ(Finish(124), R"({"result":"true"})");
    EXPECT_EQ(Body("/api/entrega/efetuarentrega/124/ABC1D23"), R"({"result":"true"})");
    // 120 is still out on the same vehicle, so the confirmed 124 stays EM TRANSITO in arqret.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 124 AND status = 'EM TRANSITO'"), 1);
    EXPECT_EQ(Finish(120, "XYZ9K88"), R"({"result":"true"})");
    // Moving 120 away takes the last open order from ABC1D23. No confirmation will follow for that
    // vehicle, so the move itself has to close 124, or it would stay in transit.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 124 AND status = 'ENTREGUE'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 120"), 1);
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "placa = 'XYZ9K88' AND status = 'EM TRANSITO'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 120 AND placa = 'XYZ9K88' AND status = 'EM TRANSITO'"), 1);
    EXPECT_NE(Body("/api/entrega/veiculos").find("ABC1D23"), std::string::npos);

    // After the delivery a new finishing is a new trip.
    EXPECT_EQ(Body("/api/entrega/efetuarentrega/120/XYZ9K88"), R"({"result":"true"})");
    EXPECT_EQ(Finish(120), R"({"result":"true"})");
    // One delivered row for XYZ9K88 and one new row for ABC1D23: the existing load order is reused
    // only while it is open.
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 120"), 2);

    EXPECT_EQ(Finish(999), R"({"result":"false"})") << "no such order";
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 999"), 0);
    EXPECT_EQ(Get("/api/entrega/finalizarcarregamento/x/ABC1D23/V/7/N").status, 400);

    // A failing statement rolls the finishing back.
    dbs_.ExecErp("ALTER TABLE arqret ADD CONSTRAINT no_transit CHECK (status <> 'EM TRANSITO' OR numret <> 125)");
    Mark(125);
    EXPECT_EQ(Finish(125), R"({"result":"false"})");
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 125"), 0);
}

TEST_F(DeliveryTest, Synchronisation) {
    // Three orders go out but two are synchronised, so that 125 shows what happens to the rest of
    // the load.
    for (int n : {120, 124, 125}) {
        Mark(n);
        EXPECT_EQ(Finish(n), R"({"result":"true"})");
    }
    HttpResult r = Post("/api/entrega/sincronizarordementregas",
                        Sync({{120, "ABC1D23", "iVBORw0KGgo=", -22.9}, {124, "ABC1D23", "ASSINATURA ção", -22.8}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"result":"true"})");
    // Counts different stamps and delivered rows: "1|2" means two rows with one stamp. A time
    // taken per item could give 2 when the second changes between them.
    EXPECT_EQ(Erp(dbs_, "SELECT count(DISTINCT datentrega::text || horentrega) || '|' || count(*) FROM arqordentregas "
                        "WHERE status = 'ENTREGUE' AND datentrega = current_date"),
              "1|2") << "both with the same server date and time";
    // The text with accents checks that the image field is stored unchanged, and the coordinates
    // that their decimals survive.
    EXPECT_EQ(Erp(dbs_, "SELECT imgdoc || '|' || latitude || '|' || longitude FROM arqordentregas WHERE numret = 124"),
              "ASSINATURA ção|-22.8|-47.06");
    // Here the synchronised orders are closed although 125 is still on the road. A single
    // confirmation would have left them EM TRANSITO until the load was complete.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret IN (120, 124) AND status = 'ENTREGUE'"), 2);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 125 AND status = 'EM TRANSITO'"), 1);

    // A repeat (the answer was lost) keeps the first delivery stamp.
    dbs_.ExecErp("UPDATE arqordentregas SET horentrega = '06:00:00' WHERE numret = 120");
    EXPECT_EQ(Post("/api/entrega/sincronizarordementregas", Sync({{120, "ABC1D23", "iVBORw0KGgo=", -22.9}})).body,
              R"({"result":"true"})");
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 120 AND horentrega = '06:00:00'"), 1);

    // A second item that fails rolls the first back.
    dbs_.ExecErp("ALTER TABLE arqordentregas ADD CONSTRAINT lat CHECK (latitude BETWEEN -90 AND 90)");
    // Puts 124 back on the road with no date and no image, so that anything the failed request
    // leaves behind is visible.
    dbs_.ExecErp("UPDATE arqordentregas SET status = 'EM TRANSITO', datentrega = NULL, imgdoc = NULL WHERE numret = 124");
    // Item 124 is valid and comes first; latitude 123.0 of item 125 breaks the constraint. Both
    // must be found untouched afterwards, hence the count of 2.
    EXPECT_EQ(Post("/api/entrega/sincronizarordementregas",
                   Sync({{124, "ABC1D23", "A", -22.8}, {125, "ABC1D23", "B", 123.0}})).body,
              R"({"result":"false"})");
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "status = 'EM TRANSITO' AND datentrega IS NULL AND imgdoc IS NULL"), 2);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 125 AND status = 'EM TRANSITO'"), 1);

    // An empty item list and a missing one are both answered with false under the plain result
    // form, not as an error.
    EXPECT_EQ(Post("/api/entrega/sincronizarordementregas", R"({"Itens":[]})").body, R"({"result":"false"})");
    EXPECT_EQ(Post("/api/entrega/sincronizarordementregas", R"({"placa":"ABC1D23"})").body, R"({"result":"false"})");
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "status = 'EM TRANSITO'"), 2) << "nothing written";

    HttpResult bad = Post("/api/entrega/sincronizarordementregas", R"({"Itens":[{"numret":"x"}]})");
    // A member of the wrong type is an error instead of a false result, and the message names the
    // member.
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(Json(bad.body).at("classname"), "");
    EXPECT_THAT(std::string(Json(bad.body).at("message").as_string()), HasSubstr("numret"));
    // 4294967297 is 2^32 + 1; cut to 32 bits it would become 1 and could touch an unrelated order.
    HttpResult big = Post("/api/entrega/sincronizarordementregas", R"({"Itens":[{"numret":4294967297}]})");
    EXPECT_EQ(big.status, 500) << "a number beyond 32 bits is refused, not wrapped";
}

TEST_F(DeliveryTest, ALoadConfirmedPartlyOnlineAndPartlySynchronised) {
    for (int n : {120, 124}) {
        Mark(n);
        EXPECT_EQ(Finish(n), R"({"result":"true"})");
    }
    Mark(125);
    EXPECT_EQ(Body("/api/entrega/efetuarentrega/120/ABC1D23"), R"({"result":"true"})");
    // Confirmed, but 124 is still out, so the order row waits. The synchronisation below must
    // close this order too, although its body names 124 alone.
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 120 AND status = 'EM TRANSITO'"), 1);
    // The last order of the load comes in with the synchronisation: the whole load is delivered.
    EXPECT_EQ(Post("/api/entrega/sincronizarordementregas", Sync({{124, "ABC1D23", "IMG", -22.9}})).body,
              R"({"result":"true"})");
    EXPECT_EQ(dbs_.CountErp("arqret", "numret IN (120, 124) AND status = 'ENTREGUE'"), 2);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 125 AND status = 'DESPACHO'"), 1);
    EXPECT_EQ(Body("/api/entrega/retornarplacamotorista/7"), R"({"placa":"ABC1D23"})") << "marked for the next trip";
    // 125 was the driver's last tie to the vehicle: with the load delivered and the marking
    // removed, no plate is left to report.
    Get("/api/entrega/desmarcarpedidoentrega/125");
    EXPECT_EQ(Body("/api/entrega/retornarplacamotorista/7"), R"({"placa":""})") << "nothing open for the driver";
}

// Devices repeat requests whose answer they lost, and several act on one vehicle at once.
TEST_F(DeliveryTest, RepeatedSynchronisationsAtOnce) {
    for (int n : {120, 124}) {
        Mark(n);
        EXPECT_EQ(Finish(n), R"({"result":"true"})");
    }
    // The same body goes out six times, as a device would repeat it. The image names contain the
    // order number, so the later query can check that no item's image landed in another's row.
    const std::string body = Sync({{120, "ABC1D23", "IMG120", -22.9}, {124, "ABC1D23", "IMG124", -22.8}});
    for (const std::string& answer :
         AllAtOnce(6, [&](int) { return Post("/api/entrega/sincronizarordementregas", body).body; }))
        EXPECT_EQ(answer, R"({"result":"true"})");
    EXPECT_EQ(dbs_.CountErp("arqordentregas"), 2);
    EXPECT_EQ(Erp(dbs_, "SELECT count(DISTINCT datentrega::text || horentrega) || '|' || count(*) FROM arqordentregas "
                        "WHERE status = 'ENTREGUE' AND imgdoc = 'IMG' || numret"),
              "1|2") << "one delivery stamp, however many repeats";
    EXPECT_EQ(dbs_.CountErp("arqret", "numret IN (120, 124) AND status = 'ENTREGUE'"), 2);
}

// If two calls could both find no open load order, each would insert one and the count would
// exceed 1. The late calls must instead find the first one's row and answer true as well.
TEST_F(DeliveryTest, FinishingsOfOneOrderAtOnce) {
    Mark(120);
    for (const std::string& answer : AllAtOnce(6, [&](int) { return Finish(120); }))
        EXPECT_EQ(answer, R"({"result":"true"})");
    EXPECT_EQ(dbs_.CountErp("arqordentregas"), 1) << "one load order";
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 120 AND numorc = 9120 AND status = 'EM TRANSITO'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 120 AND status = 'EM TRANSITO'"), 1);
}

// The deferred trigger runs during COMMIT and sleeps 0.3 s per updated row, which keeps both
// transactions open together. Without something that puts them in sequence, each would still see
// the other's load order EM TRANSITO, neither would close the load, and both arqret rows would
// stay in transit with no later confirmation to correct them.
TEST_F(DeliveryTest, TheLastTwoDeliveriesOfAVehicleConfirmedAtOnce) {
    // A confirmation takes a while to commit: two that start together are both still open when
    // each looks at what is left of the load.
    dbs_.ExecErp(R"(
        CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN PERFORM pg_sleep(0.3); RETURN NULL; END $$;
        CREATE CONSTRAINT TRIGGER slow_commit AFTER UPDATE ON arqordentregas
            DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit();
    )");
    // Rounds use the pairs 300/301, 302/303 and 304/305. A round ends with its load delivered, so
    // the next starts with a vehicle that has nothing out.
    for (int round = 0; round < 3; ++round) {
        const int a = 300 + 2 * round, b = a + 1;
        dbs_.ExecErp(fmt::format("INSERT INTO arqret (numret, numorc, codcli, situacao, status, etgsel, placa) VALUES "
                                 "({0}, {0}, '000010', 'E', 'DESPACHO', 'N', ''), ({1}, {1}, '000020', 'E', 'DESPACHO', 'N', '')",
                                 a, b));
        Mark(a);
        Mark(b);
        EXPECT_EQ(Finish(a), R"({"result":"true"})");
        EXPECT_EQ(Finish(b), R"({"result":"true"})");
        auto answers = AllAtOnce(2, [&](int i) {
            return Body(fmt::format("/api/entrega/efetuarentrega/{}/ABC1D23", i == 0 ? a : b));
        });
        EXPECT_EQ(answers, (std::vector<std::string>{R"({"result":"true"})", R"({"result":"true"})"}));
        EXPECT_EQ(dbs_.CountErp("arqret", fmt::format("numret IN ({}, {}) AND status = 'ENTREGUE'", a, b)), 2)
            << "round " << round << ": the whole load was delivered";
    }
}

// A delivery is confirmed only for a load order that exists, and completes its own vehicle's load
// whatever plate the path names; repeats and a number without a load order write nothing.
TEST_F(DeliveryTest, ADeliveryIsConfirmedForItsOwnLoadOrderOnly) {
    Mark(120);
    // Two vehicles, each with one order out, and a third order waiting for XYZ9K88. Whichever
    // plate an implementation wrongly follows, one of these rows changes.
    Mark(124, "XYZ9K88");
    EXPECT_EQ(Finish(120), R"({"result":"true"})");
    EXPECT_EQ(Finish(124, "XYZ9K88"), R"({"result":"true"})");
    Mark(125, "XYZ9K88");  // marked for XYZ9K88's next trip, not loaded

    // No load order at all: failure, nothing written, also when repeated.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Body("/api/entrega/efetuarentrega/121/ABC1D23"), R"({"result":"false"})");
    // Adds the counts of both tables, so a delivery written to either one fails the check.
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "status = 'ENTREGUE'") + dbs_.CountErp("arqret", "status = 'ENTREGUE'"), 0);

    // Order 120 confirmed with another vehicle's plate: its own vehicle's load is complete; the
    // other vehicle's orders stay as they are.
    EXPECT_EQ(Body("/api/entrega/efetuarentrega/120/XYZ9K88"), R"({"result":"true"})");
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 120 AND status = 'ENTREGUE'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 124 AND status = 'EM TRANSITO'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqret", "numret = 125 AND status = 'DESPACHO'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqordentregas", "numret = 124 AND status = 'EM TRANSITO'"), 1);
    // A load order in any state is still confirmed, as before.
    EXPECT_EQ(Body("/api/entrega/efetuarentrega/120/ABC1D23"), R"({"result":"true"})");
}
