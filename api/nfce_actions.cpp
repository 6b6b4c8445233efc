// Actions of the NFC-e: generation from a sale, a document sent by the device, its XML.
#include "api/actions.h"
#include "api/auth.h"
#include "records/nfce.h"
#include "services/coupon/cupom.h"
#include "services/nfce/dmnfce.h"

Answer GerarNFCe(Context& c) {
    return RenderText(
        TCupomService::GerarNFCe(c.Int("pNumOrc"), c.Bool("pContingencia"), c.Int("pCodUsu"), c.Text("pIMEI")));
}

Answer CreateNFCe(Context& c) {
    const TArqNFCe nfce = ReadBody<TArqNFCe>(c);
    if (nfce.Itens.empty()) throw Error("Nenhum item foi informado!");
    TDmNFCe::GravarNFCe(nfce);
    TDmNFCe::EnviarNFCe(nfce.numctr, CodigoUsuarioAutenticado.load());
    return ErrorObject(201, "", "Enviado NFC-e");
}

Answer GetNFCe(Context& c) {
    std::string xml;
    std::string mensagem = TDmNFCe::ImprimirNFCe(c.Int("pNumCtr"), c.Int("pNumOrc"), xml);
    if (!mensagem.empty()) return RenderText(std::move(mensagem));
    Answer a;
    a.contentType = "application/xml";
    a.body = std::move(xml);
    return a;
}
