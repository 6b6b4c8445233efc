// Batches and the real-time stock count through the API: the product's and the batches' stock,
// the stock card, the batch card and the count log, all or nothing.
#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <functional>

#include <fmt/format.h>

#include "api_fixture.h"
#include "parallel.h"
#include "server/regional.h"
#include "services/stock/ficha_estoque.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
// Exercises stock reads and counts against a real database, mostly by posting JSON to the count
// endpoint and then querying the tables it writes. A test builds a body with Count, posts it with
// Send and compares both the answer and the rows left behind, because an error answer alone
// doesn't show that nothing was stored. Concurrency tests first lock the product's row from
// another session, wait until the requests queue behind it, then let them run. Expected figures
// all start from the stock that SetUp inserts, so changing a number there shifts expectations
// throughout.
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO","result":"true"})";

json::value Json(const std::string& body) { return json::parse(body); }

class StockTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The product's stock of 12 deliberately differs from the sum of its batches, 5 + 4 + 7 =
        // 16, so a test can tell whether the product moved by its own difference or was recomputed
        // from the batches. Product 000002 has no batches and no stock.
        dbs_.ExecErp(R"(
            INSERT INTO sistema (gradeorcamento) VALUES ('LOJA');
            INSERT INTO arqest (id, codgru, codpro, nompro, estatu, precus, precus2, controlelote, numfab, locacao,
                                codmar, nommar, qtdpec, tipcad)
            VALUES (1, '0002', '000001', 'DIPIRONA 500MG', 12, 4.5, 4.75, 'S', 'DIP500', 'A1', 'EMS', 'EMS S/A', 3, 0),
                   (2, '0002', '000002', 'VITAMINA C', 0, 1, 1.1, 'N', 'VITC', 'A2', 'EMS', 'EMS S/A', 0, 0);
            INSERT INTO arqestlotes (idlotest, id, codgru, codpro, numlote, datven, estatu, numfab) VALUES
                (11, 1, '0002', '000001', 'L11', '2027-01-31', 5, 'DIP500'),
                (12, 2, '0002', '000001', 'L12', '2027-06-30', 4, 'DIP500'),
                (13, 3, '0002', '000001', 'L13', '2028-01-31', 7, 'DIP500');
        )");
    }

    // A count as the device sends it; batches as (idlotest, numlote, counted, difference).
    static std::string Count(double counted, double seen, std::vector<std::tuple<int, std::string, double, double>> lots = {},
                             const std::string& codpro = "000001") {
        // With no batches given, the body still carries "Lotes" as an empty array. Each batch
        // brings its own difference, whereas the product's is not sent: only the counted and seen
        // quantities are. The location B7 differs from the fixture's A1, so a stored location
        // shows that the count was applied.
        json::array a;
        for (const auto& [id, numlote, qtd, dif] : lots)
            a.push_back(json::object{{"idlotest", id}, {"numlote", numlote}, {"qtdcontagem", qtd}, {"qtddiferenca", dif}});
        return json::serialize(json::object{{"codgru", "0002"},     {"codpro", codpro},        {"nompro", "DIPIRONA 500MG"},
                                            {"qtdcontagem", counted}, {"estatu", seen},        {"locacao", "B7"},
                                            {"codusu", 12},           {"nomusu", "ANA ESTOQUE"}, {"motivo", "INVENTARIO"},
                                            {"Lotes", a}});
    }
    // Only the body is returned and the HTTP status is dropped; tests that care about the status
    // call Post themselves.
    std::string Send(const std::string& body) { return Post("/api/estoque/contagem/gravarcontagem", body).body; }
    // Sends the bodies at the same moment while a sale holds the product's row, so that they all
    // wait for it and then meet under its lock.
    std::vector<std::string> SendAtOnce(const std::vector<std::string>& bodies) {
        HeldLocks sale(dbs_.Erp(), "SELECT 1 FROM arqest WHERE id = 1 FOR UPDATE");
        std::vector<std::string> answers;
        // The requests block on the held row, so they need a thread of their own while this one
        // waits for them and releases the lock. The thread writes answers, which may be read only
        // after join.
        std::thread counts([&] {
            answers = AllAtOnce(static_cast<int>(bodies.size()), [&](int i) { return Send(bodies[static_cast<std::size_t>(i)]); });
        });
        // Releasing before every request is waiting would let one finish before another arrives,
        // and they would no longer meet under the lock. The check is an EXPECT, so on failure
        // Release and join still run; returning with the thread unjoined would terminate the
        // process.
        EXPECT_TRUE(sale.WaitForWaiters(static_cast<int>(bodies.size())));
        sale.Release();
        counts.join();
        return answers;
    }
    // The product's and the batches' stock, and the rows the counts wrote.
    std::string State() {
        // Folds everything a count can move into one comparable line. The ORDER BY inside
        // string_agg matters, since without it the batches could come out in a different order
        // from run to run.
        return Erp("SELECT estatu FROM arqest WHERE id = 1") + " | " +
               Erp("SELECT string_agg(idlotest || '=' || estatu, ' ' ORDER BY idlotest) FROM arqestlotes") +
               fmt::format(" | card {} log {} batch card {}", dbs_.CountErp("ficha"), dbs_.CountErp("anocontagem"),
                           dbs_.CountErp("fichalote"));
    }
    // Back to the fixture's stock, with no count recorded.
    void Reset() {
        // SetUp runs once per test, so a test looping over several cases calls this between them;
        // otherwise State would add up the rows of earlier cases. It restores the same figures
        // SetUp inserts, and the two must stay in step.
        dbs_.ExecErp(R"(
            DELETE FROM ficha; DELETE FROM fichalote; DELETE FROM anocontagem;
            UPDATE arqest SET estatu = 12, locacao = 'A1', ultctg = NULL, ultdatctg = NULL WHERE id = 1;
            UPDATE arqestlotes SET estatu = CASE idlotest WHEN 11 THEN 5 WHEN 12 THEN 4 ELSE 7 END;
        )");
    }
    std::string Erp(const std::string& sql) { return AdminQueryValue(dbs_.Erp(), sql); }
    // Yields ten characters, which is why "CT:" plus this date makes the 13-character document
    // number on the stock card, while the count log keeps only the first 9.
    static std::string Today() { return FormatShortDate(DateTime::Now()); }
};
}  // namespace

