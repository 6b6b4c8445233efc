// The NFC-e of a closed sale: checks, recipient, header, items, payments, the sale's link and the
// authorisation request, in one transaction.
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
    if (pg.IsEmpty()) {
        const Money liquido = venda.FieldByName("vrliquido").AsMoney();
        const Money financeiro = venda.FieldByName("valfinanceiro").AsMoney();
        InserirPagamento(c, numctr, venda.FieldByName("codforpg").AsString(), venda.FieldByName("desforpg").AsString(),
                         financeiro > Money() ? liquido - financeiro : liquido, 0, "DINHEIRO");
        return;
    }
    db::Query tef(c);
    for (pg.First(); !pg.Eof(); pg.Next()) {
        const std::string codforpg = pg.FieldByName("codforpg").AsString();
        const std::string desforpg = pg.FieldByName("desforpg").AsString();
        if (desforpg == "CARTAO") {
            tef.Sql("SELECT tipcredeb, numdoc, redecnpj, valtransacao FROM arqtranstef WHERE numorc = :numorc "
                    "ORDER BY idlantrans");
            tef.SetInteger("numorc", numorc);
            db::ResultSet& t = tef.Open();
            for (t.First(); !t.Eof(); t.Next()) {
                const bool credito = t.FieldByName("tipcredeb").AsString() == "C";
                InserirPagamento(c, numctr, codforpg, desforpg, t.FieldByName("valtransacao").AsMoney(),
                                 credito ? 2 : 3, credito ? "CARTAOCREDITO" : "CARTAODEBITO", 9,
                                 t.FieldByName("numdoc").AsString(), t.FieldByName("redecnpj").AsString());
            }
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
}  // namespace

std::string TCupomService::GerarNFCe(std::int32_t pNumOrc, bool pContingencia, std::int32_t pCodUsu,
                                     const std::string& /*pIMEI*/) {
    const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
    const bool posto = params.gradeorcamento == "POSTO";
    db::Connection c(db::kErp);

    // Checks before any write.
    db::Query vendaQ(c);
    vendaQ.Sql(kVenda).SetInteger("numorc", pNumOrc);
    db::ResultSet& venda = vendaQ.Open();
    if (venda.IsEmpty()) return MensagemJson("Venda não encontrada !");
    auto sale = [&](const char* col) { return venda.FieldByName(col).AsString(); };
    const std::string tiporc = sale("tiporc");
    if (tiporc == "C") return MensagemJson("Registro de venda selecionada está cancelado !");
    if (tiporc == "D") return MensagemJson("Registro selecionado é uma devolução !");
    if (std::int64_t ncupom = 0; ParseInt64(sale("ncupom"), ncupom) && ncupom >= 1)
        return MensagemJson(
            "Não é possível emitir uma NFC-e referente a uma venda que tenha sido registrada no cupom fiscal !");
    db::Query q(c);
    q.Sql("SELECT COALESCE(numctrnfce, 0) FROM arqfec WHERE numorc = :numorc").SetInteger("numorc", pNumOrc);
    const std::int32_t numctrRegistrado = q.Open().FieldAt(0).AsInteger();
    if (numctrRegistrado > 0 && NaFila(c, numctrRegistrado)) return MensagemJson(kPendente);
    db::Query emitenteQ(c);
    emitenteQ.Sql(kEmitente);
    db::ResultSet& emitente = emitenteQ.Open();
    if (emitente.IsEmpty())
        return MensagemJson("Não foi possível localizar o cadastro do emitente da empresa Código: 0");
    const std::int32_t codregtrib = emitente.FieldByName("codregtrib").AsInteger();
    const std::string estemp = Trim(emitente.FieldByName("estemp").AsString());

    try {
        db::TxGuard tx(c);
        const DateTime agora = DateTime::Now();
        // Generations of the same sale run one after the other: the sale's row is the lock, and
        // what the first one wrote is seen by the next.
        q.Sql("SELECT COALESCE(numctrnfce, 0) FROM arqfec WHERE numorc = :numorc FOR UPDATE");
        q.SetInteger("numorc", pNumOrc);
        db::ResultSet& bloqueada = q.Open();
        if (bloqueada.IsEmpty()) return MensagemJson("Venda não encontrada !");
        const std::int32_t registrado = bloqueada.FieldAt(0).AsInteger();

        // A live document (the one the sale points at first) is only queued again.
        q.Sql("SELECT numctr FROM arqnfc WHERE numorc = :numorc AND COALESCE(nfestatus, '') <> 'C' "
              "ORDER BY (numctr = :registrado) DESC, numctr DESC LIMIT 1");
        q.SetInteger("numorc", pNumOrc).SetInteger("registrado", registrado);
        db::ResultSet& vivo = q.Open();
        const std::int32_t numctrVivo = vivo.IsEmpty() ? 0 : vivo.FieldAt(0).AsInteger();
        if (numctrVivo > 0) TravarFilaNFCe(c, numctrVivo);
        if ((registrado > 0 && NaFila(c, registrado)) || (numctrVivo > 0 && NaFila(c, numctrVivo)))
            return MensagemJson(kPendente);
        if (numctrVivo > 0) {
            InserirRequisicao(c, numctrVivo, pCodUsu, pContingencia, agora);
            tx.Commit();
            return MensagemJson("SUCESSO");
        }

        const std::int32_t numctr = RetornarNumOrc();
        const Destinatario d = LerDestinatario(c, venda);
        const std::string estcli = Trim(d.estcli);
        if (!estcli.empty() && estcli != estemp && !d.cpfcli.empty() && !d.inscli.empty())
            return MensagemJson("Operação de venda para fora do estado, emita nota fiscal de venda direta !");

        const Money vrtotal = venda.FieldByName("vrtotal").AsMoney();
        const Money vrdesconto = venda.FieldByName("vrdesconto").AsMoney();
        ItensNFCeEntrada in;
        in.numctr = numctr;
        in.numorc = pNumOrc;
        in.estcliVenda = sale("estcli");
        in.vrdesconto = vrdesconto;
        in.percentualDesconto =
            vrdesconto > Money() && vrtotal > Money() ? vrdesconto.ToDouble() / vrtotal.ToDouble() * 100 : 0;
        in.codregtrib = codregtrib;
        in.estemp = estemp;
        in.posto = posto;
        SomasItensNFCe somas;
        if (auto mensagem = InserirItensNFCe(c, in, somas)) return MensagemJson(*mensagem);

        const std::string codven = sale("codven");
        q.Sql("SELECT nomven FROM arqven WHERE codven = :codven").SetText("codven", codven);
        db::ResultSet& vendedor = q.Open();
        const std::string nomven = vendedor.IsEmpty() ? std::string() : vendedor.FieldAt(0).AsString();

        std::string infcomple03, infcomple04;
        if (posto) {
            if (!sale("placa").empty()) infcomple03 = "Placa:" + sale("placa");
            if (!sale("km").empty()) infcomple03 += " KM:" + sale("km");
            if (!sale("motor").empty()) infcomple04 = "Mot:" + FirstCharacters(sale("motor"), 23);
            if (!sale("desvei").empty()) infcomple04 += " Veic:" + FirstCharacters(sale("desvei"), 15);
        }
        std::string msgTributos;
        if (somas.valtrib_sai > Money()) {
            const Money liquido = venda.FieldByName("vrliquido").AsMoney();
            const double percentual =
                liquido > Money() ? somas.valtrib_sai.ToDouble() / liquido.ToDouble() * 100 : 0;
            msgTributos = "Valor Aproximado dos Tributos R$" + FormatarDecimal(somas.valtrib_sai.ToDouble(), 2) +
                          " (" + FormatarDecimal(percentual, 2) + "%) Fonte: IBPT";
        }

        const DateTime hoje = agora.DateOnly();
        RowWriter h(c, "arqnfc");
        h.Int("numctr", numctr).Text("codcli", sale("codcli")).Text("nomcli", d.nomcli);
        h.Text("razcli", d.cpfcli.size() == 11 || d.procli.empty() ? d.nomcli : d.procli);
        h.Text("endcli", d.endcli).Text("muncli", d.muncli).Text("codmuncli", d.codmun).Text("estcli", d.estcli);
        h.Text("codmunestcli", d.codmunestcli).Text("cpfcli", d.cpfcli).Text("cnpjcli", d.cgccli);
        h.Text("inscli", d.inscli).Text("cepcli", d.cepcli).Text("numendcli", d.numend);
        h.Date("datemi", hoje).Date("datentsai", hoje).Text("cfop", somas.cfop).Text("tipentsai", "S");
        h.Text("nfe_formaemissao", "").Text("nfe_finalidadeemissao", "NORMAL");
        h.Text("nfe_municipioemissao", "").Text("nfe_ufemissao", "");
        h.MoneyValue("valbascalcicms", somas.valbascalcicms).MoneyValue("valicms", somas.valicms);
        h.Float("valbascalcicmssub", 0).Float("valicmssub", 0).MoneyValue("valtotprod", somas.valtot);
        h.Float("valfrete", 0).Float("valseguro", 0).MoneyValue("valdesconto", somas.valdesc);
        h.Float("valdespesas", 0).MoneyValue("valipi", somas.valipi).MoneyValue("valtotnota", somas.valtotliq);
        h.Text("baicli", d.baicli).Text("foncli", d.foncli).Text("numnf", "0").Text("nomcfop", "VENDAS");
        h.Text("codtransp", "0000");
        for (const char* empty : {"nomtransp", "muntransp", "esttransp", "cpftransp", "cnpjtransp", "instransportador"})
            h.Text(empty, "");
        h.Text("freteporconta", "E").Text("fretecodantt", "").Text("freteplaca", "").Text("freteplacauf", "");
        h.Int("volqtdade", 0).Text("volespecie", "").Text("volmarca", "").Text("volnumeracao", "");
        h.Float("volqtdpesobruto", 0).Float("volqtdpesoliquido", 0).Text("endtransp", "").Text("nfechave", "");
        h.Int("nfenumlote", 0).Text("nfenumprotocolo", "").Text("nfestatus", "P").Text("nferecibo", "");
        h.Text("formapagamento", FormaPagamento(sale("condicoes")));
        h.Text("infcomple01", "Ref. No. Controle: " + FormatarZeros(pNumOrc, 10));
        h.Text("infcomple02", "Vendedor: " + codven + " - " + nomven);
        h.Text("infcomple03", infcomple03).Text("infcomple04", infcomple04).Int("numorc", pNumOrc);
        h.Text("ambiente", "").Text("motivo", "").Text("codven", codven).Text("nomven", nomven);
        h.Text("codforpg", sale("codforpg")).Text("desforpg", sale("desforpg")).Text("condicoes", sale("condicoes"));
        h.Int("numparc", venda.FieldByName("numparc").AsInteger());
        h.MoneyValue("vrvista", venda.FieldByName("vrvista").AsMoney());
        h.MoneyValue("vrprazo", venda.FieldByName("vrprazo").AsMoney());
        h.MoneyValue("valtotcus", venda.FieldByName("valtotcus").AsMoney());
        h.Text("processado", "N").Int("numlotesai", 0).Text("infcomple05", "").Text("infcomple06", "");
        h.Text("codopenf", "VD").Text("desopenf", "VENDAS").Int("numdav", 0).Int("numret", 0);
        h.Float("outrasdeducoes", 0).Int("numfatr", 0);
        for (const char* empty : {"infcomple07", "infcomple08", "infcomple09", "infcomple10", "infcomple11", "infcomple12"})
            h.Text(empty, "");
        h.Int("serienf", 0).Text("motivoscan", "").Int("codregtri", codregtrib);
        for (const char* msg : {"msgnf01", "msgnf02", "msgnf03", "msgnf04"})
            h.Text(msg, emitente.FieldByName(msg).AsString());
        h.Float("valtotcredicms", 0).Float("alqtotcredicms", 0).Int("coddep", 0);
        h.MoneyValue("totpis", somas.valpis).MoneyValue("totcofins", somas.valcofins).Int("idempresa", 0);
        h.MoneyValue("total_tributos", somas.valtrib_sai).Text("msg_tributos", msgTributos).Text("horsai", "");
        h.Int("anonf", 0).Text("consumidorfinal", "S").Int("idctb", 0).Text("indpres", "S");
        h.Float("vfcpufdest", 0).Float("vicmsufdest", 0).Float("vicmsufremet", 0);
        if (pContingencia) {
            h.Text("contingencia", "S").Text("contjustificativa", "PROBLEMA TECNICOS DE INFRA-ESTRUTURA");
            h.Date("contdata", hoje).Text("conthora", FormatLongTime(agora));
        }
        h.Insert();

        InserirPagamentos(c, numctr, pNumOrc, venda);
        q.Sql("UPDATE arqfec SET numctrnfce = :numctr WHERE numorc = :numorc");
        q.SetInteger("numctr", numctr).SetInteger("numorc", pNumOrc).Execute();
        InserirRequisicao(c, numctr, pCodUsu, pContingencia, agora);
        tx.Commit();
        return MensagemJson("SUCESSO");
    } catch (const std::exception& e) {
        spdlog::warn("NFC-e of sale {} not generated: {}", pNumOrc, e.what());
        return MensagemJson(std::string("Ocorreu um erro ao tentar gravar o registro !Erro: ") + e.what() + " ");
    }
}
