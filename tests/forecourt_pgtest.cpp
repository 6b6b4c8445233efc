// The forecourt sale on both databases: the board, opening, recovery, closing, card payment,
// NFC-e status and cancellation, with the faults that must not strand a fill.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "forecourt_fixture.h"
#include "services/coupon/cupom.h"
#include "services/nfce/dmnfce.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
// Throws when the body is not valid JSON, which fails the calling test at that point.
json::value Json(const std::string& body) { return json::parse(body); }
}  // namespace

// One sale carried from the board to its cancellation. The steps depend on one another: each works
// on the rows the earlier ones left, so a step cannot be moved or run alone. Fills 1001 and 1002
// go from pending to sold and back to pending, while 1003 stays on the board throughout.
TEST_F(ForecourtTest, TheWholeRoadOnBothDatabases) {
    // The empty part between the two slashes is the filter, so nothing is filtered out here; the
    // test of the board passes a condition in that place.
    json::array board = Json(Body("/api/posto/abastecidas//0/IMEI1")).as_array();
    ASSERT_EQ(board.size(), 3u);
    EXPECT_EQ(board[0].at("numaba"), 1003) << "newest first";
    EXPECT_DOUBLE_EQ(board[0].at("precovenda").as_double(), 6.199 * 5);
    EXPECT_EQ(board[0].as_object().size(), 20u);

    EXPECT_EQ(Body("/api/posto/selecionarabastecida/1001/IMEI1"), "");
    EXPECT_EQ(Body("/api/posto/selecionarabastecida/1002/IMEI1"), "");
    EXPECT_EQ(Json(Body("/api/posto/abastecidasselecionadas/IMEI1")).as_array().size(), 2u);
    // These totals are not cut to cents. The sale is 6.199 x 10 = 61.99 plus 4.299 x 10.123 =
    // 43.518777, and the cost 5.3 x 10 = 53 plus 3.6 x 10.123 = 36.4428. Opening the coupon cuts
    // the second item to 43.51, so its total is 105.5 and not this one.
    EXPECT_EQ(Body("/api/posto/totalabastecidasselecionada/IMEI1"), R"({"totvenda":"105,508777","totprecus":"89,4428"})");

    // The number is kept as text for addresses and SQL conditions, and as an integer for the JSON
    // bodies.
    const std::string numorc = Body("/api/gerarid/NUMORC");
    const int n = std::stoi(numorc);
    HttpResult opened = Post("/api/cupom/abrir", Coupon(n, {{1001, "G"}, {1002, "E"}}));
    EXPECT_EQ(opened.status, 200);
    // Level 1 prices: 6.199 x 10 = 61.99 and 4.299 x 10.123 = 43.518777 cut to 43.51; the sum.
    EXPECT_EQ(opened.body, R"({"mensagem":"SUCESSO","valtot":"105,5"})");
    EXPECT_EQ(dbs_.CountErp("arqorcusud", "numorc = " + numorc + " AND vrtotal = 105.5 AND totpec = 105.5"), 1);
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "numorc = " + numorc), 2);
    // The etanol pump is on price level 3: its price is written as preven and pcombinado.
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "item = 2 AND alqicms_s = 12 AND preven = 4.1 AND pcombinado = 4.1 AND "
                                         "valbai = 4.299 AND valtot = 43.51"),
              1);
    // Opening moves a fill from the pending table to the sold one, so 1003 alone is left pending.
    // Both moved rows stay selected, which lets a cancellation return them to a device as selected
    // fills.
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "sel = 'S'"), 2);
    EXPECT_EQ(dbs_.CountFe("arqabastecidas"), 1);
    // The device's 09:05:07 is stored without its colons. Fill 1002, seeded as manual and
    // cancelado, ends as CFM where 1001 ends as CFN.
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1001 AND status = 'EMITIDO CFN' AND horecf = '090507' AND codecf = '001'"), 1);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1002 AND status = 'EMITIDO CFM'"), 1);

    json::value recovered = Json(Body("/api/cupom/recuperar/7/IMEI1"));
    EXPECT_EQ(recovered.at("numorc"), n);
    EXPECT_EQ(recovered.at("vrtotal"), 105.5);
    // The coupon's day is the database's current date, although the device sent a datecf of
    // 2026-12-15. The expected day is read from the same database, so the check holds whenever the
    // test runs.
    EXPECT_EQ(std::string(recovered.at("datorc").as_string()).substr(0, 10), AdminQueryValue(dbs_.Erp(), "SELECT current_date::text"));
    ASSERT_EQ(recovered.at("Itens").as_array().size(), 2u);
    // The device sent readings 1234.5 to 1250.25; the note has those of fill 1001.
    EXPECT_EQ(recovered.at("Itens").as_array()[0].at("comple"), "#CF:B01 EI0001234,500 EF0001244,500 V10,000");
    EXPECT_EQ(Body("/api/cupom/recuperar/7/IMEI2"), "null") << "another device";
    EXPECT_EQ(Body("/api/cupom/recuperar/8/IMEI1"), "null") << "another user";

    // Closing answers an empty body on success and a message on failure, so the body has to be
    // checked. The header goes from arqorcusud to arqfec and the items from arqorcusu to arqbai,
    // with one row added to arqfecdia under till 3, the number seeded in numeros.
    HttpResult closed = Get("/api/cupom/fechar/" + numorc);
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, "");
    EXPECT_EQ(dbs_.CountErp("arqfec", "numorc = " + numorc + " AND tiporc = 'V'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqbai", "numorc = " + numorc), 2);
    EXPECT_EQ(dbs_.CountErp("arqfecdia", "tipreg = 'VD.ECF' AND numcai = 3 AND vrvista = 105.5"), 1);
    // Counts cannot be negative, so a sum of 0 proves that both tables are empty.
    EXPECT_EQ(dbs_.CountErp("arqorcusud") + dbs_.CountErp("arqorcusu"), 0);

    // The network name comes in small letters with blanks around it and still has to match VISA
    // CREDITO, and numecf 1 has to become 001. The row's datmov is today's, yet the due dates
    // below are counted from the day sent here.
    json::object tef{{"numorc", n}, {"nomrede", " visa credito "}, {"datmov", "2026-05-15T00:00:00.000Z"},
                     {"numparc", 3}, {"valtransacao", 100.00}, {"numaut", "123456789"}, {"numdoc", "DOC1"},
                     {"numecf", "1"}, {"numcai", 3}, {"codusu", 7}, {"imei", "IMEI1"}};
    EXPECT_EQ(Post("/api/cupom/registrartef", json::serialize(tef)).body, R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqtranstef", "numecf = '001' AND numcai = 3 AND datmov = current_date"), 1);
    // 100.00 in three parts is 33.33 twice, with the remaining cent in the last, 33.34. The due
    // dates are 30 days apart, the DiasCre of the agreement: 15 May gives 14 June, 14 July and 13
    // August. The documents are numbered from the authorisation, cut to seven characters, because
    // lancartefdocaut is A.
    EXPECT_EQ(AdminQueryValue(dbs_.Erp(), "SELECT string_agg(numdoc || '=' || valdoc || '@' || datven, ' ' ORDER BY numdoc) "
                                          "FROM arqdocconvenios"),
              "1234567/1." + numorc + "=33.3300@2026-06-14 1234567/2." + numorc + "=33.3300@2026-07-14 1234567/3." +
                  numorc + "=33.3400@2026-08-13");
    // Three instalments still book on agreement 000100, because form 003 names no instalment form
    // in codforpgcartaoparcelado.
    EXPECT_EQ(dbs_.CountErp("anoentconvenios", "tipdoc = 'CA' AND numparc = 3 AND codcnv = '000100'"), 3);

    // Status X with control number 0 is the answer for a sale that has no row in arqnfc yet.
    EXPECT_EQ(Body("/api/consultar/nfce/" + numorc), R"({"status":"X","numctr":"0"})");
    dbs_.ExecErp("INSERT INTO arqnfc (numctr, numorc, nfestatus) VALUES (55, " + numorc + ", 'P')");
    EXPECT_EQ(Body("/api/consultar/nfce/" + numorc), R"({"status":"P","numctr":"55"})");

    // The sale's NFC-e declares the fuel sold: the coupon waits for the document's cancellation.
    EXPECT_EQ(Body("/api/cupom/cancelar/" + numorc + "/IMEI1/false"),
              R"({"mensagem":"A venda )" + numorc +
                  R"( tem a NFC-e de controle 55 (Aguarde... NFCe em processamento): cancele a NFC-e antes de cancelar )"
                  R"(o cupom."})");
    // The refusal must come before anything changes: no cancelled sale in the ERP, and both fills
    // still in the sold table.
    EXPECT_EQ(dbs_.CountErp("arqfec", "tiporc = 'C'"), 0);
    EXPECT_EQ(dbs_.CountFe("anoabastecidas"), 2);
    dbs_.ExecErp("UPDATE arqnfc SET nfestatus = 'C' WHERE numctr = 55");
    // The last part of the address is false for this closed sale; the test that cancels an open
    // coupon passes true.
    EXPECT_EQ(Body("/api/cupom/cancelar/" + numorc + "/IMEI1/false"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqfec", "tiporc = 'C'"), 1);
    EXPECT_EQ(dbs_.CountErp("arqbai", "tiporc = 'C'"), 2);
    // The fills return to the pending table selected and tied to terminal 001, the device that
    // cancelled, with no sale number. The console rows go back to PENDENTE with their terminal and
    // time cleared.
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba IN (1001, 1002) AND sel = 'S' AND numorc = 0 AND codecf = '001'"), 2);
    EXPECT_EQ(dbs_.CountFe("anoabastecidas"), 0);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba IN (1001, 1002) AND status = 'PENDENTE' AND numorc = 0 AND "
                                         "codecf IS NULL AND horecf IS NULL"),
              2);
}

