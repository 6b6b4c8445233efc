// Actions of the forecourt sale, card payments, identifiers and NFC-e status.
#include "api/actions.h"
#include "services/coupon/cupom.h"
#include "services/fuel/posto.h"
#include "services/nfce/dmnfce.h"

namespace {
// Only a text of length zero counts as missing; a single blank passes. It throws rather than
// returning a flag, so the caller stops before its service is called.
void Required(const std::string& value) {
    if (value.empty()) throw Error("Parametro não foi passado.");
}
}  // namespace

// The check comes first, so no identifier is generated without a type. The number goes out as
// plain decimal text: 42 becomes "42".
Answer GetGerarId(Context& c) {
    Required(c.Text("pTipo"));
    return RenderText(std::to_string(TDmNFCe::GerarId(c.Text("pTipo"))));
}
Answer GetConsultarNFCe(Context& c) { return RenderText(TDmNFCe::GetStatusNFCe(c.Int("pNumOrc"))); }
Answer ValidarCEP(Context& c) { return RenderB2(TDmNFCe::ValidarCEP(c.Text("pValor"))); }

// Uses RenderArray, which is given no "nothing found" text, unlike the RenderList calls of the
// other action groups.
Answer GetAbastecidas(Context& c) {
    return RenderArray(TPostoService::GetQuadroAbastecidas(c.Text("pFiltro"), c.Int("pQtdRec"), c.Text("pIMEI")));
}
Answer GetAbastecidasSelecionadas(Context& c) {
    return RenderArray(TPostoService::GetQuadroAbastecidasSelecionadas(c.Text("pIMEI")));
}
Answer GetFuelEmPausa(Context&) { return RenderB2(TPostoService::FuelEmPausa()); }
Answer SelecionarAbastecida(Context& c) {
    return RenderText(TPostoService::SelecionarAbastecida(c.Int("pNumAba"), c.Text("pIMEI")));
}
Answer GetTotalAbastecidasSelecionada(Context& c) {
    return RenderText(TPostoService::GetTotalAbastecidasSelecionada(c.Text("pIMEI")));
}

Answer AbrirCupom(Context& c) {
    TCupom cupom = ReadBody<TCupom>(c);
    // A coupon without items is refused here, before the service can open it.
    if (cupom.Itens.empty()) throw Error("Nenhum abastecida foi informado!");
    return RenderText(TCupomService::AbrirCupom(cupom));
}
Answer FecharCupom(Context& c) { return RenderText(TCupomService::FecharCupom(c.Int("pNumCtr"))); }
Answer RecuperarCupom(Context& c) {
    auto cupom = TCupomService::RecuperarCupom(c.Int("pCodUsu"), c.Text("pIMEI"));
    // The result may be empty, so it is tested before it is dereferenced; with no coupon to
    // recover, the answer is the text null rather than an error.
    return cupom ? RenderRecord(*cupom) : RenderText("null");
}
Answer CancelarCupom(Context& c) {
    return RenderText(TCupomService::CancelarCupom(c.Int("pNumCtr"), c.Text("pIMEI"), c.Bool("pTemporario")));
}
Answer RegistrarTEF(Context& c) { return RenderText(TCupomService::RegistrarTEF(ReadBody<TCupomTEF>(c))); }
// Like GetGerarId, refuses an empty parameter before the service is asked.
Answer GetConvenioCartao(Context& c) {
    Required(c.Text("pNomRede"));
    return RenderText(TCupomService::GetConvenioCartao(c.Text("pNomRede")));
}
