// The forecourt sale under what a fuel station's handhelds really do: repeat requests whose
// answer they lost, race each other for the same fills and sales, and send bad values.
#include <gmock/gmock.h>

#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "forecourt_fixture.h"
#include "parallel.h"
#include "server/config.h"
#include "services/coupon/fill_journal.h"

using ::testing::HasSubstr;
namespace json = boost::json;

namespace {
bool Succeeded(const std::string& answer) { return answer.find("SUCESSO") != std::string::npos; }
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO"})";
std::string RedeNaoEncontrada(const std::string& rede) {
    return R"({"mensagem":"Não foi possível encontrar em ARQCONVENIOSREDES da Rede: )" + rede + R"(."})";
}

class ForecourtRaceTest : public ForecourtTest {
public:
    // The races below are tables of functions that act on the fixture.
    using ForecourtTest::AddSale;
    using ForecourtTest::Body;
    using ForecourtTest::Coupon;
    using ForecourtTest::dbs_;
    using ForecourtTest::Post;

    // Also the number of fills AddRoundFills makes, so Fill(r) names an existing row only for r
    // from 0 to 19.
    static constexpr int kRounds = 20;

    // Pending fills 10000 + round, one per round, on the gasoline pump.
    void AddRoundFills() {
        // generate_series includes both ends, hence kRounds - 1: r runs from 0 to 19 and gives
        // fills 10000 to 10019. Each fill gets its arqconsole row as well, because the races check
        // that row to see which sale took the fill.
        dbs_.ExecFe(fmt::format(
            "INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, "
            "codecf, cancelado, manual) SELECT 10000 + r, 'B01', current_date, '09:00:00', 1, 0, 10, 'N', 0, 10, '', "
            "'N', 'N' FROM generate_series(0, {0}) r; "
            "INSERT INTO arqconsole (numaba, status) SELECT 10000 + r, 'PENDENTE' FROM generate_series(0, {0}) r",
            kRounds - 1));
    }
    static int Fill(int round) { return 10000 + round; }

    // A payment of 100.00, in three instalments unless told.
    std::string Tef(int numorc, const std::string& aut, const std::string& rede = "VISACREDITO", int numparc = 3) {
        json::object t{{"numorc", numorc},  {"nomrede", rede},          {"datmov", "2026-05-15T00:00:00.000Z"},
                       {"numparc", numparc}, {"valtransacao", 100},     {"numaut", aut},
                       {"numdoc", "D" + aut}, {"numecf", "1"},          {"codusu", 7},
                       {"imei", "IMEI1"}};
        return Post("/api/cupom/registrartef", json::serialize(t)).body;
    }

    // Where fill `numaba` is: the number of rows naming it in the pending and the sold tables.
    std::pair<std::int64_t, std::int64_t> Places(int numaba) {
        // A fill in exactly one place reads {1, 0} while pending and {0, 1} once sold. {1, 1} or a
        // 2 would mean it was doubled, {0, 0} that it was lost.
        std::string w = "numaba = " + std::to_string(numaba);
        return {dbs_.CountFe("arqabastecidas", w), dbs_.CountFe("anoabastecidas", w)};
    }
};

// One race: what each round needs first, the request each contender sends, and what must hold.
struct Race {
    const char* name;
    int contenders;
    // May be null when the pending fills are all a round needs. It runs on the test's own thread,
    // round after round, before any contender exists.
    std::function<void(ForecourtRaceTest&, int round)> prepare;
    // Called from many threads at once, so it must not write to anything the rounds share. `who`
    // goes from 0 to contenders - 1 and is also the index of its answer.
    std::function<std::string(ForecourtRaceTest&, int round, int who)> fire;
    // Runs after every thread has been joined, so it sees the final state of the databases;
    // answers[who] is what that contender was told.
    std::function<void(ForecourtRaceTest&, int round, const std::vector<std::string>& answers)> check;
};
}  // namespace

