// Every statement of the DAV writes made to fail in turn (and every COMMIT lost after it ran):
// header, items, instalments. Nothing is half written, an answer of success means the data is
// stored, and a failure gets the answer its operation documents.
//
// Kept on purpose: an item change (addition, change, deletion) is committed before the header's
// totals are recomputed and its audit row is written, each on a connection of its own. When one
// of those two fails, the item change stays, the answer is the operation's failure, and exactly
// that one of the two is missing.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "fault_suite.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
// Compared with the whole body, so an extra field or different spacing counts as a failure.
// Creation and instalments answer in other shapes and are checked with literals of their own.
constexpr const char* kTrue = R"({"result":"TRUE","mensagem":""})";

class DavFaultTest : public FaultSuite {
protected:
    static void SetUpTestSuite() {
        // The item tests rest on this one product: its preven of 12.3404 has to come out as 12.34
        // a unit, giving 24.68 for two and 37.02 for three. The payment form '003' is there so
        // that the header update has a description to look up.
        StartSuite(R"(
            INSERT INTO sistema (gradeorcamento, xnivel, permiteexcluiritemdav) VALUES ('LOJA', '2', 'S');
            INSERT INTO arqpara VALUES ('2026-12-15');
            INSERT INTO numeros VALUES (3);
            INSERT INTO arqest (id, codgru, codpro, nompro, unipro, codfis, simbtot, icms, preven, pnivel2, pnivel3,
                                pnivel4, prepro, precus2, precom, percomvista, percomprazo, nommar, estatu)
            VALUES (1, '0002', '000001', 'OLEO MOTOR 15W40 1L', 'UN', '27101932', 'T', 18, 12.3404, 11.5, 10.999, 10,
                    0, 8, 7, 2, 3, 'LUBRAX', 48);
            INSERT INTO arqforpg (codforpg, desforpg) VALUES ('003', 'CARTAO CREDITO');
            INSERT INTO arqtitulodavitens VALUES ('0002', 5, 'LUBRIFICANTES');
            -- The numbers the server draws stay clear of the keys the steps use.
            SELECT setval('arqdavitens_iditemdav_seq', 5000000);
        )");
    }

    // The DAV of key `k` (a walk's base plus its step): numorc = numdav = iditemdav of its item.
    static int N(int k) { return 100000 + k; }
    // The header of key `k`; `comItem` adds item 1 (one unit at 12.34), the totals equal to it.
    static int Dav(int k, bool comItem = false) {
        const int n = N(k);
        // The totals are seeded equal to the item's (12.34 and one piece) or all zero without one,
        // so HeaderMatches holds before the request and a mismatch afterwards comes from the
        // operation. desforpg is left out of the columns, and UpdatingAHeader relies on it being
        // NULL until the update.
        Erp().Exec(fmt::format(
            "INSERT INTO arqdav (numorc, numdav, sitdav, tiporc, tipo, datorc, nivel, codcli, nomcli, cgccli, cpfcli, "
            "condicoes, codven, vrtotal, vrdesconto, vrliquido, vrvista, totpec) VALUES ({0}, {0}, 'P', 'P', 'P', "
            "'2026-12-15', '1', '999999', 'CONSUMIDOR', '', '', '?', '001', {1}, 0, {1}, {1}, {2})",
            n, comItem ? "12.34" : "0", comItem ? 1 : 0));
        // The item's iditemdav repeats the DAV's number, which lets the change and deletion
        // requests put the same number in their first three path segments without reading anything
        // back.
        if (comItem)
            Erp().Exec(fmt::format("INSERT INTO arqdavitens (iditemdav, numorc, numdav, item, codgru, codpro, qtdbai, "
                                   "valbai, valtot) VALUES ({0}, {0}, {0}, 1, '0002', '000001', 1, 12.34, 12.34)",
                                   n));
        return n;
    }
    static std::int64_t Items(int numorc, const std::string& more = "") {
        // `more` is glued straight onto the condition, so it has to begin with " AND ".
        return Erp().Count("arqdavitens", fmt::format("numorc = {}{}", numorc, more));
    }
    // The header's totals and quantity are those of its items.
    static bool HeaderMatches(int numorc) {
        // COALESCE makes a DAV whose last item was deleted compare with 0 instead of NULL. The
        // comparison is done in SQL and comes back as the text "t"; a NULL total in the header
        // gives no "t" and so counts as a mismatch.
        return Erp().Value(fmt::format(
                   "SELECT h.vrtotal = s.t AND h.vrliquido = s.t AND h.vrvista = s.t AND h.totpec = s.q FROM arqdav h, "
                   "(SELECT COALESCE(SUM(valtot), 0) AS t, COALESCE(SUM(qtdbai), 0) AS q FROM arqdavitens "
                   "WHERE numorc = {0}) s WHERE h.numorc = {0}",
                   numorc)) == "t";
    }

