// Card payments: the transaction row and the receivables booked against the card administrator.
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "records/json_writer.h"
#include "server/config.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/sql_filter.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"
#include "services/coupon/cupom.h"
#include "services/nfce/dmnfce.h"

namespace {
// Upper case of Latin letters, accented ones included (à..þ to À..Þ).
std::string UpperLatin(std::string_view s) {
    // Works on UTF-16 units because an accented letter takes two bytes in UTF-8, where a
    // byte-by-byte change of case would break it.
    std::u16string u = Utf8ToUtf16(s);
    for (char16_t& c : u) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) c = static_cast<char16_t>(c - 32);
    }
    return Utf16ToUtf8(u);
}
}  // namespace

// Due date of the first instalment; LancarRecebiveis adds the later ones in steps of 30 days. The
// time of day is dropped first, and a mode not tested here falls through to 30 days after the
// sale.
DateTime PrimeiroVencimento(const DateTime& date, const std::string& mode, int days, bool credit) {
    const DateTime d = date.DateOnly();
    if (mode == "xx_dias_direto") return d.AddDays(days);
    if (mode == "mensal_dia_comb") {
        int y = d.Year();
        int m = static_cast<int>(d.Month());
        // A sale on the due day itself already goes to the next month: with day 10, a sale on 9
        // March falls due on 10 March and one on 10 March on 10 April. December rolls over into
        // January of the next year.
        if (static_cast<int>(d.Day()) >= days) {
            if (++m > 12) m = 1, ++y;
        }
        // Must come before the validity test: a credit agreement due on day 30 gets the last day
        // of February here, where a debit one reaches the test below and throws.
        if (credit && m == 2) return UltimoDiaMes(DateTime::FromDate(y, 2, 1));
        // Day 31 with a sale on 5 April stays in April and throws. The test for days below 1 comes
        // first, so a negative number never reaches the unsigned casts.
        if (days < 1 || !DateTime::IsValidDate(y, static_cast<unsigned>(m), static_cast<unsigned>(days)))
            throw EConvertError(fmt::format("dia {} não existe em {:02}/{}", days, m, y));
        return DateTime::FromDate(y, static_cast<unsigned>(m), static_cast<unsigned>(days));
    }
    return d.AddDays(30);
}

// Document number of instalment `i` of `n`, with the sale number as suffix. For base 123456789012
// and sale 55, a single payment gives 1234567890.55 and the second of three gives 1234567/2.55;
// the base is cut shorter there to make room for the instalment number.
std::string NumeroDocumentoCartao(const std::string& base, int i, int n, std::int32_t numorc) {
    std::string doc = RemoverEspacos(base);
    doc = n == 1 ? FirstCharacters(doc, 10) : FirstCharacters(doc, 7) + "/" + std::to_string(i);
    return doc + "." + std::to_string(numorc);
}

