// The XML of a document for printing its DANFCE.
#include "records/json_writer.h"
#include "server/db.h"
#include "services/catalogue/parametros.h"
#include "services/nfce/dmnfce.h"
#include "services/nfce/nfce_xml.h"

std::string TDmNFCe::ImprimirNFCe(std::int32_t pNumCtrNFCe, std::int32_t pNumOrc, std::string& pArqRet,
                                  std::string* pStatus) {
    pArqRet.clear();
    const TParametroSistema params = TParametroSistemaService::GetParametroSistema();
    db::Connection c(db::kErp);
    DocumentoNFCe d;
    d.posto = params.gradeorcamento == "POSTO";
    d.agora = DateTime::Now();

    db::Query q(c);
    // The sale's live document, and only when it is the one the control number names: the items
    // and payments below are that document's.
    q.Sql("SELECT * FROM arqnfc WHERE numorc = :numorc AND COALESCE(nfestatus, '') <> 'C' AND numctr = :numctr "
          "LIMIT 1");
    q.SetInteger("numorc", pNumOrc).SetInteger("numctr", pNumCtrNFCe);
    d.nota = ReadFirst<TArqNFCe>(q.Open());
    const std::string status = q.Result().IsEmpty() ? std::string() : d.nota.nfestatus;
    if (pStatus) *pStatus = status;
    if (status != "A" && status != "T" && status != "4")
        return MensagemJson("Não é possível imprimir pois a situação do Registro é " + StatusNFCeText(status));

    d.emitente = ReadFirst<TEmitenteNFCe>(c.Open("SELECT * FROM arqemitentes LIMIT 1"));
    q.Sql("SELECT * FROM arqnfcitens WHERE numctr = :numctr").SetInteger("numctr", pNumCtrNFCe);
    d.nota.Itens = ReadAll<TArqNFCeItens>(q.Open());
    q.Sql("SELECT * FROM arqnfcpagamentos WHERE numctr = :numctr").SetInteger("numctr", pNumCtrNFCe);
    d.pagamentos = ReadAll<TArqNFCePagamentos>(q.Open());
    q.Sql("SELECT codforpg, valpago FROM arqfecpagamentos WHERE numorc = :numorc ORDER BY id");
    q.SetInteger("numorc", pNumOrc);
    db::ResultSet& pv = q.Open();
    for (pv.First(); !pv.Eof(); pv.Next())
        d.pagamentosVenda.push_back({pv.FieldAt(0).AsString(), pv.FieldAt(1).AsFloat()});

    XmlNFCe xml = GerarXmlNFCe(d);
    if (!xml.mensagem.empty()) return MensagemJson(xml.mensagem);
    pArqRet = std::move(xml.xml);
    return {};
}