TEST_F(StockTest, BatchesOfAProduct) {
    json::value lots = Json(Body("/api/lotes/0002/000001"));
    ASSERT_EQ(lots.as_array().size(), 3u);
    const json::object& first = lots.as_array()[0].as_object();
    // Pins the number of keys in a batch object, so a field added or dropped is noticed even
    // though only a few are checked by value.
    EXPECT_EQ(first.size(), 35u);
    EXPECT_EQ(first.at("idlotest"), 11);
    EXPECT_EQ(first.at("numlote"), "L11");
    EXPECT_EQ(first.at("estatu"), 5);
    EXPECT_EQ(first.at("datven"), "2027-01-31T00:00:00.000Z");
    EXPECT_EQ(first.at("qtdcontagem"), 0);
    EXPECT_EQ(first.at("qtdent"), 0) << "not read";
    EXPECT_EQ(first.at("datfab"), nullptr);
    // A product without batches is answered with status 200 and a plain sentence, not an empty
    // array, so this body must not go through Json, which would throw.
    HttpResult none = Get("/api/lotes/0002/000002");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "nenhum lote encontrado");
}

TEST_F(StockTest, ACountMovesTheStoredStockByWhatTheDeviceSaw) {
    // The device saw 10 and counted 8; meanwhile the stock became 12 (a purchase came in).
    EXPECT_EQ(Send(Count(8, 10)), kSucesso);
    // The stock becomes 12 + (8 - 10) = 10, while ultctg keeps the counted 8. Storing the count as
    // the stock would have lost the 2 units that came in.
    EXPECT_EQ(Erp("SELECT estatu || '|' || locacao || '|' || ultctg || '|' || (ultdatctg = current_date) FROM arqest WHERE id = 1"),
              "10.0000|B7|8.0000|true");
    // The text "De 12 p/ 8" runs from the stored stock to the counted figure, although the
    // movement is -2 and the stock ends at 10. The kind is "+" even with a negative quantity.
    // Joining with || gives null if one operand is null, so this also proves that none of these
    // columns is null: numlote is empty text.
    EXPECT_EQ(Erp("SELECT codgru || '|' || codpro || '|' || qtd || '|' || tipo || '|' || programa || '|' || nompro || '|' || "
                  "numdoc || '|' || forcli || '|' || codven || '|' || nomven || '|' || nomusu || '|' || obs || '|' || "
                  "estant || '|' || estantpec || '|' || codusu || '|' || numlote || '|' || idlotest || '|' || "
                  "(data = current_date) FROM ficha"),
              "0002|000001|-2.0000|+|De 12 p/ 8|DIPIRONA 500MG|CT:" + Today() +
                  "|CONTAGEM DE ESTOQUE|12|ANA ESTOQUE|ANA ESTOQUE|INVENTARIO|12.0000|0.0000|12||0|true");
    // Without batches the log gets a single row with batch 0 and an empty batch number. It holds
    // the stock before the count, 12, but already the new location B7; precus3 takes the product's
    // precus2, 4.75.
    EXPECT_EQ(Erp("SELECT qtdcontado || '|' || tipdoc || '|' || numdoc || '|' || codfor || '|' || nomfor || '|' || estatu || '|' || "
                  "numfab || '|' || locacao || '|' || local || '|' || nommar || '|' || precus || '|' || precus3 || '|' || "
                  "controlelote || '|' || computador || '|' || maqusupro || '|' || codusupro || '|' || obsdoc || '|' || "
                  "idlotest || '|' || numlote || '|' || idctb FROM anocontagem"),
              "8.0000|CT|CT:" + Today().substr(0, 6) + "|0500|CONTAGEM DE ESTOQUE|12.0000|DIP500|B7|B7|EMS S/A|4.5000|4.7500|"
                  "S|APLICATIVO|APLICATIVO|12|INVENTARIO|0|" "|0");
    EXPECT_EQ(dbs_.CountErp("fichalote"), 0);
    EXPECT_EQ(dbs_.CountErp("arqestlotes", "estatu IN (5, 4, 7)"), 3) << "batches untouched without batches in the body";

    // Counted nothing: the card's kind is "-".
    EXPECT_EQ(Send(Count(0, 10)), kSucesso);
    // Two card rows exist by now, so the filter on -10 picks this count's: it started from the 10
    // left by the first.
    EXPECT_EQ(Erp("SELECT tipo || '|' || qtd || '|' || estant || '|' || programa FROM ficha WHERE qtd = -10"), "-|-10.0000|10.0000|De 10 p/ 0");
    EXPECT_EQ(Erp("SELECT estatu FROM arqest WHERE id = 1"), "0.0000");

    // Decimals in the regional form, without blanks.
    EXPECT_EQ(Send(Count(2.5, 0)), kSucesso);
    EXPECT_EQ(Erp("SELECT programa FROM ficha WHERE qtd = 2.5"), "De 0 p/ 2,5");
}