namespace {
// Lock space of the card payments of one sale (see db::LockUntilCommit).
constexpr std::int32_t kLockCardPayment = 0x54454631;
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO"})";

int Parcelas(const TCupomTEF& tef) { return tef.numparc > 0 ? tef.numparc : 1; }

// A refusal of a payment that cannot be right; nothing is written for it.
std::optional<std::string> RecusarPagamento(const TCupomTEF& tef, const TParametroSistema& params) {
    // Runs before an id is drawn or a transaction opened, so a refusal leaves no trace in the
    // database.
    if (tef.valtransacao <= Money())
        return MensagemJson("Valor da transação inválido: deve ser maior que zero.");
    // This also bounds the number of documents the booking loop writes. Zero or a negative count
    // passes here and is treated as one instalment by LancarRecebiveis.
    if (tef.numparc > Settings.maxCardInstalments)
        return MensagemJson(fmt::format("Número de parcelas inválido: {} (o máximo é {}).", tef.numparc,
                                        Settings.maxCardInstalments));
    // The device's date matters only when receivables are booked, as the due dates start from it;
    // the arqtranstef row takes its date from the server.
    if (params.lancartefnocx == "S" && tef.datmov.IsZero())
        return MensagemJson("Data da transação (datmov) não informada.");
    return std::nullopt;
}

// Where the receivables of a card payment go: the payment form chosen for it (the instalment form
// when there are instalments; that one may have no row) and the agreement that receives the form's
// payments. `naoEncontrado` is the answer when the network, the form or the agreement is missing.
struct Convenio {
    std::string naoEncontrado;
    bool temForma = false;
    std::string codforpg, desforpg, tipdebcre, codclir, parcelado;
    std::string codcnv, nomcnv, formaCre, formaDeb;
    int diasCre = 0, diasDeb = 0;
    bool Credito() const { return tipdebcre == "C"; }
};

// The payment form `code` into `v`; false (and no form) when there is no such row.
bool LerForma(db::Connection& c, const std::string& code, Convenio& v) {
    db::Query f(c);
    f.Sql("SELECT codforpg, desforpg, tipdebcre, codclir, codforpgcartaoparcelado FROM arqforpg "
          "WHERE codforpg = :codforpg");
    db::ResultSet& r = f.SetText("codforpg", code).Open();
    v.temForma = !r.IsEmpty();
    auto col = [&](const char* name) { return v.temForma ? r.FieldByName(name).AsString() : std::string(); };
    v.codforpg = col("codforpg"), v.desforpg = col("desforpg"), v.tipdebcre = col("tipdebcre");
    v.codclir = col("codclir"), v.parcelado = Trim(col("codforpgcartaoparcelado"));
    return v.temForma;
}

// Finds the network, the payment form and the agreement of a card payment. Reads only.
Convenio ProcurarConvenio(db::Connection& c, const TCupomTEF& tef) {
    Convenio v;
    const std::string rede = RemoverEspacos(tef.nomrede);
    db::Query q(c);
    q.Sql("SELECT codforpg FROM arqconveniosredes WHERE nomrede = :nomrede").SetText("nomrede", ToUpper(rede));
    db::ResultSet& r = q.Open();
    if (r.IsEmpty()) {
        v.naoEncontrado = MensagemJson("Não foi possível encontrar em ARQCONVENIOSREDES da Rede: " + rede + ".");
        return v;
    }
    if (!LerForma(c, r.FieldAt(0).AsString(), v)) {
        v.naoEncontrado = MensagemJson("Não foi possível encontrar em ARQFORPG da Rede: " + rede + ".");
        return v;
    }
    if (!v.parcelado.empty() && Parcelas(tef) > 1) LerForma(c, v.parcelado, v);
    db::Query a(c);
    a.Sql("SELECT codcnv, nomcnv, FormaVencimentoCre, DiasCre, FormaVencimentodeb, Diasdeb FROM arqconvenios "
          "WHERE codcnv = :codcnv");
    db::ResultSet& cnv = a.SetText("codcnv", v.codclir).Open();
    if (cnv.IsEmpty()) {
        v.naoEncontrado = MensagemJson("Não foi possível encontrar em ARQCONVENIOS o Código: " + RemoverEspacos(v.codclir));
        return v;
    }
    v.codcnv = cnv.FieldByName("codcnv").AsString(), v.nomcnv = cnv.FieldByName("nomcnv").AsString();
    v.formaCre = Trim(cnv.FieldByName("FormaVencimentoCre").AsString());
    v.formaDeb = Trim(cnv.FieldByName("FormaVencimentodeb").AsString());
    v.diasCre = cnv.FieldByName("DiasCre").AsInteger(), v.diasDeb = cnv.FieldByName("Diasdeb").AsInteger();
    return v;
}

// Books the receivables of a card payment against the agreement found: one document per
// instalment, in both agreement-document tables.
void LancarParcelas(db::Connection& c, const TCupomTEF& tef, const TParametroSistema& params, const Convenio& v) {
    const int n = Parcelas(tef);
    const bool credit = v.Credito();
    const DateTime first =
        PrimeiroVencimento(tef.datmov, credit ? v.formaCre : v.formaDeb, credit ? v.diasCre : v.diasDeb, credit);
    // Instalments in cents, halves to even; the last one takes the difference.
    const std::int64_t total = tef.valtransacao.Raw();
    const Money p = Money::FromRaw(RoundHalfEvenToInt(static_cast<long double>(total) / n / 100) * 100);
    const Money last = p - (Money::FromRaw(p.Raw() * n) - tef.valtransacao);
    std::int64_t numpdv = 0;
    if (!ParseInt64(tef.numecf, numpdv))
        throw EConvertError(fmt::format("'{}' is not a valid integer value", tef.numecf));
    const std::string base = params.lancartefdocaut == "D" ? tef.numdoc : tef.numaut;
    for (int i = 1; i <= n; ++i) {
        RowWriter doc(c, "arqdocconvenios");
        doc.Text("codcnv", v.codcnv).Text("nomcnv", v.nomcnv);
        doc.Text("codforpg", v.codforpg).Text("desforpg", v.desforpg).Text("tipdoc", "CA");
        doc.Text("numdoc", NumeroDocumentoCartao(base, i, n, tef.numorc)).Date("datmov", tef.datmov.DateOnly());
        doc.Int("numcai", tef.numcai).Date("datven", first.AddDays(30 * (i - 1)));
        doc.MoneyValue("valdoc", i == n ? last : p).Int("numorc", tef.numorc).Int("numparc", n);
        doc.Int("numreceb", 0).Int("codusurec", tef.codusu).Int("nsudoccnv", TDmNFCe::GerarId("GERAR_NSUDOCCNV"));
        doc.Int("numpdv", numpdv);
        doc.Insert();
        doc.InsertInto("anoentconvenios");
    }
}

// The kind of card recorded with the transaction: the device's; when it sent none, its payment
// form's ("C" credit, anything else debit); without a form, the device's value as it came.
std::string TipoCartao(const TCupomTEF& tef, const Convenio* v) {
    if (!Trim(tef.tipcredeb).empty() || v == nullptr || !v->temForma) return tef.tipcredeb;
    return v->Credito() ? "C" : "D";
}

// This payment as it was recorded, when it is (same sale, network, document and authorisation
// numbers, as they were stored): a device that lost the answer sends it again. Its instalments
// and amount are the recorded ones, whatever the repeat says.
std::optional<TCupomTEF> JaRegistrado(db::Connection& c, const TCupomTEF& tef) {
    auto stored = [&](const char* column, const std::string& value) {
        return FitColumn(c.Definition(), "arqtranstef", column, value);
    };
    db::Query q(c);
    q.Sql("SELECT numparc, valtransacao FROM arqtranstef WHERE numorc = :numorc AND COALESCE(nomrede, '') = :nomrede "
          "AND COALESCE(numdoc, '') = :numdoc AND COALESCE(numaut, '') = :numaut ORDER BY idlantrans LIMIT 1");
    q.SetInteger("numorc", tef.numorc).SetText("nomrede", stored("nomrede", tef.nomrede));
    q.SetText("numdoc", stored("numdoc", tef.numdoc)).SetText("numaut", stored("numaut", tef.numaut));
    db::ResultSet& r = q.Open();
    if (r.IsEmpty()) return std::nullopt;
    TCupomTEF recorded = tef;
    recorded.numparc = r.FieldByName("numparc").AsInteger();
    recorded.valtransacao = r.FieldByName("valtransacao").AsMoney();
    return recorded;
}

// Whether the receivables of a recorded payment are booked: the document of its first instalment
// on the sale, numbered from either base (the parameter may have changed since).
bool TemRecebiveis(db::Connection& c, const TCupomTEF& tef) {
    const int n = Parcelas(tef);
    auto doc = [&](const std::string& base) {
        return FitColumn(c.Definition(), "arqdocconvenios", "numdoc", NumeroDocumentoCartao(base, 1, n, tef.numorc));
    };
    db::Query q(c);
    q.Sql("SELECT 1 FROM arqdocconvenios WHERE numorc = :numorc AND tipdoc = 'CA' AND numparc = :numparc "
          "AND numdoc IN (:pordoc, :poraut) LIMIT 1");
    q.SetInteger("numorc", tef.numorc).SetInteger("numparc", n);
    q.SetText("pordoc", doc(tef.numdoc)).SetText("poraut", doc(tef.numaut));
    return !q.Open().IsEmpty();
}

// The sale a card payment pays, closed or still open: its total, or nothing when it is neither or
// cancelled. Its row is read under a share lock, so that a closing or a cancellation of the sale
// waits for the payment; a closing that moved it in between is found by the second look in arqfec.
std::optional<Money> TotalDaVenda(db::Connection& c, std::int32_t numorc) {
    auto read = [&](const char* table, bool& found) -> std::optional<Money> {
        db::Query q(c);
        q.Sql(fmt::format("SELECT COALESCE(vrliquido, 0), COALESCE(tiporc, '') FROM {} WHERE numorc = :numorc "
                          "FOR SHARE",
                          table));
        db::ResultSet& r = q.SetInteger("numorc", numorc).Open();
        found = !r.IsEmpty();
        std::optional<Money> total;
        for (r.First(); !r.Eof(); r.Next()) {
            if (Trim(r.FieldAt(1).AsString()) == "C") return std::nullopt;
            const Money m = r.FieldAt(0).AsMoney();
            if (!total || m < *total) total = m;
        }
        return total;
    };
    bool found = false;
    for (const char* table : {"arqfec", "arqorcusud", "arqfec"}) {
        std::optional<Money> total = read(table, found);
        if (found) return total;
    }
    return std::nullopt;
}

// A payment its sale cannot take: no such sale (or a cancelled one), or one whose total the
// payment exceeds together with the sale's other card payments. Amounts in the four-decimal
// money type, so that tenths add up exactly.
std::optional<std::string> RecusarPelaVenda(db::Connection& c, const TCupomTEF& tef) {
    const std::optional<Money> total = TotalDaVenda(c, tef.numorc);
    if (!total) return MensagemJson(fmt::format("Venda {} não encontrada ou cancelada.", tef.numorc));
    db::Query q(c);
    q.Sql("SELECT COALESCE(sum(valtransacao), 0) FROM arqtranstef WHERE numorc = :numorc");
    const Money pago = q.SetInteger("numorc", tef.numorc).Open().FieldAt(0).AsMoney();
    if (tef.valtransacao > *total - pago)
        return MensagemJson(fmt::format("Valor da transação inválido: ultrapassa o total da venda {}.", tef.numorc));
    return std::nullopt;
}

// The transaction row of a card payment.
void GravarTransacao(db::Connection& c, const TCupomTEF& tef, std::int32_t idlantrans, const std::string& tipcredeb) {
    const std::string datmovText = TDmNFCe::RetornaDatMov();
    const auto datmov = ParseRegionalDate(datmovText);
    if (!datmov) throw EConvertError(fmt::format("'{}' is not a valid date", datmovText));
    RowWriter row(c, "arqtranstef");
    row.Int("idlantrans", idlantrans).Int("numorc", tef.numorc).Int("numseq", tef.numseq);
    row.Text("nomrede", tef.nomrede).Date("datmov", *datmov).Int("numparc", tef.numparc);
    row.Float("valtransacao", tef.valtransacao.ToDouble()).Text("numdoc", tef.numdoc).Text("numauto", tef.numauto);
    row.Text("ncupom", tef.ncupom).Text("numecf", TParametroSistemaService::GetNumTerminalNFCe(tef.imei));
    row.Text("nomadm", tef.nomadm).Text("tipoperacao", tef.tipoperacao).Text("lancado", tef.lancado);
    row.Int("numcai", TCupomService::RetornarNumCaixa()).Int("codusu", tef.codusu).Text("tipcredeb", tipcredeb);
    row.Text("redecnpj", tef.redecnpj).Text("codforpg", tef.codforpg).Text("desforpg", tef.desforpg);
    row.Text("numaut", tef.numaut);
    row.Insert();
}

// A new payment: its transaction row, and with bookings on its receivables when the network,
// form and agreement are found (the row is kept when they are not). Answers SUCESSO or the
// text of what was not found.
std::string Registrar(db::Connection& c, const TCupomTEF& tef, const TParametroSistema& params,
                      std::int32_t idlantrans) {
    std::optional<Convenio> v;
    if (params.lancartefnocx == "S") v = ProcurarConvenio(c, tef);
    GravarTransacao(c, tef, idlantrans, TipoCartao(tef, v ? &*v : nullptr));
    if (!v) return kSucesso;
    if (!v->naoEncontrado.empty()) return v->naoEncontrado;
    LancarParcelas(c, tef, params, *v);
    return kSucesso;
}

// A repeat of a recorded payment, answered as the first was. Receivables the first could not book
// (its network, form or agreement missing then) are booked now when they are found; the
// transaction row stays as it was.
std::string Repetir(db::Connection& c, const TCupomTEF& tef, const TParametroSistema& params) {
    if (params.lancartefnocx != "S" || TemRecebiveis(c, tef)) return kSucesso;
    const Convenio v = ProcurarConvenio(c, tef);
    if (!v.naoEncontrado.empty()) return v.naoEncontrado;
    LancarParcelas(c, tef, params, v);
    return kSucesso;
}
}  // namespace

