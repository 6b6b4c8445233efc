// Every statement of a stock count made to fail in turn (and its COMMIT lost after it ran): the
// product's and the batches' stock, the stock card, the batch card and the count log move
// together or not at all, and an answer of success means they moved.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "fault_suite.h"

using ::testing::EndsWith;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
class StockFaultTest : public FaultSuite {
protected:
    static void SetUpTestSuite() { StartSuite("INSERT INTO sistema (gradeorcamento) VALUES ('LOJA');"); }

    // The product of key `k` (a walk's base plus its step), at 12 in stock, and its batches
    // 10k + 1 and 10k + 2 at 5 and 7.
    static std::string Codpro(int k) { return fmt::format("{:06}", k); }
    static void Product(int k) {
        Erp().Exec(fmt::format(
            "INSERT INTO arqest (codgru, codpro, nompro, estatu, precus, precus2, controlelote, numfab, locacao) "
            "VALUES ('0002', '{0}', 'DIPIRONA', 12, 4.5, 4.75, 'S', 'DIP', 'A1'); "
            "INSERT INTO arqestlotes (idlotest, codgru, codpro, numlote, estatu) VALUES "
            "({1}, '0002', '{0}', 'L1', 5), ({2}, '0002', '{0}', 'L2', 7)",
            Codpro(k), 10 * k + 1, 10 * k + 2));
    }
    // A count of 10 for a product the device saw at 12; with batches, 4 and 6 (one less each).
    static HttpResult Count(int k, bool batches) {
        json::array lots;
        if (batches)
            for (int i : {1, 2})
                lots.push_back(json::object{{"idlotest", 10 * k + i}, {"numlote", "L"}, {"qtdcontagem", 2 + 2 * i},
                                            {"qtddiferenca", -1}});
        return Post("/api/estoque/contagem/gravarcontagem",
                    json::serialize(json::object{{"codgru", "0002"}, {"codpro", Codpro(k)}, {"nompro", "DIPIRONA"},
                                                 {"qtdcontagem", 10}, {"estatu", 12}, {"locacao", "B7"},
                                                 {"codusu", 12}, {"nomusu", "ANA"}, {"motivo", "INVENTARIO"},
                                                 {"Lotes", lots}}));
    }
};
}  // namespace

TEST_F(StockFaultTest, ACountIsAllOrNothing) {
    for (bool batches : {true, false}) {
        const int base = NewKeys();
        WalkFaults(
            batches ? "count by batch" : "count of the product", [&](int key) { Product(base + key); },
            [&](int key) { return Count(base + key, batches); },
            [&](const FaultStep& s) {
                const int k = base + s.key;
                const std::string product = fmt::format("codgru = '0002' AND codpro = '{}'", Codpro(k));
                const bool counted = Erp().Count("arqest", product + " AND estatu = 10 AND ultctg = 10 AND locacao = 'B7'") == 1;
                const bool asBefore = Erp().Count("arqest", product + " AND estatu = 12 AND ultctg IS NULL AND locacao = 'A1'") == 1;
                EXPECT_TRUE(counted != asBefore) << "the product half written";
                const int n = counted ? 1 : 0;
                EXPECT_EQ(Erp().Count("ficha", product), n) << "stock card";
                EXPECT_EQ(Erp().Count("anocontagem", product), n * (batches ? 2 : 1)) << "count log";
                EXPECT_EQ(Erp().Count("fichalote", product), n * (batches ? 2 : 0)) << "batch card";
                EXPECT_EQ(Erp().Value(fmt::format("SELECT string_agg(estatu::int::text, ',' ORDER BY idlotest) FROM "
                                                  "arqestlotes WHERE codpro = '{}'", Codpro(k))),
                          counted && batches ? "4,6" : "5,7")
                    << "batch stock";
                if (s.answer.body == R"({"mensagem":"SUCESSO","result":"true"})") {
                    EXPECT_TRUE(counted) << "success answered for a count not stored";
                } else {
                    EXPECT_THAT(s.answer.body, StartsWith(R"({"mensagem":")"));
                    EXPECT_THAT(s.answer.body, EndsWith(R"(","result":"false"})"));
                    if (!s.lostCommit) {
                        EXPECT_TRUE(asBefore) << "stored behind a failure";
                    }
                    EXPECT_TRUE(s.hit) << "a run without faults failed: " << Shown(s.answer);
                }
            });
    }
}

// The device sends the count again after each faulted attempt, as it does when no answer came
// (the COMMIT lost, say): the count ends up stored exactly once, and the copy is answered success.
// The faulted attempt is the count itself, or a copy of a count already stored (its statements
// are those that recognise it).
TEST_F(StockFaultTest, ACountSentAgainAfterAFailureIsStoredOnce) {
    constexpr const char* kSucesso = R"({"mensagem":"SUCESSO","result":"true"})";
    for (bool batches : {true, false})
        for (bool storedBefore : {false, true}) {
            const int base = NewKeys();
            WalkFaults(
                fmt::format("{}{}, sent again", batches ? "count by batch" : "count of the product",
                            storedBefore ? " already stored" : ""),
                [&](int key) {
                    Product(base + key);
                    if (storedBefore) {
                        ASSERT_EQ(Count(base + key, batches).body, kSucesso);
                    }
                },
                [&](int key) { return Count(base + key, batches); },
                [&](const FaultStep& s) {
                    const int k = base + s.key;
                    EXPECT_EQ(Count(k, batches).body, kSucesso);
                    const std::string product = fmt::format("codgru = '0002' AND codpro = '{}'", Codpro(k));
                    EXPECT_EQ(Erp().Value("SELECT estatu::int || '|' || ultctg::int FROM arqest WHERE " + product),
                              "10|10");
                    EXPECT_EQ(Erp().Count("ficha", product), 1) << "stock card";
                    EXPECT_EQ(Erp().Count("anocontagem", product), batches ? 2 : 1) << "count log";
                    EXPECT_EQ(Erp().Count("fichalote", product), batches ? 2 : 0) << "batch card";
                    EXPECT_EQ(Erp().Value(fmt::format("SELECT string_agg(estatu::int::text, ',' ORDER BY idlotest) "
                                                      "FROM arqestlotes WHERE codpro = '{}'", Codpro(k))),
                              batches ? "4,6" : "5,7")
                        << "batch stock";
                });
        }
}
