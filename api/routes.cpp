// The route table of the server. Later areas add their rows; a route exists only when its
// behaviour exists.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/actions.h"
#include "api/metrics.h"
#include "api/router.h"
#include "api/web_module.h"
#include "server/db.h"
#include "server/error.h"

namespace {
// Adjacent literals are joined at compile time, so the page is one string with no line break
// between the heading and the paragraph. The view points at static storage and stays valid for the
// life of the process.
constexpr std::string_view kIndexPage =
    "<h1><strong><p style = \"font-family:courier;\">API RESTFULL NFC-e</p></strong></h1>"
    "<p><h2>Servidor Talvorime Informática - ATIVO</h2></p>";

// Reads nothing from the request and waits on nothing, which is what lets its row be marked Inline
// and be answered straight from the handler. An action added to an Inline row must keep to the
// same rule, because a wait there would hold up the event loop.
Answer Index(Context&) {
    Answer a;
    a.contentType = kHtmlType;
    a.body = kIndexPage;
    return a;
}

// Reads the logo from disk again on each call, so a replaced image is served without a restart.
// The path is relative, so the process's working directory decides which file is found. The row
// keeps the default Runs::OnWorker because of this file access.
Answer GetLogoEmpresa(Context&) {
    std::ifstream in("logoempresa.png", std::ios::binary);
    // The route has the default group G2, so this becomes a 500 whose error object carries both
    // the class name and the message. Both strings are therefore part of what a client sees, and
    // changing them changes the answer.
    if (!in) throw Error("EFOpenError", "Cannot open file \"logoempresa.png\". No such file or directory");
    std::ostringstream ss;
    // Copies the whole stream buffer in one step, and the binary mode above keeps the image bytes
    // free of newline translation. An empty file is not an error here: nothing is inserted and the
    // body stays empty.
    ss << in.rdbuf();
    Answer a;
    a.contentType = "image/png";
    a.body = ss.str();
    a.isFile = true;
    return a;
}

// Both databases answer a trivial statement: 200, or 503 naming which failed ("fail"). The
// reason (which may name hosts, ports and roles) goes to the log only: this route needs no login.
Answer Healthz(Context&) {
    // The object is built by hand as one member per database followed by an overall member. If the
    // first database answers and the second does not, the result is the first name with "ok", the
    // second name with "fail", then "status":"fail", sent with 503.
    std::string body = "{";
    bool ok = true;
    bool first = true;
    // The try block sits inside the loop, so a failure of the first database does not stop the
    // check of the second and the answer reports on both. The checks run one after the other, so
    // their waits add up.
    for (const char* def : {db::kErp, db::kFrontEnd}) {
        // Starts again at "ok" for each database, so a failure of the first is not carried into
        // the second's entry. Only the overall flag outlives a turn of the loop.
        std::string status = "ok";
        try {
            // The connection is opened inside the try block, so failing to connect and failing to
            // run the statement are reported alike. The object is local to that block and is
            // destroyed before the catch body runs and before the next database is tried.
            db::Connection c(def);
            // The rows are not looked at: returning without an exception is the whole test.
            c.Open("SELECT 1");
        } catch (const std::exception& e) {
            // This flag only goes from true to false, so a later database that answers cannot hide
            // an earlier one that failed.
            ok = false;
            status = "fail";
            // Written once for each database that fails, so a single call with both down leaves
            // two warnings, told apart by the database name.
            spdlog::warn("/healthz: the database {} does not answer: {}", def, e.what());
        }
        // The comma goes before each entry except the first, so none is left trailing after the
        // last one.
        if (!first) body += ',';
        first = false;
        body += '"';
        body += def;
        body += "\":\"";
        AppendJsonEscaped(body, status);
        body += '"';
    }
    // The leading comma is valid because the loop has already written two entries. In a fmt format
    // string a doubled brace stands for a single one, so with both databases up this appends
    // ,"status":"ok"} and closes the object opened at the top.
    body += fmt::format(",\"status\":\"{}\"}}", ok ? "ok" : "fail");
    Answer a = RenderText(std::move(body));
    // The code follows the same flag as the overall member, so a monitor may read either and reach
    // the same verdict. Since database errors are caught in the loop, they arrive as this 503 and
    // not as the 500 of the route's error group.
    a.status = ok ? 200 : 503;
    return a;
}

// Its row is Inline and needs no login, so whatever is added here must neither wait on a database
// or file nor expose anything that calls for credentials.
Answer MetricsText(Context&) {
    WebModule* web = CurrentWebModule();
    Answer a;
    // This is the content type of the Prometheus text exposition format, by which a scraper
    // chooses its parser, so it has to change together with the format that is rendered.
    a.contentType = "text/plain; version=0.0.4";
    // The session count belongs to the web module and is passed in at render time. When there is
    // no current module the pointer is null and the count is given as 0, so the page is still
    // produced.
    a.body = Metrics::Instance().Render(web ? web->Auth().SessionsOpened() : 0);
    return a;
}

using G = ErrorGroup;
// Fields are positional, so a row that sets a late one must spell out those before it: the product
// read writes G2 and Basic only to reach ShortRead and its batched read. A row that stops at the
// action gets G2, Basic, OnWorker and no batched read. The type letters must match the ($name)
// segments in number and order: "ISB" on /api/cupom/cancelar makes pNumCtr an integer, pIMEI text
// and pTemporario a Boolean. Actions look values up by those names, so a renamed segment needs the
// same change in its action.
constexpr Route kRoutes[] = {
    // clang-format off
    {"GET", "/healthz",                 "",  &Healthz,        G::G2, Auth::None},
    {"GET", "/metrics",                 "",  &MetricsText,    G::G2, Auth::None,  Runs::Inline},
    {"GET", "/api/",                    "",  &Index,          G::G2, Auth::Page,  Runs::Inline},
    {"GET", "/api/imagem/logoempresa",  "",  &GetLogoEmpresa},
    {"GET", "/api/produtos",                                   "",    &GetProdutos},
    {"GET", "/api/consultar/produtos",                         "",    &ConsultarProdutos, G::G2, Auth::Basic, Runs::ShortRead, &kConsultarProdutosRead},
    {"GET", "/api/consultar/filtrarprodutos/($pFiltro)/($pNivel)", "SS", &FiltrarProdutos},
    {"GET", "/api/produto/($pId)",                             "I",   &GetProduto, G::G2, Auth::Basic, Runs::ShortRead, &kGetProdutoRead},
    {"GET", "/api/produtopornumfab/($pNumFab)",                "S",   &GetProdutoPorNumFab},
    {"GET", "/api/consultar/estoquedisp/($pIdEst)/($pCodGru)/($pCodPro)", "ISS", &EstoqueDisponivel},
    {"GET", "/api/clientes",                                   "",    &GetClientes},
    {"GET", "/api/cliente/($pId)",                             "I",   &GetCliente, G::G2, Auth::Basic, Runs::OnWorker, &kGetClienteRead},
    {"GET", "/api/clienteFiltro/($pFiltro)",                   "S",   &GetClienteFiltro},
    {"GET", "/api/usuarios",                                   "",    &GetUsuarios},
    {"GET", "/api/usuario/($pCodUsu)",                         "S",   &GetUsuario},
    {"GET", "/api/buscar/vendedores",                          "",    &GetBuscarVendedores,      G::G3},
    {"GET", "/api/buscar/vendedor/($pFiltro)",                 "S",   &GetBuscarVendedor,        G::G3},
    {"GET", "/api/buscar/formapagamentos",                     "",    &GetBuscarFormaPagamentos, G::G3},
    {"GET", "/api/buscar/formapagamento/($pFiltro)",           "S",   &GetBuscarFormaPagamento,  G::G3},
    {"GET", "/api/buscar/convenios/($pFiltro)",                "S",   &GetBuscarConvenios,       G::G3},
    {"GET", "/api/buscar/conveniosredes/($pFiltro)",           "S",   &GetBuscarConveniosRedes,  G::G3},
    {"GET", "/api/buscar/cliente/($pFiltro)",                  "S",   &GetBuscarCliente,         G::G3},
    {"GET", "/api/buscar/cidade/($pFiltro)",                   "S",   &GetBuscarCidade,          G::G3},
    {"GET", "/api/buscar/grupo/($pCodGru)",                    "S",   &GetBuscarGrupo,           G::G3},
    {"GET", "/api/buscar/receber/($pCodCli)",                  "S",   &GetConsReceberPorCodCli},
    {"GET", "/api/buscar/ultimoatendimento/($pCodCli)",        "S",   &UltimoAtendimentoArqFec,  G::G4},
    {"GET", "/api/buscar/ultimoatendimentocli/($pCpfCli)",     "S",   &UltimoAtendimentoArqCli,  G::G4},
    {"GET", "/api/buscar/consultaarqdocr/($pCodCli)/($pDavCalcDevLimite)", "SS", &ConsultaArqDocR, G::G4},
    {"GET", "/api/buscar/debitoscliente/($pCodCli)",           "S",   &DebitosCliente,           G::G4},
    {"GET", "/api/buscar/consultarorcliberado/($pCodCli)/($pNumOrc)", "SS", &ConsultarOrcLiberado, G::G4},
    {"GET", "/api/acesso/validaracessousuario/($pCodUsu)/($pImei)", "IS", &ValidarAcessoUsuario, G::G4},
    {"GET", "/api/acesso/efetuarlogin/($pCodUsu)/($pSenha)",   "IS",  &EfetuarLogin,             G::G4},
    {"GET", "/api/acesso/loginacessomobile/($pImei)/($pCodUsu)", "SI", &LoginAcessoMobile,       G::G4},
    {"GET", "/api/acesso/logonacessomobile/($pImei)",          "S",   &LogonAcessoMobile,        G::G4},
    {"GET", "/api/acesso/registrarlogacesso/($pCodUsu)/($pMaquina)/($pIpMaquina)", "ISS", &RegistrarLogAcesso, G::G4},
    {"GET", "/api/atualizarclienteliberado/($pCodCli)",        "S",   &AtualizarClienteLiberado},
    {"GET", "/api/parametro/sistema",                          "",    &GetParametroSistema},
    {"GET", "/api/parametro/senha",                            "",    &GetParametroSenha},
    {"GET", "/api/parametro/sistemamobile/($pIMEI)",           "S",   &GetParametroSistemaMobile},
    {"GET", "/api/parametro/gravartemamobile/($pIMEI)/($pCorForm)/($pCorTituloForm)", "SSS", &GravarTemaMobile, G::G1},
    {"GET", "/api/parametro/getnumterminalnfce/($pIMEI)",      "S",   &GetNumTerminalNFCe},
    {"GET", "/api/parametro/retornardatamovimento",            "",    &RetonarDataMovimento},
    {"GET", "/api/gerarid/($pTipo)",                           "S",   &GetGerarId,               G::G1},
    {"GET", "/api/consultar/nfce/($pNumOrc)",                  "I",   &GetConsultarNFCe},
    {"GET", "/api/validar/cep/($pValor)",                      "S",   &ValidarCEP},
    {"GET", "/api/posto/abastecidas/($pFiltro)/($pQtdRec)/($pIMEI)", "SIS", &GetAbastecidas},
    {"GET", "/api/posto/abastecidasselecionadas/($pIMEI)",     "S",   &GetAbastecidasSelecionadas},
    {"GET", "/api/posto/fuelempausa",                          "",    &GetFuelEmPausa},
    {"GET", "/api/posto/selecionarabastecida/($pNumAba)/($pIMEI)", "IS", &SelecionarAbastecida},
    {"GET", "/api/posto/totalabastecidasselecionada/($pIMEI)", "S",   &GetTotalAbastecidasSelecionada},
    {"POST", "/api/cupom/abrir",                               "",    &AbrirCupom,               G::G1},
    {"GET", "/api/cupom/fechar/($pNumCtr)",                    "I",   &FecharCupom,              G::G1},
    {"GET", "/api/cupom/recuperar/($pCodUsu)/($pIMEI)",        "IS",  &RecuperarCupom},
    {"GET", "/api/cupom/cancelar/($pNumCtr)/($pIMEI)/($pTemporario)", "ISB", &CancelarCupom,     G::G1},
    {"POST", "/api/cupom/registrartef",                        "",    &RegistrarTEF,             G::G1},
    {"GET", "/api/buscar/conveniocartao/($pNomRede)",          "S",   &GetConvenioCartao},
    {"GET", "/api/nfce/gerar/($pNumOrc)/($pContingencia)/($pCodUsu)/($pIMEI)", "IBIS", &GerarNFCe},
    {"POST", "/api/nfce",                                      "",    &CreateNFCe,               G::G1},
    {"GET", "/api/nfce/($pNumCtr)/($pNumOrc)",                 "II",  &GetNFCe, G::G2, Auth::Basic, Runs::OnWorker, &kGetNFCeRead},
    {"GET", "/api/nfce/($pNumCtr)/($pNumOrc)/danfe",           "II",  &GetDanfeNFCe, G::G2, Auth::Page, Runs::OnWorker, &kGetDanfeRead},

    // Deliveries and stock.
    {"GET", "/api/lotes/($pCodGru)/($pCodPro)",                "SS",  &GetLotes},
    {"POST", "/api/estoque/contagem/gravarcontagem",           "",    &GravarContagemTempoReal,  G::G1},
    {"GET", "/api/entrega/veiculos",                           "",    &GetVeiculosEntrega},
    {"GET", "/api/entrega/todosveiculos",                      "",    &GetTodosVeiculosEntrega},
    {"GET", "/api/entrega/pedidos/($pPlaca)",                  "S",   &GetPedidosEntrega},
    {"GET", "/api/entrega/pedidospendentes/($pCodCli)",        "S",   &GetPedidosEntregaPendente},
    {"GET", "/api/entrega/pedidopornumret/($pNumRet)",         "S",   &GetPedidosEntregaPorNumRet},
    {"GET", "/api/entrega/pedidosemtransito/($pPlaca)",        "S",   &GetPedidosEmTransito},
    {"GET", "/api/entrega/efetuarentrega/($pNumRet)/($pPlaca)", "IS", &EfetuarEntrega},
    {"GET", "/api/entrega/ordementregas/($pPlaca)/($pIdMotorista)", "SI", &GetOrdemEntregas},
    {"GET", "/api/entrega/itenspedido/($pNumRet)",             "I",   &GetItensPedidoEntrega},
    {"GET", "/api/entrega/marcarpedidoentrega/($pNumRet)/($pPlaca)/($pIdMotorista)", "ISI", &MarcarPedidoEntrega, G::G1},
    {"GET", "/api/entrega/desmarcarpedidoentrega/($pNumRet)",  "I",   &DesmarcarPedidoEntrega,   G::G1},
    {"GET", "/api/entrega/retornarplacamotorista/($pIdMotorista)", "I", &RetornarPlacaMotorista, G::G1},
    {"GET", "/api/entrega/finalizarcarregamento/($pNumRet)/($pPlaca)/($pVeiculo)/($pIdMotorista)/($pNomMot)", "ISSIS",
     &FinalizarCarregamento},
    {"POST", "/api/entrega/sincronizarordementregas",          "",    &SincronizarOrdemEntregas, G::G1},
    // Pre-sale documents (DAV)
    {"GET", "/api/dav/($pFiltro)/($pNumOrc)/($pTotReg)",       "SII", &GetDav},
    {"GET", "/api/davvisivel/($pNumDav)",                      "S",   &DavVisivelParaMobile},
    {"GET", "/api/situacaodav/($pNumOrc)",                     "S",   &GetSituacaoDav},
    {"GET", "/api/davitens/($pNumOrc)/($pNumDav)",             "SS",  &GetDavItens},
    {"GET", "/api/itemdavjaestalancado/($pIdNumOrc)/($pIdNumDav)/($pCodGru)/($pCodPro)", "SSSS", &ItemDavJaEstaLancado},
    {"POST", "/api/incluirdav",                                "",    &IncluirDav,               G::G1},
    {"POST", "/api/editardav",                                 "",    &EditarDav,                G::G1},
    {"GET", "/api/incluirdavitem/($pNumOrc)/($pNumDav)/($pIdEst)/($pQtdBai)/($pValBai)", "IIIDD", &IncluirDavItem},
    {"GET", "/api/excluirdavitem/($pNumOrc)/($pNumDav)/($pIdItemDav)/($pCodGru)/($pCodPro)", "IIISS", &ExcluirDavItem},
    {"GET", "/api/editardavitem/($pNumOrc)/($pNumDav)/($pIdItemDav)/($pItem)/($pCodGru)/($pCodPro)/($pQtdBai)", "IIIISSS", &EditarDavItem},
    {"GET", "/api/deletarparcelasdav/($pNumOrc)",              "S",   &DeletarParcelasOrc},
    {"GET", "/api/parcelasdav/($pNumOrc)/($pNumDav)",          "SS",  &GetParcelasDav},
    {"GET", "/api/insertparcelasdav/($pNumOrc)/($pNumDav)/($pDatVen)/($pNumParc)/($pNumDoc)/($pValdoc)", "SSSSSS", &InsertParcelasDAV},
    {"GET", "/api/descparcelasforpg/($pDesForPg)",             "S",   &GetDescParcelasForPg},
    {"GET", "/api/getconslibdescontopornumorc/($pNumOrc)",     "S",   &GetConsLibDescontoPorNumorc},
    {"GET", "/api/clientetemcondicional/($pCodCli)",           "S",   &ClienteTemCondicional},
    // Operation: the API description and the technician's status page.
    {"GET", "/openapi.json",                                   "",    &OpenApiJson,              G::G2, Auth::None},
    {"GET", "/status",                                         "",    &StatusPage,               G::G2, Auth::Status},
    // clang-format on
};
}  // namespace

// The only way to the table from outside, as the array itself is local to this source file. The
// span takes its length from the array, so a new row needs no count updated. The rows have static
// storage, which matters because a Router's compiled entries and its matches hold pointers to them
// and a Context holds a reference: a table built on the stack could not be handed out this way.
std::span<const Route> ApiRoutes() { return kRoutes; }
