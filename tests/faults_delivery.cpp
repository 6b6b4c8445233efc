// Every statement of the delivery writes made to fail in turn (and every COMMIT lost after it
// ran): marking, unmarking, finishing the loading (a new load order, or a load order moved to
// another vehicle), confirming and synchronising. Each order is either as it was or wholly moved
// on, and an answer of success means it moved.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "fault_suite.h"

using ::testing::HasSubstr;
namespace json = boost::json;

namespace {
// These answers use lower-case words and no message, unlike the DAV ones, and are compared as
// whole bodies.
constexpr const char* kTrue = R"({"result":"true"})";
constexpr const char* kFalse = R"({"result":"false"})";

// Every check describes the rows twice, once as wholly moved on and once as prepared, and passes
// both results to Answered or Answered201. Exactly one may hold, so a state that mixes the two
// fails without each mixture having to be listed.
class DeliveryFaultTest : public FaultSuite {
protected:
    static void SetUpTestSuite() { StartSuite(""); }

    // The orders of key `k` (a walk's base plus its step): R(k) and R(k) + 1; its vehicles A(k)
    // and B(k).
    static int R(int k) { return 2 * k; }
    // A vehicle belongs to one step only. Closing a load depends on the other orders on the same
    // vehicle, so a shared plate would let the orders of earlier steps change the result: key 5
    // has orders 10 and 11 on A5, key 6 has 12 and 13 on A6.
    static std::string A(int k) { return fmt::format("A{}", k); }
    static std::string B(int k) { return fmt::format("B{}", k); }

    // An order waiting at the loading area, marked for `placa` or not.
    static void Order(int numret, const std::string& placa = "") {
        // An empty `placa` gives an unmarked order: 'N', driver 0, no loading date, empty time.
        // Otherwise it is marked 'S' for driver 7 at 08:00:00. The date placeholder has no quotes
        // in the statement because it must be able to become a bare NULL, so the date brings its
        // own.
        Erp().Exec(fmt::format("INSERT INTO arqret (numret, numorc, codcli, nomcli, datret, situacao, status, etgsel, "
                               "placa, idmotorista, datcarga, horcarga) VALUES ({0}, {0}, '000010', 'MARIA', "
                               "'2026-03-10', 'E', 'DESPACHO', '{1}', '{2}', {3}, {4}, '{5}')",
                               numret, placa.empty() ? "N" : "S", placa, placa.empty() ? 0 : 7,
                               placa.empty() ? "NULL" : "'2026-03-10'", placa.empty() ? "" : "08:00:00"));
    }
    // An order on its way on `placa`, with its load order in `status`.
    static void InTransit(int numret, const std::string& placa, const std::string& status = "EM TRANSITO") {
        Order(numret, placa);
        // `status` goes to the load order only; the order in arqret stays 'EM TRANSITO' even when
        // its load order is 'ENTREGUE'. That is the state of an order already delivered while its
        // load is still open.
        Erp().Exec(fmt::format("UPDATE arqret SET status = 'EM TRANSITO' WHERE numret = {0}; "
                               "INSERT INTO arqordentregas (numret, numorc, placa, idmotorista, status) "
                               "VALUES ({0}, {0}, '{1}', 7, '{2}')",
                               numret, placa, status));
    }
    // True for exactly one row, so a duplicate fails just as a missing row does.
    static bool Is(const std::string& table, const std::string& where) { return Erp().Count(table, where) == 1; }
    static std::string Ret(int numret, const std::string& more) {
        return fmt::format("numret = {} AND {}", numret, more);
    }