// Each race runs its rounds all at once (every contender of every round released together),
// then the databases are read round by round.
TEST_F(ForecourtRaceTest, EveryRaceHasOneWinnerAndNothingDoubled) {
    auto openAndClose = [](ForecourtRaceTest& t, int numorc, int round) {
        ASSERT_THAT(t.Post("/api/cupom/abrir", t.Coupon(numorc, {{Fill(round), "G"}})).body, HasSubstr("SUCESSO"));
        ASSERT_EQ(t.Body("/api/cupom/fechar/" + std::to_string(numorc)), "");
    };
    const Race races[] = {
        {"two sales name the same fill", 2, nullptr,
         [](ForecourtRaceTest& t, int r, int who) {
             return t.Post("/api/cupom/abrir", t.Coupon(20000 + 2 * r + who, {{Fill(r), "G"}})).body;
         },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             EXPECT_EQ(Succeeded(a[0]) + Succeeded(a[1]), 1) << a[0] << " | " << a[1];
             EXPECT_EQ(t.Places(Fill(r)), std::make_pair(std::int64_t{0}, std::int64_t{1}));
             const std::string sales = fmt::format("numorc IN ({}, {})", 20000 + 2 * r, 20001 + 2 * r);
             EXPECT_EQ(t.dbs_.CountErp("arqorcusud", sales), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqorcusu", sales), 1);
             const int winner = 20000 + 2 * r + (Succeeded(a[0]) ? 0 : 1);
             EXPECT_EQ(t.dbs_.CountFe("arqconsole", fmt::format("numaba = {} AND numorc = {}", Fill(r), winner)), 1);
         }},
        {"a device repeats its opening", 2, nullptr,
         [](ForecourtRaceTest& t, int r, int) {
             return t.Post("/api/cupom/abrir", t.Coupon(30000 + r, {{Fill(r), "G"}})).body;
         },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             EXPECT_EQ(a[0], R"({"mensagem":"SUCESSO","valtot":"61,99"})");
             EXPECT_EQ(a[1], a[0]) << "the retry is answered as the first";
             EXPECT_EQ(t.dbs_.CountErp("arqorcusud", fmt::format("numorc = {}", 30000 + r)), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqorcusu", fmt::format("numorc = {}", 30000 + r)), 1);
             EXPECT_EQ(t.Places(Fill(r)), std::make_pair(std::int64_t{0}, std::int64_t{1}));
         }},
        {"two closings of one sale", 2,
         [](ForecourtRaceTest& t, int r) {
             ASSERT_THAT(t.Post("/api/cupom/abrir", t.Coupon(40000 + r, {{Fill(r), "G"}})).body, HasSubstr("SUCESSO"));
         },
         [](ForecourtRaceTest& t, int r, int) { return t.Body("/api/cupom/fechar/" + std::to_string(40000 + r)); },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             EXPECT_EQ(a[0] + a[1], "") << "both succeed: the second finds nothing left to close";
             const std::string sale = fmt::format("numorc = {}", 40000 + r);
             EXPECT_EQ(t.dbs_.CountErp("arqfecdia", sale), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqfec", sale), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqbai", sale), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqorcusud", sale) + t.dbs_.CountErp("arqorcusu", sale), 0);
         }},
        {"two cancellations of one closed sale", 2,
         [&](ForecourtRaceTest& t, int r) { openAndClose(t, 50000 + r, r); },
         [](ForecourtRaceTest& t, int r, int) {
             return t.Body(fmt::format("/api/cupom/cancelar/{}/IMEI1/false", 50000 + r));
         },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             EXPECT_EQ(a[0], R"({"mensagem":"SUCESSO"})");
             EXPECT_EQ(a[1], a[0]);
             EXPECT_EQ(t.Places(Fill(r)), std::make_pair(std::int64_t{1}, std::int64_t{0}));
             EXPECT_EQ(t.dbs_.CountErp("arqfec", fmt::format("numorc = {} AND tiporc = 'C'", 50000 + r)), 1);
         }},
        {"two terminals select one fill", 2, nullptr,
         [](ForecourtRaceTest& t, int r, int who) {
             return t.Body(fmt::format("/api/posto/selecionarabastecida/{}/IMEI{}", Fill(r), who + 1));
         },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             const int winner = a[0].empty() ? 0 : 1;
             EXPECT_EQ(a[winner], "");
             EXPECT_EQ(a[1 - winner], fmt::format(R"({{"mensagem":"O Abastecimento já está Selecionado em outra )"
                                                  R"(Estação, ECF: 00{}"}})",
                                                  winner + 1));
             EXPECT_EQ(t.dbs_.CountFe("arqabastecidas", fmt::format("numaba = {} AND sel = 'S' AND codecf = '00{}'",
                                                                    Fill(r), winner + 1)),
                       1);
         }},
        {"a device repeats its card payment, the whole of its sale", 2,
         [](ForecourtRaceTest& t, int r) { t.AddSale(60000 + r, "100.00"); },
         [](ForecourtRaceTest& t, int r, int) { return t.Tef(60000 + r, fmt::format("AUT{}", r)); },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             EXPECT_EQ(a[0], R"({"mensagem":"SUCESSO"})");
             EXPECT_EQ(a[1], a[0]);
             const std::string sale = fmt::format("numorc = {}", 60000 + r);
             EXPECT_EQ(t.dbs_.CountErp("arqtranstef", sale), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqdocconvenios", sale), 3);
             EXPECT_EQ(AdminQueryValue(t.dbs_.Erp(), "SELECT sum(valdoc) FROM anoentconvenios WHERE " + sale), "100.0000");
         }},
        {"a device repeats a payment whose network was configured after it", 2,
         [](ForecourtRaceTest& t, int r) {
             t.AddSale(61000 + r, "100.00");
             const std::string rede = fmt::format("AMEX{}", r);
             ASSERT_EQ(t.Tef(61000 + r, "AUT", rede), RedeNaoEncontrada(rede));
             t.dbs_.ExecErp(fmt::format("INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('{}', '003')", rede));
         },
         [](ForecourtRaceTest& t, int r, int) { return t.Tef(61000 + r, "AUT", fmt::format("AMEX{}", r)); },
         [](ForecourtRaceTest& t, int r, const std::vector<std::string>& a) {
             EXPECT_EQ(a[0], kSucesso);
             EXPECT_EQ(a[1], a[0]);
             const std::string sale = fmt::format("numorc = {}", 61000 + r);
             EXPECT_EQ(t.dbs_.CountErp("arqtranstef", sale), 1);
             EXPECT_EQ(t.dbs_.CountErp("arqdocconvenios", sale), 3) << "booked once";
             EXPECT_EQ(AdminQueryValue(t.dbs_.Erp(), "SELECT sum(valdoc) FROM anoentconvenios WHERE " + sale), "100.0000");
         }},
    };
    for (const Race& race : races) {
        SCOPED_TRACE(race.name);
        dbs_.ExecFe("DELETE FROM arqabastecidas WHERE numaba >= 10000; DELETE FROM anoabastecidas WHERE numaba >= 10000; "
                    "DELETE FROM arqconsole WHERE numaba >= 10000");
        AddRoundFills();
        if (race.prepare)
            for (int r = 0; r < kRounds; ++r) race.prepare(*this, r);
        std::vector<std::vector<std::string>> answers(kRounds, std::vector<std::string>(race.contenders));
        std::latch start(kRounds * race.contenders);
        std::vector<std::thread> threads;
        for (int r = 0; r < kRounds; ++r)
            for (int who = 0; who < race.contenders; ++who)
                threads.emplace_back([&, r, who] {
                    start.arrive_and_wait();
                    answers[r][who] = race.fire(*this, r, who);
                });
        for (auto& t : threads) t.join();
        for (int r = 0; r < kRounds; ++r) {
            SCOPED_TRACE(fmt::format("round {}", r));
            race.check(*this, r, answers[r]);
        }
    }
}