TEST_F(StockTest, ACountWithThreeBatches) {
    // The product moves by 14 - 16 = -2, from 12 to 10; the batches move by the differences sent,
    // 5 - 1, 4 + 0 and 7 - 1.
    EXPECT_EQ(Send(Count(14, 16, {{11, "L11", 4, -1}, {12, "L12", 4, 0}, {13, "L13", 6, -1}})), kSucesso);
    EXPECT_EQ(Erp("SELECT string_agg(idlotest || '=' || estatu, ' ' ORDER BY idlotest) FROM arqestlotes"),
              "11=4.0000 12=4.0000 13=6.0000");
    EXPECT_EQ(Erp("SELECT estatu FROM arqest WHERE id = 1"), "10.0000") << "the product moves by its own difference";
    EXPECT_EQ(dbs_.CountErp("ficha"), 1);
    // The log has one row per batch, each with the batch's own stock before the count in
    // estatulote and the product's, 12, in estatu.
    EXPECT_EQ(Erp("SELECT string_agg(idlotest || ':' || numlote || ':' || qtdcontado || ':' || estatulote || ':' || estatu, ' ' "
                  "ORDER BY idlotest) FROM anocontagem"),
              "11:L11:4.0000:5.0000:12.0000 12:L12:4.0000:4.0000:12.0000 13:L13:6.0000:7.0000:12.0000");
    // Batch L12 has a difference of 0 and still gets its card row, reading "De 4 p/ 4".
    EXPECT_EQ(Erp("SELECT string_agg(idlotest || ':' || numlote || ':' || qtd || ':' || tipo || ':' || estant || ':' || programa "
                  "|| ':' || numdoc || ':' || codven || ':' || nompro, ' ' ORDER BY idlotest) FROM fichalote"),
              fmt::format("11:L11:-1.0000:+:5.0000:De 5 p/ 4:CT:{0}:12:DIPIRONA 500MG "
                          "12:L12:0.0000:+:4.0000:De 4 p/ 4:CT:{0}:12:DIPIRONA 500MG "
                          "13:L13:-1.0000:+:7.0000:De 7 p/ 6:CT:{0}:12:DIPIRONA 500MG",
                          Today()));
}

