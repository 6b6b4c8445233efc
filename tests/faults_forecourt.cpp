// Every statement of the forecourt writes made to fail in turn (and every COMMIT lost after it
// ran): the sale is in the ERP exactly when its fills are sold on the front end, nothing is half
// written, and the answer never claims what did not happen.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "fault_walk.h"
#include "forecourt_fixture.h"
#include "services/coupon/fill_journal.h"

using ::testing::HasSubstr;

namespace {
class ForecourtFaultTest : public ForecourtTest {
protected:
    // Two pending fills of their own for every step: 20000 + 2 key and the next.
    void Fills(int key) { AddFillPair(A(key)); }
    static int A(int key) { return 20000 + 2 * key; }
    static int Sale(int key) { return 70000 + key; }
    static constexpr int kSecondKind = 5000;  // keys of a second walk in the same test
    std::string Open(int key) { return Post("/api/cupom/abrir", Coupon(Sale(key), {{A(key), "G"}, {A(key) + 1, "E"}})).body; }

    // The sale's fills are sold (and their console rows name it) or both pending as they were.
    void FillsAre(int key, bool sold) {
        const std::string both = fmt::format("numaba IN ({}, {})", A(key), A(key) + 1);
        if (sold) {
            EXPECT_EQ(dbs_.CountFe("anoabastecidas", both), 2);
            EXPECT_EQ(dbs_.CountFe("arqabastecidas", both), 0);
            EXPECT_EQ(dbs_.CountFe("arqconsole", both + fmt::format(" AND numorc = {}", Sale(key))), 2);
        } else {
            EXPECT_EQ(dbs_.CountFe("arqabastecidas", both), 2);
            EXPECT_EQ(dbs_.CountFe("anoabastecidas", both), 0);
            EXPECT_EQ(dbs_.CountFe("arqabastecidas", fmt::format("numaba = {} AND sel = 'S' AND codecf = '001'", A(key))), 1);
            EXPECT_EQ(dbs_.CountFe("arqconsole", both + " AND numorc IS NULL"), 2);
        }
    }
    std::int64_t Erp(const char* table, int key, const std::string& more = "") {
        return dbs_.CountErp(table, fmt::format("numorc = {}{}", Sale(key), more));
    }
};
}  // namespace

TEST_F(ForecourtFaultTest, OpeningIsAllOrNothingOnBothDatabases) {
    WalkFaults(
        "opening", [&](int key) { Fills(key); }, [&](int key) { return Post("/api/cupom/abrir", Coupon(Sale(key), {{A(key), "G"}, {A(key) + 1, "E"}})); },
        [&](const FaultStep& s) {
            const bool stored = Erp("arqorcusud", s.key) == 1;
            EXPECT_EQ(Erp("arqorcusu", s.key), stored ? 2 : 0);
            FillsAre(s.key, stored);
            const bool success = s.answer.body.find("SUCESSO") != std::string::npos;
            EXPECT_EQ(success, stored) << s.answer.body;
            if (!s.hit) {
                EXPECT_TRUE(success);
            }
        });
}

// When an opening fails after its fills moved, putting them back may meet the same trouble (a
// database going down fails every statement for a while). Here three statements in a row fail:
// whatever the opening could not settle itself, the reconciler's next pass does, so no fill stays
// sold for a sale that does not exist and no journal record stays open.
TEST_F(ForecourtFaultTest, FillsOfAFailedOpeningAreSettledWhenPuttingBackFailsToo) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE(fmt::format("statements {} to {} fail", n, n + 2));
        Fills(n);
        db::faults::Arm(n, false, 3);
        const HttpResult answer = Post("/api/cupom/abrir", Coupon(Sale(n), {{A(n), "G"}, {A(n) + 1, "E"}}));
        const int ran = db::faults::Statements();
        db::faults::Disarm();
        fill_journal::ReconcileAll();
        const bool stored = Erp("arqorcusud", n) == 1;
        FillsAre(n, stored);
        EXPECT_EQ(answer.body.find("SUCESSO") != std::string::npos, stored) << answer.body;
        EXPECT_EQ(dbs_.CountFe(fill_journal::kTable, "true"), 0);
        if (ran < n) break;
        ASSERT_LT(n, 200);
    }
}

TEST_F(ForecourtFaultTest, ClosingIsAllOrNothing) {
    WalkFaults(
        "closing",
        [&](int key) {
            Fills(key);
            ASSERT_THAT(Open(key), HasSubstr("SUCESSO"));
        },
        [&](int key) { return Get("/api/cupom/fechar/" + std::to_string(Sale(key))); },
        [&](const FaultStep& s) {
            const bool closed = Erp("arqfec", s.key) == 1;
            EXPECT_EQ(Erp("arqbai", s.key), closed ? 2 : 0);
            EXPECT_EQ(Erp("arqfecdia", s.key), closed ? 1 : 0);
            EXPECT_EQ(Erp("arqorcusud", s.key), closed ? 0 : 1);
            EXPECT_EQ(Erp("arqorcusu", s.key), closed ? 0 : 2);
            // An empty answer is a closed sale; a lost commit may close it behind an error.
            if (s.answer.body.empty()) {
                EXPECT_TRUE(closed);
            } else if (!s.lostCommit) {
                EXPECT_FALSE(closed) << s.answer.body;
            }
            FillsAre(s.key, true);
        });
}