    // The answer of a true/false operation against what `moved` says of the databases.
    static void Answered(const FaultStep& s, bool moved, bool asBefore) {
        // Both false means a mixture of old and new rows; both true would mean the two
        // descriptions fail to tell the states apart.
        EXPECT_TRUE(moved != asBefore) << "half written (moved " << moved << ", as before " << asBefore << ")";
        if (s.answer.body == kTrue) {
            EXPECT_TRUE(moved) << "success answered for what is not stored";
            return;
        }
        // A failure to start the transaction leaves the operation: the framework's error answer.
        if (s.answer.status == 500) {
            // The text must be that of the injected fault, so a 500 with another cause is not
            // accepted as the expected failure.
            EXPECT_THAT(s.answer.body, HasSubstr("injected"));
        } else {
            EXPECT_EQ(s.answer.body, kFalse);
        }
        // A commit that ran but reported an error may leave the order moved on behind a failure
        // answer. Even then the first check has already ruled out a half-written state.
        if (!s.lostCommit) {
            EXPECT_TRUE(asBefore) << "stored behind a failure";
        }
        EXPECT_TRUE(s.hit) << "a run without faults failed: " << Shown(s.answer);
    }
    // The answer of marking and unmarking: 201 "ok", or 500 with the error.
    static void Answered201(const FaultStep& s, bool moved, bool asBefore) {
        EXPECT_TRUE(moved != asBefore) << "half written";
        if (s.answer.status == 201) {
            EXPECT_TRUE(moved) << "success answered for what is not stored";
        } else {
            EXPECT_EQ(s.answer.status, 500) << s.answer.body;
            EXPECT_THAT(s.answer.body, HasSubstr("injected"));
            // Stricter than Answered: a failure must leave the order as it was in the lost-commit
            // pass as well.
            EXPECT_TRUE(asBefore);
        }
    }
};
}  // namespace

TEST_F(DeliveryFaultTest, MarkingAndUnmarking) {
    const int base = NewKeys();
    WalkFaults(
        "marking", [&](int key) { Order(R(base + key)); },
        [&](int key) { return Get(fmt::format("/api/entrega/marcarpedidoentrega/{}/{}/7", R(base + key), A(base + key))); },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            // Marking has to fill the date and the time as well as the plate and driver. The
            // prepared order has neither, so a marking that forgot them would not count as moved.
            Answered201(s, Is("arqret", Ret(R(k), fmt::format("etgsel = 'S' AND placa = '{}' AND idmotorista = 7 AND "
                                                              "datcarga IS NOT NULL AND horcarga <> ''", A(k)))),
                        Is("arqret", Ret(R(k), "etgsel = 'N' AND placa = '' AND datcarga IS NULL")));
        });
    // The second walk numbers its steps from 1 again, so it takes a new base to keep its orders
    // apart from those of the marking walk.
    const int other = NewKeys();
    WalkFaults(
        "unmarking", [&](int key) { Order(R(other + key), A(other + key)); },
        [&](int key) { return Get(fmt::format("/api/entrega/desmarcarpedidoentrega/{}", R(other + key))); },
        [&](const FaultStep& s) {
            const int k = other + s.key;
            // Unmarking must bring back the values Order writes for an unmarked order, driver 0
            // and an empty time included, and not only clear the flag.
            Answered201(s, Is("arqret", Ret(R(k), "etgsel = 'N' AND placa = '' AND idmotorista = 0 AND horcarga = ''")),
                        Is("arqret", Ret(R(k), fmt::format("etgsel = 'S' AND placa = '{}' AND idmotorista = 7", A(k)))));
        });
}

TEST_F(DeliveryFaultTest, FinishingTheLoading) {
    const int base = NewKeys();
    WalkFaults(
        "loading finished", [&](int key) { Order(R(base + key), A(base + key)); },
        [&](int key) {
            const int k = base + key;
            return Get(fmt::format("/api/entrega/finalizarcarregamento/{}/{}/CAMINHAO/7/JOSE", R(k), A(k)));
        },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            // Counts the order's load orders whatever their content: one is needed for moved and
            // none for as before, so a duplicate satisfies neither. The date expected in the load
            // order, 2026-03-10, is the one the order received when it was marked.
            const std::int64_t loads = Erp().Count("arqordentregas", fmt::format("numret = {}", R(k)));
            Answered(s,
                     loads == 1 && Is("arqordentregas", Ret(R(k), fmt::format("placa = '{}' AND status = 'EM TRANSITO' AND "
                                                                              "datcarga = '2026-03-10'", A(k)))) &&
                         Is("arqret", Ret(R(k), fmt::format("status = 'EM TRANSITO' AND placa = '{}'", A(k)))),
                     loads == 0 && Is("arqret", Ret(R(k), "status = 'DESPACHO'")));
        });
}