TEST_F(StockTest, ABatchCountedAtNothingInAPharmacy) {
    EXPECT_EQ(Send(Count(0, 5, {{11, "L11", 0, -3}})), kSucesso);
    EXPECT_EQ(Erp("SELECT estatu FROM arqestlotes WHERE idlotest = 11"), "2.0000") << "any other grade: by the difference";
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FARMACIA'");
    // Counted again from the stock the first count left (the same body would be that count sent
    // again).
    EXPECT_EQ(Send(Count(0, 7, {{11, "L11", 0, -3}})), kSucesso);
    EXPECT_EQ(Erp("SELECT estatu FROM arqestlotes WHERE idlotest = 11"), "0.0000") << "nothing left";
    dbs_.ExecErp("UPDATE arqestlotes SET estatu = 9 WHERE idlotest = 11");
    // Batch 11 is counted at 0 as well, but its difference is 0, so the 9 stays; batch 12 is
    // counted at 1 and goes from 4 - 3 to 1.
    EXPECT_EQ(Send(Count(1, 5, {{11, "L11", 0, 0}, {12, "L12", 1, -3}})), kSucesso);
    EXPECT_EQ(Erp("SELECT string_agg(idlotest || '=' || estatu, ' ' ORDER BY idlotest) FROM arqestlotes WHERE idlotest < 13"),
              "11=9.0000 12=1.0000") << "no difference: left as it is; counted: by the difference";
}

TEST_F(StockTest, TextsAreCutToTheirWidths) {
    json::value body = Json(Count(8, 10, {{11, "L11", 8, 3}}));
    body.as_object()["nompro"] = std::string(60, 'N');
    body.as_object()["codusu"] = 12345;
    body.as_object()["nomusu"] = std::string(60, 'U');
    body.as_object()["motivo"] = std::string(150, 'M');
    EXPECT_EQ(Send(json::serialize(body)), kSucesso);
    // The seller code takes the first three digits of the clerk's, 12345 to 123, and the clerk's
    // name is cut to 35 as seller but to 50 as user.
    EXPECT_EQ(Erp("SELECT length(nompro) || '|' || codven || '|' || length(nomven) || '|' || length(nomusu) || '|' || "
                  "length(obs) || '|' || length(numdoc) FROM ficha"),
              "45|123|35|50|100|13");
    EXPECT_EQ(Erp("SELECT length(nompro) || '|' || length(numdoc) || '|' || numdoc FROM anocontagem"),
              "45|9|CT:" + Today().substr(0, 6));
    // The batch card keeps 35 characters of the product name, against 45 on the stock card and in
    // the log.
    EXPECT_EQ(Erp("SELECT length(nompro) || '|' || codven FROM fichalote"), "35|123");

    // The cuts happen on assignment to the record's fields, before a database is involved.
    TFichaEstoque f;
    f.Programa = std::string(40, 'p');
    f.Tipo = "+-";
    f.NumLote = std::string(30, 'l');
    EXPECT_EQ(f.Programa.str().size(), 35u);
    EXPECT_EQ(f.Tipo.str(), "+");
    EXPECT_EQ(f.NumLote.size(), 30u) << "the batch number is not cut";
}

