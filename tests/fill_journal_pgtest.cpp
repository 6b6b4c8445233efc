// The fill reconciler on its own: fill moves recorded as the forecourt writes record them, left
// behind as a dead process leaves them, then settled by their sale's outcome, only while the fill
// is still where the move left it, never while the sale is in flight, and never twice when
// several reconcilers run at once on tables without keys.
#include <gmock/gmock.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "forecourt_fixture.h"
#include "services/coupon/fill_journal.h"
#include "services/coupon/fills.h"

namespace {
using fill_journal::Operacao;

class FillJournalTest : public ForecourtTest {
protected:
    // Sells fill `numaba` for sale `numorc` as an opening does, and leaves its record open.
    void SellLeavingRecord(int numaba, int numorc) {
        db::Connection fe(db::kFrontEnd);
        fill_journal::Ensure(fe);
        auto copy = [](db::Query& q, const db::ResultSet&) {
            q.Sql("INSERT INTO anoabastecidas (codbom, datmov, hora, numcai, numaba, numorc, qtdlit, sel, leiini, "
                  "leifin) SELECT codbom, datmov, hora, numcai, numaba, numorc, qtdlit, 'S', leiini, leifin "
                  "FROM arqabastecidas WHERE numaba = :numaba");
        };
        auto console = [numorc](db::Query& q, const db::ResultSet&) {
            q.Sql("UPDATE arqconsole SET numorc = :numorc, status = 'EMITIDO CFN' WHERE numaba = :numaba");
            q.SetInteger("numorc", numorc);
        };
        ASSERT_TRUE(MoveFill(fe, numaba, "arqabastecidas", "anoabastecidas", {}, {numorc, Operacao::Abertura, "001"},
                             copy, console));
    }
    // Gives fill `numaba` of sale `numorc` back as a cancellation does, and leaves its record open.
    void GiveBackLeavingRecord(int numaba, int numorc) {
        db::Connection fe(db::kFrontEnd);
        auto copy = [](db::Query& q, const db::ResultSet&) {
            q.Sql("INSERT INTO arqabastecidas (codbom, datmov, hora, numcai, numaba, numorc, qtdlit, sel, leiini, "
                  "leifin, codecf) SELECT codbom, datmov, hora, numcai, numaba, 0, qtdlit, 'S', leiini, leifin, '001' "
                  "FROM anoabastecidas WHERE numaba = :numaba");
        };
        auto console = [](db::Query& q, const db::ResultSet&) {
            q.Sql("UPDATE arqconsole SET numorc = 0, status = 'PENDENTE' WHERE numaba = :numaba");
        };
        ASSERT_TRUE(MoveFill(fe, numaba, "anoabastecidas", "arqabastecidas", {},
                             {numorc, Operacao::Cancelamento, "001"}, copy, console));
    }
    // Stores open sale `numorc` with one item per fill.
    void StoreSale(int numorc, std::initializer_list<int> fills) {
        dbs_.ExecErp(fmt::format("INSERT INTO arqorcusud (numorc) VALUES ({})", numorc));
        for (int numaba : fills)
            dbs_.ExecErp(fmt::format("INSERT INTO arqorcusu (numorc, numaba) VALUES ({}, {})", numorc, numaba));
    }
    std::string Where(int numaba) {
        return AdminQueryValue(dbs_.Fe(), fmt::format(
            "SELECT concat((SELECT count(*) FROM arqabastecidas WHERE numaba = {0}), ' pending ', "
            "(SELECT count(*) FROM anoabastecidas WHERE numaba = {0}), ' sold, console ', "
            "(SELECT string_agg(COALESCE(numorc, 0) || ' ' || status, ',') FROM arqconsole WHERE numaba = {0}))",
            numaba));
    }
    std::int64_t Open() { return dbs_.CountFe(fill_journal::kTable); }
};
}  // namespace

TEST_F(FillJournalTest, AnOpeningsMovesSettleByWhetherItsSaleIsStored) {
    SellLeavingRecord(1001, 500);  // sale 500 never stored: the fill goes back as it was
    SellLeavingRecord(1002, 501);
    StoreSale(501, {1002});        // sale 501 stored: the fill stays sold
    SellLeavingRecord(1003, 502);
    StoreSale(502, {1009});        // a later try of 502 stored with another fill: this one goes back
    EXPECT_EQ(Open(), 3);
    EXPECT_EQ(fill_journal::ReconcileAll(), 3);
    EXPECT_EQ(Where(1001), "1 pending 0 sold, console 0 PENDENTE");
    EXPECT_EQ(dbs_.CountFe("arqabastecidas", "numaba = 1001 AND sel = 'N' AND codecf = '' AND leifin = 1244.5"), 1)
        << "its row as it was";
    EXPECT_EQ(Where(1002), "0 pending 1 sold, console 501 EMITIDO CFN");
    EXPECT_EQ(Where(1003), "1 pending 0 sold, console 0 PENDENTE");
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(fill_journal::ReconcileAll(), 0) << "nothing left";
}

