// The data layer on a real PostgreSQL: value mapping, parameters, transactions, and the pool
// under pressure (nesting, waiting, stale sessions, timeouts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pg_harness.h"
#include "server/db.h"
#include "records/record.h"
#include "server/regional.h"

using ::testing::HasSubstr;

// Exercises the db layer on a live PostgreSQL server: conversion of column values, binding of
// named parameters, the point at which transactions take effect, and the sharing, expiry and
// replacement of sessions. The fixture registers a pool and creates table t before a test body
// runs; tests about limits call Register again with their own numbers before they open a
// connection. Statements under test go through db::Connection, while dbs_ and the Admin helpers
// are not handed that connection and so give a second view of the same data. Pool counters come
// from the one ConnectionManager instance.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Roomy limits for tests that are not about the pool. Whoever tightens them has to keep
        // the longest nesting and sleep of those tests in mind.
        dbs_.Register({.enabled = true, .size = 4, .waitMs = 3000, .statementTimeoutMs = 5000});
        // No column has a constraint, so a row can be NULL throughout, id included. The fixed
        // char(6) and the scales 4 and 3 matter later: they decide the padding and the decimals
        // that the tests compare.
        dbs_.ExecErp(
            "CREATE TABLE t (id integer, code char(6), name varchar(20), price numeric(15,4), "
            "qty numeric(15,3), ok boolean, d date, ts timestamp, tm time, f double precision)");
    }
    TestDatabases dbs_;
};

// A NULL is read as the empty value of the requested type instead of raising an error, so these
// readers alone cannot tell a NULL price from a price of 0.
TEST_F(DbTest, NullsReadAsEmptyZeroFalseAndTheZeroDate) {
    dbs_.ExecErp("INSERT INTO t (id) VALUES (NULL)");
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT * FROM t");
    ASSERT_EQ(rs.RecordCount(), 1);
    EXPECT_EQ(rs.FieldByName("code").AsString(), "");
    EXPECT_EQ(rs.FieldByName("id").AsInteger(), 0);
    EXPECT_EQ(rs.FieldByName("price").AsMoney(), Money());
    EXPECT_EQ(rs.FieldByName("f").AsFloat(), 0.0);
    EXPECT_FALSE(rs.FieldByName("ok").AsBoolean());
    EXPECT_TRUE(rs.FieldByName("ts").AsDateTime().IsZero());
    // Day zero formats as an ordinary-looking day, not as blank text, so code that wants a blank
    // has to ask IsZero first.
    EXPECT_EQ(FormatShortDate(rs.FieldByName("d").AsDateTime()), "30/12/1899");
}

TEST_F(DbTest, ValuesKeepTheirFormAndColumnNamesIgnoreCase) {
    // AsString follows the regional format: with pt-BR the price 46.5549 becomes "46,5549", while
    // Money::ToString keeps the point. The format is set here so that the expected commas do not
    // depend on what was active before.
    SetRegional(*RegionalFormat::ByName("pt-BR"));
    dbs_.ExecErp(
        "INSERT INTO t VALUES (42, '123', 'Óleo', 46.5549, 1.5, true, '2026-12-13', "
        "'2026-12-13 08:30:05.250', '14:05:09', 0.1)");
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT * FROM t");
    EXPECT_EQ(rs.FieldByName("CODE").AsString(), "123   ") << "char(n) keeps its blanks";
    EXPECT_EQ(rs.FieldByName("Name").AsString(), "Óleo");
    EXPECT_EQ(rs.FieldByName("price").AsMoney().ToString(), "46.5549");
    EXPECT_EQ(rs.FieldByName("price").AsString(), "46,5549");
    EXPECT_EQ(rs.FieldByName("qty").AsFloat(), 1.5);
    // numeric(15,3) holds this as 1.500; the text form is expected to drop the trailing zeros.
    EXPECT_EQ(rs.FieldByName("qty").AsString(), "1,5");
    EXPECT_EQ(rs.FieldByName("id").AsString(), "42");
    EXPECT_TRUE(rs.FieldByName("ok").AsBoolean());
    EXPECT_EQ(rs.FieldByName("d").AsDateTime(), DateTime::FromDate(2026, 12, 13));
    EXPECT_EQ(rs.FieldByName("ts").AsDateTime(), DateTime::FromParts(2026, 12, 13, 8, 30, 5, 250));
    EXPECT_EQ(rs.FieldByName("tm").AsDateTime(), DateTime::FromTime(14, 5, 9));
    // 0.1 has no exact binary form, so this equality holds only if the double crosses the wire
    // without losing digits.
    EXPECT_EQ(rs.FieldByName("f").AsFloat(), 0.1);
    try {
        rs.FieldByName("nope");
        FAIL() << "a missing column must be an error";
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nope"));
    }
}