TEST_F(StockTest, TheStockCardRuleForStockBefore) {
    db::Connection c(db::kErp);
    TFichaEstoque f;
    f.CodGru = "0002";
    f.CodProd = "000001";
    f.Qtd = Money::FromUnits(1);
    // A null card is refused with false and writes nothing: the final query finds just the rows of
    // the three calls that follow.
    EXPECT_FALSE(TFichaEstoqueService::AtualizarFichaEstoque(c, nullptr, 0, "", ""));
    EXPECT_TRUE(TFichaEstoqueService::AtualizarFichaEstoque(c, &f, 0, "", ""));  // from the product: 12 and 3
    // A stock before that the caller supplies is kept, 20 and 2, instead of being read from the
    // product.
    f.EstAnt = 20;
    f.EstAntPec = 2;
    EXPECT_TRUE(TFichaEstoqueService::AtualizarFichaEstoque(c, &f, 0, "", ""));
    // With a batch set, the batch's stock wins over the 20 supplied above, and the pieces become
    // 0.
    f.IdLotEst = 13;
    f.NumLote = "L13";
    EXPECT_TRUE(TFichaEstoqueService::AtualizarFichaEstoque(c, &f, 0, "", ""));  // the batch's: 7 and 0
    // Sorted by stock before, the rows come out as third, first and second call.
    EXPECT_EQ(Erp("SELECT string_agg(estant || '/' || estantpec || '/' || numlote, ' ' ORDER BY estant) FROM ficha"),
              "7.0000/0.0000/L13 12.0000/3.0000/ 20.0000/2.0000/");
}

TEST_F(StockTest, AFailedCountLeavesNothingBehind) {
    // The count log refuses the row: the card row written before it goes with the rest.
    dbs_.ExecErp("ALTER TABLE anocontagem ADD CONSTRAINT small CHECK (qtdcontado < 1000)");
    const std::string answer = Send(Count(5000, 10, {{11, "L11", 5000, 4995}}));
    EXPECT_THAT(answer, StartsWith(R"({"mensagem":"ERROR: new row for relation \"anocontagem\" violates check constraint)"));
    EXPECT_THAT(answer, ::testing::EndsWith(R"(","result":"false"})"));
    EXPECT_NO_THROW(Json(answer)) << "the message is escaped";
    // Row counts can't be negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(dbs_.CountErp("ficha") + dbs_.CountErp("fichalote") + dbs_.CountErp("anocontagem"), 0);
    EXPECT_EQ(Erp("SELECT estatu || '|' || locacao || '|' || COALESCE(ultctg::text, '-') FROM arqest WHERE id = 1"), "12.0000|A1|-");
    EXPECT_EQ(Erp("SELECT estatu FROM arqestlotes WHERE idlotest = 11"), "5.0000");

    // A count of 0 against 500 seen moves -500, beyond this limit. A failure on the card is
    // announced with a prefix of its own, ahead of the database's text.
    dbs_.ExecErp("ALTER TABLE ficha ADD CONSTRAINT small CHECK (qtd > -100)");
    EXPECT_THAT(std::string(Json(Send(Count(0, 500))).at("mensagem").as_string()),
                StartsWith("Error ao Atualizar Ficha Estoque.\rERROR: new row for relation \"ficha\""));
    EXPECT_EQ(Erp("SELECT estatu FROM arqest WHERE id = 1"), "12.0000");

    // Quantities out of range are refused with the field's name, and a batch field is named with
    // its path, "Lotes.qtddiferenca".
    EXPECT_EQ(Send(Count(1e300, 10)), R"({"mensagem":"Quantidade fora do limite: qtdcontagem","result":"false"})");
    EXPECT_EQ(Send(Count(1, 10, {{11, "L11", 1, -1e12}})),
              R"({"mensagem":"Quantidade fora do limite: Lotes.qtddiferenca","result":"false"})");

    // A body that can't be read as a count is answered differently from a refused one: status 500
    // and the text under "message", not "mensagem". The number below, 3000000000, is above
    // 2147483647, the largest signed 32-bit value.
    HttpResult bad = Post("/api/estoque/contagem/gravarcontagem", R"({"codusu":"doze"})");
    EXPECT_EQ(bad.status, 500);
    EXPECT_THAT(std::string(Json(bad.body).at("message").as_string()), HasSubstr("codusu"));
    EXPECT_EQ(Post("/api/estoque/contagem/gravarcontagem", R"({"codusu":3000000000})").status, 500);
    EXPECT_EQ(dbs_.CountErp("ficha"), 0);
}

