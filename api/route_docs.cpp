// What each route answers when it works, for the API description: the answer kind, the record
// (its schema comes from the record's field list), the text of an empty list, the body's record.
// Keyed by method and path as in the route table; a route added to the table without a line here
// is still described, with an answer of any JSON.
#include "api/openapi.h"
#include "records/clientes.h"
#include "records/cupom.h"
#include "records/dav.h"
#include "records/entrega.h"
#include "records/estoque.h"
#include "records/nfce.h"
#include "records/parametros.h"
#include "records/posto.h"
#include "records/produtos.h"
#include "records/usuarios.h"

namespace apidoc {
namespace {
using K = Kind;
template <Record R>
constexpr DescribeFn Rec = &RecordSchema<R>;

constexpr AnswerDoc kDocs[] = {
    // clang-format off
    {"GET", "/healthz", "Healthz", K::Json, nullptr, {}, nullptr,
     "Both databases answer: 200 {\"CONEXAO_...\":\"ok\",...,\"status\":\"ok\"}, or 503 naming what failed"},
    {"GET", "/metrics", "Metrics", K::PlainText, nullptr, {}, nullptr, "Counters in the Prometheus text format"},
    {"GET", "/openapi.json", "OpenApi", K::Json, nullptr, {}, nullptr, "This document"},
    {"GET", "/status", "Status", K::Html, nullptr, {}, nullptr, "The technician's status page"},
    {"GET", "/api/", "Index", K::Html},
    {"GET", "/api/imagem/logoempresa", "GetLogoEmpresa", K::Png, nullptr, {}, nullptr,
     "logoempresa.png of the server's working folder"},
    {"GET", "/api/produtos", "GetProdutos", K::Query, nullptr, {}, nullptr,
     "Up to 10 active products; none: 500 \"Não existe nenhum produto cadastrado na base de dados\""},
    {"GET", "/api/consultar/produtos", "ConsultarProdutos", K::List, Rec<TProdutos>, "nenhum produto encontrado"},
    {"GET", "/api/consultar/filtrarprodutos/($pFiltro)/($pNivel)", "FiltrarProdutos", K::List, Rec<TProdutos>,
     "nenhum produto encontrado"},
    {"GET", "/api/produto/($pId)", "GetProduto", K::Record, Rec<TProdutos>},
    {"GET", "/api/produtopornumfab/($pNumFab)", "GetProdutoPorNumFab", K::List, Rec<TProdutos>,
     "nenhum produto encontrado"},
    {"GET", "/api/consultar/estoquedisp/($pIdEst)/($pCodGru)/($pCodPro)", "EstoqueDisponivel", K::Text},
    {"GET", "/api/clientes", "GetClientes", K::Array, Rec<TClientes>},
    {"GET", "/api/cliente/($pId)", "GetCliente", K::Record, Rec<TClientes>},
    {"GET", "/api/clienteFiltro/($pFiltro)", "GetClienteFiltro", K::List, Rec<TClientes>, "nenhum cliente encontrado"},
    {"GET", "/api/usuarios", "GetUsuarios", K::Array, Rec<TUsuarios>},
    {"GET", "/api/usuario/($pCodUsu)", "GetUsuario", K::Record, Rec<TUsuarios>},
    {"GET", "/api/buscar/vendedores", "GetBuscarVendedores", K::Query},
    {"GET", "/api/buscar/vendedor/($pFiltro)", "GetBuscarVendedor", K::Query},
    {"GET", "/api/buscar/formapagamentos", "GetBuscarFormaPagamentos", K::Query},
    {"GET", "/api/buscar/formapagamento/($pFiltro)", "GetBuscarFormaPagamento", K::Query},
    {"GET", "/api/buscar/convenios/($pFiltro)", "GetBuscarConvenios", K::Query},
    {"GET", "/api/buscar/conveniosredes/($pFiltro)", "GetBuscarConveniosRedes", K::Query},
    {"GET", "/api/buscar/cliente/($pFiltro)", "GetBuscarCliente", K::Query},
    {"GET", "/api/buscar/cidade/($pFiltro)", "GetBuscarCidade", K::Query},
    {"GET", "/api/buscar/grupo/($pCodGru)", "GetBuscarGrupo", K::Query},
    {"GET", "/api/buscar/receber/($pCodCli)", "GetConsReceberPorCodCli", K::CreditQuery, nullptr, {}, nullptr,
     "A client code that is no number: the error object with status 500"},
    {"GET", "/api/buscar/ultimoatendimento/($pCodCli)", "UltimoAtendimentoArqFec", K::Query},
    {"GET", "/api/buscar/ultimoatendimentocli/($pCpfCli)", "UltimoAtendimentoArqCli", K::Query},
    {"GET", "/api/buscar/consultaarqdocr/($pCodCli)/($pDavCalcDevLimite)", "ConsultaArqDocR", K::Query},
    {"GET", "/api/buscar/debitoscliente/($pCodCli)", "DebitosCliente", K::Query},
    {"GET", "/api/buscar/consultarorcliberado/($pCodCli)/($pNumOrc)", "ConsultarOrcLiberado", K::Query},
    {"GET", "/api/acesso/validaracessousuario/($pCodUsu)/($pImei)", "ValidarAcessoUsuario", K::Text},
    {"GET", "/api/acesso/efetuarlogin/($pCodUsu)/($pSenha)", "EfetuarLogin", K::Text},
    {"GET", "/api/acesso/loginacessomobile/($pImei)/($pCodUsu)", "LoginAcessoMobile", K::Text},
    {"GET", "/api/acesso/logonacessomobile/($pImei)", "LogonAcessoMobile", K::Text},
    {"GET", "/api/acesso/registrarlogacesso/($pCodUsu)/($pMaquina)/($pIpMaquina)", "RegistrarLogAcesso", K::Text},
    {"GET", "/api/atualizarclienteliberado/($pCodCli)", "AtualizarClienteLiberado", K::Text},
    {"GET", "/api/parametro/sistema", "GetParametroSistema", K::Record, Rec<TParametroSistema>},
    {"GET", "/api/parametro/senha", "GetParametroSenha", K::Record, Rec<TParametroSenha>},
    {"GET", "/api/parametro/sistemamobile/($pIMEI)", "GetParametroSistemaMobile", K::Record,
     Rec<TParametroSistemaMobile>},
    {"GET", "/api/parametro/gravartemamobile/($pIMEI)/($pCorForm)/($pCorTituloForm)", "GravarTemaMobile", K::S201},
    {"GET", "/api/parametro/getnumterminalnfce/($pIMEI)", "GetNumTerminalNFCe", K::Text},
    {"GET", "/api/parametro/retornardatamovimento", "RetonarDataMovimento", K::DateText},
    {"GET", "/api/gerarid/($pTipo)", "GetGerarId", K::Number, nullptr, {}, nullptr,
     "The next number of the sequence pTipo; an empty pTipo: 500 \"Parametro não foi passado.\""},
    {"GET", "/api/consultar/nfce/($pNumOrc)", "GetConsultarNFCe", K::Text, nullptr, {}, nullptr,
     "The NFC-e status of a sale: {\"status\":...,\"numctr\":...}"},
    {"GET", "/api/validar/cep/($pValor)", "ValidarCEP", K::B2},
    {"GET", "/api/posto/abastecidas/($pFiltro)/($pQtdRec)/($pIMEI)", "GetAbastecidas", K::Array,
     Rec<TQuadroAbastecidas>, {}, nullptr, "The pump-fill board, newest first; pQtdRec 0: no limit"},
    {"GET", "/api/posto/abastecidasselecionadas/($pIMEI)", "GetAbastecidasSelecionadas", K::Array,
     Rec<TQuadroAbastecidas>},
    {"GET", "/api/posto/fuelempausa", "GetFuelEmPausa", K::B2},
    {"GET", "/api/posto/selecionarabastecida/($pNumAba)/($pIMEI)", "SelecionarAbastecida", K::Text, nullptr, {},
     nullptr,
     "Toggles the fill's selection for the device: selects a free fill, releases one the device holds; an empty "
     "answer is success"},
    {"GET", "/api/posto/totalabastecidasselecionada/($pIMEI)", "GetTotalAbastecidasSelecionada", K::Text},
    {"POST", "/api/cupom/abrir", "AbrirCupom", K::Text, nullptr, {}, Rec<TCupom>,
     "Opens the coupon with the fills as items; no item: 500 \"Nenhum abastecida foi informado!\""},
    {"GET", "/api/cupom/fechar/($pNumCtr)", "FecharCupom", K::Text, nullptr, {}, nullptr,
     "Closes the coupon into the sales; an empty answer is success"},
    {"GET", "/api/cupom/recuperar/($pCodUsu)/($pIMEI)", "RecuperarCupom", K::RecordOrNull, Rec<TCupom>, {}, nullptr,
     "The open coupon of the user (pCodUsu) on the device's terminal, with its items"},
    {"GET", "/api/cupom/cancelar/($pNumCtr)/($pIMEI)/($pTemporario)", "CancelarCupom", K::Text},
    {"POST", "/api/cupom/registrartef", "RegistrarTEF", K::Text, nullptr, {}, Rec<TCupomTEF>},
    {"GET", "/api/nfce/gerar/($pNumOrc)/($pContingencia)/($pCodUsu)/($pIMEI)", "GerarNFCe", K::Text, nullptr, {},
     nullptr, "Writes the NFC-e of a closed sale and queues its authorisation: {\"mensagem\":\"SUCESSO\"} or why not"},
    {"POST", "/api/nfce", "CreateNFCe", K::S201, nullptr, {}, Rec<TArqNFCe>,
     "Stores an NFC-e built by the device and queues it: 201 \"Enviado NFC-e\""},
    {"GET", "/api/nfce/($pNumCtr)/($pNumOrc)", "GetNFCe", K::Xml, nullptr, {}, nullptr,
     "The document's XML (layout 3.10) for printing the DANFCE"},
    {"GET", "/api/buscar/conveniocartao/($pNomRede)", "GetConvenioCartao", K::Text},
    {"GET", "/api/lotes/($pCodGru)/($pCodPro)", "GetLotes", K::List, Rec<TLotes>, "nenhum lote encontrado"},
    {"POST", "/api/estoque/contagem/gravarcontagem", "GravarContagemTempoReal", K::Text, nullptr, {},
     Rec<TProdutoLote>},
    {"GET", "/api/entrega/veiculos", "GetVeiculosEntrega", K::List, Rec<TVeiculosEntrega>,
     "nenhum veículo encontrado"},
    {"GET", "/api/entrega/todosveiculos", "GetTodosVeiculosEntrega", K::List, Rec<TVeiculosEntrega>,
     "nenhum veículo encontrado"},
    {"GET", "/api/entrega/pedidos/($pPlaca)", "GetPedidosEntrega", K::List, Rec<TPedidosEntrega>,
     "nenhum pedido de entrega encontrado"},
    {"GET", "/api/entrega/pedidospendentes/($pCodCli)", "GetPedidosEntregaPendente", K::List, Rec<TPedidosEntrega>,
     "nenhum pedido pendente de entrega foi encontrado"},
    {"GET", "/api/entrega/pedidopornumret/($pNumRet)", "GetPedidosEntregaPorNumRet", K::List, Rec<TPedidosEntrega>,
     "nenhum pedido de entrega encontrado"},
    {"GET", "/api/entrega/pedidosemtransito/($pPlaca)", "GetPedidosEmTransito", K::List, Rec<TPedidosEntrega>,
     "nenhum pedido de entrega encontrado"},
    {"GET", "/api/entrega/efetuarentrega/($pNumRet)/($pPlaca)", "EfetuarEntrega", K::Text},
    {"GET", "/api/entrega/ordementregas/($pPlaca)/($pIdMotorista)", "GetOrdemEntregas", K::List,
     Rec<TOrdemEntregas>, "nenhum pedido de entrega encontrado"},
    {"GET", "/api/entrega/itenspedido/($pNumRet)", "GetItensPedidoEntrega", K::List, Rec<TItensPedidoEntrega>,
     "nenhum item de pedido de entrega encontrado"},
    {"GET", "/api/entrega/marcarpedidoentrega/($pNumRet)/($pPlaca)/($pIdMotorista)", "MarcarPedidoEntrega",
     K::S201},
    {"GET", "/api/entrega/desmarcarpedidoentrega/($pNumRet)", "DesmarcarPedidoEntrega", K::S201},
    {"GET", "/api/entrega/retornarplacamotorista/($pIdMotorista)", "RetornarPlacaMotorista", K::Text},
    {"GET", "/api/entrega/finalizarcarregamento/($pNumRet)/($pPlaca)/($pVeiculo)/($pIdMotorista)/($pNomMot)",
     "FinalizarCarregamento", K::Text},
    {"POST", "/api/entrega/sincronizarordementregas", "SincronizarOrdemEntregas", K::Text, nullptr, {},
     Rec<TOrdemEntregas>},
    {"GET", "/api/dav/($pFiltro)/($pNumOrc)/($pTotReg)", "GetDav", K::List, Rec<TConsDav>, "nenhum dav encontrado"},
    {"GET", "/api/davvisivel/($pNumDav)", "DavVisivelParaMobile", K::B1},
    {"GET", "/api/situacaodav/($pNumOrc)", "GetSituacaoDav", K::Situacao},
    {"GET", "/api/davitens/($pNumOrc)/($pNumDav)", "GetDavItens", K::List, Rec<TDavItem>,
     "nenhum dav item encontrado"},
    {"GET", "/api/itemdavjaestalancado/($pIdNumOrc)/($pIdNumDav)/($pCodGru)/($pCodPro)", "ItemDavJaEstaLancado",
     K::B1},
    {"POST", "/api/incluirdav", "IncluirDav", K::Text, nullptr, {}, Rec<TDav>},
    {"POST", "/api/editardav", "EditarDav", K::Text, nullptr, {}, Rec<TDav>},
    {"GET", "/api/incluirdavitem/($pNumOrc)/($pNumDav)/($pIdEst)/($pQtdBai)/($pValBai)", "IncluirDavItem", K::Text},
    {"GET", "/api/excluirdavitem/($pNumOrc)/($pNumDav)/($pIdItemDav)/($pCodGru)/($pCodPro)", "ExcluirDavItem",
     K::Text},
    {"GET", "/api/editardavitem/($pNumOrc)/($pNumDav)/($pIdItemDav)/($pItem)/($pCodGru)/($pCodPro)/($pQtdBai)",
     "EditarDavItem", K::Text},
    {"GET", "/api/deletarparcelasdav/($pNumOrc)", "DeletarParcelasOrc", K::B1},
    {"GET", "/api/parcelasdav/($pNumOrc)/($pNumDav)", "GetParcelasDav", K::List, Rec<TDavParcelas>,
     "nenhum parcela encontrado"},
    {"GET", "/api/insertparcelasdav/($pNumOrc)/($pNumDav)/($pDatVen)/($pNumParc)/($pNumDoc)/($pValdoc)",
     "InsertParcelasDAV", K::B1},
    {"GET", "/api/descparcelasforpg/($pDesForPg)", "GetDescParcelasForPg", K::List, Rec<TDescParcelasForPg>,
     "nenhum desconto encontrado"},
    {"GET", "/api/getconslibdescontopornumorc/($pNumOrc)", "GetConsLibDescontoPorNumorc", K::List,
     Rec<TLibDescontos>, "nenhum dado encontrado"},
    {"GET", "/api/clientetemcondicional/($pCodCli)", "ClienteTemCondicional", K::Text},
    // clang-format on
};
}  // namespace

std::span<const AnswerDoc> AnswerDocs() { return kDocs; }

}  // namespace apidoc