// One Query is used for three statements. A new Sql call replaces the text together with its
// parameter names, and names match in any case: "NAME" fills :name.
TEST_F(DbTest, ParametersAreBoundByNameWithTheirTypes) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("INSERT INTO t (id, code, name, price, ok, d, ts, tm)")
        .Add("VALUES (:id, :code, :name, :price, :ok, :d, :ts, :tm)");
    q.SetInteger("id", 7).SetText("code", "000123").SetText("NAME", "").SetMoney("price", *Money::Parse("12.3456"));
    q.SetBoolean("ok", true).SetDate("d", DateTime::FromDate(2024, 2, 29));
    // The 6 ms checks zero padding: written as ".6" instead of ".006" it would come back as 600
    // ms.
    q.SetDateTime("ts", DateTime::FromParts(2026, 1, 2, 3, 4, 5, 6)).SetTime("tm", DateTime::FromTime(23, 59, 58));
    EXPECT_EQ(q.Execute(), 1);
    EXPECT_EQ(dbs_.CountErp("t", "name = '' AND name IS NOT NULL"), 1) << "the empty text is not NULL";

    // :i stands twice in the text but is set once. Both places must receive 7; the row matches
    // through the first comparison, as the second asks for id 8.
    q.Sql("SELECT * FROM t WHERE code = :c AND (id = :i OR id = :i + 1) AND price = :p");
    q.SetText("c", "000123").SetInteger("i", 7).SetMoney("p", *Money::Parse("12.3456"));
    db::ResultSet& rs = q.Open();
    ASSERT_EQ(rs.RecordCount(), 1);
    EXPECT_EQ(rs.FieldByName("ts").AsDateTime(), DateTime::FromParts(2026, 1, 2, 3, 4, 5, 6));
    EXPECT_EQ(rs.FieldByName("tm").AsDateTime(), DateTime::FromTime(23, 59, 58));
    EXPECT_EQ(rs.FieldByName("d").AsDateTime(), DateTime::FromDate(2024, 2, 29));
    EXPECT_THROW(q.SetText("missing", "x"), EDatabaseError);

    // A value cannot change the statement.
    q.Sql("SELECT count(*) AS n FROM t WHERE name = :n");
    // Pasted into the text, this value would give name = '' OR '1'='1' and count the stored row.
    // Bound as a value it is compared as a whole with the name, and the count is 0.
    q.SetText("n", "' OR '1'='1");
    EXPECT_EQ(q.Open().FieldByName("n").AsInteger(), 0);
}