TEST_F(StockTest, AProductTheRegisterDoesNotHold) {
    // An unknown product doesn't refuse the count. It is recorded as starting from 0, with a
    // movement of 3 - 1 = 2, and no product row is created.
    EXPECT_EQ(Send(Count(3, 1, {}, "999999")), kSucesso);
    EXPECT_EQ(Erp("SELECT qtd || '|' || estant || '|' || programa FROM ficha"), "2.0000|0.0000|De 0 p/ 3");
    EXPECT_EQ(Erp("SELECT estatu || '|' || numfab || '|' || precus FROM anocontagem"), "0.0000||0.0000");
    EXPECT_EQ(Erp("SELECT string_agg(estatu::text, ' ' ORDER BY id) FROM arqest"), "12.0000 0.0000");
}

// Four clerks count the same product at once, each from 10, while a sale holds the product's
// row: they wait for it and then go one after the other; every card row records the stock it
// really changed.
TEST_F(StockTest, CountsOfOneProductAtOnce) {
    HeldLocks sale(dbs_.Erp(), "SELECT 1 FROM arqest WHERE id = 1 FOR UPDATE");
    std::vector<std::string> answers;
    std::thread counts([&] {
        // The counted figures are 9, 8, 7 and 6, so the four bodies differ and none passes for a
        // repeat of another. The order they run in is open, but the total is the same in every
        // order.
        answers = AllAtOnce(4, [&](int i) { return Send(Count(10 - (i + 1), 10, {{11, "L11", 1, -1}})); });
    });
    EXPECT_TRUE(sale.WaitForWaiters(4));
    sale.Release();
    counts.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, kSucesso);
    EXPECT_EQ(Erp("SELECT estatu FROM arqest WHERE id = 1"), "2.0000") << "12 - 1 - 2 - 3 - 4";
    EXPECT_EQ(Erp("SELECT estatu FROM arqestlotes WHERE idlotest = 11"), "1.0000");
    // Taken in the order they happened (the stock only goes down), each card row starts where the
    // previous one left the stock.
    auto chain = [&](const std::string& table) {
        // If the differences happened to run as -1, -2, -3, -4, the stocks before would be 12, 11,
        // 9 and 6, ending at 2. Two counts reading the same stock would break this chain.
        db::Connection c(db::kErp);
        db::ResultSet rs = c.Open("SELECT estant, qtd FROM " + table + " ORDER BY estant DESC");
        std::vector<std::pair<Money, Money>> rows;
        for (rs.First(); !rs.Eof(); rs.Next()) rows.emplace_back(rs.FieldAt(0).AsMoney(), rs.FieldAt(1).AsMoney());
        return rows;
    };
    const auto card = chain("ficha");
    ASSERT_EQ(card.size(), 4u);
    EXPECT_EQ(card.front().first, Money::FromUnits(12));
    for (std::size_t i = 1; i < card.size(); ++i) EXPECT_EQ(card[i].first, card[i - 1].first + card[i - 1].second);
    EXPECT_EQ(card.back().first + card.back().second, Money::FromUnits(2));
    const auto lots = chain("fichalote");
    ASSERT_EQ(lots.size(), 4u);
    EXPECT_EQ(lots.front().first, Money::FromUnits(5));
    for (std::size_t i = 1; i < lots.size(); ++i) EXPECT_EQ(lots[i].first, lots[i - 1].first + lots[i - 1].second);
    EXPECT_EQ(Erp("SELECT count(DISTINCT estatu) || '|' || count(DISTINCT estatulote) FROM anocontagem"), "4|4")
        << "the count log holds the stock each count started from";
}