TEST_F(ForecourtTest, PricesTaxRatesAndTheNote) {
    // Level 3 of 4.599: 10 litres make 45.99, 10.123 make 46.555677 cut to 46.55.
    dbs_.ExecFe("UPDATE arqest SET pnivel3 = 4.599");
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(500, {{1001, "G"}}, "3")).body, R"({"mensagem":"SUCESSO","valtot":"45,99"})");
    // Rounding would give 46.56, so this amount shows that the item total is cut and not rounded.
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(501, {{1002, "E"}}, "3")).body, R"({"mensagem":"SUCESSO","valtot":"46,55"})");
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "numorc = 501 AND valtot = 46.55 AND valbai = 4.599 AND alqicms_s = 12 AND codtri = ' T '"), 1);
    dbs_.ExecFe("UPDATE arqest SET alqredicms = 0");
    // Fill number 0 stands for no fill, so there is nothing to move and the answer reports a total
    // of 0. The rate is read from the item row, which is written even so: with the reduction set
    // to 0 it is the full 18.
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(502, {{0, "E"}}, "3")).body, R"({"mensagem":"Nehuma abastecida selecionada.","valtot":"0"})");
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "numorc = 502 AND alqicms_s = 18"), 1) << "the item row is written all the same";

    // The regional format decides the decimal mark in the note. It is changed after the requests
    // above, whose expected answers use a comma.
    SetRegional(*RegionalFormat::ByName("en-US"));
    TCupomItem item;
    item.codbompaf = "01", item.leiini = 1234.5, item.leifin = 1250.25, item.qtdbai = 15.75;
    EXPECT_EQ(NotaAbastecida(item), "#CF:B01 EI0001234.500 EF0001250.250 V15.750");
    // Written in full, this note would have 53 characters: 15 for the pump, 15 for the first
    // reading, 13 for the second, 7 for the quantity and 3 blanks. The expected 50 shows that it
    // is cut.
    item.codbompaf = "0123456789";
    item.leiini = 123456789.5;
    EXPECT_EQ(NotaAbastecida(item).size(), 50u);
}