TEST_F(ForecourtFaultTest, CancellationIsAllOrNothingOnBothDatabases) {
    for (bool temporary : {true, false}) {
        WalkFaults(
            temporary ? "temporary cancellation" : "definitive cancellation",
            [&, temporary](int k) {
                const int key = k + (temporary ? 0 : kSecondKind);
                Fills(key);
                ASSERT_THAT(Open(key), HasSubstr("SUCESSO"));
                if (!temporary) {
                    ASSERT_EQ(Body("/api/cupom/fechar/" + std::to_string(Sale(key))), "");
                }
            },
            [&, temporary](int k) {
                return Get(fmt::format("/api/cupom/cancelar/{}/IMEI1/{}", Sale(k + (temporary ? 0 : kSecondKind)), temporary));
            },
            [&, temporary](const FaultStep& step) {
                FaultStep s = step;
                s.key += temporary ? 0 : kSecondKind;
                const bool cancelled = temporary ? Erp("arqorcusud", s.key) == 0 : Erp("arqfec", s.key, " AND tiporc = 'C'") == 1;
                if (temporary) {
                    EXPECT_EQ(Erp("arqorcusu", s.key), cancelled ? 0 : 2);
                } else {
                    EXPECT_EQ(Erp("arqbai", s.key, " AND tiporc = 'C'"), cancelled ? 2 : 0);
                }
                const std::string both = fmt::format("numaba IN ({}, {})", A(s.key), A(s.key) + 1);
                if (cancelled && dbs_.CountFe("anoabastecidas", both) > 0) {
                    // Stored, its give-back cut off: a fill not given back yet stays sold (claimable
                    // by no one), its intent waits in the journal, and the device's repeat finishes it.
                    EXPECT_GT(dbs_.CountFe(fill_journal::kIntentTable, fmt::format("numorc = {}", Sale(s.key))), 0);
                    EXPECT_EQ(dbs_.CountFe("arqabastecidas", both) + dbs_.CountFe("anoabastecidas", both), 2);
                    EXPECT_EQ(Get(fmt::format("/api/cupom/cancelar/{}/IMEI1/{}", Sale(s.key), temporary)).body,
                              R"({"mensagem":"SUCESSO"})");
                }
                EXPECT_EQ(dbs_.CountFe("arqabastecidas", both), cancelled ? 2 : 0);
                EXPECT_EQ(dbs_.CountFe("anoabastecidas", both), cancelled ? 0 : 2);
                EXPECT_EQ(dbs_.CountFe("arqconsole", both + (cancelled ? " AND status = 'PENDENTE'" : " AND status LIKE 'EMITIDO%'")), 2);
                EXPECT_EQ(s.answer.body == R"({"mensagem":"SUCESSO"})", cancelled) << s.answer.body;
            });
    }
}

TEST_F(ForecourtFaultTest, CardPaymentIsAllOrNothing) {
    WalkFaults(
        "card payment", [&](int key) { AddSale(Sale(key), "100.00"); },
        [&](int key) {
            return Post("/api/cupom/registrartef",
                        fmt::format(R"({{"numorc":{},"nomrede":"VISACREDITO","numparc":3,"valtransacao":100,)"
                                    R"("numaut":"A{}","numecf":"1","imei":"IMEI1","datmov":"2026-05-15T00:00:00.000Z"}})",
                                    Sale(key), key));
        },
        [&](const FaultStep& s) {
            const bool stored = Erp("arqtranstef", s.key) == 1;
            EXPECT_EQ(Erp("arqdocconvenios", s.key), stored ? 3 : 0);
            EXPECT_EQ(Erp("anoentconvenios", s.key), stored ? 3 : 0);
            if (s.answer.body == R"({"mensagem":"SUCESSO"})") {
                EXPECT_TRUE(stored);
            } else if (!s.lostCommit) {
                EXPECT_FALSE(stored) << s.answer.body;
            }
        });
}

// A repeat that books the receivables its first registration could not (the network was not
// configured then): all of them or none, and the transaction row stays as it was.
TEST_F(ForecourtFaultTest, ARepeatBooksAllTheReceivablesOrNone) {
    auto payment = [&](int key) {
        return Post("/api/cupom/registrartef",
                    fmt::format(R"({{"numorc":{},"nomrede":"AMEX","numparc":3,"valtransacao":100,"numaut":"R{}",)"
                                R"("numecf":"1","imei":"IMEI1","datmov":"2026-05-15T00:00:00.000Z"}})",
                                Sale(key), key));
    };
    WalkFaults(
        "repeated card payment",
        [&](int key) {
            AddSale(Sale(key), "100.00");
            dbs_.ExecErp("DELETE FROM arqconveniosredes WHERE nomrede = 'AMEX'");
            ASSERT_THAT(payment(key).body, HasSubstr("ARQCONVENIOSREDES"));
            dbs_.ExecErp("INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('AMEX', '003')");
        },
        payment,
        [&](const FaultStep& s) {
            EXPECT_EQ(Erp("arqtranstef", s.key), 1);
            const std::int64_t booked = Erp("arqdocconvenios", s.key);
            EXPECT_TRUE(booked == 0 || booked == 3) << booked;
            EXPECT_EQ(Erp("anoentconvenios", s.key), booked);
            if (s.answer.body == R"({"mensagem":"SUCESSO"})") {
                EXPECT_EQ(booked, 3);
            } else if (!s.lostCommit) {
                EXPECT_EQ(booked, 0) << s.answer.body;
            }
        });
}