// A batch that is not the counted product's, or that does not exist, refuses the whole count:
// no batch, stock, card or log row changes.
TEST_F(StockTest, ABatchOfAnotherProductOrNoneRefusesTheCount) {
    struct Case {
        const char* name;
        int idlotest;
        const char* mensagem;
    };
    // No Reset is needed between the cases, since a refused count must leave the fixture as it
    // was. The second message shows L11 for batch 99 because that is the number the body sent.
    for (const Case c : {Case{"another product's batch", 11,
                              "O lote 11 (L11) é do produto 0002/000001, não de 0002/000002: nada foi gravado."},
                         Case{"no such batch", 99, "O lote 99 (L11) não existe: nada foi gravado."}}) {
        // The product's part alone would be valid and take 000002 from 0 to 3, so an unchanged 0
        // shows that the bad batch stopped that too.
        const std::string answer = Send(Count(3, 0, {{c.idlotest, "L11", 0, -5}}, "000002"));
        EXPECT_EQ(answer, fmt::format(R"({{"mensagem":"{}","result":"false"}})", c.mensagem)) << c.name;
        EXPECT_EQ(Erp("SELECT string_agg(idlotest || '=' || estatu, ' ' ORDER BY idlotest) FROM arqestlotes"),
                  "11=5.0000 12=4.0000 13=7.0000")
            << c.name;
        EXPECT_EQ(Erp("SELECT string_agg(id || '=' || estatu, ' ' ORDER BY id) FROM arqest"), "1=12.0000 2=0.0000")
            << c.name;
        EXPECT_EQ(dbs_.CountErp("ficha") + dbs_.CountErp("fichalote") + dbs_.CountErp("anocontagem"), 0) << c.name;
    }
}