// The pump's record is the sale: a fill's item is billed with the fill's quantity and readings
// (NULL as 0) whatever the device sent, and a device that sent other figures is logged.
TEST_F(ForecourtTest, AFillIsBilledWithWhatThePumpRecorded) {
    struct Case {
        const char* why;
        const char* fill;  // qtdlit, leiini, leifin of the pending fill
        double qtdbai, leiini, leifin;  // what the device sends
        const char* item;  // qtdbai|leiini|leifin|valtot|valtotbruto|comple of its item, then the header's vrtotal
        const char* valtot;  // of the answer
        const char* warning;  // the line logged, or "" for none
    };
    // The coupon and fill numbers inside the warnings follow from a case's place in the list: the
    // first is 3001 and 1007, the fifth 3005 and 1011. Adding or moving a case shifts them. The
    // usual total is 31.59 x 6.199 = 195.82641 cut to 195.82. In the fourth case the figures are
    // off by 0.0004, which is within the half thousandth that raises no warning.
    const Case cases[] = {
        {"the device's quantity (fill 1007 of 31.59 L sent as 1 L)", "31.59, 100600, 100631.59", 1, 100600, 100631.59,
         "31.590|100600.000|100631.590|195.8200|195.8200|#CF:B01 EI0100600,000 EF0100631,590 V31,590|195.8200", "195,82",
         "coupon 3001, fill 1007: the device of terminal 001 sent qtdbai 1 leiini 100600 leifin 100631.59, the pump "
         "recorded qtdlit 31.59 leiini 100600 leifin 100631.59; billed as the pump recorded"},
        {"the device's readings", "31.59, 100600, 100631.59", 31.59, 1234.5, 1250.25,
         "31.590|100600.000|100631.590|195.8200|195.8200|#CF:B01 EI0100600,000 EF0100631,590 V31,590|195.8200", "195,82",
         "coupon 3002, fill 1008: the device of terminal 001 sent qtdbai 31.59 leiini 1234.5 leifin 1250.25, the pump "
         "recorded qtdlit 31.59 leiini 100600 leifin 100631.59; billed as the pump recorded"},
        {"the right figures", "31.59, 100600, 100631.59", 31.59, 100600, 100631.59,
         "31.590|100600.000|100631.590|195.8200|195.8200|#CF:B01 EI0100600,000 EF0100631,590 V31,590|195.8200", "195,82",
         ""},
        {"figures within half a thousandth", "31.59, 100600, 100631.59", 31.5904, 100599.9996, 100631.5904,
         "31.590|100600.000|100631.590|195.8200|195.8200|#CF:B01 EI0100600,000 EF0100631,590 V31,590|195.8200", "195,82",
         ""},
        {"readings the pump did not record", "10, NULL, NULL", 10, 1234.5, 1244.5,
         "10.000|0.000|0.000|61.9900|61.9900|#CF:B01 EI0000000,000 EF0000000,000 V10,000|61.9900", "61,99",
         "coupon 3005, fill 1011: the device of terminal 001 sent qtdbai 10 leiini 1234.5 leifin 1244.5, the pump "
         "recorded qtdlit 10 leiini 0 leifin 0; billed as the pump recorded"},
        {"no readings on either side", "10, NULL, NULL", 10, 0, 0,
         "10.000|0.000|0.000|61.9900|61.9900|#CF:B01 EI0000000,000 EF0000000,000 V10,000|61.9900", "61,99", ""},
    };
    // Both start one below the first case's numbers because the loop adds one before using them.
    int numorc = 3000, numaba = 1006;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ++numorc, ++numaba;
        dbs_.ExecFe(fmt::format("INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, "
                                "leiini, leifin, sel, codecf, cancelado, manual) VALUES ({0}, 'B01', current_date, "
                                "'10:00:00', 1, 0, {1}, 'S', '001', 'N', 'N'); "
                                "INSERT INTO arqconsole (numaba, status) VALUES ({0}, 'PENDENTE')",
                                numaba, c.fill));
        json::value body = Json(Coupon(numorc, {{numaba, "G"}}));
        json::object& item = body.at("Itens").as_array()[0].as_object();
        // Replaces the figures the coupon builder fills in, so the case alone decides what the
        // device claims; the pump's side was stored by the insert above.
        item["qtdbai"] = c.qtdbai, item["leiini"] = c.leiini, item["leifin"] = c.leifin;

        std::ostringstream log;
        auto old = spdlog::default_logger();
        // The default logger is swapped just for the request, so the captured text holds that
        // request's lines. The old one is put back before the checks and before `log`, which the
        // sink writes to by reference, goes away at the end of this pass.
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
        const std::string answer = Post("/api/cupom/abrir", json::serialize(body)).body;
        spdlog::set_default_logger(old);

        EXPECT_EQ(answer, fmt::format(R"({{"mensagem":"SUCESSO","valtot":"{}"}})", c.valtot));
        // concat_ws leaves out NULL values, so a column left NULL would shorten the text and fail
        // the comparison instead of passing unseen.
        EXPECT_EQ(AdminQueryValue(dbs_.Erp(), fmt::format("SELECT concat_ws('|', i.qtdbai, i.leiini, i.leifin, i.valtot, "
                                                          "i.valtotbruto, i.comple, h.vrtotal) FROM arqorcusu i JOIN "
                                                          "arqorcusud h USING (numorc) WHERE numorc = {}", numorc)),
                  c.item);
        EXPECT_EQ(dbs_.CountFe("anoabastecidas", fmt::format("numaba = {}", numaba)), 1) << "the fill left the board";
        if (*c.warning) {
            EXPECT_THAT(log.str(), HasSubstr(c.warning));
        } else {
            EXPECT_THAT(log.str(), Not(HasSubstr("billed as the pump recorded"))) << "no warning";
        }
    }
}

