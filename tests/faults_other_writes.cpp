// Every statement of the remaining writes made to fail in turn (and every COMMIT lost after it
// ran): a pump fill selected and deselected, the board's tidying, the device access log, a
// device's theme and the withdrawal of a client's credit release. Each row is as it was or
// wholly written, and an answer of success means it was written.
//
// Kept on purpose: the board's tidying runs its four steps each in a transaction of its own, so a
// failure keeps the steps before it; the steps never run past the one that failed.
#include <gmock/gmock.h>

#include <functional>

#include "fault_suite.h"

using ::testing::HasSubstr;

namespace {
class OtherWritesFaultTest : public FaultSuite {
protected:
    static void SetUpTestSuite() {
        StartSuite(R"(
                INSERT INTO sistema (gradeorcamento) VALUES ('POSTO');
                INSERT INTO arqpara VALUES (current_date);
                INSERT INTO sistemamobile (imei, xNumTerminalNFCe) VALUES ('IMEI1', '001');
            )",
                   R"(
                INSERT INTO arqtanques VALUES ('T01', '0001', '000001', 'GASOLINA');
                INSERT INTO arqbombas VALUES ('B01', 'T01', 6.199, '1', '01', '01');
            )");
    }
    // A pump fill of today, free or held by `codecf` ("NULL" for none at all).
    static void Fill(int numaba, const std::string& sel, const std::string& codecf) {
        Fe().Exec(fmt::format("INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, "
                              "leiini, leifin, codecf, cancelado, manual) VALUES ({}, 'B01', current_date, '09:00:00', "
                              "1, 0, 10, '{}', 0, 10, {}, 'N', 'N')",
                              numaba, sel, codecf));
    }
    static bool Fe1(const std::string& table, const std::string& where) { return Fe().Count(table, where) == 1; }
    static bool Erp1(const std::string& table, const std::string& where) { return Erp().Count(table, where) == 1; }
};

// One write: what a step prepares and sends, what the databases hold when it was written or is
// as before, and the answers of success and failure.
struct WriteCase {
    const char* name;
    std::function<void(int k)> prepare;
    std::function<std::string(int k)> path;
    std::function<bool(int k)> written, asBefore;
    std::function<bool(const HttpResult&)> succeeded;
    std::function<void(const HttpResult&)> failed;  // expectations on the answer of a failure
};

bool Empty200(const HttpResult& r) { return r.status == 200 && r.body.empty(); }
bool Status201(const HttpResult& r) { return r.status == 201; }
bool Sucesso(const HttpResult& r) { return r.body == R"({"result":"SUCESSO"})"; }
void Error500(const HttpResult& r) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_THAT(r.body, HasSubstr("injected"));
}
void Erro(const HttpResult& r) { EXPECT_EQ(r.body, R"({"result":"ERRO"})"); }
}  // namespace