TEST_F(ForecourtRaceTest, AnOpeningTakesEveryFillItNamesOrNothing) {
    // Fill 1003 is now held by station 002, which the second case below runs into and the sale at
    // the end makes use of.
    dbs_.ExecFe("UPDATE arqabastecidas SET sel = 'S', codecf = '002' WHERE numaba = 1003");
    struct Case {
        const char* why;
        std::vector<std::pair<int, std::string>> fills;
        std::string answer;
    };
    // Fill 1001 comes first in every case and could be sold; only the second name is bad. A
    // refusal must therefore also undo whatever was done for 1001. Naming 1001 twice is answered
    // like a fill already sold.
    const Case cases[] = {
        {"no such fill", {{1001, "G"}, {4242, "G"}},
         R"({"mensagem":"O Abastecimento 4242 não está pendente: já foi vendido ou não existe.","valtot":"0"})"},
        {"selected by another terminal", {{1001, "G"}, {1003, "G"}},
         R"({"mensagem":"O Abastecimento 1003 já está Selecionado em outra Estação, ECF: 002","valtot":"0"})"},
        {"the same fill twice", {{1001, "G"}, {1001, "G"}},
         R"({"mensagem":"O Abastecimento 1001 não está pendente: já foi vendido ou não existe.","valtot":"0"})"},
    };
    // Incremented before use, so the cases open sales 701, 702 and 703. A reused number could be
    // taken for a repeat of an earlier opening.
    int numorc = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Post("/api/cupom/abrir", Coupon(++numorc, c.fills)).body, c.answer);
        // Counted without a condition, so this relies on the fixture starting with no sales at
        // all, and a row left by any earlier case fails here as well.
        EXPECT_EQ(dbs_.CountErp("arqorcusud") + dbs_.CountErp("arqorcusu"), 0);
        EXPECT_EQ(dbs_.CountFe("anoabastecidas"), 0);
        // Still being pending is not enough: the selection mark and the station must be blank too,
        // or other terminals would find the fill taken.
        EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1001 AND sel = 'N' AND codecf = ''"), 1) << "given back as it was";
        EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1001 AND status = 'PENDENTE' AND numorc IS NULL"), 1);
    }
    // The terminal that selected the fill sells it; a fill held unselected by another is free to take.
    dbs_.ExecFe("UPDATE arqabastecidas SET sel = 'N', codecf = '001' WHERE numaba = 1001");
    // The last argument is the selling station. 1003 is selected by 002 itself, and 1001 carries
    // station 001 but with sel 'N', so neither stands in the way.
    EXPECT_THAT(Post("/api/cupom/abrir", Coupon(710, {{1001, "G"}, {1003, "G"}}, "1", "002")).body, HasSubstr("SUCESSO"));
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba IN (1001, 1003)"), 2);
}

