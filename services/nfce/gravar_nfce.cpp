// A document built by the device: stored as it comes, header, items and payments together, then
// queued for the NFe service.
#include <optional>

#include <fmt/format.h>

#include "records/nfce.h"
#include "server/db.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/text.h"
#include "services/nfce/dmnfce.h"
#include "services/nfce/itens_nfce.h"

namespace {
// Every property but the lists, as a column of the same name and of its own type; date-times as
// dates, a zero date-time or time as NULL.
void Coluna(RowWriter& row, std::string_view name, const std::string& v) { row.Text(name, v); }
void Coluna(RowWriter& row, std::string_view name, std::int32_t v) { row.Int(name, v); }
void Coluna(RowWriter& row, std::string_view name, double v) { row.Float(name, v); }
void Coluna(RowWriter& row, std::string_view name, Money v) { row.MoneyValue(name, v); }
void Coluna(RowWriter& row, std::string_view name, const DateTime& v) {
    if (v.IsZero()) row.Null(name);
    else row.Date(name, v.DateOnly());
}
void Coluna(RowWriter& row, std::string_view name, const TimeOnly& v) {
    if (v.value.IsZero()) row.Null(name);
    else row.Time(name, v.value);
}
template <class T>
void Coluna(RowWriter&, std::string_view, const std::vector<T>&) {}

template <Record R>
void Gravar(db::Connection& c, const std::string& table, const R& r) {
    RowWriter row(c, table);
    r.ForEachField([&](std::string_view name, const auto& value) { Coluna(row, name, value); });
    row.Insert();
}

// Requests for one document wait for each other (generation and intake alike).
void TravarFila(db::Connection& c, std::int32_t numctr) {
    db::Query q(c);
    q.Sql("SELECT pg_advisory_xact_lock(6500, CAST(:numctr AS integer))").SetInteger("numctr", numctr).Open();
}
}  // namespace

void TravarFilaNFCe(db::Connection& c, std::int32_t numctr) { TravarFila(c, numctr); }

namespace {
// The document as it will be stored, or why it cannot be: items and payments belong to the
// header, and every item's NCM is a code the layout takes (dots and blanks dropped, never cut
// by the column).
TArqNFCe Conferido(const TArqNFCe& d) {
    TArqNFCe out = d;
    for (std::size_t i = 0; i < out.Itens.size(); ++i) {
        TArqNFCeItens& it = out.Itens[i];
        if (it.numctr != d.numctr)
            throw Error(fmt::format("O item {} é do documento {}, não do documento {} que o traz: nada foi gravado.",
                                    i + 1, it.numctr, d.numctr));
        const std::optional<std::string> ncm = NcmValido(it.codncm);
        if (!ncm)
            throw Error(fmt::format("O item {} ({}-{} {}) tem o NCM \"{}\", que não tem 8 dígitos: nada foi gravado.",
                                    i + 1, it.codgru, it.codpro, it.nompro, it.codncm));
        it.codncm = *ncm;
    }
    for (std::size_t i = 0; i < out.Pagamentos.size(); ++i)
        if (out.Pagamentos[i].numctr != d.numctr)
            throw Error(fmt::format("O pagamento {} é do documento {}, não do documento {} que o traz: nada foi "
                                    "gravado.",
                                    i + 1, out.Pagamentos[i].numctr, d.numctr));
    return out;
}

// Documents of one sale are written one at a time (the sale's row, when it has one, as the
// generation and the cancellation take it); a cancelled sale gets none, and a sale has one live
// document: another one is refused.
void UmDocumentoPorVenda(db::Connection& c, const TArqNFCe& d) {
    if (d.numorc <= 0) return;
    db::Query q(c);
    q.Sql("SELECT pg_advisory_xact_lock(6501, CAST(:numorc AS integer))").SetInteger("numorc", d.numorc).Open();
    // A cancelled sale gets no document: it would declare sold what the sale gave back.
    q.Sql("SELECT COALESCE(tiporc, '') FROM arqfec WHERE numorc = :numorc FOR UPDATE").SetInteger("numorc", d.numorc);
    db::ResultSet& venda = q.Open();
    if (!venda.IsEmpty() && Trim(venda.FieldAt(0).AsString()) == "C")
        throw Error(fmt::format("A venda {} está cancelada: nada foi gravado.", d.numorc));
    q.Sql("SELECT numctr FROM arqnfc WHERE numorc = :numorc AND COALESCE(nfestatus, '') <> 'C' AND numctr <> :numctr "
          "LIMIT 1");
    q.SetInteger("numorc", d.numorc).SetInteger("numctr", d.numctr);
    db::ResultSet& vivo = q.Open();
    if (!vivo.IsEmpty())
        throw Error(fmt::format("A venda {} já tem a NFC-e de controle {}: nada foi gravado.", d.numorc,
                                vivo.FieldAt(0).AsInteger()));
}
}  // namespace