TEST_F(OtherWritesFaultTest, EachWriteIsWholeOrNothing) {
    const WriteCase cases[] = {
        {"fill selected", [](int k) { Fill(k, "N", "''"); },
         [](int k) { return fmt::format("/api/posto/selecionarabastecida/{}/IMEI1", k); },
         [](int k) { return Fe1("arqabastecidas", fmt::format("numaba = {} AND sel = 'S' AND codecf = '001'", k)); },
         [](int k) { return Fe1("arqabastecidas", fmt::format("numaba = {} AND sel = 'N' AND codecf = ''", k)); },
         Empty200, Error500},
        {"fill deselected", [](int k) { Fill(k, "S", "'001'"); },
         [](int k) { return fmt::format("/api/posto/selecionarabastecida/{}/IMEI1", k); },
         [](int k) { return Fe1("arqabastecidas", fmt::format("numaba = {} AND sel = 'N' AND codecf = ''", k)); },
         [](int k) { return Fe1("arqabastecidas", fmt::format("numaba = {} AND sel = 'S' AND codecf = '001'", k)); },
         Empty200, Error500},
        {"device logged in", [](int) {},
         [](int k) { return fmt::format("/api/acesso/loginacessomobile/L{}/7", k); },
         [](int k) { return Erp1("monacessomobile", fmt::format("imei = 'L{}' AND codusu = 7 AND hora <> ''", k)); },
         [](int k) { return Erp().Count("monacessomobile", fmt::format("imei = 'L{}'", k)) == 0; }, Sucesso, Erro},
        {"device logged out",
         [](int k) {
             Erp().Exec(fmt::format("INSERT INTO monacessomobile (imei, codusu) VALUES ('O{0}', 7), ('O{0}', 8)", k));
         },
         [](int k) { return fmt::format("/api/acesso/logonacessomobile/O{}", k); },
         [](int k) { return Erp().Count("monacessomobile", fmt::format("imei = 'O{}'", k)) == 0; },
         [](int k) { return Erp().Count("monacessomobile", fmt::format("imei = 'O{}'", k)) == 2; }, Sucesso, Erro},
        {"access logged", [](int) {},
         [](int k) { return fmt::format("/api/acesso/registrarlogacesso/7/MAQ{}/10.0.0.1", k); },
         [](int k) { return Erp1("tblogacessos", fmt::format("maquina = 'MAQ{}' AND ipmaquina = '10.0.0.1'", k)); },
         [](int k) { return Erp().Count("tblogacessos", fmt::format("maquina = 'MAQ{}'", k)) == 0; }, Sucesso, Erro},
        {"theme stored",
         [](int k) { Erp().Exec(fmt::format("INSERT INTO sistemamobile (imei, corform) VALUES ('T{}', '')", k)); },
         [](int k) { return fmt::format("/api/parametro/gravartemamobile/T{}/AZUL/VERDE", k); },
         [](int k) { return Erp1("sistemamobile", fmt::format("imei = 'T{}' AND corform = 'AZUL' AND cortituloform = 'VERDE'", k)); },
         [](int k) { return Erp1("sistemamobile", fmt::format("imei = 'T{}' AND corform = '' AND cortituloform IS NULL", k)); },
         Status201, Error500},
        {"credit release withdrawn",
         [](int k) {
             Erp().Exec(fmt::format("INSERT INTO arqcli (codcli, nomcli, liberado, lib_codven) VALUES ('{:06}', 'C', 'S', '001')", k));
         },
         [](int k) { return fmt::format("/api/atualizarclienteliberado/{}", k); },
         [](int k) { return Erp1("arqcli", fmt::format("codcli = '{:06}' AND liberado = 'N' AND lib_codven IS NULL", k)); },
         [](int k) { return Erp1("arqcli", fmt::format("codcli = '{:06}' AND liberado = 'S' AND lib_codven = '001'", k)); },
         Empty200,
         [](const HttpResult& r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_THAT(r.body, ::testing::StartsWith("ERRO: "));
         }},
    };
    for (const WriteCase& c : cases) {
        const int base = NewKeys();
        WalkFaults(
            c.name, [&](int key) { c.prepare(base + key); }, [&](int key) { return Get(c.path(base + key)); },
            [&](const FaultStep& s) {
                const int k = base + s.key;
                const bool written = c.written(k);
                const bool asBefore = c.asBefore(k);
                EXPECT_TRUE(written != asBefore) << "half written (written " << written << ", as before " << asBefore << ")";
                if (c.succeeded(s.answer)) {
                    EXPECT_TRUE(written) << "success answered for what is not stored";
                    return;
                }
                c.failed(s.answer);
                if (!s.lostCommit) {
                    EXPECT_TRUE(asBefore) << "stored behind a failure";
                }
                EXPECT_TRUE(s.hit) << "a run without faults failed: " << Shown(s.answer);
            });
    }
}

TEST_F(OtherWritesFaultTest, TheBoardsTidyingStopsAtTheStepThatFailed) {
    // Two fills of every step in need of tidying: one selected by no device (the first step with
    // no terminal clears it) and one without any terminal value (the fourth step).
    const int base = NewKeys();
    auto first = [](int k) { return 500000 + 2 * k; };
    WalkFaults(
        "board tidying",
        [&](int key) {
            const int k = base + key;
            Fill(first(k), "S", "''");
            Fill(first(k) + 1, "N", "NULL");
        },
        [&](int) { return Get("/api/posto/abastecidas//1/IMEI1"); },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            const bool firstDone = Fe1("arqabastecidas", fmt::format("numaba = {} AND sel = 'N' AND codecf = ''", first(k)));
            const bool fourthDone = Fe1("arqabastecidas", fmt::format("numaba = {} AND codecf = ''", first(k) + 1));
            if (fourthDone) {
                EXPECT_TRUE(firstDone) << "a step ran after an earlier one failed";
            }
            if (s.answer.status == 200) {
                EXPECT_TRUE(firstDone && fourthDone) << "the board answered before its tidying was done";
                return;
            }
            EXPECT_EQ(s.answer.status, 500) << s.answer.body;
            EXPECT_THAT(s.answer.body, HasSubstr("injected"));
            EXPECT_TRUE(s.hit) << "a run without faults failed: " << Shown(s.answer);
        });
}
