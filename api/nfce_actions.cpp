// Actions of the NFC-e: generation from a sale, a document sent by the device, its XML.
#include <algorithm>
#include <optional>
#include <string_view>

#include "api/actions.h"
#include "api/auth.h"
#include "records/nfce.h"
#include "services/coupon/cupom.h"
#include "services/nfce/danfe.h"
#include "services/nfce/dmnfce.h"

Answer GerarNFCe(Context& c) {
    return RenderText(
        TCupomService::GerarNFCe(c.Int("pNumOrc"), c.Bool("pContingencia"), c.Int("pCodUsu"), c.Text("pIMEI")));
}

Answer CreateNFCe(Context& c) {
    // The body is read and the empty list refused first, so a document without items reaches
    // neither GravarNFCe nor EnviarNFCe. EnviarNFCe gets just the control number, so it has to
    // follow the call that was given the whole document.
    const TArqNFCe nfce = ReadBody<TArqNFCe>(c);
    if (nfce.Itens.empty()) throw Error("Nenhum item foi informado!");
    TDmNFCe::GravarNFCe(nfce);
    TDmNFCe::EnviarNFCe(nfce.numctr, CodigoUsuarioAutenticado.load());
    return ErrorObject(201, "", "Enviado NFC-e");
}

// The consumer's receipt (DANFE NFC-e) as an HTML page, from the same document as the XML; 58 mm
// wide with ?largura=58, 80 mm with ?largura=80 or none.
namespace {
// The roll's width that ?largura= asks for: 80 when none; nothing for another value.
std::optional<int> LarguraDoRolo(std::string_view target) {
    const auto query = target.find('?');
    int largura = 80;
    if (query == std::string_view::npos) return largura;
    // Each turn cuts one parameter off the front. For "a=1&largura=58", par is "a=1" and 4
    // characters go, its '&' included. The last parameter has no '&' after it: 10 + 1 is held to
    // the 10 that remain, since remove_prefix past the end is undefined.
    for (std::string_view rest = target.substr(query + 1); !rest.empty();) {
        const std::string_view par = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), par.size() + 1));
        if (par.rfind("largura=", 0) != 0) continue;
        const std::string_view valor = par.substr(8);
        // The text must match exactly: "largura=" or "largura=058" ends the search with nothing.
        // Among valid repeats the last one counts, so "largura=58&largura=80" gives 80.
        if (valor == "58") largura = 58;
        else if (valor == "80") largura = 80;
        else return std::nullopt;
    }
    return largura;
}

Answer DanfeAnswer(const Context& c, std::string mensagem, const std::string& xml, const SituacaoNFCe& s) {
    // The width is checked before the message, so a bad ?largura= gets the 400 even when there is
    // no document to show.
    const std::optional<int> largura = LarguraDoRolo(c.request.target);
    if (!largura)
        return ErrorObject(400, "EWebException", "Invalid value for param [largura]: the roll's width is 58 or 80");
    if (!mensagem.empty()) return RenderText(std::move(mensagem));
    Answer a;
    a.contentType = "text/html;charset=utf-8";
    a.body = DanfeHtml(xml, {.largura = *largura, .status = s.status, .troco = s.troco});
    return a;
}
}  // namespace

Answer GetDanfeNFCe(Context& c) {
    std::string xml;
    SituacaoNFCe s;
    std::string mensagem = TDmNFCe::ImprimirNFCe(c.Int("pNumCtr"), c.Int("pNumOrc"), xml, &s);
    return DanfeAnswer(c, std::move(mensagem), xml, s);
}

namespace {
Answer XmlAnswer(std::string mensagem, std::string xml) {
    // A message means there is no document: it becomes the answer, under the default JSON content
    // type, and xml is dropped.
    if (!mensagem.empty()) return RenderText(std::move(mensagem));
    Answer a;
    a.contentType = "application/xml";
    a.body = std::move(xml);
    return a;
}

// The document's reads batched on the event loop: the control number as $1 and the sale as $2,
// both given to every statement that takes either.
const std::array<std::string, TDmNFCe::kLeiturasImpressao>& LeiturasXml() {
    // Built on the first call, which comes from XmlStatement while the constants at the end of the
    // file are being initialised; a plain global would depend on its place in the file.
    static const auto leituras = TDmNFCe::LeiturasImpressao("$1", "$2");
    return leituras;
}
bool ComParametros(std::size_t i) { return LeiturasXml()[i].find('$') != std::string::npos; }
template <std::size_t I>
std::string LeituraXml() {
    return LeiturasXml()[I];
}
std::vector<std::vector<std::string>> XmlParams(const Context& c) {
    const std::vector<std::string> both{std::to_string(c.Int("pNumCtr")), std::to_string(c.Int("pNumOrc"))};
    // One entry for each read, at the read's own index; a statement without '$' keeps an empty
    // list, in step with the empty type string XmlStatement gives it.
    std::vector<std::vector<std::string>> params(TDmNFCe::kLeiturasImpressao);
    for (std::size_t i = 0; i < params.size(); ++i)
        if (ComParametros(i)) params[i] = both;
    return params;
}
Answer XmlRows(Context&, std::span<db::ResultSet> rs) {
    std::string xml;
    std::string mensagem = TDmNFCe::ImprimirLido(rs, xml);
    return XmlAnswer(std::move(mensagem), std::move(xml));
}
Answer DanfeRows(Context& c, std::span<db::ResultSet> rs) {
    std::string xml;
    SituacaoNFCe s;
    std::string mensagem = TDmNFCe::ImprimirLido(rs, xml, &s);
    return DanfeAnswer(c, std::move(mensagem), xml, s);
}
template <std::size_t I>
PipelinedStatement XmlStatement() {
    // The index is a template argument, so the text comes from a plain function pointer with no
    // captured state. "II" stands for the two integers XmlParams supplies.
    return {&LeituraXml<I>, ComParametros(I) ? "II" : ""};
}
}  // namespace

Answer GetNFCe(Context& c) {
    std::string xml;
    std::string mensagem = TDmNFCe::ImprimirNFCe(c.Int("pNumCtr"), c.Int("pNumOrc"), xml);
    return XmlAnswer(std::move(mensagem), std::move(xml));
}
const PipelinedRead kGetNFCeRead{{XmlStatement<0>(), XmlStatement<1>(), XmlStatement<2>(), XmlStatement<3>(),
                                  XmlStatement<4>(), XmlStatement<5>()},
                                 &XmlParams, &XmlRows};
// Copies the statements of kGetNFCeRead, so it must stay below it: constants of one file are
// initialised in the order they are defined.
const PipelinedRead kGetDanfeRead{kGetNFCeRead.statements, &XmlParams, &DanfeRows};