TEST_F(ForecourtTest, AnItemWithoutItsProductCarriesNothingOfThePreviousOne) {
    std::string body = Coupon(600, {{1001, "G"}, {1003, "G"}});
    json::value v = json::parse(body);
    // Both items are gasoline, and the second now names a product that does not exist. If values
    // of the first item were carried over, the second would be billed too and the total would
    // exceed 61.99.
    v.at("Itens").as_array()[1].as_object()["codpro"] = "999999";
    EXPECT_EQ(Post("/api/cupom/abrir", json::serialize(v)).body, R"({"mensagem":"SUCESSO","valtot":"61,99"})");
    // The rate is NULL for the missing product, unlike the 0 of item 1, whose product was found
    // and has symbol F. The two cases must stay apart.
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "item = 2 AND valbai = 0 AND valtot = 0 AND precus = 0 AND preven = 0 AND "
                                         "alqicms_s IS NULL AND codmar = ''"),
              1);
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "item = 1 AND alqicms_s = 0"), 1) << "symbol F: rate 0";
}

TEST_F(ForecourtTest, OpeningRefusalsWriteNothing) {
    // Coupons with no items or with a numorc of the wrong type end in status 500, and the second
    // message has to name the field.
    HttpResult empty = Post("/api/cupom/abrir", R"({"numorc":1,"Itens":[]})");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(Json(empty.body).at("message"), "Nenhum abastecida foi informado!");
    EXPECT_EQ(Json(empty.body).at("classname"), "");
    HttpResult bad = Post("/api/cupom/abrir", R"({"numorc":"x"})");
    EXPECT_EQ(bad.status, 500);
    EXPECT_THAT(bad.body, HasSubstr("numorc"));

    // One discontinuity row for pump B01 is enough to refuse a coupon with a fill of that pump.
    // The refusal must leave the tables untouched, because coupon 700 is sent again below and then
    // has to succeed.
    dbs_.ExecFe("INSERT INTO posto_descontinuidade (codbom) VALUES ('B01')");
    EXPECT_THAT(Post("/api/cupom/abrir", Coupon(700, {{1001, "G"}})).body,
                StartsWith(R"({"mensagem":"Foi econtrado registro(s) de descontinuidade de encerrante)"));
    EXPECT_EQ(dbs_.CountErp("arqorcusu") + dbs_.CountErp("arqorcusud") + dbs_.CountFe("anoabastecidas"), 0);
    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'LOJA'");
    EXPECT_THAT(Post("/api/cupom/abrir", Coupon(700, {{1001, "G"}})).body, HasSubstr("SUCESSO")) << "only fuel stations look";
}

TEST_F(ForecourtTest, AFailedOpeningGivesTheMovedFillsBack) {
    // Selecting the fill for terminal 001 gives it a state other than the seeded one, so the check
    // below can tell a faithful return from a row reset to its defaults.
    dbs_.ExecFe("UPDATE arqabastecidas SET sel = 'S', codecf = '001' WHERE numaba = 1001");
    // Fill 1002 cannot move: the sold table already has that number.
    dbs_.ExecFe("INSERT INTO anoabastecidas (numaba, codbom) VALUES (1002, 'B02')");
    // Fill 1001 comes first in the coupon and 1002 is the one that fails. The sale's rows and the
    // fills are in different databases, so giving up the sale in the ERP does not by itself return
    // a fill already moved in the front end.
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(800, {{1001, "G"}, {1002, "E"}})).body, R"({"mensagem":"ERRO","valtot":"0"})");
    EXPECT_EQ(dbs_.CountErp("arqorcusu") + dbs_.CountErp("arqorcusud"), 0);
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1001 AND sel = 'S' AND codecf = '001' AND qtdlit = 10 AND "
                                             "leiini = 1234.5 AND hora = '08:00:00'"),
              1) << "back exactly as it was";
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba = 1001"), 0);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1001 AND status = 'PENDENTE' AND codecf IS NULL"), 1);
    EXPECT_EQ(dbs_.CountFe("arqabastecidas"), 3);
}

