// Actions of the pre-sale documents (DAV): header, items, instalments and discounts.
#include <optional>

#include "api/actions.h"
#include "records/json_writer.h"
#include "server/text.h"
#include "services/dav/dav.h"

namespace {
// The body as a header; nothing for a JSON null (the services answer that as no body).
std::optional<TDav> DavDoCorpo(const Context& c) {
    // Trimming first lets a null with blanks or line ends around it count as null. The match is
    // exact, so "NULL", an empty body or "{}" goes on to ReadBody instead.
    if (Trim(c.request.body) == "null") return std::nullopt;
    return ReadBody<TDav>(c);
}
}  // namespace

Answer GetDav(Context& c) {
    return RenderList(TDavService::GetDav(c.Text("pFiltro"), c.Int("pNumOrc"), c.Int("pTotReg")),
                      "nenhum dav encontrado");
}
Answer DavVisivelParaMobile(Context& c) { return RenderB1(TDavService::DavVisivelParaMobile(c.Text("pNumDav"))); }
// The JSON is put together by hand: the opening text, the escaped value, then the closing quote
// and brace. A value of A gives {"situacao":"A"}. Without the escaping, a quote inside the value
// would end the string early and break the object.
Answer GetSituacaoDav(Context& c) {
    std::string t = R"({"situacao":")";
    AppendJsonEscaped(t, TDavService::GetSituacaoDav(c.Text("pNumOrc")));
    return RenderText(t + "\"}");
}
Answer GetDavItens(Context& c) {
    return RenderList(TDavService::GetDavItens(c.Text("pNumOrc"), c.Text("pNumDav")), "nenhum dav item encontrado");
}
// Reads pIdNumOrc and pIdNumDav, not the pNumOrc and pNumDav of the neighbouring actions, so the
// names can't be swapped for the usual ones without changing what callers must send.
Answer ItemDavJaEstaLancado(Context& c) {
    return RenderB1(TDavService::ItemDavJaEstaLancado(c.Text("pIdNumOrc"), c.Text("pIdNumDav"), c.Text("pCodGru"),
                                                      c.Text("pCodPro")));
}
// A null body reaches the service as a null pointer, not as an empty TDav. The pointer leads into
// the local optional, so it is valid only until this action returns.
Answer IncluirDav(Context& c) {
    const std::optional<TDav> dav = DavDoCorpo(c);
    return RenderText(TDavService::IncluirDav(dav ? &*dav : nullptr));
}
// Same hand-over as IncluirDav: nullptr for a null body, otherwise a pointer that ends with this
// call.
Answer EditarDav(Context& c) {
    const std::optional<TDav> dav = DavDoCorpo(c);
    return RenderText(TDavService::EditarDav(dav ? &*dav : nullptr));
}
Answer IncluirDavItem(Context& c) {
    return RenderText(TDavService::IncluirDavItem(c.Int("pNumOrc"), c.Int("pNumDav"), c.Int("pIdEst"),
                                                  c.Float("pQtdBai"), c.Float("pValBai")));
}
Answer ExcluirDavItem(Context& c) {
    return RenderText(TDavService::ExcluirDavItem(c.Int("pNumOrc"), c.Int("pNumDav"), c.Int("pIdItemDav"),
                                                  c.Text("pCodGru"), c.Text("pCodPro")));
}
// pQtdBai is passed on as text here, while IncluirDavItem reads the same parameter with Float.
Answer EditarDavItem(Context& c) {
    return RenderText(TDavService::EditarDavItem(c.Int("pNumOrc"), c.Int("pNumDav"), c.Int("pIdItemDav"),
                                                 c.Int("pItem"), c.Text("pCodGru"), c.Text("pCodPro"),
                                                 c.Text("pQtdBai")));
}
Answer DeletarParcelasOrc(Context& c) { return RenderB1(TDavService::DeletarParcelasOrc(c.Text("pNumOrc"))); }
Answer GetParcelasDav(Context& c) {
    return RenderList(TDavService::GetParcelasDav(c.Text("pNumOrc"), c.Text("pNumDav")), "nenhum parcela encontrado");
}
// All six arguments are read as text, date and value included, so the compiler won't notice two of
// them changing places. The last name is spelled pValdoc, with a small d.
Answer InsertParcelasDAV(Context& c) {
    return RenderB1(TDavService::InsertParcelasDAV(c.Text("pNumOrc"), c.Text("pNumDav"), c.Text("pDatVen"),
                                                   c.Text("pNumParc"), c.Text("pNumDoc"), c.Text("pValdoc")));
}
Answer GetDescParcelasForPg(Context& c) {
    return RenderList(TDavService::GetDescontoPorParcela(c.Text("pDesForPg")), "nenhum desconto encontrado");
}
Answer GetConsLibDescontoPorNumorc(Context& c) {
    return RenderList(TDavService::GetConsLibDescontoPorNumorc(c.Text("pNumOrc")), "nenhum dado encontrado");
}
Answer ClienteTemCondicional(Context& c) {
    return RenderText(TDavService::ClienteTemCondicional(c.Text("pCodCli")));
}