    // What follows an item change: `changed` says whether the change itself is stored.
    static void CheckItemChange(const FaultStep& s, int numorc, bool changed, const char* tipo,
                                const std::function<void(const HttpResult&)>& isFailure) {
        // The audit row is looked up by its type as well: 'I' for an addition, 'A' for a change,
        // 'E' for a deletion. Keys are new for every step, so the count starts at zero.
        const std::int64_t logs = Erp().Count("arqdavitens_log", fmt::format("numorc = {} AND tipo_alteracao = '{}'", numorc, tipo));
        const bool header = HeaderMatches(numorc);
        // The status alone cannot tell the outcome: a failed change or deletion also answers 200,
        // with "FALSE" in the body.
        const bool success = s.answer.status == 200 && s.answer.body == kTrue;
        if (!success) isFailure(s.answer);
        // Three outcomes follow. Not stored: no success, no audit row, header as seeded. Stored
        // with success: both later steps done. Stored with a failure: the sum of missing steps
        // must be 1, for example a stale header with its audit row gives 1 + 0. Lost commits are
        // left out of that sum, because a commit that ran and reported an error can leave neither
        // step missing (0) or, if the operation stops at the item's own commit, both (2).
        if (!changed) {
            EXPECT_FALSE(success) << "success answered for a change not stored";
            EXPECT_EQ(logs, 0) << "an audit row for a change not stored";
            EXPECT_TRUE(header) << "the header moved without its item";
        } else if (success) {
            EXPECT_EQ(logs, 1);
            EXPECT_TRUE(header);
        } else if (!s.lostCommit) {
            // Kept on purpose: the change is committed; the recomputation or the audit row failed.
            EXPECT_EQ((header ? 0 : 1) + (logs == 1 ? 0 : 1), 1)
                << "exactly one of the two steps after the commit is missing (header " << header << ", logs " << logs << ")";
        }
        // The step that ends each pass ran with no fault, so here failure is not acceptable.
        // Without this check an operation that always failed cleanly would pass the walk.
        if (!s.hit) {
            EXPECT_TRUE(success) << Shown(s.answer);
        }
    }
};
}  // namespace

// The server draws the number of a new DAV, so the test cannot choose it. Each step puts its key
// in the customer's name instead and finds its row by that name, which is why nothing has to be
// prepared.
TEST_F(DavFaultTest, CreatingAHeader) {
    const int base = NewKeys();
    WalkFaults(
        "DAV creation", [](int) {},
        [&](int key) {
            return Post("/api/incluirdav", json::serialize(json::object{{"codven", "001"},
                                                                        {"nomvenabe", "CARLOS"},
                                                                        {"codcli", "999999"},
                                                                        {"nomcli", fmt::format("FAULT {}", base + key)},
                                                                        {"nivel", "1"}}));
        },
        [&](const FaultStep& s) {
            const std::string where = fmt::format("nomcli = 'FAULT {}'", base + s.key);
            const std::int64_t stored = Erp().Count("arqdav", where);
            // A second row would mean the header was inserted twice for one request. The assertion
            // stops the check here, since the number read below needs a single row.
            ASSERT_LE(stored, 1);
            // Only a fragment is searched, because the full answer carries a number not known
            // beforehand; the whole body is compared further down.
            if (s.answer.body.find(R"("result":"TRUE")") != std::string::npos) {
                ASSERT_EQ(stored, 1) << "success answered for a DAV not stored";
                // The number answered must be the one of the stored row, not merely a plausible
                // one. The doubled braces are fmt's escape for a single brace.
                EXPECT_EQ(s.answer.body, fmt::format(R"({{"result":"TRUE","mensagem":"","numorc":"{}"}})",
                                                     Erp().Value("SELECT numorc FROM arqdav WHERE " + where)));
            } else {
                EXPECT_EQ(s.answer.body, R"({"result":"FALSE","mensagem":"","numorc":"0"})");
                // When the commit ran and only its reply was lost, the DAV may exist although the
                // answer says "FALSE", so the row is not counted against the operation in that
                // pass.
                if (!s.lostCommit) {
                    EXPECT_EQ(stored, 0) << "a DAV stored behind a failure";
                }
                EXPECT_TRUE(s.hit) << "a run without faults failed";
            }
        });
}