TEST_F(ForecourtTest, TwoOpeningsOfTheSameFillMoveItOnce) {
    // Sized beforehand so that each thread writes its own element and the vector never grows. The
    // answers are read after both joins, so no lock is needed.
    std::vector<std::string> answers(2);
    std::thread a([&] { answers[0] = Post("/api/cupom/abrir", Coupon(901, {{1001, "G"}})).body; });
    std::thread b([&] { answers[1] = Post("/api/cupom/abrir", Coupon(902, {{1001, "G"}})).body; });
    a.join();
    b.join();
    // Either request may win, so the test counts successes: each comparison is 0 or 1 and the sum
    // must be 1.
    EXPECT_EQ((answers[0].find("SUCESSO") != std::string::npos) + (answers[1].find("SUCESSO") != std::string::npos), 1)
        << answers[0] << " " << answers[1];
    EXPECT_EQ(dbs_.CountErp("arqorcusud"), 1) << "the losing sale wrote nothing";
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba = 1001"), 1);
    // The sold row keeps sale number 0; it is the console row that carries the winning sale, 901
    // or 902.
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba = 1001 AND numorc = 0"), 1);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1001 AND numorc IN (901, 902)"), 1);
}

TEST_F(ForecourtTest, CancellingAnOpenCouponAndAFailedCancellation) {
    EXPECT_THAT(Post("/api/cupom/abrir", Coupon(1000, {{1001, "G"}, {1002, "E"}})).body, HasSubstr("SUCESSO"));
    // A failed cancellation: fill 1002 cannot go back (the pending table has that number again);
    // found before the cancellation is stored, so nothing moved.
    dbs_.ExecFe("INSERT INTO arqabastecidas (numaba, codbom, sel, codecf) VALUES (1002, 'B02', 'N', '')");
    // Device IMEI2 asks for the cancellation of a coupon opened under terminal 001. It fails here
    // because of fill 1002, not because of the device: the same request succeeds once the extra
    // row is deleted.
    EXPECT_EQ(Body("/api/cupom/cancelar/1000/IMEI2/true"), R"({"mensagem":"ERRO"})");
    EXPECT_EQ(dbs_.CountErp("arqorcusud", "numorc = 1000"), 1) << "the open sale is still there";
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba = 1001 AND sel = 'S'"), 1) << "fill 1001 put back where it was";
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1001"), 0);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1001 AND status = 'EMITIDO CFN' AND numorc = 1000"), 1);

    dbs_.ExecFe("DELETE FROM arqabastecidas WHERE numaba = 1002");
    EXPECT_EQ(Body("/api/cupom/cancelar/1000/IMEI2/true"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqorcusud") + dbs_.CountErp("arqorcusu"), 0);
    // The fills now belong to terminal 002, the device that cancelled, and no longer to 001, which
    // had opened the coupon.
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba IN (1001, 1002) AND codecf = '002' AND sel = 'S'"), 2);
    // Repeating the request answers success again, so a device that lost the first answer can ask
    // once more.
    EXPECT_EQ(Body("/api/cupom/cancelar/1000/IMEI2/true"), R"({"mensagem":"SUCESSO"})") << "nothing left to cancel";
    // The last part must be a true or false value; another word is refused with status 400.
    EXPECT_EQ(Get("/api/cupom/cancelar/5/x/talvez").status, 400);
}

TEST_F(ForecourtTest, ClosingRulesAndErrors) {
    struct Case { const char* condicoes; const char* totparcelas; const char* vrprazo; const char* ope; const char* expected; };
    int numorc = 2000;
    // The expected text is vrprazo, then codusurec. On terms P the amount is totparcelas, 75 in
    // the second case, and falls back to vrprazo, 80, when totparcelas is 0 or NULL. On terms V it
    // is 0 whatever the other two hold. An ope_codven that is empty or not a number gives user 0.
    for (auto c : {Case{"P", "0", "80", "7", "80.0000|7"}, {"P", "75", "80", "2", "75.0000|0"},
                   {"V", "75", "80", "", "0.0000|0"}, {"P", "NULL", "80", "ab", "80.0000|0"}}) {
        ++numorc;
        dbs_.ExecErp(fmt::format("INSERT INTO arqorcusud (numorc, datorc, condicoes, totparcelas, vrprazo, ope_codven, vrvista) "
                                 "VALUES ({}, '2026-12-13', '{}', {}, {}, '{}', 10)",
                                 numorc, c.condicoes, c.totparcelas, c.vrprazo, c.ope));
        EXPECT_EQ(Body("/api/cupom/fechar/" + std::to_string(numorc)), "");
        EXPECT_EQ(AdminQueryValue(dbs_.Erp(), fmt::format("SELECT vrprazo || '|' || codusurec FROM arqfecdia WHERE numorc = {}", numorc)),
                  c.expected);
    }
    EXPECT_EQ(dbs_.CountErp("arqbai"), 0) << "headers without items";
    EXPECT_EQ(Body("/api/cupom/fechar/777"), R"({"mensagem":"ERRO=> Venda 777 não encontrada"})") << "nothing to close";

    // Sale 2001 was closed by the first case of the loop, so opening that number again makes the
    // next closing hit a duplicate key. The closing must then be undone as a whole: one header and
    // one item are still open, and arqfecdia keeps its single earlier row.
    dbs_.ExecErp("INSERT INTO arqorcusud (numorc, datorc) VALUES (2001, '2026-12-13'); INSERT INTO arqorcusu (numorc, item) VALUES (2001, 1)");
    EXPECT_THAT(Body("/api/cupom/fechar/2001"), StartsWith(R"({"mensagem":"ERRO=> ERROR: duplicate key)"));
    EXPECT_EQ(dbs_.CountErp("arqorcusud", "numorc = 2001") + dbs_.CountErp("arqorcusu", "numorc = 2001"), 2);
    EXPECT_EQ(dbs_.CountErp("arqfecdia", "numorc = 2001"), 1);
}

TEST_F(ForecourtTest, TheBoardAndTheSelectionOfFills) {
    dbs_.ExecFe("UPDATE arqabastecidas SET sel = 'S', codecf = '002' WHERE numaba = 1003");
    EXPECT_EQ(Body("/api/posto/selecionarabastecida/1003/IMEI1"),
              R"({"mensagem":"O Abastecimento já está Selecionado em outra Estação, ECF: 002"})");
    json::array board = Json(Body("/api/posto/abastecidas//0/IMEI1")).as_array();
    EXPECT_EQ(board.size(), 2u) << "fills of another device are hidden";
    EXPECT_EQ(Json(Body("/api/posto/abastecidas//1/IMEI1")).as_array().size(), 1u);
    // The filter is a condition in SQL, encoded for the address: A.codbom = 'B02' and C.nompro
    // like 'ETA%'. The %25 is the percent sign itself. The aliases A and C belong to the board's
    // query, so renaming them there would break devices that send such filters.
    EXPECT_EQ(Json(Body("/api/posto/abastecidas/A.codbom%20%3D%20'B02'%20and%20C.nompro%20like%20'ETA%25'/0/IMEI1")).as_array().size(), 1u);
    // A filter that goes on with a second statement ends in status 500, and the count below
    // confirms that the three fills are still there.
    EXPECT_EQ(Get("/api/posto/abastecidas/A.codbom%20%3D%20'B02';%20delete%20from%20arqabastecidas/0/IMEI1").status, 500);
    EXPECT_EQ(dbs_.CountFe("arqabastecidas"), 3);

    EXPECT_EQ(Body("/api/posto/selecionarabastecida/1001/IMEI1"), "");
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1001 AND sel = 'S' AND codecf = '001'"), 1);
    EXPECT_EQ(Body("/api/posto/selecionarabastecida/1001/IMEI1"), "");
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1001 AND sel = 'N' AND codecf = ''"), 1) << "a toggle";
    // An unknown fill answers the same empty body as a successful selection, so the answer alone
    // does not tell that a fill exists.
    EXPECT_EQ(Body("/api/posto/selecionarabastecida/9999/IMEI1"), "");

    // Puts the ERP's working day one day before the fill's, which makes the selection refuse. This
    // refusal is plain text with both dates written day first, while the refusal for another
    // terminal's fill is JSON.
    dbs_.ExecErp("UPDATE arqpara SET datmov = '2026-12-13'");
    dbs_.ExecFe("UPDATE arqabastecidas SET datmov = '2026-12-14' WHERE numaba = 1001");
    EXPECT_EQ(Body("/api/posto/selecionarabastecida/1001/IMEI1"),
              "O abastecmento que você esta tentando selecionar foi captura com a data de 14/12/2026 e a sua ECF esta no dia 13/12/2026");

    // A device that is not registered gets zero totals and an empty list instead of an error.
    EXPECT_EQ(Body("/api/posto/totalabastecidasselecionada/NINGUEM"), R"({"totvenda":"0","totprecus":"0"})");
    EXPECT_EQ(Body("/api/posto/abastecidasselecionadas/NINGUEM"), "[]");
    EXPECT_EQ(Body("/api/posto/fuelempausa"), R"({"result":false})");
    dbs_.ExecFe("UPDATE posto_wfuel SET pausarcaptura = 'S'");
    EXPECT_EQ(Body("/api/posto/fuelempausa"), R"({"result":true})");

    // Tidying frees a fill held without selection and clears missing terminal values.
    dbs_.ExecFe("UPDATE arqabastecidas SET sel = 'N', codecf = '002' WHERE numaba = 1003; "
                "UPDATE arqabastecidas SET codecf = NULL WHERE numaba = 1002");
    // The answer is not used: reading the board is what does the tidying. The three rows then have
    // an empty codecf: 1003 was freed, 1002 had NULL, and 1001 was already empty since its second
    // selection undid the first.
    Body("/api/posto/abastecidas//0/IMEI1");
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "codecf = ''"), 3);
}

