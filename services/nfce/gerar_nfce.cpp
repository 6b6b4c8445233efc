// The NFC-e of a closed sale: checks, recipient, header, items, payments, the sale's link and the
// authorisation request, in one transaction.
#include <optional>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/row_writer.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"
#include "services/coupon/cupom.h"
#include "services/nfce/dmnfce.h"
#include "services/nfce/itens_nfce.h"
#include "services/nfce/nfce_texto.h"

namespace {
constexpr const char* kVenda =
    "SELECT numorc, ncupom, tiporc, codcli, nomcli, procli, endcli, baicli, muncli, codmun, estcli, cepcli, inscli, "
    "foncli, cpfcli, cgccli, numend, codforpg, desforpg, condicoes, vrtotal, vrdesconto, vrliquido, valfinanceiro, "
    "vrvista, vrprazo, valtotcus, numparc, codven, placa, km, motor, desvei FROM arqfec WHERE numorc = :numorc";
constexpr const char* kEmitente = "SELECT codregtrib, estemp, msgnf01, msgnf02, msgnf03, msgnf04 FROM arqemitentes "
                                  "WHERE codemp = 0 LIMIT 1";
constexpr const char* kNaFila = "SELECT 1 FROM srvnfe_arqremessa WHERE numctr = :numctr LIMIT 1";

constexpr const char* kPendente = "Existe uma remessa pendente de ser processada na fila para este documento !";

// Removes ".", "-" and blanks.
std::string SemPontuacao(const std::string& s) {
    std::string out;
    for (char ch : s)
        if (ch != '.' && ch != '-' && ch != ' ') out.push_back(ch);
    return out;
}

bool NaFila(db::Connection& c, std::int32_t numctr) {
    db::Query q(c);
    q.Sql(kNaFila).SetInteger("numctr", numctr);
    return !q.Open().IsEmpty();
}

struct Destinatario {
    std::string nomcli, procli, endcli, muncli, codmun, estcli, cpfcli, cgccli, inscli, cepcli, numend, baicli, foncli;
    std::string codmunestcli;
};

Destinatario LerDestinatario(db::Connection& c, const db::ResultSet& venda) {
    auto sale = [&](const char* col) { return venda.FieldByName(col).AsString(); };
    Destinatario d;
    const std::string codcli = sale("codcli");
    if (codcli == "999999") {
        d = {sale("nomcli"), sale("procli"), sale("endcli"), sale("muncli"), sale("codmun"), sale("estcli"),
             sale("cpfcli"), sale("cgccli"), sale("inscli"), sale("cepcli"), sale("numend"), sale("baicli"),
             sale("foncli"), ""};
    } else {
        db::Query q(c);
        q.Sql("SELECT nomcli, procli, endcli, muncli, codmun, estcli, cpfcli, cgccli, inscli, cepcli, numend, baicli, "
              "foncli FROM arqcli WHERE codcli = :codcli");
        q.SetText("codcli", codcli);
        db::ResultSet& r = q.Open();
        auto cli = [&](const char* col) { return r.IsEmpty() ? std::string() : r.FieldByName(col).AsString(); };
        d = {cli("nomcli"), cli("procli"), cli("endcli"), cli("muncli"), cli("codmun"), cli("estcli"), cli("cpfcli"),
             cli("cgccli"), cli("inscli"), cli("cepcli"), cli("numend"), cli("baicli"), cli("foncli"), ""};
        d.codmunestcli = FirstCharacters(d.codmun, 2);
        // A client without CPF and CNPJ takes those of the sale, and keeps them.
        if (d.cpfcli.empty() && d.cgccli.empty()) {
            d.cpfcli = sale("cpfcli");
            d.cgccli = sale("cgccli");
            if (!d.cpfcli.empty() || !d.cgccli.empty()) {
                std::string sets;
                if (!d.cpfcli.empty()) sets += "cpfcli = :cpfcli";
                if (!d.cgccli.empty()) sets += std::string(sets.empty() ? "" : ", ") + "cgccli = :cgccli";
                db::Query u(c);
                u.Sql("UPDATE arqcli SET " + sets + " WHERE codcli = :codcli").SetText("codcli", codcli);
                if (!d.cpfcli.empty()) u.SetText("cpfcli", d.cpfcli);
                if (!d.cgccli.empty()) u.SetText("cgccli", d.cgccli);
                u.Execute();
            }
        }
    }
    d.cepcli = SemPontuacao(d.cepcli);
    d.numend = SomenteNumeros(d.numend);
    if (d.numend.empty()) d.numend = "0";
    d.foncli = SomenteNumeros(SemPontuacao(d.foncli));
    if (d.foncli.empty()) d.foncli = "00000000000";
    return d;
}

std::string FormaPagamento(const std::string& condicoes) {
    if (condicoes == "V" || condicoes == "C") return "A VISTA";
    if (condicoes == "P") return "A PRAZO/FATURA";
    return "OUTRAS";
}

// One row of arqnfcpagamentos.
void InserirPagamento(db::Connection& c, std::int32_t numctr, const std::string& codforpg, const std::string& desforpg,
                      Money valpag, int codtppag, const std::string& destppag, int codtpband = 0,
                      const std::string& autorizacao = "", const std::string& cnpj = "") {
    RowWriter row(c, "arqnfcpagamentos");
    row.Int("numctr", numctr).Text("codforpg", codforpg).Text("desforpg", desforpg).MoneyValue("valpag", valpag);
    row.Int("nfce_codtppag", codtppag).Text("nfce_destppag", destppag).Int("nfce_pagintegrado", 0);
    row.Int("nfce_codtpband", codtpband).Text("nfce_codautorizacao", autorizacao).Text("nfce_cnpj", cnpj);
    row.Insert();
}

// One card payment row per card transaction of the sale; their sum.
Money InserirCartoes(db::Connection& c, std::int32_t numctr, std::int32_t numorc, const std::string& codforpg,
                     const std::string& desforpg) {
    db::Query tef(c);
    tef.Sql("SELECT tipcredeb, numdoc, redecnpj, valtransacao FROM arqtranstef WHERE numorc = :numorc "
            "ORDER BY idlantrans");
    tef.SetInteger("numorc", numorc);
    db::ResultSet& t = tef.Open();
    Money soma;
    for (t.First(); !t.Eof(); t.Next()) {
        const bool credito = t.FieldByName("tipcredeb").AsString() == "C";
        const Money valor = t.FieldByName("valtransacao").AsMoney();
        InserirPagamento(c, numctr, codforpg, desforpg, valor, credito ? 2 : 3,
                         credito ? "CARTAOCREDITO" : "CARTAODEBITO", 9, t.FieldByName("numdoc").AsString(),
                         t.FieldByName("redecnpj").AsString());
        soma += valor;
    }
    return soma;
}

// A sale without payment rows: its card transactions, then cash for what they leave of the total.
void InserirPagamentoUnico(db::Connection& c, std::int32_t numctr, std::int32_t numorc, const db::ResultSet& venda) {
    const Money liquido = venda.FieldByName("vrliquido").AsMoney();
    const Money financeiro = venda.FieldByName("valfinanceiro").AsMoney();
    const Money total = financeiro > Money() ? liquido - financeiro : liquido;
    const Money cartoes = InserirCartoes(c, numctr, numorc, "CR", "CARTAO");
    if (cartoes > Money() && !(total > cartoes)) return;
    InserirPagamento(c, numctr, venda.FieldByName("codforpg").AsString(), venda.FieldByName("desforpg").AsString(),
                     total - cartoes, 0, "DINHEIRO");
}

void InserirPagamentos(db::Connection& c, std::int32_t numctr, std::int32_t numorc, const db::ResultSet& venda) {
    struct Tipo {
        const char* desforpg;
        int codigo;
    };
    static constexpr Tipo kTipos[] = {{"DINHEIRO", 0},  {"CHEQUE", 1},        {"PRAZO", 4},
                                      {"CONVENIOS", 10}, {"VALE CREDITO", 10}, {"TROCO", -1}};
    db::Query q(c);
    q.Sql("SELECT codforpg, desforpg, valpago, numdoc, datven, valdoc FROM arqfecpagamentos WHERE numorc = :numorc "
          "ORDER BY id");
    q.SetInteger("numorc", numorc);
    db::ResultSet& pg = q.Open();
    if (pg.IsEmpty()) return InserirPagamentoUnico(c, numctr, numorc, venda);
    bool cartoes = false;
    for (pg.First(); !pg.Eof(); pg.Next()) {
        const std::string codforpg = pg.FieldByName("codforpg").AsString();
        const std::string desforpg = pg.FieldByName("desforpg").AsString();
        if (desforpg == "CARTAO") {
            // The sale's card transactions are its card payments, all of them: written once.
            if (!std::exchange(cartoes, true)) InserirCartoes(c, numctr, numorc, codforpg, desforpg);
        } else {
            for (const Tipo& tipo : kTipos)
                if (desforpg == tipo.desforpg)
                    InserirPagamento(c, numctr, codforpg, desforpg, pg.FieldByName("valpago").AsMoney(), tipo.codigo,
                                     tipo.desforpg);
        }
        RowWriter dup(c, "arqnfcduplicatas");
        dup.Int("numctr", numctr).Text("numdoc", pg.FieldByName("numdoc").AsString());
        if (pg.FieldByName("datven").IsNull()) dup.Null("datven");
        else dup.Date("datven", pg.FieldByName("datven").AsDateTime());
        dup.MoneyValue("valdoc", pg.FieldByName("valdoc").AsMoney());
        dup.Insert();
    }
}

// What the header row is made of.
struct Cabecalho {
    db::Connection& c;
    std::int32_t numctr, numorc;
    const db::ResultSet& venda;
    const Destinatario& d;
    const SomasItensNFCe& somas;
    const db::ResultSet& emitente;
    std::int32_t codregtrib;
    std::string nomven, infcomple03, infcomple04, msgTributos;
    bool contingencia;
    DateTime agora;
    std::string Texto(const char* col) const { return venda.FieldByName(col).AsString(); }
};

void InserirCabecalho(const Cabecalho& v) {
    db::Connection& c = v.c;
    const DateTime hoje = v.agora.DateOnly();
    RowWriter h(c, "arqnfc");
    h.Int("numctr", v.numctr).Text("codcli", v.Texto("codcli")).Text("nomcli", v.d.nomcli);
    h.Text("razcli", v.d.cpfcli.size() == 11 || v.d.procli.empty() ? v.d.nomcli : v.d.procli);
    h.Text("endcli", v.d.endcli).Text("muncli", v.d.muncli).Text("codmuncli", v.d.codmun).Text("estcli", v.d.estcli);
    h.Text("codmunestcli", v.d.codmunestcli).Text("cpfcli", v.d.cpfcli).Text("cnpjcli", v.d.cgccli);
    h.Text("inscli", v.d.inscli).Text("cepcli", v.d.cepcli).Text("numendcli", v.d.numend);
    h.Date("datemi", hoje).Date("datentsai", hoje).Text("cfop", v.somas.cfop).Text("tipentsai", "S");
    h.Text("nfe_formaemissao", "").Text("nfe_finalidadeemissao", "NORMAL");
    h.Text("nfe_municipioemissao", "").Text("nfe_ufemissao", "");
    h.MoneyValue("valbascalcicms", v.somas.valbascalcicms).MoneyValue("valicms", v.somas.valicms);
    h.Float("valbascalcicmssub", 0).Float("valicmssub", 0).MoneyValue("valtotprod", v.somas.valtot);
    h.Float("valfrete", 0).Float("valseguro", 0).MoneyValue("valdesconto", v.somas.valdesc);
    h.Float("valdespesas", 0).MoneyValue("valipi", v.somas.valipi).MoneyValue("valtotnota", v.somas.valtotliq);
    h.Text("baicli", v.d.baicli).Text("foncli", v.d.foncli).Text("numnf", "0").Text("nomcfop", "VENDAS");
    h.Text("codtransp", "0000");
    for (const char* empty : {"nomtransp", "muntransp", "esttransp", "cpftransp", "cnpjtransp", "instransportador"})
        h.Text(empty, "");
    h.Text("freteporconta", "E").Text("fretecodantt", "").Text("freteplaca", "").Text("freteplacauf", "");
    h.Int("volqtdade", 0).Text("volespecie", "").Text("volmarca", "").Text("volnumeracao", "");
    h.Float("volqtdpesobruto", 0).Float("volqtdpesoliquido", 0).Text("endtransp", "").Text("nfechave", "");
    h.Int("nfenumlote", 0).Text("nfenumprotocolo", "").Text("nfestatus", "P").Text("nferecibo", "");
    h.Text("formapagamento", FormaPagamento(v.Texto("condicoes")));
    h.Text("infcomple01", "Ref. No. Controle: " + FormatarZeros(v.numorc, 10));
    h.Text("infcomple02", "Vendedor: " + v.Texto("codven") + " - " + v.nomven);
    h.Text("infcomple03", v.infcomple03).Text("infcomple04", v.infcomple04).Int("numorc", v.numorc);
    h.Text("ambiente", "").Text("motivo", "").Text("codven", v.Texto("codven")).Text("nomven", v.nomven);
    h.Text("codforpg", v.Texto("codforpg")).Text("desforpg", v.Texto("desforpg")).Text("condicoes", v.Texto("condicoes"));
    h.Int("numparc", v.venda.FieldByName("numparc").AsInteger());
    h.MoneyValue("vrvista", v.venda.FieldByName("vrvista").AsMoney());
    h.MoneyValue("vrprazo", v.venda.FieldByName("vrprazo").AsMoney());
    h.MoneyValue("valtotcus", v.venda.FieldByName("valtotcus").AsMoney());
    h.Text("processado", "N").Int("numlotesai", 0).Text("infcomple05", "").Text("infcomple06", "");
    h.Text("codopenf", "VD").Text("desopenf", "VENDAS").Int("numdav", 0).Int("numret", 0);
    h.Float("outrasdeducoes", 0).Int("numfatr", 0);
    for (const char* empty : {"infcomple07", "infcomple08", "infcomple09", "infcomple10", "infcomple11", "infcomple12"})
        h.Text(empty, "");
    h.Int("serienf", 0).Text("motivoscan", "").Int("codregtri", v.codregtrib);
    for (const char* msg : {"msgnf01", "msgnf02", "msgnf03", "msgnf04"})
        h.Text(msg, v.emitente.FieldByName(msg).AsString());
    h.Float("valtotcredicms", 0).Float("alqtotcredicms", 0).Int("coddep", 0);
    h.MoneyValue("totpis", v.somas.valpis).MoneyValue("totcofins", v.somas.valcofins).Int("idempresa", 0);
    h.MoneyValue("total_tributos", v.somas.valtrib_sai).Text("msg_tributos", v.msgTributos).Text("horsai", "");
    h.Int("anonf", 0).Text("consumidorfinal", "S").Int("idctb", 0).Text("indpres", "S");
    h.Float("vfcpufdest", 0).Float("vicmsufdest", 0).Float("vicmsufremet", 0);
    if (v.contingencia) {
        h.Text("contingencia", "S").Text("contjustificativa", "PROBLEMA TECNICOS DE INFRA-ESTRUTURA");
        h.Date("contdata", hoje).Text("conthora", FormatLongTime(v.agora));
    }
    h.Insert();
}

void InserirRequisicao(db::Connection& c, std::int32_t numctr, std::int32_t codusu, bool contingencia,
                       const DateTime& agora) {
    RowWriter row(c, "srvnfe_arqremessa");
    row.Int("codemp", 0).Date("datped", agora.DateOnly()).Text("horped", FirstCharacters(FormatLongTime(agora), 8));
    row.Text("maqnome", "GPOS700").Text("maqip", "BEXLOR").Text("maqhd", "BEXLOR").Int("numctr", numctr);
    row.Int("codusu", codusu).Int("codser", 1).Text("desser", "AUT.NFCE").Text("situacao", "E");
    row.Text("cte", "N").Text("mdfe", "N").Int("coddep", 0).Text("nfce", "S");
    row.Text("contingenciaoffline", contingencia ? "S" : "N");
    row.Insert();
}
// Why the sale's state forbids a document: cancelled, a return, a fiscal-printer sale.
std::optional<std::string> EstadoImpede(const std::string& tiporc, const std::string& ncupom) {
    if (tiporc == "C") return "Registro de venda selecionada está cancelado !";
    if (tiporc == "D") return "Registro selecionado é uma devolução !";
    if (std::int64_t n = 0; ParseInt64(ncupom, n) && n >= 1)
        return "Não é possível emitir uma NFC-e referente a uma venda que tenha sido registrada no cupom fiscal !";
    return std::nullopt;
}

// The checks before any write, on what the sale holds now.
std::optional<std::string> Verificar(db::Connection& c, const db::ResultSet& venda, std::int32_t numorc) {
    if (venda.IsEmpty()) return "Venda não encontrada !";
    if (auto m = EstadoImpede(venda.FieldByName("tiporc").AsString(), venda.FieldByName("ncupom").AsString()))
        return m;
    db::Query q(c);
    q.Sql("SELECT COALESCE(numctrnfce, 0) FROM arqfec WHERE numorc = :numorc").SetInteger("numorc", numorc);
    const std::int32_t registrado = q.Open().FieldAt(0).AsInteger();
    if (registrado > 0 && NaFila(c, registrado)) return kPendente;
    return std::nullopt;
}

// The sale under its row lock: generations and cancellations of the sale wait for each other,
// and what the state says now is what counts. Answers the control number it points at.
std::variant<std::int32_t, std::string> Bloquear(db::Connection& c, std::int32_t numorc) {
    db::Query q(c);
    q.Sql("SELECT COALESCE(numctrnfce, 0), tiporc, ncupom FROM arqfec WHERE numorc = :numorc FOR UPDATE");
    q.SetInteger("numorc", numorc);
    db::ResultSet& r = q.Open();
    if (r.IsEmpty()) return std::string("Venda não encontrada !");
    if (auto m = EstadoImpede(r.FieldAt(1).AsString(), r.FieldAt(2).AsString())) return *m;
    return r.FieldAt(0).AsInteger();
}

// The sale's live document (the one it points at first), 0 when none.
std::int32_t DocumentoVivo(db::Connection& c, std::int32_t numorc, std::int32_t registrado) {
    db::Query q(c);
    q.Sql("SELECT numctr FROM arqnfc WHERE numorc = :numorc AND COALESCE(nfestatus, '') <> 'C' "
          "ORDER BY (numctr = :registrado) DESC, numctr DESC LIMIT 1");
    q.SetInteger("numorc", numorc).SetInteger("registrado", registrado);
    db::ResultSet& vivo = q.Open();
    return vivo.IsEmpty() ? 0 : vivo.FieldAt(0).AsInteger();
}

// The document is authorised ("A") or denied ("4"): the service has answered for it for good.
bool Finalizado(db::Connection& c, std::int32_t numctr) {
    db::Query q(c);
    q.Sql("SELECT 1 FROM arqnfc WHERE numctr = :numctr AND nfestatus IN ('A', '4') LIMIT 1");
    q.SetInteger("numctr", numctr);
    return !q.Open().IsEmpty();
}

std::string Vendedor(db::Connection& c, const std::string& codven) {
    db::Query q(c);
    q.Sql("SELECT nomven FROM arqven WHERE codven = :codven").SetText("codven", codven);
    db::ResultSet& r = q.Open();
    return r.IsEmpty() ? std::string() : r.FieldAt(0).AsString();
}

// The vehicle lines of a fuel station's document.
std::pair<std::string, std::string> Veiculo(const db::ResultSet& venda) {
    auto sale = [&](const char* col) { return venda.FieldByName(col).AsString(); };
    std::string placa, motorista;
    if (!sale("placa").empty()) placa = "Placa:" + sale("placa");
    if (!sale("km").empty()) placa += " KM:" + sale("km");
    if (!sale("motor").empty()) motorista = "Mot:" + FirstCharacters(sale("motor"), 23);
    if (!sale("desvei").empty()) motorista += " Veic:" + FirstCharacters(sale("desvei"), 15);
    return {placa, motorista};
}

std::string MensagemTributos(Money tributos, Money liquido) {
    if (!(tributos > Money())) return {};
    const double percentual = liquido > Money() ? tributos.ToDouble() / liquido.ToDouble() * 100 : 0;
    return "Valor Aproximado dos Tributos R$" + FormatarDecimal(tributos.ToDouble(), 2) + " (" +
           FormatarDecimal(percentual, 2) + "%) Fonte: IBPT";
}

// A new document for the sale: recipient, items, header, payments, the sale's link.
std::optional<std::string> NovoDocumento(db::Connection& c, std::int32_t numctr, std::int32_t numorc,
                                         const db::ResultSet& venda, const db::ResultSet& emitente, bool posto,
                                         bool contingencia, const DateTime& agora) {
    auto sale = [&](const char* col) { return venda.FieldByName(col).AsString(); };
    const std::int32_t codregtrib = emitente.FieldByName("codregtrib").AsInteger();
    const std::string estemp = Trim(emitente.FieldByName("estemp").AsString());
    const Destinatario d = LerDestinatario(c, venda);
    const std::string estcli = Trim(d.estcli);
    if (!estcli.empty() && estcli != estemp && !d.cpfcli.empty() && !d.inscli.empty())
        return "Operação de venda para fora do estado, emita nota fiscal de venda direta !";

    const Money vrtotal = venda.FieldByName("vrtotal").AsMoney();
    const Money vrdesconto = venda.FieldByName("vrdesconto").AsMoney();
    ItensNFCeEntrada in;
    in.numctr = numctr;
    in.numorc = numorc;
    in.estcliVenda = sale("estcli");
    in.vrdesconto = vrdesconto;
    in.percentualDesconto =
        vrdesconto > Money() && vrtotal > Money() ? vrdesconto.ToDouble() / vrtotal.ToDouble() * 100 : 0;
    in.codregtrib = codregtrib;
    in.estemp = estemp;
    in.posto = posto;
    SomasItensNFCe somas;
    if (auto mensagem = InserirItensNFCe(c, in, somas)) return mensagem;

    const auto [infcomple03, infcomple04] = posto ? Veiculo(venda) : std::pair<std::string, std::string>{};
    InserirCabecalho({c, numctr, numorc, venda, d, somas, emitente, codregtrib, Vendedor(c, sale("codven")),
                      infcomple03, infcomple04,
                      MensagemTributos(somas.valtrib_sai, venda.FieldByName("vrliquido").AsMoney()), contingencia,
                      agora});
    InserirPagamentos(c, numctr, numorc, venda);
    db::Query q(c);
    q.Sql("UPDATE arqfec SET numctrnfce = :numctr WHERE numorc = :numorc");
    q.SetInteger("numctr", numctr).SetInteger("numorc", numorc).Execute();
    return std::nullopt;
}
}  // namespace