TEST_F(DavFaultTest, UpdatingAHeader) {
    const int base = NewKeys();
    WalkFaults(
        "DAV update", [&](int key) { Dav(base + key); },
        [&](int key) {
            // Only the code '003' is sent for the payment form. Its description has to be found by
            // the server, so the check on desforpg shows that the looked-up value was stored along
            // with the fields sent.
            return Post("/api/editardav",
                        json::serialize(json::object{{"numorc", N(base + key)}, {"numdav", N(base + key)},
                                                     {"codcli", "999999"}, {"nomcli", "EDITADO"},
                                                     {"vrtotal", 50}, {"vrliquido", 50}, {"codforpg", "003"},
                                                     {"condicoes", "P"}, {"numparc", 2}, {"nivel", "1"}}));
        },
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            // The two descriptions exclude each other through nomcli, and each also names the
            // total and the payment form. A row with the new name but the old total of 0 matches
            // neither and is reported as half updated.
            const bool edited =
                Erp().Count("arqdav", fmt::format("numorc = {} AND nomcli = 'EDITADO' AND vrtotal = 50 AND "
                                                  "desforpg = 'CARTAO CREDITO'", numorc)) == 1;
            const bool untouched = Erp().Count("arqdav", fmt::format("numorc = {} AND nomcli = 'CONSUMIDOR' AND vrtotal = 0 "
                                                                     "AND desforpg IS NULL", numorc)) == 1;
            EXPECT_TRUE(edited || untouched) << "half updated";
            if (s.answer.body == kTrue) {
                EXPECT_TRUE(edited) << "success answered for an update not stored";
            } else {
                // No exception is made for a lost commit here: in both passes a "FALSE" answer
                // requires the header to be untouched.
                EXPECT_THAT(s.answer.body, StartsWith(R"({"result":"FALSE","mensagem":"Falha ao atualizar DAV. )"));
                EXPECT_TRUE(untouched);
                EXPECT_TRUE(s.hit);
            }
        });
}

TEST_F(DavFaultTest, AddingAnItem) {
    const int base = NewKeys();
    WalkFaults(
        "item addition", [&](int key) { Dav(base + key); },
        [&](int key) { return Get(fmt::format("/api/incluirdavitem/{0}/{0}/1/2/0", N(base + key))); },
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            const std::int64_t items = Items(numorc);
            ASSERT_LE(items, 1);
            if (items == 1) {
                // The 2 in the request's path is the quantity, so the line is worth 2 x 12.34 =
                // 24.68.
                EXPECT_EQ(Items(numorc, " AND item = 1 AND qtdbai = 2 AND valtot = 24.68"), 1);
            }
            CheckItemChange(s, numorc, items == 1, "I", [](const HttpResult& a) {
                // A failed addition answers with status 500, unlike a failed change or deletion,
                // which keeps 200.
                EXPECT_EQ(a.status, 500) << a.body;
                EXPECT_THAT(a.body, HasSubstr("Falha ao gravar item."));
            });
        });
}

TEST_F(DavFaultTest, ChangingAnItem) {
    const int base = NewKeys();
    WalkFaults(
        "item change", [&](int key) { Dav(base + key, true); },
        [&](int key) { return Get(fmt::format("/api/editardavitem/{0}/{0}/{0}/1/0002/000001/3", N(base + key))); },
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            // Quantity and value must move together: 3 x 12.34 = 37.02. A row with quantity 3 and
            // the old 12.34 fits neither the new nor the old state, and the next line reports it.
            const bool changed = Items(numorc, " AND qtdbai = 3 AND valtot = 37.02") == 1;
            EXPECT_TRUE(changed || Items(numorc, " AND qtdbai = 1 AND valtot = 12.34") == 1) << "half changed";
            CheckItemChange(s, numorc, changed, "A", [](const HttpResult& a) {
                EXPECT_EQ(a.status, 200);
                // In a raw string \r stays a backslash and an r, which is how the line break
                // appears escaped in the JSON text. An ordinary literal would look for a real
                // carriage return and not match.
                EXPECT_THAT(a.body, StartsWith(R"({"result":"FALSE","mensagem":"Falha ao editar item.\r)"));
            });
        });
}

TEST_F(DavFaultTest, DeletingAnItem) {
    const int base = NewKeys();
    WalkFaults(
        "item deletion", [&](int key) { Dav(base + key, true); },
        [&](int key) { return Get(fmt::format("/api/excluirdavitem/{0}/{0}/{0}/0002/000001", N(base + key))); },
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            // The DAV was prepared with a single item, so none left means the deletion is stored.
            // The header must then have gone down to zero totals and zero pieces.
            CheckItemChange(s, numorc, Items(numorc) == 0, "E", [](const HttpResult& a) {
                EXPECT_EQ(a.status, 200);
                EXPECT_THAT(a.body, StartsWith(R"({"result":"FALSE","mensagem":"Falha ao excluir item. \r\n)"));
            });
        });
}