TEST_F(ForecourtTest, CardPaymentEdges) {
    AddSale(77, "1000.00");
    // Each payment its own authorisation (the same one again would be a repeated payment).
    int payments = 0;
    // The first three calls send 123456789, the number the check on the third one's document
    // relies on; later calls send 9876544, 9876545 and so on. The counter goes up before either
    // value is chosen.
    auto tef = [&](const std::string& rede, int parcelas, const std::string& numecf = "1") {
        std::string aut = ++payments <= 3 ? "123456789" : "987654" + std::to_string(payments);
        json::object t{{"numorc", 77}, {"nomrede", rede}, {"datmov", "2026-01-20T00:00:00.000Z"}, {"numparc", parcelas},
                       {"valtransacao", 100}, {"numaut", aut}, {"numdoc", "AB 12345678901"},
                       {"numecf", numecf}, {"imei", "IMEI1"}};
        return Post("/api/cupom/registrartef", json::serialize(t)).body;
    };
    // An unknown network is reported after the payment itself is stored, so its row stays even
    // though no document is booked.
    EXPECT_EQ(tef("MASTER", 1), R"({"mensagem":"Não foi possível encontrar em ARQCONVENIOSREDES da Rede: MASTER."})");
    EXPECT_EQ(dbs_.CountErp("arqtranstef"), 1) << "the transaction row is committed";
    // A numecf that is not a number fails the whole payment, so the count stays at the one row of
    // the call before.
    EXPECT_EQ(tef("VISACREDITO", 1, "x"), R"({"mensagem":"ERRO"})");
    EXPECT_EQ(dbs_.CountErp("arqtranstef"), 1) << "rolled back, its own row included";
    // Zero instalments are booked as one: a single document for the full 100, with no slash part
    // in its number.
    EXPECT_EQ(tef("VISACREDITO", 0), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "valdoc = 100 AND numdoc = '123456789.77' AND numparc = 1"), 1);

    // From here form 003 sends instalments to form 004, and documents are numbered from numdoc,
    // not from the authorisation. Two instalments therefore use agreement 000200, while a single
    // payment stays on 003.
    dbs_.ExecErp("UPDATE arqforpg SET codforpgcartaoparcelado = '004' WHERE codforpg = '003'; "
                 "UPDATE sistema SET lancartefdocaut = 'D'");
    EXPECT_EQ(tef("VISACREDITO", 2), R"({"mensagem":"SUCESSO"})");
    // The blank is dropped and seven characters are kept before the slash; the underscore in LIKE
    // stands for the instalment's digit. The single payment below keeps ten, AB12345678.
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "codcnv = '000200' AND codforpg = '004' AND numdoc LIKE 'AB12345/_.77'"), 2);
    EXPECT_EQ(tef("VISACREDITO", 1), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "codforpg = '003' AND numdoc = 'AB12345678.77'"), 1);

    dbs_.ExecErp("UPDATE arqforpg SET codclir = '999' WHERE codforpg = '004'");
    EXPECT_EQ(tef("VISACREDITO", 2), R"({"mensagem":"Não foi possível encontrar em ARQCONVENIOS o Código: 999"})");
    // With bookings off the network is not looked up, so even an unknown name succeeds and no
    // document is added.
    dbs_.ExecErp("UPDATE sistema SET lancartefnocx = 'N'");
    int before = static_cast<int>(dbs_.CountErp("arqdocconvenios"));
    EXPECT_EQ(tef("NADA", 1), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios"), before);

    // The name is matched without regard to case or outer blanks. Both spellings in the seed lead
    // to form 003, so the next check expects the same answer; an unknown name gives an empty body.
    EXPECT_EQ(Body("/api/buscar/conveniocartao/%20visa%20credito%20"),
              R"({"codforpg":"003","desforpg":"CARTAO CREDITO","tipdebcre":"C","codclir":"000100","nomadm":"CIELO","cgccnv":"01.027.058/0001-91"})");
    EXPECT_EQ(Body("/api/buscar/conveniocartao/VISACREDITO"), Body("/api/buscar/conveniocartao/%20visa%20credito%20"));
    EXPECT_EQ(Body("/api/buscar/conveniocartao/ELO"), "");
    HttpResult missing = Get("/api/buscar/conveniocartao/");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(Json(missing.body).at("message"), "Parametro não foi passado.");
}