TEST_F(DbTest, AFailedWriteLeavesNothingBehind) {
    try {
        db::Connection c(db::kErp);
        // Declared after the connection, so it is destroyed first and can still roll back on a
        // live session when the third insert throws past Commit.
        db::TxGuard tx(c);
        c.Execute("INSERT INTO t (id) VALUES (1)");
        c.Execute("INSERT INTO t (id) VALUES (2)");
        c.Execute("INSERT INTO missing_table VALUES (3)");
        tx.Commit();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing_table")) << "the server's message is carried";
        EXPECT_EQ(e.SqlState(), "42P01");
    }
    EXPECT_EQ(dbs_.CountErp("t"), 0);
    // A connection dropped in the middle of a transaction rolls it back too, and the session it
    // gives back is clean.
    {
        db::Connection c(db::kErp);
        c.StartTransaction();
        c.Execute("INSERT INTO t (id) VALUES (4)");
    }
    EXPECT_EQ(dbs_.CountErp("t"), 0);
    // Were the session handed back with its transaction still open, the next insert would join it
    // and the count from outside would be 0 instead of 1.
    db::Connection c(db::kErp);
    c.Execute("INSERT INTO t (id) VALUES (5)");  // auto-commit
    EXPECT_EQ(dbs_.CountErp("t"), 1);
}

TEST_F(DbTest, ACommitThatTheServerRefusesIsNotSuccess) {
    dbs_.ExecErp(
        "CREATE TABLE u (id integer UNIQUE DEFERRABLE INITIALLY DEFERRED); INSERT INTO u VALUES (1)");
    db::Connection c(db::kErp);
    db::TxGuard tx(c);
    // The constraint is deferred, so the duplicate passes here and is found during COMMIT. That
    // makes Commit itself the failing call, and a caller that ignored its error would believe in a
    // row that does not exist.
    c.Execute("INSERT INTO u VALUES (1)");
    EXPECT_THROW(tx.Commit(), EDatabaseError);
    EXPECT_EQ(dbs_.CountErp("u"), 1);
}

// A commit whose session is lost is in doubt, and names the server process that ran it, so that
// the caller can wait until the server is done with it before reading the outcome back. libpq
// forgets the process of a lost connection: without the name, the wait returned at once and a
// sale was read back as not stored while its fate was still unknown.
TEST_F(DbTest, ACommitInDoubtNamesTheServerProcessThatRanIt) {
    db::Connection c(db::kErp);
    db::TxGuard tx(c);
    // Read on the very session that will commit, since the exception has to name this process.
    const std::string pid = c.Open("SELECT pg_backend_pid()").FieldAt(0).AsString();
    c.Execute("INSERT INTO t (id) VALUES (1)");
    AdminExec("postgres", "SELECT pg_terminate_backend(" + pid + ")");
    try {
        tx.Commit();
        ADD_FAILURE() << "the commit of a lost session reported success";
    } catch (const ECommitInDoubt& e) {
        EXPECT_EQ(std::to_string(e.BackendPid()), pid);
    }
    // The wait comes before the count: once the process is gone, its transaction can no longer
    // change the result.
    EXPECT_TRUE(db::AwaitOutcome(db::kErp, std::stoi(pid)));
    EXPECT_EQ(dbs_.CountErp("t"), 0);
}