TEST_F(DavFaultTest, StoringAnInstalment) {
    const int base = NewKeys();
    // Kept as a named lambda because the check sends the same request again after a failure. By
    // then WalkFaults has disarmed the fault, so the second sending runs undisturbed.
    auto send = [&](int key) {
        // The value travels with a decimal comma and the date as day-month-year; 100,50 has to be
        // stored as 100.5.
        return Get(fmt::format("/api/insertparcelasdav/{0}/{0}/05-01-2027/1/DOC{0}/100,50", N(base + key)));
    };
    WalkFaults(
        "instalment", [&](int key) { Dav(base + key); }, send,
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            const std::int64_t rows = Erp().Count("arqdavparcelas", fmt::format("numorc = {}", numorc));
            if (s.answer.body == R"({"result":"TRUE"})") {
                EXPECT_EQ(rows, 1) << "success answered for an instalment not stored";
                return;
            }
            EXPECT_EQ(s.answer.body, R"({"result":"FALSE"})");
            // After a lost commit the row may already be there, which is the case that makes the
            // second sending below interesting.
            if (!s.lostCommit) {
                EXPECT_EQ(rows, 0);
            }
            // The device sends the instalment again: it is stored once, whatever the first outcome.
            EXPECT_EQ(send(s.key).body, R"({"result":"TRUE"})");
            // If the first sending was stored behind a lost commit, a plain second insert would
            // give 2 here. One row shows that the repeat was recognised, and its value that the
            // comma was read properly.
            EXPECT_EQ(Erp().Count("arqdavparcelas", fmt::format("numorc = {} AND valdoc = 100.5", numorc)), 1);
        });
}

TEST_F(DavFaultTest, DeletingTheInstalments) {
    const int base = NewKeys();
    WalkFaults(
        "instalments deletion",
        [&](int key) {
            const int numorc = Dav(base + key);
            // Two rows are needed to see a partial deletion: one left over equals neither the 0 of
            // success nor the 2 of failure.
            Erp().Exec(fmt::format("INSERT INTO arqdavparcelas (numdav, numorc, datven, numparc, numdoc, valdoc) VALUES "
                                   "({0}, {0}, '2027-01-05', 1, 'A', 10), ({0}, {0}, '2027-02-05', 2, 'B', 10)",
                                   numorc));
        },
        [&](int key) { return Get(fmt::format("/api/deletarparcelasdav/{}", N(base + key))); },
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            const std::int64_t rows = Erp().Count("arqdavparcelas", fmt::format("numorc = {}", numorc));
            if (s.answer.body == R"({"result":"TRUE"})") {
                EXPECT_EQ(rows, 0);
            } else {
                // Both rows must still be there for any failure answer, in the lost-commit pass
                // too.
                EXPECT_EQ(rows, 2);
                EXPECT_EQ(s.answer.status, 500);
                EXPECT_THAT(s.answer.body, HasSubstr(fmt::format("Error ao deletar parcela orçamento: {}", numorc)));
            }
        });
}

// An addition whose totals the header cannot hold is refused at every statement it reaches:
// never an item, an audit row or a header change.
TEST_F(DavFaultTest, AddingAnItemTheHeaderCannotHold) {
    const int base = NewKeys();
    WalkFaults(
        "item addition beyond the header's range",
        [&](int key) {
            const int n = Dav(base + key, true);
            // The existing item and the header are raised together to 90,000,000,000, so they
            // still match before the request. A billion units at about 12.34 adds some
            // 12,340,000,000 and takes the sum past 102,000,000,000, the total the header must
            // refuse.
            Erp().Exec(fmt::format("UPDATE arqdavitens SET qtdbai = 1, valtot = 90000000000 WHERE numorc = {0}; "
                                   "UPDATE arqdav SET vrtotal = 90000000000, vrliquido = 90000000000, "
                                   "vrvista = 90000000000 WHERE numorc = {0}",
                                   n));
        },
        [&](int key) { return Get(fmt::format("/api/incluirdavitem/{0}/{0}/1/1000000000/0", N(base + key))); },
        [&](const FaultStep& s) {
            const int numorc = N(base + s.key);
            // The one item expected is the prepared one; 2 would mean the refused addition was
            // stored.
            EXPECT_EQ(Items(numorc), 1) << "an item stored under a failure";
            EXPECT_EQ(Erp().Count("arqdavitens_log", fmt::format("numorc = {}", numorc)), 0);
            EXPECT_TRUE(HeaderMatches(numorc));
            EXPECT_EQ(s.answer.status, 500) << s.answer.body;
            // The range message is required only when no fault was injected, since on the other
            // steps the injected error may end the operation before the totals are judged. The
            // status is 500 either way.
            if (!s.hit) {
                EXPECT_THAT(s.answer.body, HasSubstr("Valor fora do limite: os totais do DAV"));
            }
        });
}