// A device that sends no kind of card gets its payment form's: "C" for a credit form, "D" for any
// other. The device's own kind is kept, and without a form (an unknown network, bookings off) the
// row keeps the device's empty value.
TEST_F(ForecourtTest, TheKindOfCardFollowsThePaymentFormWhenTheDeviceSendsNone) {
    AddSale(88, "1000.00");
    // A debit form whose instalment form is a credit one, and a form of no kind without an agreement.
    dbs_.ExecErp("INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('ELODEBITO', '005'), ('VOUCHER', '006'); "
                 "INSERT INTO arqforpg (codforpg, desforpg, tipdebcre, codclir, codforpgcartaoparcelado) VALUES "
                 "('005', 'CARTAO DEBITO', 'D', '000100', '004'), ('006', 'VOUCHER', NULL, '999', '')");
    int payment = 0;
    // `member` is raw JSON pasted into the body with its own trailing comma, so an empty text
    // leaves the field out altogether. The answer is ignored because some cases report a missing
    // network or agreement, yet their payment row is stored. The row is found by its own
    // authorisation, K1, K2 and so on, and a NULL kind would show as <null>, apart from an empty
    // one.
    auto recorded = [&](const char* rede, int numparc, const char* member) {
        const std::string aut = fmt::format("K{}", ++payment);
        Post("/api/cupom/registrartef",
             fmt::format(R"({{"numorc":88,"nomrede":"{}","numparc":{},{}"valtransacao":10,"numaut":"{}",)"
                         R"("numecf":"1","imei":"IMEI1","datmov":"2026-05-15T00:00:00.000Z"}})",
                         rede, numparc, member, aut));
        return AdminQueryValue(dbs_.Erp(), "SELECT COALESCE(trim(tipcredeb), '<null>') FROM arqtranstef WHERE numaut = '" +
                                               aut + "'");
    };
    struct Case {
        const char* why;
        const char* rede;
        int numparc;
        const char* member;
        const char* recorded;
    };
    // ELODEBITO shows that the form is chosen before the kind: one instalment stays on debit form
    // 005, two go to 004, a credit form. VOUCHER gets D although its agreement does not exist, so
    // the kind does not depend on the booking.
    const Case cases[] = {
        {"none sent, a credit form", "VISACREDITO", 1, "", "C"},
        {"null sent", "VISACREDITO", 1, R"("tipcredeb":null,)", "C"},
        {"an empty text sent", "VISACREDITO", 1, R"("tipcredeb":"",)", "C"},
        {"the device's own kind", "VISACREDITO", 1, R"("tipcredeb":"D",)", "D"},
        {"a debit form", "ELODEBITO", 1, "", "D"},
        {"the instalment form chosen decides", "ELODEBITO", 2, "", "C"},
        {"a form of no kind, its agreement missing", "VOUCHER", 1, "", "D"},
        {"an unknown network: no form", "AMEX", 1, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recorded(c.rede, c.numparc, c.member), c.recorded) << c.why;
    dbs_.ExecErp("UPDATE sistema SET lancartefnocx = 'N'");
    EXPECT_EQ(recorded("VISACREDITO", 1, ""), "") << "bookings off: no form is looked for";
}

// With mensal_dia_comb the number is a day of the month, and the due date is its next occurrence
// strictly after the sale: 5 March gives 10 March, but 10 March gives 10 April. In the credit
// cases a due day in February becomes the month's last, 28 or 29. With xx_dias_direto the number
// is a count of days, and the unknown mode gives 30 days, not the 7 passed.
TEST(CardTerms, DueDatesAndDocumentNumbers) {
    struct Case { DateTime d; const char* mode; int days; bool credit; DateTime due; };
    auto D = [](int y, unsigned m, unsigned d) { return DateTime::FromDate(y, m, d); };
    for (auto c : {Case{D(2026, 3, 5), "mensal_dia_comb", 10, false, D(2026, 3, 10)},
                   {D(2026, 3, 10), "mensal_dia_comb", 10, false, D(2026, 4, 10)},
                   {D(2026, 3, 20), "mensal_dia_comb", 10, false, D(2026, 4, 10)},
                   {D(2026, 1, 20), "mensal_dia_comb", 10, true, D(2026, 2, 28)},
                   {D(2024, 2, 5), "mensal_dia_comb", 10, true, D(2024, 2, 29)},
                   {D(2026, 2, 20), "mensal_dia_comb", 10, true, D(2026, 3, 10)},
                   {D(2026, 5, 15), "xx_dias_direto", 30, true, D(2026, 6, 14)},
                   {D(2026, 5, 15), "outro", 7, true, D(2026, 6, 14)},
                   {D(2026, 12, 20), "mensal_dia_comb", 5, false, D(2027, 1, 5)}})
        EXPECT_EQ(PrimeiroVencimento(c.d, c.mode, c.days, c.credit), c.due) << c.d.IsoDate() << " " << c.mode;
    // A due day the target month lacks is an error and is not moved to the month's end: 31 March
    // with day 31 would need 31 April. Day 0 exists in no month, so it throws too.
    EXPECT_THROW(PrimeiroVencimento(D(2026, 3, 31), "mensal_dia_comb", 31, false), EConvertError) << "31 April";
    EXPECT_THROW(PrimeiroVencimento(D(2026, 1, 31), "mensal_dia_comb", 30, false), EConvertError) << "30 February";
    EXPECT_THROW(PrimeiroVencimento(D(2026, 3, 1), "mensal_dia_comb", 0, false), EConvertError);

    // Instalments keep seven characters and add a slash with their number; a single payment keeps
    // up to ten, blanks removed, and has no slash. The sale number follows the point.
    EXPECT_EQ(NumeroDocumentoCartao("123456789", 1, 3, 5001), "1234567/1.5001");
    EXPECT_EQ(NumeroDocumentoCartao("123456789", 3, 3, 5001), "1234567/3.5001");
    EXPECT_EQ(NumeroDocumentoCartao("AB 12345678901", 1, 1, 77), "AB12345678.77");
}

TEST_F(ForecourtTest, IdentifiersPostalCodesAndNumbers) {
    // The two requests run in the order written, so the second number must be the first plus one.
    // The direct service call below draws from the same sequence.
    int a = std::stoi(Body("/api/gerarid/NUMORC")), b = std::stoi(Body("/api/gerarid/GERAR_NUMOS"));
    EXPECT_EQ(b, a + 1) << "one sequence";
    EXPECT_EQ(TCupomService::RetornarNumOrc(), b + 1);
    // Kinds are matched exactly: small letters or an unknown name answer 0 and not an error. The
    // kinds in the loop below count separately, since each one starts at 1.
    EXPECT_EQ(Body("/api/gerarid/numorc"), "0");
    EXPECT_EQ(Body("/api/gerarid/arqest;drop"), "0");
    for (const char* kind : {"NUMDAV", "IDITEMDAV", "GERAR_IDLANTRANS", "GERAR_NSUDOCCNV", "IDCTB"})
        EXPECT_EQ(Body(std::string("/api/gerarid/") + kind), "1") << kind;
    HttpResult empty = Get("/api/gerarid/");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.body, R"({"classname":"","items":[],"statuscode":500,"reasonstring":"error","message":"Parametro não foi passado.","data":null})");

    // Dots and hyphens are ignored, and eight digits must remain. The digits alone do not settle
    // it: 00100-000 has eight and is still refused, while 99999999 passes.
    for (auto [cep, ok] : std::vector<std::pair<std::string, bool>>{
             {"01310-100", true}, {"01.310-100", true}, {"0131010", false}, {"01310-10A", false}, {"", false},
             {"00100-000", false}, {"99999999", true}, {"013101000", false}})
        EXPECT_EQ(Body("/api/validar/cep/" + cep), ok ? R"({"result":true})" : R"({"result":false})") << cep;

    EXPECT_EQ(TCupomService::RetornarNumCaixa(), 3);
    // With no row in numeros the till number is 0, not an error.
    dbs_.ExecErp("DELETE FROM numeros");
    EXPECT_EQ(TCupomService::RetornarNumCaixa(), 0);
    // This numbering lives in the front-end database and starts from the seeded 41. The stored
    // value is the last number given, so after two calls it is 43.
    EXPECT_EQ(TCupomService::RetornarNumOrcBexlorLoc(), 42);
    EXPECT_EQ(TCupomService::RetornarNumOrcBexlorLoc(), 43);
    EXPECT_EQ(AdminQueryValue(dbs_.Fe(), "SELECT numorc FROM arqnumeros"), "43");
    EXPECT_EQ(TDmNFCe::RetornaDatMov().size(), 10u);
}