TEST_F(FillJournalTest, ACancellationsMovesSettleByWhetherItIsStored) {
    SellLeavingRecord(1001, 600);
    SellLeavingRecord(1002, 601);
    StoreSale(600, {1001});
    StoreSale(601, {1002});
    fill_journal::ReconcileAll();
    GiveBackLeavingRecord(1001, 600);  // the cancellation of 600 never stored: sold again
    GiveBackLeavingRecord(1002, 601);
    dbs_.ExecErp("DELETE FROM arqorcusud WHERE numorc = 601");  // 601 cancelled: stays pending
    fill_journal::ReconcileAll();
    EXPECT_EQ(Where(1001), "0 pending 1 sold, console 600 EMITIDO CFN");
    EXPECT_EQ(Where(1002), "1 pending 0 sold, console 0 PENDENTE");
    EXPECT_EQ(Open(), 0);
}

// A fill that moved on after the move (sold by another sale, selected by another terminal) or
// that this server never moved is not touched; the record alone is cleared.
TEST_F(FillJournalTest, FillsThatMovedOnOrWereNeverMovedHereAreLeftAlone) {
    SellLeavingRecord(1001, 700);
    dbs_.ExecFe("UPDATE arqconsole SET numorc = 777 WHERE numaba = 1001");  // another sale holds it now
    SellLeavingRecord(1002, 701);
    StoreSale(701, {1002});
    GiveBackLeavingRecord(1002, 701);
    dbs_.ExecFe("UPDATE arqabastecidas SET codecf = '002' WHERE numaba = 1002");  // selected elsewhere
    // Sold by the station's own till: no record, no sale of ours.
    dbs_.ExecFe("INSERT INTO anoabastecidas (numaba, codbom, numorc) VALUES (1003, 'B01', 0); "
                "DELETE FROM arqabastecidas WHERE numaba = 1003");
    fill_journal::ReconcileAll();
    EXPECT_EQ(Where(1001), "0 pending 1 sold, console 777 EMITIDO CFN");
    EXPECT_EQ(Where(1002), "1 pending 0 sold, console 0 PENDENTE");
    EXPECT_EQ(Where(1003), "0 pending 1 sold, console 0 PENDENTE");
    EXPECT_EQ(Open(), 0);
}

// An opening or cancellation holds its sale number's lock until its transaction ends: while it
// is held the outcome is not known, and nothing is settled.
TEST_F(FillJournalTest, NothingIsSettledWhileTheSaleIsInFlight) {
    SellLeavingRecord(1001, 800);
    db::Connection erp(db::kErp);
    erp.StartTransaction();
    db::LockUntilCommit(erp, fill_journal::kLockVenda, 800);
    EXPECT_FALSE(fill_journal::ReconcileSale(800));
    fill_journal::ReconcileAll();
    EXPECT_EQ(Where(1001), "0 pending 1 sold, console 800 EMITIDO CFN");
    EXPECT_EQ(Open(), 1);
    erp.Rollback();
    EXPECT_TRUE(fill_journal::ReconcileSale(800));
    EXPECT_EQ(Where(1001), "1 pending 0 sold, console 0 PENDENTE");
}

// Several instances reconcile the same records at once, on tables without keys (as the ERP's
// real schema may be): every fill goes back exactly once.
TEST_F(FillJournalTest, ReconcilersRunningAtOnceNeverPutAFillBackTwice) {
    dbs_.ExecFe("ALTER TABLE arqabastecidas DROP CONSTRAINT arqabastecidas_pkey; "
                "ALTER TABLE anoabastecidas DROP CONSTRAINT anoabastecidas_pkey; "
                "INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, "
                "codecf) SELECT n, 'B01', current_date, '10:00:00', 1, 0, 5, 'N', 0, 5, '' FROM generate_series(5000, 5039) n; "
                "INSERT INTO arqconsole (numaba, status) SELECT n, 'PENDENTE' FROM generate_series(5000, 5039) n");
    for (int i = 0; i < 40; ++i) SellLeavingRecord(5000 + i, 900 + i / 2);
    std::vector<std::thread> reconcilers;
    for (int t = 0; t < 4; ++t) reconcilers.emplace_back([] { fill_journal::ReconcileAll(); });
    for (auto& t : reconcilers) t.join();
    fill_journal::ReconcileAll();  // what a pass that met a sale in flight left
    EXPECT_EQ(AdminQueryValue(dbs_.Fe(), "SELECT count(*) || ' rows, ' || count(DISTINCT numaba) || ' fills' "
                                         "FROM arqabastecidas WHERE numaba BETWEEN 5000 AND 5039"),
              "40 rows, 40 fills");
    EXPECT_EQ(dbs_.CountFe("anoabastecidas", "numaba BETWEEN 5000 AND 5039"), 0);
    EXPECT_EQ(Open(), 0);
}