std::string TCupomService::RegistrarTEF(const TCupomTEF& tef) {
    const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
    if (auto refusal = RecusarPagamento(tef, params)) return *refusal;
    const std::int32_t idlantrans = TDmNFCe::GerarId("GERAR_IDLANTRANS");
    db::Connection c(db::kErp);
    c.StartTransaction();
    try {
        // Payments of one sale one at a time, so that a repeated payment always sees the first,
        // and a payment sees every earlier one of its sale.
        db::LockUntilCommit(c, kLockCardPayment, tef.numorc);
        std::string result;
        if (const std::optional<TCupomTEF> recorded = JaRegistrado(c, tef)) {
            result = Repetir(c, *recorded, params);
        } else if (auto refusal = RecusarPelaVenda(c, tef)) {
            c.Rollback();
            return *refusal;
        } else {
            result = Registrar(c, tef, params, idlantrans);
        }
        c.Commit();
        return result;
    } catch (const std::exception& e) {
        if (c.InTransaction()) {
            try { c.Rollback(); } catch (...) {}
        }
        spdlog::warn("card transaction of sale {} not registered: {}", tef.numorc, e.what());
        return R"({"mensagem":"ERRO"})";
    }
}

// Inner joins require the network, its payment form and the form's agreement together; if one is
// missing the answer is an empty string, not an empty JSON object.
std::string TCupomService::GetConvenioCartao(const std::string& pNomRede) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT A.codforpg, B.desforpg, B.tipdebcre, B.codclir, C.nomadm, C.cgccnv FROM arqconveniosredes A "
          "JOIN arqforpg B ON A.codforpg = B.codforpg JOIN arqconvenios C ON B.codclir = C.codcnv "
          "WHERE A.nomrede = :nomrede");
    q.SetText("nomrede", UpperLatin(Trim(pNomRede)));
    db::ResultSet& rs = q.Open();
    if (rs.IsEmpty()) return {};
    std::string out;
    JsonWriter w(out);
    w.BeginObject();
    // The column names double as the JSON keys, so renaming one in the query changes what the
    // device reads.
    for (const char* name : {"codforpg", "desforpg", "tipdebcre", "codclir", "nomadm", "cgccnv"}) {
        w.Key(name);
        w.String(rs.FieldByName(name).AsString());
    }
    w.EndObject();
    return out;
}
