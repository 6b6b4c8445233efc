#include "services/coupon/fills.h"

#include <fmt/format.h>

std::optional<MovedFill> MoveFill(db::Connection& fe, std::int32_t numaba, const std::string& from,
                                  const std::string& to, const FillClaim& claim, const FillMoveFor& forSale,
                                  const FillStatement& copy, const FillStatement& console) {
    db::TxGuard tx(fe);
    MovedFill m;
    m.numaba = numaba;
    db::ResultSet fromRow;
    {
        // Claimed under a row lock: a concurrent move of the same fill waits, then finds nothing.
        db::Query q(fe);
        q.Sql(fmt::format("SELECT A.* FROM {} A JOIN arqbombas B ON A.codbom = B.codbom "
                          "JOIN arqtanques C ON B.codtan = C.codtan WHERE A.numaba = :numaba{} FOR UPDATE OF A",
                          from, claim.where.empty() ? "" : " AND (" + claim.where + ")"));
        q.SetInteger("numaba", numaba);
        if (claim.bind) claim.bind(q);
        fromRow = std::move(q.Open());
    }
    if (fromRow.IsEmpty()) {
        tx.Commit();
        return std::nullopt;
    }
    m.pump = {fromRow.FieldByName("qtdlit").AsFloat(), fromRow.FieldByName("leiini").AsFloat(),
              fromRow.FieldByName("leifin").AsFloat()};
    m.record = fill_journal::Record(fe, numaba, forSale.numorc, forSale.op, from, to, forSale.terminal);
    db::Query ins(fe);
    copy(ins, fromRow);
    ins.SetInteger("numaba", numaba);
    ins.Execute();
    db::Query del(fe);
    del.Sql(fmt::format("DELETE FROM {} WHERE numaba = :numaba", from)).SetInteger("numaba", numaba);
    del.Execute();
    db::Query upd(fe);
    console(upd, fromRow);
    upd.SetInteger("numaba", numaba);
    upd.Execute();
    try {
        tx.Commit();
    } catch (const ECommitInDoubt& lost) {
        // Moved or not: the fill is in one table or the other once the server is done with it
        // (and its journal record with it).
        if (!db::AwaitOutcome(db::kFrontEnd, lost.BackendPid())) throw;
        db::Connection check(db::kFrontEnd);
        db::Query q(check);
        q.Sql(fmt::format("SELECT 1 FROM {} WHERE id = :id", fill_journal::kTable)).SetInteger("id", m.record);
        if (q.Open().IsEmpty()) throw;  // not moved: the caller's failure, not the fill's
    }
    return m;
}
