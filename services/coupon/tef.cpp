// Card payments: the transaction row and the receivables booked against the card administrator.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "records/json_writer.h"
#include "server/config.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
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

// The receivables of a card payment against its administrator. Finds the network, the payment
// form (the instalment form when there are instalments) and the agreement; answers SUCESSO or
// the text of what was not found. With `write`, books one document per instalment.
std::string LancarRecebiveis(db::Connection& c, const TCupomTEF& tef, const TParametroSistema& params, bool write) {
    const std::string rede = RemoverEspacos(tef.nomrede);
    db::Query q(c);
    q.Sql("SELECT codforpg FROM arqconveniosredes WHERE nomrede = :nomrede").SetText("nomrede", ToUpper(rede));
    db::ResultSet& r = q.Open();
    if (r.IsEmpty()) return MensagemJson("Não foi possível encontrar em ARQCONVENIOSREDES da Rede: " + rede + ".");
    const std::string codforpg = r.FieldAt(0).AsString();
    // The result set is moved out because the query that produced it ends with the lambda.
    auto form = [&](const std::string& code) {
        db::Query f(c);
        f.Sql("SELECT codforpg, desforpg, tipdebcre, codclir, codforpgcartaoparcelado FROM arqforpg "
              "WHERE codforpg = :codforpg");
        f.SetText("codforpg", code);
        return std::move(f.Open());
    };
    db::ResultSet chosen = form(codforpg);
    if (chosen.IsEmpty()) return MensagemJson("Não foi possível encontrar em ARQFORPG da Rede: " + rede + ".");
    const int n = tef.numparc > 0 ? tef.numparc : 1;
    const std::string parcelado = Trim(chosen.FieldByName("codforpgcartaoparcelado").AsString());
    // The instalment form replaces the network's own form only for two or more instalments, and
    // `chosen` is left empty if that code has no row. From here on its columns are read through
    // `col`, which answers empty text in that case.
    if (!parcelado.empty() && n > 1) chosen = form(parcelado);
    auto col = [&](const char* name) { return chosen.IsEmpty() ? std::string() : chosen.FieldByName(name).AsString(); };
    const std::string codclir = col("codclir");
    db::Query a(c);
    a.Sql("SELECT codcnv, nomcnv, FormaVencimentoCre, DiasCre, FormaVencimentodeb, Diasdeb FROM arqconvenios "
          "WHERE codcnv = :codcnv");
    a.SetText("codcnv", codclir);
    db::ResultSet& cnv = a.Open();
    if (cnv.IsEmpty()) return MensagemJson("Não foi possível encontrar em ARQCONVENIOS o Código: " + RemoverEspacos(codclir));
    // A repeated payment stops here, after the same lookups as the first, so it can be answered
    // without booking anything.
    if (!write) return R"({"mensagem":"SUCESSO"})";

    const bool credit = col("tipdebcre") == "C";
    const DateTime first = PrimeiroVencimento(
        tef.datmov, Trim(cnv.FieldByName(credit ? "FormaVencimentoCre" : "FormaVencimentodeb").AsString()),
        cnv.FieldByName(credit ? "DiasCre" : "Diasdeb").AsInteger(), credit);
    // Instalments in cents, halves to even; the last one takes the difference.
    const std::int64_t total = tef.valtransacao.Raw();
    // With 100.00 in 3 the raw total 1000000 gives 3333.33 cents, rounded to 3333, so `p` is
    // 33.33.
    const Money p = Money::FromRaw(RoundHalfEvenToInt(static_cast<long double>(total) / n / 100) * 100);
    // Three times 33.33 is 99.99, so the last becomes 33.34; for 200.00 in 3 it is 66.67 less
    // 0.01, 66.66. The documents therefore add up to the transaction exactly.
    const Money last = p - (Money::FromRaw(p.Raw() * n) - tef.valtransacao);
    std::int64_t numpdv = 0;
    // A terminal number that is not an integer throws before the first document is written, and
    // RegistrarTEF then rolls back the transaction row as well.
    if (!ParseInt64(tef.numecf, numpdv))
        throw EConvertError(fmt::format("'{}' is not a valid integer value", tef.numecf));
    const std::string base = params.lancartefdocaut == "D" ? tef.numdoc : tef.numaut;
    for (int i = 1; i <= n; ++i) {
        RowWriter doc(c, "arqdocconvenios");
        doc.Text("codcnv", cnv.FieldByName("codcnv").AsString()).Text("nomcnv", cnv.FieldByName("nomcnv").AsString());
        doc.Text("codforpg", col("codforpg")).Text("desforpg", col("desforpg")).Text("tipdoc", "CA");
        doc.Text("numdoc", NumeroDocumentoCartao(base, i, n, tef.numorc)).Date("datmov", tef.datmov.DateOnly());
        // Steps of 30 days, not calendar months: a first due date of 10 January is followed by 9
        // February.
        doc.Int("numcai", tef.numcai).Date("datven", first.AddDays(30 * (i - 1)));
        doc.MoneyValue("valdoc", i == n ? last : p).Int("numorc", tef.numorc).Int("numparc", n);
        doc.Int("numreceb", 0).Int("codusurec", tef.codusu).Int("nsudoccnv", TDmNFCe::GerarId("GERAR_NSUDOCCNV"));
        doc.Int("numpdv", numpdv);
        doc.Insert();
        // The same values, including the generated nsudoccnv, go into the second table, so both
        // must accept this set of columns.
        doc.InsertInto("anoentconvenios");
    }
    return R"({"mensagem":"SUCESSO"})";
}

