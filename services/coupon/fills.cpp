#include "services/coupon/fills.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace {
// Inserts the current row of `rs` into `table`, every column as the text PostgreSQL gave.
void InsertRow(db::Connection& c, const std::string& table, const db::ResultSet& rs) {
    std::string cols, params;
    for (int i = 0; i < rs.FieldCount(); ++i) {
        if (i) {
            cols += ", ";
            params += ", ";
        }
        cols += fmt::format("\"{}\"", rs.FieldName(i));
        params += fmt::format(":c{}", i);
    }
    db::Query q(c);
    q.Sql(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, params));
    for (int i = 0; i < rs.FieldCount(); ++i) {
        if (rs.IsNull(i)) q.SetNull(fmt::format("c{}", i));
        else q.SetText(fmt::format("c{}", i), rs.Value(i));
    }
    q.Execute();
}
}  // namespace

std::optional<MovedFill> MoveFill(db::Connection& fe, std::int32_t numaba, const std::string& from,
                                  const std::string& to, const FillClaim& claim, const FillStatement& copy,
                                  const FillStatement& console) {
    db::TxGuard tx(fe);
    MovedFill m;
    m.numaba = numaba;
    m.from = from;
    m.to = to;
    {
        // Claimed under a row lock: a concurrent move of the same fill waits, then finds nothing.
        db::Query q(fe);
        q.Sql(fmt::format("SELECT A.* FROM {} A JOIN arqbombas B ON A.codbom = B.codbom "
                          "JOIN arqtanques C ON B.codtan = C.codtan WHERE A.numaba = :numaba{} FOR UPDATE OF A",
                          from, claim.where.empty() ? "" : " AND (" + claim.where + ")"));
        q.SetInteger("numaba", numaba);
        if (claim.bind) claim.bind(q);
        m.fromRow = std::move(q.Open());
    }
    if (m.fromRow.IsEmpty()) {
        tx.Commit();
        return std::nullopt;
    }
    db::Query ins(fe);
    copy(ins, m.fromRow);
    ins.SetInteger("numaba", numaba);
    ins.Execute();
    db::Query del(fe);
    del.Sql(fmt::format("DELETE FROM {} WHERE numaba = :numaba", from)).SetInteger("numaba", numaba);
    del.Execute();
    db::Query before(fe);
    before.Sql("SELECT * FROM arqconsole WHERE numaba = :numaba").SetInteger("numaba", numaba);
    m.console = std::move(before.Open());
    db::Query upd(fe);
    console(upd, m.fromRow);
    upd.SetInteger("numaba", numaba);
    upd.Execute();
    try {
        tx.Commit();
    } catch (const ECommitInDoubt& lost) {
        // Moved or not: the fill is in one table or the other once the server is done with it.
        if (!db::AwaitOutcome(db::kFrontEnd, lost.BackendPid())) throw;
        db::Connection check(db::kFrontEnd);
        db::Query q(check);
        q.Sql(fmt::format("SELECT 1 FROM {} WHERE numaba = :numaba", to)).SetInteger("numaba", numaba);
        if (q.Open().IsEmpty()) return std::nullopt;
    }
    return m;
}

namespace {
// Failures that say nothing about the statement: the server was out of reach, going down or not
// yet up. Worth trying again.
bool OutOfReach(const EDatabaseError& e) {
    const std::string& state = e.SqlState();
    return state.empty() || state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}
constexpr auto kPutBackPatience = std::chrono::seconds(30);
}  // namespace

void PutBack(db::Connection& fe, const MovedFill& fill) {
    // The fill must not stay moved for a sale that does not exist: while the server is out of reach
    // (a restart, say) putting back is tried again, on a session of its own each time (the one
    // that failed may be the reason for putting back).
    const auto deadline = std::chrono::steady_clock::now() + kPutBackPatience;
    for (;;) {
        try {
            db::Connection c(fe.Definition());
            db::TxGuard tx(c);
            db::Query del(c);
            del.Sql(fmt::format("DELETE FROM {} WHERE numaba = :numaba", fill.to)).SetInteger("numaba", fill.numaba);
            if (del.Execute() == 0) return;  // not there (any more): back already, nothing to undo
            InsertRow(c, fill.from, fill.fromRow);
            db::Query dc(c);
            dc.Sql("DELETE FROM arqconsole WHERE numaba = :numaba").SetInteger("numaba", fill.numaba);
            dc.Execute();
            if (!fill.console.IsEmpty()) InsertRow(c, "arqconsole", fill.console);
            try {
                tx.Commit();
                return;
            } catch (const ECommitInDoubt& lost) {
                // Back or not: once the server is done with it, the next try finds out (the fill is
                // no longer in `to` when it is back).
                db::AwaitOutcome(fe.Definition(), lost.BackendPid(), kPutBackPatience);
            }
        } catch (const EDatabaseError& e) {
            if (!OutOfReach(e) || std::chrono::steady_clock::now() >= deadline) {
                spdlog::error("fill {} could not be put back into {}: {}", fill.numaba, fill.from, e.what());
                return;
            }
            spdlog::warn("fill {} not put back into {} yet, trying again: {}", fill.numaba, fill.from, e.what());
        } catch (const std::exception& e) {
            spdlog::error("fill {} could not be put back into {}: {}", fill.numaba, fill.from, e.what());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
