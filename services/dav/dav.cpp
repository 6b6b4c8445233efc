// The DAV header: creation, the update with the values the device computed, the list of open
// DAVs, the situation and the release to the handhelds.
#include "services/dav/dav.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/sql_filter.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"
#include "services/coupon/cupom.h"
#include "services/dav/dav_common.h"
#include "services/nfce/dmnfce.h"

namespace dav {
// Creates DAV headers with zero amounts, overwrites them later with the values a caller supplies,
// and answers queries about them. IncluirDav draws both numbers of a header, and EditarDav finds
// the row only by the two together. ModoPedido settles the kind given at creation and whether
// GetDav limits its list to the movement date. The writing methods turn a database error into a
// FALSE text, while the reading ones let exceptions reach their caller. The integer and result
// helpers in `dav` also serve the item code.
bool ModoPedido() { return TParametroSistemaService::GetParametroSistema().gradeorcamento == "FRIGO"; }

// The text is parsed as 64 bits first, so a value that only fails to fit 32 bits is caught before
// the narrowing cast. "2147483647" passes; "2147483648" parses, fails the range test and raises.
std::int32_t Inteiro(const std::string& text) {
    std::int64_t v = 0;
    if (!ParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX)
        throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
    return static_cast<std::int32_t>(v);
}

// Zero and negative numbers are valid results here; only unreadable or out-of-range text takes the
// fallback.
std::int32_t InteiroOu(const std::string& text, std::int32_t fallback) {
    std::int64_t v = 0;
    if (!ParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return fallback;
    return static_cast<std::int32_t>(v);
}

std::string Resultado(bool ok, std::string_view mensagem) {
    std::string t = ok ? R"({"result":"TRUE","mensagem":")" : R"({"result":"FALSE","mensagem":")";
    // The message may carry the text of an exception, quotes included, so it is escaped before it
    // goes between the fixed JSON pieces.
    AppendJsonEscaped(t, mensagem);
    return t + "\"}";
}
}  // namespace dav

namespace {
// The cast keeps the first eight characters of the time, hh:mm:ss, and the alias gives the column
// its name back after the cast.
constexpr const char* kConsDavColumns =
    "numorc, numdav, CAST(hororc AS varchar(8)) AS hororc, datorc, codcli, nomcli, mobile, codven, nomvenabe, "
    "vrtotal, vrdesconto, vrliquido, vrvista, vrprazo, codtipdav, codforpg, desforpg, condicoes, codmuncli, muncli, "
    "estcli, cepcli, procli, endcli, baicli, foncli, inscli, cgccli, cpfcli, numend, numparc, financeiromes, "
    "totparcelas, nivel, totpec, totmao, totcomvista, totcomprazo, desmao, despec, perdescpec, perdesc, melhordia, "
    "pagoporfinanceira, tipret, datetg, destipdav";

// The client columns of a header: as the DAV holds them, or as the client register has them.
// clang-format off
#define CLIENTEDAV_FIELDS(F) \
    F(std::string, nomcli) \
    F(std::string, codmuncli) \
    F(std::string, muncli) \
    F(std::string, estcli) \
    F(std::string, cepcli) \
    F(std::string, endcli) \
    F(std::string, baicli) \
    F(std::string, foncli) \
    F(std::string, inscli) \
    F(std::string, cgccli) \
    F(std::string, cpfcli) \
    F(std::string, numend)
// clang-format on
struct ClienteDav {
    // Members and field iteration come from the same list. EditarDav uses each field name as a
    // column of its UPDATE, so a name added to the list must exist in `arqdav` and be selected by
    // both client queries.
    CLIENTEDAV_FIELDS(REC_MEMBER)
    REC_FIELDS(CLIENTEDAV_FIELDS)
};
constexpr const char* kClienteDoDav =
    "SELECT nomcli, codmuncli, muncli, estcli, cepcli, endcli, baicli, foncli, inscli, cgccli, cpfcli, numend "
    "FROM arqdav WHERE numorc = :numorc AND numdav = :numdav";
// The register calls the municipality code `codmun`; the alias maps it to the member `codmuncli`,
// so both sources fill the same struct.
constexpr const char* kClienteDoCadastro =
    "SELECT nomcli, codmun AS codmuncli, muncli, estcli, cepcli, endcli, baicli, foncli, inscli, cgccli, cpfcli, "
    "numend FROM arqcli WHERE codcli = :codcli LIMIT 1";
constexpr const char* kConsumidor = "999999";

constexpr const char* kIncluirFalse = R"({"result":"FALSE","mensagem":"","numorc":"0"})";
}  // namespace

// Inserts the header under new numbers and answers with `numorc` only after the commit. Amounts,
// digest and state get starting values here; from the body come only the seller, the client's code
// and name, and the price level.
std::string TDavService::IncluirDav(const TDav* pDav) {
    try {
        const bool pedido = dav::ModoPedido();
        db::Connection c(db::kErp);
        db::TxGuard tx(c);
        const DateTime datmov = TParametroSistemaService::RetonarDataMovimento().DateOnly();
        const std::int32_t numcai = TCupomService::RetornarNumCaixa();
        const std::int32_t numdav = TDmNFCe::GerarId("NUMDAV");
        const std::int32_t numorc = TDmNFCe::GerarId("NUMORC");
        // Leaving here writes no row, since the insert comes later; the answer has the same text
        // as the one for a database error.
        if (!pDav || numorc <= 0) return kIncluirFalse;

        const DateTime now = DateTime::Now();
        RowWriter row(c, "arqdav");
        row.Int("numorc", numorc).Int("numdav", numdav).Text("sitdav", "P");
        // Integer division drops the milliseconds: 45296789 becomes 45296000. The zero day part
        // leaves a pure time of day.
        row.Time("hororc", DateTime{0, now.ms / 1000 * 1000});
        // These dates follow the movement date, not the clock. In quote mode GetDav compares
        // `datorc` with the same movement date, so a new quote shows up in the current list.
        row.Date("datorc", datmov).Date("databe", datmov).Date("datult", datmov);
        row.Text("tiporc", "P").Text("condicoes", "?").Text("codven", pDav->codven).Text("nomvenabe", pDav->nomvenabe);
        row.Text("codcli", pDav->codcli).Text("nomcli", ToUpper(FirstCharacters(pDav->nomcli, 35)));
        for (const char* zero : {"vrtotal", "vrdesconto", "vrarredonda", "vrliquido", "vrvista", "vrprazo", "totpec",
                                 "totmao", "despec", "desmao"})
            row.MoneyValue(zero, Money());
        row.Text("tipo", "P").Text("nivel", pDav->nivel).Int("numcai", numcai).Text("titdav", "ORCAMENTO");
        row.Text("codtipdav", pedido ? "02" : "01").Text("destipdav", pedido ? "PEDIDO" : "ORCAMENTO");
        // The digest covers the number, the date and a total of zero. In quote mode
        // AtualizarTotaisDav replaces it after each item change with one that also covers the
        // client and the real total.
        row.Text("hash_d2", GerarMD5(FormatarZeros(numdav, 10) + FormatShortDate(datmov) + FormatarZeros(0, 10)));
        row.Text("davimpresso", "N").Text("mobile", "S").Text("pagoporfinanceira", "N").Text("tipret", "");
        row.Timestamp("datetg", DateTime{});
        row.Insert();
        tx.Commit();
        return fmt::format(R"({{"result":"TRUE","mensagem":"","numorc":"{}"}})", numorc);
    } catch (const std::exception& e) {
        // The cause goes only to the log; the caller receives the fixed FALSE text with an empty
        // message.
        spdlog::warn("DAV not created: {}", e.what());
        return kIncluirFalse;
    }
}

std::string TDavService::EditarDav(const TDav* pDav) {
    if (!pDav) return dav::Resultado(false, "");
    try {
        db::Connection c(db::kErp);
        db::Query q(c);
        q.Sql(kClienteDoDav).SetInteger("numorc", pDav->numorc).SetInteger("numdav", pDav->numdav);
        db::ResultSet& atual = q.Open();
        // This first read proves that the header exists, and it also supplies the client data when
        // the code is kConsumidor.
        if (atual.IsEmpty()) return dav::Resultado(false, "");

        ClienteDav cli;
        // With "999999" the header keeps its stored address and documents, and only the name comes
        // from the body. With any other code all the client columns, the name included, are taken
        // from the register and the body's `nomcli` is ignored.
        if (pDav->codcli != kConsumidor) {
            db::Query reg(c);
            reg.Sql(kClienteDoCadastro).SetText("codcli", pDav->codcli);
            cli = ReadFirst<ClienteDav>(reg.Open());  // a client not found gives empty values
        } else {
            cli = ReadFirst<ClienteDav>(atual);
            cli.nomcli = pDav->nomcli;
        }
        cli.nomcli = FirstCharacters(cli.nomcli, 35);
        cli.muncli = FirstCharacters(cli.muncli, 35);
        cli.endcli = FirstCharacters(cli.endcli, 35);

        db::Query forpg(c);
        forpg.Sql("SELECT desforpg FROM arqforpg WHERE codforpg = :codforpg LIMIT 1");
        forpg.SetText("codforpg", pDav->codforpg);
        db::ResultSet& fp = forpg.Open();
        // An unknown payment form does not stop the update; its description is stored empty.
        const std::string desforpg = fp.IsEmpty() ? std::string() : FirstCharacters(fp.FieldAt(0).AsString(), 35);

        RowWriter upd(c, "arqdav");
        upd.Int("numorc", pDav->numorc).Int("numdav", pDav->numdav).Text("codcli", pDav->codcli);
        cli.ForEachField([&](std::string_view column, const std::string& value) { upd.Text(column, value); });
        // The amounts are stored as sent, with no check against the items. In quote mode the next
        // item change overwrites `vrtotal`, `vrliquido`, `vrvista` and `totpec` with sums of the
        // items.
        upd.Float("vrtotal", pDav->vrtotal).Float("vrdesconto", pDav->vrdesconto).Float("vrliquido", pDav->vrliquido);
        upd.Float("vrvista", pDav->vrvista).Float("vrprazo", pDav->vrprazo);
        upd.Text("codforpg", pDav->codforpg).Text("desforpg", desforpg).Text("condicoes", pDav->condicoes);
        upd.Int("numparc", pDav->numparc).Float("financeiromes", pDav->financeiromes);
        upd.Float("totparcelas", pDav->totparcelas).Text("nivel", pDav->nivel).Float("totpec", pDav->totpec);
        upd.Float("totmao", pDav->totmao).Float("totcomvista", pDav->totcomvista);
        upd.Float("totcomprazo", pDav->totcomprazo).Float("desmao", pDav->desmao).Float("despec", pDav->despec);
        upd.Float("perdescpec", pDav->perdescpec).Float("perdesc", pDav->perdesc).Int("melhordia", pDav->melhordia);
        upd.Text("pagoporfinanceira", "N").Text("tipret", "").Timestamp("datetg", pDav->datetg.DateOnly());
        upd.Text("codtipdav", pDav->codtipdav).Text("destipdav", pDav->destipdav);
        // An empty value counts as printed, whereas a header starts with "N" at creation.
        upd.Text("davimpresso", pDav->davimpresso.empty() ? "S" : pDav->davimpresso);
        upd.Text("visivelmobile", pDav->visivelmobile);
        // The key parameters have names of their own, apart from the `numorc` and `numdav` columns
        // set above.
        upd.Update("numorc = :w_numorc AND numdav = :w_numdav", [&](db::Query& u) {
            u.SetInteger("w_numorc", pDav->numorc).SetInteger("w_numdav", pDav->numdav);
        });
        return dav::Resultado(true, "");
    } catch (const std::exception& e) {
        return dav::Resultado(false, std::string("Falha ao atualizar DAV. ") + e.what());
    }
}

RecordsJson<TConsDav> TDavService::GetDav(const std::string& pFiltro, std::int32_t pNumOrc, std::int32_t pTotReg) {
    // A limit below 1 means 10: 0 and -5 both give 10, while 25 stays 25.
    const std::int32_t limite = pTotReg < 1 ? 10 : pTotReg;
    const bool pedido = dav::ModoPedido();
    CompiledFilter filter;
    if (!Trim(pFiltro).empty()) filter = CompileFilter(pFiltro, {{"", TableColumns(db::kErp, "arqdav")}}, false);

    std::string where = "sitdav = 'P' AND tiporc = 'P'";
    if (!pedido) where += " AND datorc = :datmov";
    // A text filter takes precedence, and `pNumOrc` counts only without one. The bindings below
    // repeat the same conditions, so a clause changed here needs its binding changed too.
    if (!filter.sql.empty()) where += " AND " + filter.sql;
    else if (pNumOrc > 0) where += " AND numorc = :numorc";

    const DateTime datmov = pedido ? DateTime{} : TParametroSistemaService::RetonarDataMovimento().DateOnly();
    db::Connection c(db::kErp);
    db::Query q(c);
    // The descending order is applied before the limit, so a short list holds the highest numbers.
    q.Sql(fmt::format("SELECT {} FROM arqdav WHERE {} ORDER BY numorc DESC LIMIT :limite", kConsDavColumns, where));
    if (!pedido) q.SetDate("datmov", datmov);
    if (filter.sql.empty() && pNumOrc > 0) q.SetInteger("numorc", pNumOrc);
    q.SetInteger("limite", limite);
    filter.Bind(q);
    return RowsJson<TConsDav>(q.Open());
}

std::string TDavService::GetSituacaoDav(const std::string& pNumOrc) {
    const std::int32_t numorc = dav::Inteiro(pNumOrc);
    db::Connection c(db::kErp);
    db::Query q(c);
    // The search uses `numorc` alone, unlike EditarDav, which needs both numbers.
    q.Sql("SELECT sitdav FROM arqdav WHERE numorc = :numorc LIMIT 1").SetInteger("numorc", numorc);
    db::ResultSet& rs = q.Open();
    return rs.IsEmpty() ? std::string() : rs.FieldAt(0).AsString();
}

bool TDavService::DavVisivelParaMobile(const std::string& pNumDav) {
    const std::int32_t numdav = dav::Inteiro(pNumDav);
    db::Connection c(db::kErp);
    db::Query q(c);
    // A missing DAV and one whose flag is anything but 'S', null included, both give false.
    q.Sql("SELECT 1 FROM arqdav WHERE numdav = :numdav AND visivelmobile = 'S' LIMIT 1").SetInteger("numdav", numdav);
    return !q.Open().IsEmpty();
}