TEST_F(DeliveryFaultTest, MovingALoadToAnotherVehicle) {
    // Order R goes from vehicle A to B; A's other order, already delivered, is then the last of
    // A's load, which is closed.
    const int base = NewKeys();
    WalkFaults(
        "load moved",
        [&](int key) {
            // With key 5 and a base of 0, order 10 is in transit on A5 and order 11 on the same
            // vehicle has a delivered load order. Only order 10 is sent to B5, with driver 8 in
            // place of 7.
            const int k = base + key;
            InTransit(R(k), A(k));
            InTransit(R(k) + 1, A(k), "ENTREGUE");
        },
        [&](int key) {
            const int k = base + key;
            return Get(fmt::format("/api/entrega/finalizarcarregamento/{}/{}/FIORINO/8/ANA", R(k), B(k)));
        },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            // Holds for both outcomes, since the step starts with one load order: moving must
            // change that row, not add a second one for the new vehicle.
            EXPECT_EQ(Erp().Count("arqordentregas", fmt::format("numret = {}", R(k))), 1) << "one load order";
            // Three rows have to change together: the load order, its order, and the other order
            // left on A, which turns 'ENTREGUE' because nothing on that vehicle is pending any
            // more. Leaving out the last would hide a load that was never closed.
            Answered(s,
                     Is("arqordentregas", Ret(R(k), fmt::format("placa = '{}' AND idmotorista = 8", B(k)))) &&
                         Is("arqret", Ret(R(k), fmt::format("placa = '{}' AND status = 'EM TRANSITO'", B(k)))) &&
                         Is("arqret", Ret(R(k) + 1, "status = 'ENTREGUE'")),
                     Is("arqordentregas", Ret(R(k), fmt::format("placa = '{}' AND idmotorista = 7", A(k)))) &&
                         Is("arqret", Ret(R(k), fmt::format("placa = '{}' AND status = 'EM TRANSITO'", A(k)))) &&
                         Is("arqret", Ret(R(k) + 1, "status = 'EM TRANSITO'")));
        });
}

TEST_F(DeliveryFaultTest, ConfirmingTheLastDeliveryOfALoad) {
    const int base = NewKeys();
    WalkFaults(
        "delivery confirmed",
        [&](int key) {
            const int k = base + key;
            InTransit(R(k), A(k));
            InTransit(R(k) + 1, A(k), "ENTREGUE");
        },
        [&](int key) { return Get(fmt::format("/api/entrega/efetuarentrega/{}/{}", R(base + key), A(base + key))); },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            // Ends in an open comparison that each use completes with its quoted status. Both
            // orders are counted because confirming R is what lets the already delivered R + 1 be
            // closed too.
            const std::string both = fmt::format("numret IN ({}, {}) AND status = ", R(k), R(k) + 1);
            Answered(s,
                     Is("arqordentregas", Ret(R(k), "status = 'ENTREGUE' AND datentrega IS NOT NULL")) &&
                         Erp().Count("arqret", both + "'ENTREGUE'") == 2,
                     Is("arqordentregas", Ret(R(k), "status = 'EM TRANSITO' AND datentrega IS NULL")) &&
                         Erp().Count("arqret", both + "'EM TRANSITO'") == 2);
        });
}

TEST_F(DeliveryFaultTest, SynchronisingCollectedDeliveries) {
    const int base = NewKeys();
    WalkFaults(
        "synchronisation",
        [&](int key) {
            const int k = base + key;
            InTransit(R(k), A(k));
            InTransit(R(k) + 1, A(k));
        },
        [&](int key) {
            const int k = base + key;
            json::array items;
            // Both orders go in one request, the higher number first, so the list is not in the
            // order the rows were created.
            for (int numret : {R(k) + 1, R(k)})
                items.push_back(json::object{{"numret", numret}, {"placa", A(k)}, {"imgdoc", "ASSINATURA"},
                                             {"latitude", -22.9}, {"longitude", -47.06}});
            return Post("/api/entrega/sincronizarordementregas", json::serialize(json::object{{"Itens", items}}));
        },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            const std::string both = fmt::format("numret IN ({}, {}) AND ", R(k), R(k) + 1);
            // The whole list is one unit: with only one of the two deliveries stored, each count
            // would be 1, and neither description asks for that. The signature is checked with the
            // status, so a delivery without its image does not count as moved.
            Answered(s,
                     Erp().Count("arqordentregas", both + "status = 'ENTREGUE' AND imgdoc = 'ASSINATURA'") == 2 &&
                         Erp().Count("arqret", both + "status = 'ENTREGUE'") == 2,
                     Erp().Count("arqordentregas", both + "status = 'EM TRANSITO' AND imgdoc IS NULL") == 2 &&
                         Erp().Count("arqret", both + "status = 'EM TRANSITO'") == 2);
        });
}