// Whether this payment (same sale, network, document and authorisation numbers) is already
// recorded: a device that lost the answer sends it again.
bool JaRegistrado(db::Connection& c, const TCupomTEF& tef) {
    // COALESCE lets a column stored as null match an empty value from the device; a plain
    // comparison with null would never match and the payment would be booked twice.
    db::Query q(c);
    q.Sql("SELECT 1 FROM arqtranstef WHERE numorc = :numorc AND COALESCE(nomrede, '') = :nomrede "
          "AND COALESCE(numdoc, '') = :numdoc AND COALESCE(numaut, '') = :numaut LIMIT 1");
    q.SetInteger("numorc", tef.numorc).SetText("nomrede", tef.nomrede).SetText("numdoc", tef.numdoc);
    q.SetText("numaut", tef.numaut);
    return !q.Open().IsEmpty();
}
}  // namespace

// Validates, takes the sale's lock, looks for an earlier copy of the payment, then writes the
// transaction row and its receivables in one transaction. Exceptions after the connection is
// opened become an ERRO answer; earlier ones reach the caller.
std::string TCupomService::RegistrarTEF(const TCupomTEF& tef) {
    const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
    if (auto refusal = RecusarPagamento(tef, params)) return *refusal;
    const std::int32_t idlantrans = TDmNFCe::GerarId("GERAR_IDLANTRANS");
    db::Connection c(db::kErp);
    c.StartTransaction();
    try {
        // Payments of one sale one at a time, so that a repeated payment always sees the first.
        db::LockUntilCommit(c, kLockCardPayment, tef.numorc);
        // Has to follow the lock: a second copy of the request waits there until the first
        // commits, and only then can this query see its row.
        if (JaRegistrado(c, tef)) {
            // Answered as the first was; nothing is booked again.
            std::string result = params.lancartefnocx == "S" ? LancarRecebiveis(c, tef, params, false)
                                                             : R"({"mensagem":"SUCESSO"})";
            c.Commit();
            return result;
        }
        // The movement date comes as regional text; if it cannot be parsed the whole registration
        // fails.
        const std::string datmovText = TDmNFCe::RetornaDatMov();
        const auto datmov = ParseRegionalDate(datmovText);
        if (!datmov) throw EConvertError(fmt::format("'{}' is not a valid date", datmovText));
        RowWriter row(c, "arqtranstef");
        row.Int("idlantrans", idlantrans).Int("numorc", tef.numorc).Int("numseq", tef.numseq);
        row.Text("nomrede", tef.nomrede).Date("datmov", *datmov).Int("numparc", tef.numparc);
        row.Float("valtransacao", tef.valtransacao.ToDouble()).Text("numdoc", tef.numdoc).Text("numauto", tef.numauto);
        row.Text("ncupom", tef.ncupom).Text("numecf", TParametroSistemaService::GetNumTerminalNFCe(tef.imei));
        row.Text("nomadm", tef.nomadm).Text("tipoperacao", tef.tipoperacao).Text("lancado", tef.lancado);
        row.Int("numcai", RetornarNumCaixa()).Int("codusu", tef.codusu).Text("tipcredeb", tef.tipcredeb);
        row.Text("redecnpj", tef.redecnpj).Text("codforpg", tef.codforpg).Text("desforpg", tef.desforpg);
        row.Text("numaut", tef.numaut);
        row.Insert();

        // A network, form or agreement that is not found comes back as text, not as an exception,
        // so the transaction row is still committed and the device gets that text.
        std::string result = params.lancartefnocx == "S" ? LancarRecebiveis(c, tef, params, true)
                                                         : R"({"mensagem":"SUCESSO"})";
        c.Commit();
        return result;
    } catch (const std::exception& e) {
        // The transaction may already be over when the commit itself failed. An error from the
        // rollback is swallowed so that the device still receives its answer.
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