std::string TDmNFCe::GravarNFCe(const TArqNFCe& pArqNFCe) {
    const TArqNFCe doc = Conferido(pArqNFCe);
    db::Connection c(db::kErp);
    db::TxGuard tx(c);
    UmDocumentoPorVenda(c, doc);
    TravarFila(c, doc.numctr);
    // A document that is already stored under its control number is a repeat of the same send
    // when it belongs to the same sale with the same total; anything else is refused.
    db::Query q(c);
    q.Sql("SELECT numorc, valtotnota FROM arqnfc WHERE numctr = :numctr FOR UPDATE").SetInteger("numctr", doc.numctr);
    db::ResultSet& existente = q.Open();
    if (!existente.IsEmpty()) {
        if (existente.FieldByName("numorc").AsInteger() == doc.numorc &&
            existente.FieldByName("valtotnota").AsMoney() == Money::FromDouble(doc.valtotnota)) {
            tx.Commit();
            return {};
        }
        throw Error(fmt::format("Já existe outro documento NFC-e com o número de controle {}.", doc.numctr));
    }
    Gravar(c, "arqnfc", doc);
    for (const TArqNFCeItens& item : doc.Itens) Gravar(c, "arqnfcitens", item);
    for (const TArqNFCePagamentos& pagamento : doc.Pagamentos) Gravar(c, "arqnfcpagamentos", pagamento);
    tx.Commit();
    return {};
}

void TDmNFCe::EnviarNFCe(std::int32_t pNumCtr, std::int32_t pCodUsu) {
    GravarRemessa(0, pNumCtr, "", "", "", pCodUsu, 1, "ENVIAR NFCE", "", "S");
}

std::int32_t TDmNFCe::GravarRemessa(std::int32_t pCodEmp, std::int32_t pNumCtr, const std::string& pMaqNome,
                                    const std::string& pMaqIp, const std::string& pMaqHd, std::int32_t pCodUsu,
                                    std::int32_t pCodSer, const std::string& pDesSer, const std::string& /*pMotivo*/,
                                    const std::string& pNFCe) {
    db::Connection c(db::kErp);
    try {
        db::TxGuard tx(c);
        TravarFila(c, pNumCtr);
        db::Query q(c);
        q.Sql("SELECT nfestatus FROM arqnfc WHERE numctr = :numctr AND COALESCE(nfestatus, '') IN ('A', 'T', '4') "
              "LIMIT 1");
        if (!q.SetInteger("numctr", pNumCtr).Open().IsEmpty()) {
            // Authorised or final: a repeat of its send queues nothing and keeps its status.
            tx.Commit();
            return 1;
        }
        q.Sql("SELECT 1 FROM srvnfe_arqremessa WHERE numctr = :numctr LIMIT 1").SetInteger("numctr", pNumCtr);
        if (!q.Open().IsEmpty()) {
            tx.Commit();
            return 1;
        }
        const DateTime agora = DateTime::Now();
        RowWriter row(c, "srvnfe_arqremessa");
        row.Int("codemp", pCodEmp).Date("datped", agora.DateOnly());
        row.Text("horped", FirstCharacters(FormatLongTime(agora), 8)).Text("maqnome", pMaqNome);
        row.Text("maqip", pMaqIp).Text("maqhd", pMaqHd).Int("numctr", pNumCtr).Int("codusu", pCodUsu);
        row.Int("codser", pCodSer).Text("desser", pDesSer).Text("situacao", "P").Text("email", "");
        row.Text("cte", "N").Text("mdfe", "N").Text("nfce", pNFCe).Text("bpe", "N");
        row.Insert();
        q.Sql("UPDATE arqnfc SET nfestatus = 'P' WHERE numctr = :numctr").SetInteger("numctr", pNumCtr).Execute();
        tx.Commit();
        return 0;
    } catch (const std::exception& e) {
        throw EDatabaseError(std::string("Erro ao tentar gravar Remessa. \rErro: ") + e.what());
    }
}
