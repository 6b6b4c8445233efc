#pragma once
// The controller's actions, one per route (the table is in routes.cpp).
#include "api/router.h"

// Products, clients and credit, users and access, parameters, look-ups.
Answer GetProdutos(Context&);
Answer ConsultarProdutos(Context&);
Answer FiltrarProdutos(Context&);
Answer GetProduto(Context&);
extern const PipelinedRead kGetProdutoRead;  // the same read, batched on the event loop
extern const PipelinedRead kConsultarProdutosRead;  // the product list, likewise
extern const PipelinedRead kGetClienteRead;    // a client by ID, likewise
extern const PipelinedRead kGetNFCeRead;     // the document's XML, its reads batched likewise
extern const PipelinedRead kGetDanfeRead;    // the same reads, for the receipt page
Answer GetProdutoPorNumFab(Context&);
Answer EstoqueDisponivel(Context&);
Answer GetClientes(Context&);
Answer GetCliente(Context&);
Answer GetClienteFiltro(Context&);
Answer GetUsuarios(Context&);
Answer GetUsuario(Context&);
Answer GetBuscarVendedores(Context&);
Answer GetBuscarVendedor(Context&);
Answer GetBuscarFormaPagamentos(Context&);
Answer GetBuscarFormaPagamento(Context&);
Answer GetBuscarConvenios(Context&);
Answer GetBuscarConveniosRedes(Context&);
Answer GetBuscarCliente(Context&);
Answer GetBuscarCidade(Context&);
Answer GetBuscarGrupo(Context&);
Answer GetConsReceberPorCodCli(Context&);
Answer UltimoAtendimentoArqFec(Context&);
Answer UltimoAtendimentoArqCli(Context&);
Answer ConsultaArqDocR(Context&);
Answer DebitosCliente(Context&);
Answer ConsultarOrcLiberado(Context&);
Answer ValidarAcessoUsuario(Context&);
Answer EfetuarLogin(Context&);
Answer LoginAcessoMobile(Context&);
Answer LogonAcessoMobile(Context&);
Answer RegistrarLogAcesso(Context&);
Answer AtualizarClienteLiberado(Context&);
Answer GetParametroSistema(Context&);
Answer GetParametroSenha(Context&);
Answer GetParametroSistemaMobile(Context&);
Answer GravarTemaMobile(Context&);
Answer GetNumTerminalNFCe(Context&);
Answer RetonarDataMovimento(Context&);

// Forecourt sale, card payments, identifiers and NFC-e status.
Answer GetGerarId(Context&);
Answer GetConsultarNFCe(Context&);
Answer ValidarCEP(Context&);
Answer GetAbastecidas(Context&);
Answer GetAbastecidasSelecionadas(Context&);
Answer GetFuelEmPausa(Context&);
Answer SelecionarAbastecida(Context&);
Answer GetTotalAbastecidasSelecionada(Context&);
Answer AbrirCupom(Context&);
Answer FecharCupom(Context&);
Answer RecuperarCupom(Context&);
Answer CancelarCupom(Context&);
Answer RegistrarTEF(Context&);
Answer GetConvenioCartao(Context&);

// NFC-e documents: generation from a sale, intake of a document sent by the device, its XML.
Answer GerarNFCe(Context&);
Answer CreateNFCe(Context&);
Answer GetNFCe(Context&);
Answer GetDanfeNFCe(Context&);

// Deliveries and stock.
Answer GetVeiculosEntrega(Context&);
Answer GetTodosVeiculosEntrega(Context&);
Answer GetPedidosEntrega(Context&);
Answer GetPedidosEntregaPendente(Context&);
Answer GetPedidosEntregaPorNumRet(Context&);
Answer GetPedidosEmTransito(Context&);
Answer EfetuarEntrega(Context&);
Answer GetOrdemEntregas(Context&);
Answer GetItensPedidoEntrega(Context&);
Answer MarcarPedidoEntrega(Context&);
Answer DesmarcarPedidoEntrega(Context&);
Answer RetornarPlacaMotorista(Context&);
Answer FinalizarCarregamento(Context&);
Answer SincronizarOrdemEntregas(Context&);
Answer GetLotes(Context&);
Answer GravarContagemTempoReal(Context&);
// Pre-sale documents (DAV): header, items, instalments and discounts.
Answer GetDav(Context&);
Answer DavVisivelParaMobile(Context&);
Answer GetSituacaoDav(Context&);
Answer GetDavItens(Context&);
Answer ItemDavJaEstaLancado(Context&);
Answer IncluirDav(Context&);
Answer EditarDav(Context&);
Answer IncluirDavItem(Context&);
Answer ExcluirDavItem(Context&);
Answer EditarDavItem(Context&);
Answer DeletarParcelasOrc(Context&);
Answer GetParcelasDav(Context&);
Answer InsertParcelasDAV(Context&);
Answer GetDescParcelasForPg(Context&);
Answer GetConsLibDescontoPorNumorc(Context&);
Answer ClienteTemCondicional(Context&);

// Operation: the API description and the technician's status page.
Answer OpenApiJson(Context&);
Answer StatusPage(Context&);

// The JSON body of a POST as a record; a body of another content type or that cannot be read
// is an error naming the problem.
template <Record R>
R ReadBody(const Context& c) {
    std::string_view type = c.request.Header("content-type");
    if (!type.empty() && type.substr(0, 16) != "application/json")
        throw Error("EWebException", "Body ContentType \"" + std::string(type) + "\" not supported");
    return FromJson<R>(c.request.body);
}
