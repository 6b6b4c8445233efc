#include "services/coupon/fills.h"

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
    tx.Commit();
    return m;
}

void PutBack(db::Connection& fe, const MovedFill& fill) {
    try {
        db::TxGuard tx(fe);
        db::Query del(fe);
        del.Sql(fmt::format("DELETE FROM {} WHERE numaba = :numaba", fill.to)).SetInteger("numaba", fill.numaba);
        del.Execute();
        InsertRow(fe, fill.from, fill.fromRow);
        db::Query dc(fe);
        dc.Sql("DELETE FROM arqconsole WHERE numaba = :numaba").SetInteger("numaba", fill.numaba);
        dc.Execute();
        if (!fill.console.IsEmpty()) InsertRow(fe, "arqconsole", fill.console);
        tx.Commit();
    } catch (const std::exception& e) {
        spdlog::error("fill {} could not be put back into {}: {}", fill.numaba, fill.from, e.what());
    }
}