// A device that does not get the answer to a count sends it again, the same body: the count is
// recorded once and the copy gets the answer the first one got, whether the copy comes after it,
// at the same moment, or after midnight.
TEST_F(StockTest, ACountSentAgainIsRecordedOnce) {
    const std::string withBatches = Count(10, 12, {{11, "L11", 4, -1}, {12, "L12", 3, -1}});
    const std::string withoutBatches = Count(10, 12);
    // One application gives 12 - 2 = 10, 5 - 1 = 4 and 4 - 1 = 3; a copy applied again would leave
    // 8, 3 and 2. The log has a row per batch, or one row when the body has none.
    const std::string countedWithBatches = "10.0000 | 11=4.0000 12=3.0000 13=7.0000 | card 1 log 2 batch card 2";
    const std::string countedWithout = "10.0000 | 11=5.0000 12=4.0000 13=7.0000 | card 1 log 1 batch card 0";
    auto inTurn = [&](const std::string& body) { return std::vector<std::string>{Send(body), Send(body)}; };
    auto atOnce = [&](const std::string& body) { return SendAtOnce({body, body}); };
    auto afterMidnight = [&](const std::string& body) {
        const std::string first = Send(body);
        // Everything the count wrote as if written yesterday.
        const std::string yesterday = "CT:" + FormatShortDate(DateTime::Now().AddDays(-1));
        // The document numbers contain the date, so they are moved back along with the date
        // columns; the log's is cut to 9 characters, as the count itself writes it.
        dbs_.ExecErp(fmt::format(R"(
            UPDATE ficha SET data = data - interval '1 day', numdoc = '{0}';
            UPDATE fichalote SET data = data - interval '1 day', numdoc = '{0}';
            UPDATE anocontagem SET datent = datent - 1, numdoc = '{1}';
            UPDATE arqest SET ultdatctg = ultdatctg - interval '1 day' WHERE id = 1;
        )", yesterday, yesterday.substr(0, 9)));
        return std::vector<std::string>{first, Send(body)};
    };
    // The body and state are references to the strings above, which outlive the loop.
    struct Case {
        const char* name;
        const std::string& body;
        std::function<std::vector<std::string>(const std::string&)> send;
        const std::string& state;
    };
    for (const Case& c : {Case{"with batches, in turn", withBatches, inTurn, countedWithBatches},
                          Case{"with batches, at once", withBatches, atOnce, countedWithBatches},
                          Case{"without batches, in turn", withoutBatches, inTurn, countedWithout},
                          Case{"without batches, at once", withoutBatches, atOnce, countedWithout},
                          Case{"with batches, after midnight", withBatches, afterMidnight, countedWithBatches}}) {
        Reset();
        const std::vector<std::string> answers = c.send(c.body);
        EXPECT_EQ(answers[0], kSucesso) << c.name;
        EXPECT_EQ(answers[1], answers[0]) << c.name;
        EXPECT_EQ(State(), c.state) << c.name;
        EXPECT_EQ(Erp("SELECT ultctg || '|' || locacao FROM arqest WHERE id = 1"), "10.0000|B7") << c.name;
    }
}

// Counts that are not the same count sent again each move the stock, however alike they are.
TEST_F(StockTest, DifferentCountsOfAProductEachApply) {
    const std::string first = Count(10, 12, {{11, "L11", 4, -1}, {12, "L12", 3, -1}});
    json::value otherClerk = Json(first);
    otherClerk.as_object()["codusu"] = 13;
    otherClerk.as_object()["nomusu"] = "BIA ESTOQUE";
    struct Case {
        const char* name;
        std::vector<std::string> bodies;
        const char* state;
    };
    // Each state is the sum of its counts. In the last case the product goes 12, 10, 12, 10 and
    // the batches take the first body's differences twice, 5 - 2 = 3 and 4 - 2 = 2; the log gets 2
    // + 1 + 2 = 5 rows.
    for (const Case& c : {
             Case{"another count from the stock the first left", {first, Count(9, 10, {{11, "L11", 3, -1}})},
                  "9.0000 | 11=3.0000 12=3.0000 13=7.0000 | card 2 log 3 batch card 3"},
             Case{"a batch counted otherwise", {first, Count(10, 12, {{11, "L11", 4, -1}, {12, "L12", 2, -2}})},
                  "8.0000 | 11=3.0000 12=1.0000 13=7.0000 | card 2 log 4 batch card 4"},
             Case{"one batch less", {first, Count(10, 12, {{11, "L11", 4, -1}})},
                  "8.0000 | 11=3.0000 12=3.0000 13=7.0000 | card 2 log 3 batch card 3"},
             Case{"without the batches", {first, Count(10, 12)},
                  "8.0000 | 11=4.0000 12=3.0000 13=7.0000 | card 2 log 3 batch card 2"},
             Case{"another clerk", {first, json::serialize(otherClerk)},
                  "8.0000 | 11=3.0000 12=2.0000 13=7.0000 | card 2 log 4 batch card 4"},
             // Sent again after another count moved the stock: no longer the last count.
             Case{"the first again after another count", {first, Count(12, 10), first},
                  "10.0000 | 11=3.0000 12=2.0000 13=7.0000 | card 3 log 5 batch card 4"},
         }) {
        Reset();
        for (const std::string& body : c.bodies) EXPECT_EQ(Send(body), kSucesso) << c.name;
        EXPECT_EQ(State(), c.state) << c.name;
    }
    // Two different counts at the same moment: both apply, one after the other.
    Reset();
    // Either order ends in the same state, 12 - 2 - 2 = 8, 5 - 1 - 1 = 3 and 4 - 1 - 2 = 1, so the
    // check doesn't depend on which count gets the lock first.
    const std::vector<std::string> answers = SendAtOnce({first, Count(10, 12, {{11, "L11", 4, -1}, {12, "L12", 2, -2}})});
    EXPECT_EQ(answers, std::vector<std::string>(2, kSucesso));
    EXPECT_EQ(State(), "8.0000 | 11=3.0000 12=1.0000 13=7.0000 | card 2 log 4 batch card 4");
}