std::string TCupomService::GerarNFCe(std::int32_t pNumOrc, bool pContingencia, std::int32_t pCodUsu,
                                     const std::string& /*pIMEI*/) {
    const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
    db::Connection c(db::kErp);
    db::Query vendaQ(c);
    vendaQ.Sql(kVenda).SetInteger("numorc", pNumOrc);
    db::ResultSet& venda = vendaQ.Open();
    if (auto m = Verificar(c, venda, pNumOrc)) return MensagemJson(*m);
    db::Query emitenteQ(c);
    emitenteQ.Sql(kEmitente);
    db::ResultSet& emitente = emitenteQ.Open();
    if (emitente.IsEmpty())
        return MensagemJson("Não foi possível localizar o cadastro do emitente da empresa Código: 0");

    try {
        db::TxGuard tx(c);
        const DateTime agora = DateTime::Now();
        const auto bloqueio = Bloquear(c, pNumOrc);
        if (const auto* m = std::get_if<std::string>(&bloqueio)) return MensagemJson(*m);
        const std::int32_t registrado = std::get<std::int32_t>(bloqueio);

        // A live document is only queued again.
        const std::int32_t numctrVivo = DocumentoVivo(c, pNumOrc, registrado);
        if (numctrVivo > 0) TravarFilaNFCe(c, numctrVivo);
        if ((registrado > 0 && NaFila(c, registrado)) || (numctrVivo > 0 && NaFila(c, numctrVivo)))
            return MensagemJson(kPendente);
        if (numctrVivo > 0) {
            // An authorised or denied document is final: asking again changes nothing.
            if (Finalizado(c, numctrVivo)) return MensagemJson("SUCESSO");
            InserirRequisicao(c, numctrVivo, pCodUsu, pContingencia, agora);
            tx.Commit();
            return MensagemJson("SUCESSO");
        }
        // The layout needs at least one item: refused before a number is drawn.
        if (!TemLinhasNFCe(c, pNumOrc)) return MensagemJson("A venda não tem itens para emitir a NFC-e !");

        const std::int32_t numctr = RetornarNumOrc();
        if (auto m = NovoDocumento(c, numctr, pNumOrc, venda, emitente, params.gradeorcamento == "POSTO",
                                   pContingencia, agora))
            return MensagemJson(*m);
        InserirRequisicao(c, numctr, pCodUsu, pContingencia, agora);
        tx.Commit();
        return MensagemJson("SUCESSO");
    } catch (const std::exception& e) {
        spdlog::warn("NFC-e of sale {} not generated: {}", pNumOrc, e.what());
        return MensagemJson(std::string("Ocorreu um erro ao tentar gravar o registro !Erro: ") + e.what() + " ");
    }
}
