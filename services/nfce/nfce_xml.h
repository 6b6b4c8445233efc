#pragma once
// The NFC-e document (model 65) written as XML of the published layout, version 3.10, from the
// stored rows: the document alone, or the processed document with its authorisation protocol.
#include <string>
#include <vector>

#include "records/nfce.h"

// clang-format off
#define TEMITENTENFCE_FIELDS(F) \
    F(std::string,  nfepastaenvioresposta) \
    F(std::string,  webserviceuf) \
    F(std::string,  webserviceambiente) \
    F(std::string,  codcschomologacao) \
    F(std::string,  codcsctokenhomologacao) \
    F(std::string,  codcsc) \
    F(std::string,  codcsctoken) \
    F(std::string,  webservicesvisualizarmsg) \
    F(std::int32_t, xnumcasasdec) \
    F(std::int32_t, numcasasproduto) \
    F(std::string,  codmun) \
    F(std::string,  insmun) \
    F(std::string,  cnae) \
    F(std::int32_t, codregtrib) \
    F(std::string,  estemp) \
    F(std::string,  cgcemp) \
    F(std::string,  insemp) \
    F(std::string,  razemp) \
    F(std::string,  nomemp) \
    F(std::string,  fonemp) \
    F(std::string,  cepemp) \
    F(std::string,  endemp) \
    F(std::string,  numemp) \
    F(std::string,  baiemp) \
    F(std::string,  munemp)
// clang-format on

// The emitting company as arqemitentes holds it.
struct TEmitenteNFCe {
    TEMITENTENFCE_FIELDS(REC_MEMBER)
    REC_FIELDS(TEMITENTENFCE_FIELDS)
};

// A payment of the sale (arqfecpagamentos): its kind and value.
struct PagamentoVenda {
    std::string codforpg;
    double valpago = 0;
};

struct DocumentoNFCe {
    TEmitenteNFCe emitente;
    TArqNFCe nota;                                  // the header, with its items in Itens
    std::vector<TArqNFCePagamentos> pagamentos;     // the document's payments
    std::vector<PagamentoVenda> pagamentosVenda;    // the sale's payments (none for a posted document)
    bool posto = false;                             // a fuel station
    DateTime agora;                                 // the time of day of the emission
};

// The XML text, or the message that stops it (an exit type other than "S" or "E"). A number
// column that does not read as an integer, or a contingency date and time that do not read as
// one, is an EConvertError.
struct XmlNFCe {
    std::string xml;
    std::string mensagem;
};
XmlNFCe GerarXmlNFCe(const DocumentoNFCe& d);

// The environment a document belongs to: the one its stored QR code names (tpAmb=1 production,
// 2 homologation), which does not change once the service issued it; without one, the emitter's
// current setting (webserviceambiente "PRODUCAO" is production).
bool ProducaoNFCe(const std::string& qrcode, const std::string& webserviceambiente);

// The sale's change, as the stored payments give it (the XML's payments net it off the cash).
double TrocoNFCe(const DocumentoNFCe& d);
