// DAV instalments, the discounts of a payment method per number of instalments, the discount
// releases of a DAV and the conditional DAV of a client. The server stores and returns what the
// tables hold; it computes no instalment or discount.
#include <cmath>

#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/sql_filter.h"
#include "services/dav/dav.h"
#include "services/dav/dav_common.h"

namespace {
// xdescparcela01 to xdescparcela48, each 0 when empty.
std::string ColunasDescontos() {
    std::string cols;
    for (int i = 1; i <= 48; ++i) {
        if (i > 1) cols += ", ";
        // For i = 7 this gives COALESCE(xdescparcela07, 0) AS xdescparcela07: two digits in both
        // places, and the alias gives the computed value its column name back.
        cols += fmt::format("COALESCE(xdescparcela{0:02}, 0) AS xdescparcela{0:02}", i);
    }
    return cols;
}
}  // namespace

RecordsJson<TDavParcelas> TDavService::GetParcelasDav(const std::string& pNumOrc, const std::string& pNumDav) {
    const std::int32_t numorc = dav::Inteiro(pNumOrc);
    const std::int32_t numdav = dav::Inteiro(pNumDav);
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT numdav, numorc, datven, numparc, numdoc, valdoc, idempresa FROM arqdavparcelas "
          "WHERE numorc = :numorc AND numdav = :numdav");
    q.SetInteger("numorc", numorc).SetInteger("numdav", numdav);
    return RowsJson<TDavParcelas>(q.Open());
}

// Stores one instalment. A date that cannot be read throws EConvertError before the database is
// touched; an amount out of range or a failure in the transaction returns false. True means the
// instalment is in the table, whether this call or an earlier one put it there.
bool TDavService::InsertParcelasDAV(const std::string& pNumOrc, const std::string& pNumDav,
                                    const std::string& pDatVen, const std::string& pNumParc,
                                    const std::string& pNumDoc, const std::string& pValdoc) {
    // The date may come with dashes: 15-03-2024 is parsed as 15/03/2024, and the error text quotes
    // the changed form.
    std::string data = pDatVen;
    for (char& ch : data)
        if (ch == '-') ch = '/';
    const auto datven = ParseRegionalDate(data);
    if (!datven) throw EConvertError(fmt::format("'{}' is not a valid date and time", data));
    const std::int32_t numorc = dav::InteiroOu(pNumOrc, 0);
    const std::int32_t numdav = dav::InteiroOu(pNumDav, 0);
    const std::int32_t numparc = dav::InteiroOu(pNumParc, 1);
    // An amount that cannot be read counts as 0, and so does infinity or NaN. NaN has to go before
    // the range check, because comparing it with 1e11 is false and would let it through.
    double lido = ParseRegionalDecimal(pValdoc).value_or(0);
    if (!std::isfinite(lido)) lido = 0;
    if (std::fabs(lido) >= 1e11) return false;  // more than the column holds
    const Money valdoc = Money::FromDouble(lido);
    try {
        db::Connection c(db::kErp);
        db::TxGuard tx(c);
        // A device that lost the answer sends the same instalment again: under the header's row
        // lock it finds the row it already stored and adds nothing.
        db::Query lock(c);
        // The result is not read; the query is there for the lock, which lasts until the
        // transaction ends and so covers both the search and the insert.
        lock.Sql("SELECT 1 FROM arqdav WHERE numorc = :numorc AND numdav = :numdav FOR UPDATE");
        lock.SetInteger("numorc", numorc).SetInteger("numdav", numdav).Open();
        db::Query same(c);
        // All six values must agree: instalment 2 sent again with 100.50 in place of 100.00 is
        // inserted as another row.
        same.Sql("SELECT 1 FROM arqdavparcelas WHERE numorc = :numorc AND numdav = :numdav AND numparc = :numparc "
                 "AND numdoc = :numdoc AND datven = :datven AND valdoc = :valdoc LIMIT 1");
        same.SetInteger("numorc", numorc).SetInteger("numdav", numdav).SetInteger("numparc", numparc);
        same.SetText("numdoc", FitColumn(db::kErp, "arqdavparcelas", "numdoc", pNumDoc));
        same.SetDate("datven", *datven).SetMoney("valdoc", valdoc);
        if (same.Open().IsEmpty()) {
            RowWriter row(c, "arqdavparcelas");
            row.Int("numdav", numdav).Int("numorc", numorc).Date("datven", *datven).Int("numparc", numparc);
            row.Text("numdoc", pNumDoc).MoneyValue("valdoc", valdoc);
            row.Insert();
        }
        tx.Commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Removes the instalments of every DAV under this numorc, since numdav is not in the condition.
// Finding nothing to delete still gives true; a failure is thrown as Error, so false is never
// returned.
bool TDavService::DeletarParcelasOrc(const std::string& pNumOrc) {
    try {
        db::Connection c(db::kErp);
        db::Query q(c);
        q.Sql("DELETE FROM arqdavparcelas WHERE numorc = :numorc").SetInteger("numorc", dav::InteiroOu(pNumOrc, 0));
        q.Execute();
        return true;
    } catch (const std::exception& e) {
        throw Error(fmt::format("Error ao deletar parcela orçamento: {}\r{}", pNumOrc, e.what()));
    }
}

RecordsJson<TDescParcelasForPg> TDavService::GetDescontoPorParcela(const std::string& pDesForPg) {
    // Only the bound name changes between calls, so the column list is put together once, at the
    // first call.
    static const std::string kSql = "SELECT " + ColunasDescontos() + " FROM arqforpg WHERE desforpg = :desforpg";
    try {
        db::Connection c(db::kErp);
        db::Query q(c);
        q.Sql(kSql).SetText("desforpg", pDesForPg);
        return RowsJson<TDescParcelasForPg>(q.Open());
    } catch (const std::exception& e) {
        throw Error(std::string("Error Message") + e.what());
    }
}

RecordsJson<TLibDescontos> TDavService::GetConsLibDescontoPorNumorc(const std::string& pNumOrc) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT codforpg, desforpg, condicoes, numparc, vrtotal, despec FROM arqlibdescontos WHERE numorc = :numorc");
    q.SetInteger("numorc", dav::InteiroOu(pNumOrc, 0));
    return RowsJson<TLibDescontos>(q.Open());
}

std::string TDavService::ClienteTemCondicional(const std::string& pCodCli) {
    db::Connection c(db::kErp);
    db::Query q(c);
    // Only existence matters, so one matching row is enough and no column of it is read.
    q.Sql("SELECT 1 FROM arqdav WHERE codcli = :codcli AND codtipdav = '04' AND sitdav = 'P' LIMIT 1");
    q.SetText("codcli", pCodCli);
    return dav::Resultado(!q.Open().IsEmpty(), "");
}