TEST_F(ForecourtRaceTest, RepeatedOpeningsClosingsAndCancellations) {
    const std::string first = Post("/api/cupom/abrir", Coupon(800, {{1001, "G"}, {1002, "E"}})).body;
    EXPECT_EQ(first, R"({"mensagem":"SUCESSO","valtot":"105,5"})");
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(800, {{1002, "E"}, {1001, "G"}})).body, first) << "same fills, any order";
    // A repeat must name exactly the same fills: a part of them is refused here, and a different
    // one below.
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(800, {{1001, "G"}})).body,
              R"({"mensagem":"A venda 800 já existe com outras abastecidas.","valtot":"0"})");
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(800, {{1003, "G"}})).body,
              R"({"mensagem":"A venda 800 já existe com outras abastecidas.","valtot":"0"})");
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1003"), 1) << "the refused opening took nothing";
    // One row per fill, so 2 also shows that the repeated opening with the fills swapped added
    // none.
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "numorc = 800"), 2);

    EXPECT_EQ(Body("/api/cupom/fechar/800"), "");
    EXPECT_EQ(Body("/api/cupom/fechar/800"), "") << "a repeated closing finds nothing to close";
    EXPECT_EQ(dbs_.CountErp("arqfecdia", "numorc = 800"), 1);
    // The rows of the open sale are gone by now, yet the device must get the same total as the
    // first time, and the sale must not be opened again.
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(800, {{1001, "G"}, {1002, "E"}})).body, first)
        << "a late retry of the opening of a sale closed since";
    EXPECT_EQ(dbs_.CountErp("arqorcusud", "numorc = 800"), 0);

    // Cancelled, its fills sold again in a new sale, then cancelled again: the new sale keeps them.
    EXPECT_EQ(Body("/api/cupom/cancelar/800/IMEI1/false"), R"({"mensagem":"SUCESSO"})");
    EXPECT_THAT(Post("/api/cupom/abrir", Coupon(801, {{1001, "G"}})).body, HasSubstr("SUCESSO"));
    EXPECT_EQ(Body("/api/cupom/cancelar/800/IMEI1/false"), R"({"mensagem":"SUCESSO"})");
    // 1001 now belongs to sale 801, so cancelling 800 again must neither take it back nor change
    // its console row.
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba = 1001"), 1);
    EXPECT_EQ(dbs_.CountFe("arqconsole", "numaba = 1001 AND numorc = 801"), 1);
    // A cancelled sale's fill returns selected for the station that cancelled, here IMEI1 as 001,
    // and not free for everyone.
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1002 AND sel = 'S' AND codecf = '001'"), 1);
    // A cancelled sale keeps its number used up: the same fills under the same number do not open
    // it again.
    EXPECT_EQ(Post("/api/cupom/abrir", Coupon(800, {{1001, "G"}, {1002, "E"}})).body,
              R"({"mensagem":"A venda 800 já existe e foi cancelada.","valtot":"0"})");

    // A temporary cancellation of the new sale gives its fill back once; a repeat finds nothing.
    EXPECT_EQ(Body("/api/cupom/cancelar/801/IMEI1/true"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(Body("/api/cupom/cancelar/801/IMEI1/true"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(Places(1001), std::make_pair(std::int64_t{1}, std::int64_t{0}));
}

TEST_F(ForecourtRaceTest, RepeatedCardPaymentsAreAnsweredAsTheFirst) {
    AddSale(77, "300.00");
    EXPECT_EQ(Tef(77, "111"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(Tef(77, "111"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqtranstef", "numorc = 77"), 1);
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "numorc = 77") + dbs_.CountErp("anoentconvenios", "numorc = 77"), 6);
    EXPECT_EQ(Tef(77, "222"), R"({"mensagem":"SUCESSO"})") << "another authorisation is another payment";
    EXPECT_EQ(dbs_.CountErp("arqtranstef", "numorc = 77"), 2);
    // A repeat that names other instalments is still the payment recorded, booked already.
    EXPECT_EQ(Tef(77, "111", "VISACREDITO", 2), R"({"mensagem":"SUCESSO"})");
    // The document number's base changed since: the receivables booked under the old one are found.
    dbs_.ExecErp("UPDATE sistema SET lancartefdocaut = 'D'");
    EXPECT_EQ(Tef(77, "111"), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "numorc = 77"), 6);
    // An authorisation longer than its column is stored cut, and its repeat still recognised.
    const std::string longAut(45, '9');
    EXPECT_EQ(Tef(77, longAut), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(Tef(77, longAut), R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqtranstef", "numorc = 77"), 3);
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "numorc = 77"), 9);

    // A payment on a network not configured yet keeps its row and books nothing; its repeats answer
    // the same until the network is configured, then the next one books the receivables, once.
    AddSale(78, "570.19");
    EXPECT_EQ(Tef(78, "333", "AMEX"), RedeNaoEncontrada("AMEX"));
    EXPECT_EQ(Tef(78, "333", "AMEX"), RedeNaoEncontrada("AMEX"));
    EXPECT_EQ(dbs_.CountErp("arqtranstef", "numorc = 78"), 1);
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "numorc = 78") + dbs_.CountErp("anoentconvenios", "numorc = 78"), 0);
    dbs_.ExecErp("INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('AMEX', '003')");
    for (const char* which : {"the repeat after configuring", "one more repeat"}) {
        SCOPED_TRACE(which);
        EXPECT_EQ(Tef(78, "333", "AMEX"), kSucesso);
        EXPECT_EQ(dbs_.CountErp("arqtranstef", "numorc = 78"), 1);
        for (const char* table : {"arqdocconvenios", "anoentconvenios"})
            EXPECT_EQ(AdminQueryValue(dbs_.Erp(), fmt::format("SELECT count(*) || '=' || sum(valdoc) FROM {} WHERE "
                                                              "numorc = 78 AND codcnv = '000100'",
                                                              table)),
                      "3=100.0000")
                << table;
    }
}

TEST_F(ForecourtRaceTest, BadCardPaymentValuesAreRefusedAndWriteNothing) {
    AddSale(90, "1000.00");
    auto post = [&](const std::string& members) {
        return Post("/api/cupom/registrartef",
                    R"({"numorc":90,"nomrede":"VISACREDITO","numaut":"1","numecf":"1","imei":"IMEI1",)" + members + "}");
    };
    struct Case {
        std::string members;
        int status;
        std::string answer;  // the body, or a part of the error's message
    };
    const Case cases[] = {
        {R"("numparc":1000000000,"valtransacao":100,"datmov":"2026-05-15T00:00:00.000Z")", 200,
         R"({"mensagem":"Número de parcelas inválido: 1000000000 (o máximo é 99)."})"},
        {R"("numparc":100,"valtransacao":100,"datmov":"2026-05-15T00:00:00.000Z")", 200,
         R"({"mensagem":"Número de parcelas inválido: 100 (o máximo é 99)."})"},
        {R"("numparc":1,"valtransacao":1844674407370956,"datmov":"2026-05-15T00:00:00.000Z")", 500,
         R"(Invalid value for member \"valtransacao\")"},
        {R"("numparc":1,"valtransacao":9.3e14,"datmov":"2026-05-15T00:00:00.000Z")", 500,
         R"(Invalid value for member \"valtransacao\")"},
        {R"("numparc":4294967297,"valtransacao":100,"datmov":"2026-05-15T00:00:00.000Z")", 500,
         R"(Invalid value for member \"numparc\")"},
        {R"("numparc":1,"valtransacao":-5,"datmov":"2026-05-15T00:00:00.000Z")", 200,
         R"({"mensagem":"Valor da transação inválido: deve ser maior que zero."})"},
        {R"("numparc":1,"valtransacao":0,"datmov":"2026-05-15T00:00:00.000Z")", 200,
         R"({"mensagem":"Valor da transação inválido: deve ser maior que zero."})"},
        {R"("numparc":1,"valtransacao":100)", 200, R"({"mensagem":"Data da transação (datmov) não informada."})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        HttpResult r = post(c.members);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) EXPECT_EQ(r.body, c.answer);
        else EXPECT_THAT(r.body, HasSubstr(c.answer));
        EXPECT_EQ(dbs_.CountErp("arqtranstef") + dbs_.CountErp("arqdocconvenios"), 0);
    }
    // 99 instalments are fine; 0 and negative counts still count as one.
    EXPECT_EQ(post(R"("numparc":99,"valtransacao":99,"datmov":"2026-05-15T00:00:00.000Z")").body, R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "numorc = 90 AND valdoc = 1"), 99);
    EXPECT_EQ(post(R"("numparc":-3,"numdoc":"x","valtransacao":5,"datmov":"2026-05-15T00:00:00.000Z")").body,
              R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios", "numorc = 90 AND valdoc = 5 AND numparc = 1"), 1);
    // Without bookings a missing date is no problem: the row takes the movement date.
    dbs_.ExecErp("UPDATE sistema SET lancartefnocx = 'N'");
    EXPECT_EQ(post(R"("numparc":1,"numdoc":"y","valtransacao":100)").body, R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqtranstef", "numdoc = 'y' AND datmov = current_date"), 1);
}

// A card payment that, with the sale's other card payments, is more than the sale's total is
// refused before anything is written, and so is one for a sale that is not there to pay (never
// stored, or cancelled). A repeat of a payment that filled its sale is still a repeat.
TEST_F(ForecourtRaceTest, CardPaymentsBeyondTheirSaleAreRefusedAndWriteNothing) {
    auto pay = [&](int numorc, const char* valor, const std::string& aut) {
        return Post("/api/cupom/registrartef",
                    fmt::format(R"({{"numorc":{},"nomrede":"VISACREDITO","numparc":1,"valtransacao":{},"numaut":"{}",)"
                                R"("numecf":"1","imei":"IMEI1","datmov":"2026-05-15T00:00:00.000Z"}})",
                                numorc, valor, aut))
            .body;
    };
    AddSale(501, "570.19");
    AddSale(502, "100.00");
    AddSale(503, "80.00", SaleKind::kOpen);
    AddSale(504, "50.00", SaleKind::kCancelled);
    AddSale(506, "0.30");
    ASSERT_EQ(pay(502, "60", "EARLIER"), kSucesso);
    auto beyond = [](int n) {
        return fmt::format(R"({{"mensagem":"Valor da transação inválido: ultrapassa o total da venda {}."}})", n);
    };
    auto noSale = [](int n) { return fmt::format(R"({{"mensagem":"Venda {} não encontrada ou cancelada."}})", n); };
    struct Case {
        const char* why;
        int numorc;
        const char* valor;
        std::string answer;
    };
    const Case refused[] = {
        {"a billion on a sale of 570.19", 501, "1e9", beyond(501)},
        {"a cent more than the sale", 501, "570.20", beyond(501)},
        {"with the earlier 60, more than 100", 502, "40.01", beyond(502)},
        {"an open sale's total bounds it too", 503, "80.01", beyond(503)},
        {"a cancelled sale", 504, "10", noSale(504)},
        {"no such sale", 505, "10", noSale(505)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(pay(c.numorc, c.valor, "REFUSED"), c.answer);
        EXPECT_EQ(dbs_.CountErp("arqtranstef"), 1) << "the earlier payment alone";
        EXPECT_EQ(dbs_.CountErp("arqdocconvenios") + dbs_.CountErp("anoentconvenios"), 2);
    }
    // What fits is taken, to the cent: a whole sale, the rest of one, tenths whose sum a double misses.
    const Case taken[] = {
        {"the whole sale", 501, "570.19", kSucesso}, {"the rest of the sale", 502, "40", kSucesso},
        {"the whole open sale", 503, "80", kSucesso}, {"0.1 of 0.30", 506, "0.1", kSucesso},
        {"and 0.2 more", 506, "0.2", kSucesso},
    };
    int payment = 0;
    for (const Case& c : taken) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(pay(c.numorc, c.valor, fmt::format("TAKEN{}", ++payment)), c.answer);
    }
    EXPECT_EQ(dbs_.CountErp("arqtranstef"), 6);
    EXPECT_EQ(pay(506, "0.0001", "ONE_MORE"), beyond(506));
    // Repeats of payments that filled their sales are answered as the first and write nothing.
    EXPECT_EQ(pay(501, "570.19", "TAKEN1"), kSucesso);
    EXPECT_EQ(pay(502, "40", "TAKEN2"), kSucesso);
    EXPECT_EQ(dbs_.CountErp("arqtranstef"), 6);
    EXPECT_EQ(dbs_.CountErp("arqdocconvenios"), 6);
}

// Every board read tidies the table first. Thirty-two boards at once, while fills wait to be
// tidied and devices select others, all answer: the tidying locks only what it changes, in one
// order, and runs again after a deadlock with a sale.
TEST_F(ForecourtRaceTest, ManyBoardsAtOnceAllAnswerWhileDevicesSelect) {
    // As many requests side by side as a server's workers run, on a board of 200 fills.
    server_->Stop();
    // The 32 here goes with the 32 given to CreateHttpHost and the 32 callers below; keep them
    // equal so that the requests really run side by side.
    dbs_.Register({.enabled = true, .size = 32, .waitMs = 5000, .statementTimeoutMs = 10000});
    WebSettings ws;
    ws.apiUser = "app";
    ws.apiPasswordHash = hash_;
    ws.accessLog = false;
    server_ = CreateHttpHost(port_, ws, ApiRoutes(), 32);
    server_->Start();
    AddRoundFills();
    // Adds fills 20001 to 20180, which with the 20 round fills make up the 200.
    dbs_.ExecFe("INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, "
                "codecf, cancelado, manual) SELECT 20000 + r, 'B01', current_date, '09:00:00', 1, 0, 10, 'N', 0, 10, "
                "'', 'N', 'N' FROM generate_series(1, 180) r");
    // Each wave makes the table untidy again, since the reads of the wave before have tidied it.
    // The remainder by 3 decides: 10002 becomes selected without a station, 10000 is held by 009
    // without a selection, and 10001 is left as it is.
    for (int wave = 0; wave < 5; ++wave) {
        // Fills left selected by no terminal, and fills held without a selection: work for the tidying.
        dbs_.ExecFe("UPDATE arqabastecidas SET sel = 'S', codecf = '' WHERE numaba % 3 = 0 AND numorc = 0; "
                    "UPDATE arqabastecidas SET sel = 'N', codecf = '009' WHERE numaba % 3 = 1 AND numorc = 0");
        const auto answers = AllAtOnce(32, [&](int who) {
            // Callers 7, 15, 23 and 31 select, the other 28 read the board. These four are odd, so
            // all are IMEI2, and they take the different fills 10007, 10015, 10003 and 10011.
            if (who % 8 == 7) return Get(fmt::format("/api/posto/selecionarabastecida/{}/IMEI{}", Fill(who % kRounds),
                                                     1 + who % 2))
                                   .body;
            // A good board is reduced to one word, as its content depends on timing; a failed one
            // keeps its body, so the expectation below prints the error.
            HttpResult r = Get("/api/posto/abastecidas//0/IMEI" + std::to_string(1 + who % 2));
            return r.status == 200 ? std::string("board") : r.body;
        });
        // The selecting callers return the raw body of their selection, never the word, so they
        // are passed over here.
        for (int who = 0; who < 32; ++who) {
            if (who % 8 != 7) {
                EXPECT_EQ(answers[who], "board") << "wave " << wave << ", device " << who;
            }
        }
        // A device's own selection records its station, so it does not count here; only marks that
        // the tidying missed would.
        EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numorc = 0 AND codecf = '' AND sel = 'S'"), 0) << "tidied";
        EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numorc = 0 AND codecf = '009'"), 0);
    }
}

namespace {
// A deferred trigger on an ERP table that, at the commit of a statement on sale `numorc`, waits
// for the advisory lock `key` (held by the test) and then, when `fail`, makes the commit fail:
// the window between an operation's last statement and its commit, held open for the test.
void HoldCommitsOf(const TestDatabases& dbs, const std::string& table, const std::string& event, int numorc, int key,
                   bool fail) {
    dbs.ExecErp(fmt::format(
        "CREATE FUNCTION hold_{0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_advisory_xact_lock({1}); {2} RETURN NULL; END $$; "
        "CREATE CONSTRAINT TRIGGER hold_{0} AFTER {3} ON {0} DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
        "WHEN (NEW.numorc = {4}) EXECUTE FUNCTION hold_{0}()",
        table, key, fail ? "RAISE EXCEPTION 'the commit is lost';" : "", event, numorc));
}
// Sessions of the ERP database waiting for an advisory lock, until there are `n` (10 s at most).
bool WaitForLockWaiters(const TestDatabases& dbs, int n) {
    for (int i = 0; i < 1000; ++i) {
        const std::string waiting = AdminQueryValue(
            dbs.Erp(), fmt::format("SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND "
                                   "wait_event_type = 'Lock' AND wait_event = 'advisory'", dbs.Erp()));
        if (std::stoi(waiting) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

// A cancellation whose commit fails keeps its sale live with its fills: while its commit is under
// way no fill of it is pending, so no other sale can take one.
TEST_F(ForecourtRaceTest, ACancellationGivesItsFillsBackOnlyOnceStored) {
    ASSERT_THAT(Post("/api/cupom/abrir", Coupon(820, {{1001, "G"}, {1002, "E"}})).body, HasSubstr("SUCESSO"));
    ASSERT_EQ(Body("/api/cupom/fechar/820"), "");
    HoldCommitsOf(dbs_, "arqfec", "UPDATE", 820, 7771, true);
    std::string cancelled;
    {
        HeldLocks gate(dbs_.Erp(), "SELECT pg_advisory_xact_lock(7771)");
        std::thread cancel([&] { cancelled = Body("/api/cupom/cancelar/820/IMEI2/false"); });
        ASSERT_TRUE(WaitForLockWaiters(dbs_, 1)) << "the cancellation never reached its commit";
        EXPECT_EQ(Post("/api/cupom/abrir", Coupon(821, {{1001, "G"}})).body,
                  R"({"mensagem":"O Abastecimento 1001 não está pendente: já foi vendido ou não existe.","valtot":"0"})")
            << "a fill of a sale whose cancellation is not stored yet";
        gate.Release();
        cancel.join();
    }
    EXPECT_EQ(cancelled, R"({"mensagem":"ERRO"})");
    EXPECT_EQ(dbs_.CountErp("arqfec", "numorc = 820 AND tiporc <> 'C'"), 1) << "the sale stays live";
    for (int fill : {1001, 1002}) {
        EXPECT_EQ(Places(fill), std::make_pair(std::int64_t{0}, std::int64_t{1})) << fill;
        EXPECT_EQ(dbs_.CountFe("arqconsole", fmt::format("numaba = {} AND numorc = 820", fill)), 1) << fill;
    }
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "numorc = 821"), 0);
    EXPECT_EQ(dbs_.CountFe(fill_journal::kTable) + dbs_.CountFe(fill_journal::kIntentTable), 0)
        << "nothing left for the reconciler";

    // Once it can be stored, the same cancellation gives both fills back to the device's terminal.
    dbs_.ExecErp("DROP TRIGGER hold_arqfec ON arqfec");
    EXPECT_EQ(Body("/api/cupom/cancelar/820/IMEI2/false"), R"({"mensagem":"SUCESSO"})");
    for (int fill : {1001, 1002}) EXPECT_EQ(Places(fill), std::make_pair(std::int64_t{1}, std::int64_t{0})) << fill;
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba IN (1001, 1002) AND sel = 'S' AND codecf = '002'"), 2);
    EXPECT_EQ(dbs_.CountFe(fill_journal::kTable) + dbs_.CountFe(fill_journal::kIntentTable), 0);
}

// A closing and a cancellation of one sale at once: the cancellation waits for the closing and
// then cancels the closed sale; it never answers SUCESSO for a sale the closing then stores live.
TEST_F(ForecourtRaceTest, AClosingAndACancellationOfOneSaleRunOneAfterTheOther) {
    ASSERT_THAT(Post("/api/cupom/abrir", Coupon(830, {{1001, "G"}, {1002, "E"}})).body, HasSubstr("SUCESSO"));
    // Before its closing, a definitive cancellation is refused: answered SUCESSO, it would leave
    // the sale to be closed live right after.
    EXPECT_EQ(Body("/api/cupom/cancelar/830/IMEI1/false"),
              R"({"mensagem":"A venda 830 ainda está aberta: cancele o cupom aberto."})");
    EXPECT_EQ(dbs_.CountErp("arqorcusu", "numorc = 830"), 2);
    for (int fill : {1001, 1002}) EXPECT_EQ(Places(fill), std::make_pair(std::int64_t{0}, std::int64_t{1})) << fill;
    HoldCommitsOf(dbs_, "arqfec", "INSERT", 830, 7772, false);
    std::string closed, cancelled;
    {
        HeldLocks gate(dbs_.Erp(), "SELECT pg_advisory_xact_lock(7772)");
        std::thread close([&] { closed = Body("/api/cupom/fechar/830"); });
        ASSERT_TRUE(WaitForLockWaiters(dbs_, 1)) << "the closing never reached its commit";
        std::thread cancel([&] { cancelled = Body("/api/cupom/cancelar/830/IMEI1/false"); });
        ASSERT_TRUE(WaitForLockWaiters(dbs_, 2)) << "the cancellation did not wait for the closing";
        gate.Release();
        close.join();
        cancel.join();
    }
    EXPECT_EQ(closed, "");
    EXPECT_EQ(cancelled, R"({"mensagem":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("arqfec", "numorc = 830 AND tiporc = 'C'"), 1) << "the closed sale is the one cancelled";
    EXPECT_EQ(dbs_.CountErp("arqbai", "numorc = 830 AND tiporc = 'C'"), 2);
    for (int fill : {1001, 1002}) EXPECT_EQ(Places(fill), std::make_pair(std::int64_t{1}, std::int64_t{0})) << fill;

    // Closing again answers as the first closing; a number that was never a sale is an error.
    EXPECT_EQ(Body("/api/cupom/fechar/830"), "");
    EXPECT_EQ(Body("/api/cupom/fechar/99999"), R"({"mensagem":"ERRO=> Venda 99999 não encontrada"})");
    EXPECT_EQ(dbs_.CountErp("arqfecdia", "numorc = 99999"), 0);
}