// With two sessions, two threads could each hold an outer connection and wait for an inner one
// that neither will release. Nested requests must therefore get a session beyond the pool size.
// The 20000 ms wait leaves time for 24 threads to queue without running into the deadline.
TEST_F(DbTest, NestedOperationsNeverDeadlockAnExhaustedPool) {
    dbs_.Register({.enabled = true, .size = 2, .waitMs = 20000, .statementTimeoutMs = 5000});
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 24; ++i) {
        // i is captured by value because the loop changes it while threads run; the counters are
        // captured by reference and outlive the join.
        threads.emplace_back([&, i] {
            try {
                for (int k = 0; k < 5; ++k) {
                    db::Connection outer(db::kErp);
                    db::TxGuard tx(outer);
                    outer.Execute("INSERT INTO t (id) VALUES (" + std::to_string(i) + ")");
                    {
                        // An inner operation of the same definition (a sequence, an audit row).
                        db::Connection inner(db::kErp);
                        inner.Open("SELECT pg_sleep(0.005)");
                        db::Connection innermost(db::kFrontEnd);
                        innermost.Open("SELECT 1");
                    }
                    tx.Commit();
                }
                ++done;
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(done, 24);
    EXPECT_EQ(dbs_.CountErp("t"), 24 * 5);
    for (const auto& s : db::ConnectionManager::Instance().Stats()) EXPECT_EQ(s.inUse, 0) << s.definition;
}

TEST_F(DbTest, WaitingForASessionHasADeadline) {
    dbs_.Register({.enabled = true, .size = 1, .waitMs = 200, .statementTimeoutMs = 5000});
    db::Connection holder(db::kErp);
    // A session is taken at the first statement, not when the Connection is built, so this query
    // is what empties the pool. The second request comes from another thread because a nested one
    // on this thread could be given an extra session.
    holder.Open("SELECT 1");
    std::string error;
    std::thread other([&] {
        try {
            db::Connection c(db::kErp);
            c.Open("SELECT 1");
        } catch (const EDatabaseError& e) {
            error = e.what();
        }
    });
    other.join();
    EXPECT_THAT(error, HasSubstr("200 ms"));
    for (const auto& s : db::ConnectionManager::Instance().Stats())
        EXPECT_EQ(s.timedOut, s.definition == db::kErp ? 1u : 0u) << s.definition;
}

TEST_F(DbTest, AStaleSessionIsReconnectedOnItsNextUse) {
    std::string pid;
    {
        db::Connection c(db::kErp);
        pid = c.Open("SELECT pg_backend_pid()").FieldAt(0).AsString();
    }
    AdminExec("postgres", "SELECT pg_terminate_backend(" + pid + ")");
    // pg_terminate_backend only sends a signal, so the loop polls for up to 50 x 20 ms until the
    // process is gone. Otherwise the old session might still answer.
    for (int i = 0; i < 50 && AdminQueryValue("postgres", "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    db::Connection c(db::kErp);
    EXPECT_NE(c.Open("SELECT pg_backend_pid()").FieldAt(0).AsString(), pid);
}

TEST_F(DbTest, WithoutThePoolEachOperationHasItsOwnSession) {
    dbs_.Register({.enabled = false});
    std::string a, b;
    {
        db::Connection c(db::kErp);
        a = c.Open("SELECT pg_backend_pid()").FieldAt(0).AsString();
    }
    {
        db::Connection c(db::kErp);
        b = c.Open("SELECT pg_backend_pid()").FieldAt(0).AsString();
    }
    EXPECT_NE(a, b);
    // A closed session's server process leaves the activity view a moment after the close.
    const std::string open = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dbs_.Erp() + "'";
    for (int i = 0; i < 50 && AdminQueryValue("postgres", open) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(AdminQueryValue("postgres", open), "0");
    // A session that cannot be opened is not counted as in use.
    auto& m = db::ConnectionManager::Instance();
    m.AddConnectionDef(db::kErp, "PG", {"DriverID=PG", "Database=x", "Server=127.0.0.1", "Port=1"});
    // Three failures, so that a count not taken back would add up to 3.
    for (int i = 0; i < 3; ++i) {
        db::Connection c(db::kErp);
        EXPECT_THROW(c.Open("SELECT 1"), EDatabaseError);
    }
    for (const auto& st : m.Stats()) EXPECT_EQ(st.inUse, 0) << st.definition;
}

TEST_F(DbTest, StatementTimeoutAndEmptyServerFailAtUse) {
    dbs_.Register({.enabled = true, .size = 2, .waitMs = 1000, .statementTimeoutMs = 100});
    db::Connection c(db::kErp);
    // The 100 ms limit cancels the two-second sleep. Cancelling a statement leaves the server
    // session alive, which the next query relies on.
    EXPECT_THROW(c.Open("SELECT pg_sleep(2)"), EDatabaseError);
    EXPECT_EQ(c.Open("SELECT 1 AS one").FieldByName("one").AsInteger(), 1) << "the session stays usable";

    auto& m = db::ConnectionManager::Instance();
    m.Close();
    m.AddConnectionDef(db::kErp, "PG", {"DriverID=PG", "Database=", "Server=", "Port=5432"});
    m.Open();  // registration itself does not fail
    db::Connection empty(db::kErp);
    try {
        empty.Open("SELECT 1");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("no server address"));
    }
}

namespace {
// A single list of type and name pairs feeds both macros in TRow, so members and field
// descriptions cannot drift apart. The field absent has no column in t and must keep its empty
// value.
#define TROW_FIELDS(F) F(std::int32_t, id) F(std::string, code) F(Money, price) F(DateOnly, d) F(std::string, absent)
struct TRow {
    TROW_FIELDS(REC_MEMBER)
    REC_FIELDS(TROW_FIELDS)
};
}  // namespace

TEST_F(DbTest, RecordsReadFromColumnsOfTheSameName) {
    dbs_.ExecErp("INSERT INTO t (id, code, price, d) VALUES (2, 'B', 1.5, '2026-01-02'), (1, 'A', NULL, NULL)");
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT ID, code, price, d FROM t ORDER BY id");
    auto rows = ReadAll<TRow>(rs);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(ToJson(rows), R"([{"id":1,"code":"A     ","price":0,"d":null,"absent":""},)"
                            R"({"id":2,"code":"B     ","price":1.5,"d":"2026-01-02","absent":""}])");
}

TEST_F(DbTest, ExtraSessionsOfNestedOperationsAreBounded) {
    dbs_.Register({.enabled = true, .size = 2, .waitMs = 300, .statementTimeoutMs = 5000});
    // Five operations nested in one another: two counted sessions, two extras, and the fifth
    // waits for one of them (and gives up at the deadline) instead of opening a sixth.
    std::vector<std::unique_ptr<db::Connection>> nest;
    std::string error;
    try {
        for (int i = 0; i < 5; ++i) {
            // The fifth object enters the vector before its Open throws, which is why the size is
            // 5 although four sessions exist.
            nest.push_back(std::make_unique<db::Connection>(db::kErp));
            nest.back()->Open("SELECT 1");
        }
    } catch (const EDatabaseError& e) {
        error = e.what();
    }
    EXPECT_THAT(error, HasSubstr("300 ms"));
    EXPECT_EQ(nest.size(), 5u);
    EXPECT_EQ(AdminQueryValue("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dbs_.Erp() + "'"),
              "4");
    for (const auto& s : db::ConnectionManager::Instance().Stats())
        if (s.definition == db::kErp) {
            EXPECT_EQ(s.extras, 2);
        }
    nest.clear();
    for (const auto& s : db::ConnectionManager::Instance().Stats()) EXPECT_EQ(s.extras, 0) << s.definition;
}

TEST_F(DbTest, AFullStatementCacheInAFailedTransactionLeavesTheSessionUsable) {
    dbs_.Register({.enabled = true, .size = 1, .waitMs = 3000, .statementTimeoutMs = 5000});
    {
        // One session: BEGIN and 511 statements fill its cache; the last one fails the transaction,
        // and the next new statement finds the cache full inside it.
        db::Connection c(db::kErp);
        c.StartTransaction();
        // Texts must differ to take separate cache entries. BEGIN, these 510 and the division make
        // 512.
        for (int i = 0; i < 510; ++i) c.Open("SELECT " + std::to_string(i) + " AS n");
        EXPECT_THROW(c.Open("SELECT 1/0"), EDatabaseError);
        EXPECT_THROW(c.Open("SELECT 'new' AS n"), EDatabaseError) << "a statement in the failed transaction";
    }  // rolled back as the connection goes
    db::Connection c(db::kErp);
    EXPECT_EQ(c.Open("SELECT 'afterwards' AS n").FieldAt(0).AsString(), "afterwards");
    // This text already ran inside the loop, so it also checks that a statement prepared before
    // the rollback can be used again.
    EXPECT_EQ(c.Open("SELECT 7 AS n").FieldAt(0).AsString(), "7");
}
