// Actions of the deliveries: vehicles, orders, loading, confirmation and synchronisation.
#include "api/actions.h"
#include "services/delivery/entrega.h"

namespace {
// Shared by both vehicle lists so that they give the same wording. It holds a non-ASCII letter, so
// saving this source in another encoding changes the bytes sent on.
constexpr std::string_view kNenhumVeiculo = "nenhum veículo encontrado";
// Used by the four order lists that have no wording of their own; pending orders and order items
// pass a more specific text.
constexpr std::string_view kNenhumPedido = "nenhum pedido de entrega encontrado";
}  // namespace

// The context is unnamed because no parameter is read; it stays in the signature so that the
// action has the same form as the others.
Answer GetVeiculosEntrega(Context&) {
    return RenderList(TVeiculosEntregaService::GetVeiculosEntrega(), kNenhumVeiculo);
}
Answer GetTodosVeiculosEntrega(Context&) {
    return RenderList(TVeiculosEntregaService::GetTodosVeiculosEntrega(), kNenhumVeiculo);
}
Answer GetPedidosEntrega(Context& c) {
    return RenderList(TOrdemEntregaService::GetPedidosEntrega(c.Text("pPlaca")), kNenhumPedido);
}
Answer GetPedidosEntregaPendente(Context& c) {
    return RenderList(TOrdemEntregaService::GetPedidosEntregaPendente(c.Text("pCodCli")),
                      "nenhum pedido pendente de entrega foi encontrado");
}
Answer GetPedidosEntregaPorNumRet(Context& c) {
    return RenderList(TOrdemEntregaService::GetPedidosEntregaPorNumRet(c.Text("pNumRet")), kNenhumPedido);
}
Answer GetPedidosEmTransito(Context& c) {
    return RenderList(TOrdemEntregaService::GetPedidosEmTransito(c.Text("pPlaca")), kNenhumPedido);
}
Answer EfetuarEntrega(Context& c) {
    return RenderText(TOrdemEntregaService::EfetuarEntrega(c.Int("pNumRet"), c.Text("pPlaca")));
}
Answer GetOrdemEntregas(Context& c) {
    return RenderList(TOrdemEntregaService::GetOrdemEntregas(c.Text("pPlaca"), c.Int("pIdMotorista")), kNenhumPedido);
}
Answer GetItensPedidoEntrega(Context& c) {
    return RenderList(TOrdemEntregaService::GetItensPedidoEntrega(c.Int("pNumRet")),
                      "nenhum item de pedido de entrega encontrado");
}
// Nothing the service returns is looked at: the answer is the same whenever the call comes back.
// Only an exception, which leaves before RenderS201, gives another outcome.
Answer MarcarPedidoEntrega(Context& c) {
    TOrdemEntregaService::MarcarPedidoEntrega(c.Int("pNumRet"), c.Text("pPlaca"), c.Int("pIdMotorista"));
    return RenderS201();
}
// Answers like MarcarPedidoEntrega, but needs only pNumRet: neither plate nor driver is read.
Answer DesmarcarPedidoEntrega(Context& c) {
    TOrdemEntregaService::DesmarcarPedidoEntrega(c.Int("pNumRet"));
    return RenderS201();
}
Answer RetornarPlacaMotorista(Context& c) {
    return RenderText(TOrdemEntregaService::RetornarPlacaMotorista(c.Int("pIdMotorista")));
}
// pPlaca and pVeiculo are neighbouring texts, so exchanging them would still compile; keep the
// order the service declares.
Answer FinalizarCarregamento(Context& c) {
    return RenderText(TOrdemEntregaService::FinalizarCarregamento(c.Int("pNumRet"), c.Text("pPlaca"), c.Text("pVeiculo"),
                                                                  c.Int("pIdMotorista"), c.Text("pNomMot")));
}
// The body is read before the service is called, so a body that makes ReadBody throw never reaches
// it. The temporary record lives until RenderText has returned.
Answer SincronizarOrdemEntregas(Context& c) {
    return RenderText(TOrdemEntregaService::SincronizarOrdemEntregas(ReadBody<TOrdemEntregas>(c)));
}
