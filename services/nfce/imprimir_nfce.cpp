// The XML of a document for printing its DANFCE.
#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "services/catalogue/parametros.h"
#include "services/nfce/dmnfce.h"
#include "services/nfce/nfce_xml.h"

namespace {
// Authorised, in contingency or denied: a document whose XML can be printed.
bool StatusImprimivel(std::string_view status) { return status == "A" || status == "T" || status == "4"; }
// Whether the document's row (the second read) has such a status.
bool Imprimivel(db::ResultSet& nota) {
    if (nota.IsEmpty()) return false;
    nota.First();
    return StatusImprimivel(nota.FieldByName("nfestatus").AsString());
}
}  // namespace

std::array<std::string, TDmNFCe::kLeiturasImpressao> TDmNFCe::LeiturasImpressao(std::string_view ctr,
                                                                                 std::string_view orc) {
    return {
        TParametroSistemaService::SistemaSql(),
        // The sale's live document, and only when it is the one the control number names: the
        // items and payments below are that document's.
        fmt::format("SELECT * FROM arqnfc WHERE numorc = {} AND COALESCE(nfestatus, '') <> 'C' AND numctr = {} LIMIT 1",
                    orc, ctr),
        "SELECT * FROM arqemitentes LIMIT 1",
        fmt::format("SELECT * FROM arqnfcitens WHERE numctr = {}", ctr),
        fmt::format("SELECT * FROM arqnfcpagamentos WHERE numctr = {}", ctr),
        fmt::format("SELECT codforpg, valpago FROM arqfecpagamentos WHERE numorc = {} ORDER BY id", orc),
    };
}

std::string TDmNFCe::ImprimirNFCe(std::int32_t pNumCtrNFCe, std::int32_t pNumOrc, std::string& pArqRet,
                                  SituacaoNFCe* pSituacao) {
    db::Connection c(db::kErp);
    db::Query q(c);
    std::array<db::ResultSet, kLeiturasImpressao> rs;
    const auto sql = LeiturasImpressao(":numctr", ":numorc");
    for (std::size_t i = 0; i < sql.size(); ++i) {
        q.Sql(sql[i]);
        if (sql[i].find(":numctr") != std::string::npos) q.SetInteger("numctr", pNumCtrNFCe);
        if (sql[i].find(":numorc") != std::string::npos) q.SetInteger("numorc", pNumOrc);
        rs[i] = std::move(q.Open());
        // A document that cannot be printed is answered from its row: the rest is not read.
        if (i == 1 && !Imprimivel(rs[1])) break;
    }
    return ImprimirLido(rs, pArqRet, pSituacao);
}

std::string TDmNFCe::ImprimirLido(std::span<db::ResultSet> rs, std::string& pArqRet, SituacaoNFCe* pSituacao) {
    pArqRet.clear();
    const TParametroSistema params = ReadFirst<TParametroSistema>(rs[0]);
    DocumentoNFCe d;
    d.posto = params.gradeorcamento == "POSTO";
    d.agora = DateTime::Now();
    d.nota = ReadFirst<TArqNFCe>(rs[1]);
    const std::string status = rs[1].IsEmpty() ? std::string() : d.nota.nfestatus;
    if (pSituacao) *pSituacao = {status, 0};
    if (!StatusImprimivel(status))
        return MensagemJson("Não é possível imprimir pois a situação do Registro é " + StatusNFCeText(status));

    d.emitente = ReadFirst<TEmitenteNFCe>(rs[2]);
    d.nota.Itens = ReadAll<TArqNFCeItens>(rs[3]);
    d.pagamentos = ReadAll<TArqNFCePagamentos>(rs[4]);
    db::ResultSet& pv = rs[5];
    for (pv.First(); !pv.Eof(); pv.Next())
        d.pagamentosVenda.push_back({pv.FieldAt(0).AsString(), pv.FieldAt(1).AsFloat()});

    if (pSituacao) pSituacao->troco = TrocoNFCe(d);
    XmlNFCe xml = GerarXmlNFCe(d);
    if (!xml.mensagem.empty()) return MensagemJson(xml.mensagem);
    pArqRet = std::move(xml.xml);
    return {};
}
