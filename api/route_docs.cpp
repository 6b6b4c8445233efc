// What each route answers when it works, for the API description: the answer kind, the record
// (its schema comes from the record's field list) or the shape of the JSON text, the text of an
// empty list, the body's record, and a one-line summary. Keyed by method and path as in the route
// table; every route of the table has its line (a test holds them together).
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
using F = Filter;
// Holds the address of RecordSchema<R>, not a schema: nothing is built until the function is
// called with a SchemaSet, so a constexpr row can name a record. The call then goes through RefTo,
// which adds the record's schema to the set on first use and returns a reference. Rec<TClientes>
// thus yields {"$ref": "#/components/schemas/TClientes"}, however many rows use it.
template <Record R>
constexpr DescribeFn Rec = &RecordSchema<R>;
// The request counterpart, for Body(). It goes through RequestRefTo, so Req<TCupom> gives a
// reference to "TCupomRequest", with no required list and nullable members, while Rec<TCupom> in
// another row still gives the full "TCupom". Using Rec for a body would tell callers that each
// member must be sent.
template <Record R>
constexpr DescribeFn Req = &RequestSchema<R>;

// Building blocks of the shapes of the JSON texts the operations write.
json::value Str() { return {{"type", "string"}}; }
// The values are the exact texts on the wire, and case counts: the operations described below
// write "TRUE" in some answers and "true" in others. Enum({"ok", "fail"}) gives {"type": "string",
// "enum": ["ok", "fail"]}.
json::value Enum(std::initializer_list<std::string_view> values) {
    json::array a;
    // Each text is copied into a JSON string, so the result does not depend on the caller's list,
    // which ends with the call.
    for (auto v : values) a.emplace_back(v);
    // Boost.JSON reads a braced list as an object when each element is a pair that starts with a
    // string, and as an array otherwise. The returned schemas here rely on that rule, so an
    // element that is not such a pair would turn the whole schema into an array.
    return {{"type", "string"}, {"enum", std::move(a)}};
}
// For amounts and numbers that an operation writes between quotes. The type must stay "string": a
// client generated from "number" would reject the quoted value, and with a decimal comma the text
// would not parse as a JSON number anyway.
json::value NumberText() {
    return {{"type", "string"}, {"description", "a number written as text, with the regional decimal separator"}};
}
// Builds an object schema in which each member named is also required. A member that may be absent
// therefore cannot be described with it; Saude writes its schema out by hand because some of its
// member names are not fixed. Obj({{"placa", Str()}}) gives a "placa" property of type string and
// "required": ["placa"].
json::value Obj(std::initializer_list<std::pair<std::string_view, json::value>> members) {
    json::object properties;
    json::array required;
    // The elements of an initializer_list are const, so the schemas are copied here and cannot be
    // moved out.
    for (const auto& [name, schema] : members) {
        // A name given twice would keep the last schema here but appear twice in required, where
        // JSON Schema wants unique names, so the names in one call must differ.
        properties[name] = schema;
        required.emplace_back(name);
    }
    // Both containers are local and finished with, so they are moved into the result. The required
    // list keeps the order of the members in the call.
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}
// A bare text (not JSON) written under the JSON content type.
json::value BareText(std::string_view what) {
    // The "not JSON: " prefix is what warns a reader, since the type alone would suggest a quoted
    // JSON string. The view is made a std::string first because the two cannot be joined with +
    // directly.
    return {{"type", "string"}, {"description", std::string("not JSON: ") + std::string(what)}};
}
// For an answer with alternative shapes: a body fits when at least one of the schemas accepts it.
// The range constructor copies each schema in as one element, so two schemas give an anyOf of two.
json::value AnyOf(std::initializer_list<json::value> schemas) { return {{"anyOf", json::array(schemas.begin(), schemas.end())}}; }

// The shapes from here on take a SchemaSet they mostly ignore, because their signature must be
// that of DescribeFn for the table to hold their address. They add nothing to the set: their
// schema is written in place wherever it is used, unlike a record's, which becomes a reference.
json::value Mensagem(SchemaSet&) { return Obj({{"mensagem", Str()}}); }
// The result is upper-case text, not a boolean, and mensagem is there with either result. The rows
// that change a pre-sale's header or items share this shape, so altering it alters the description
// of each of them.
json::value ResultadoDav(SchemaSet&) { return Obj({{"result", Enum({"TRUE", "FALSE"})}, {"mensagem", Str()}}); }
// The ResultadoDav members plus estatu, a quantity sent as text. Being required, estatu is
// described as present with "FALSE" too.
json::value EstoqueDisp(SchemaSet&) {
    return Obj({{"result", Enum({"TRUE", "FALSE"})}, {"mensagem", Str()}, {"estatu", NumberText()}});
}
// numorc is required even for a refusal, since the row's note gives it as "0" then; a client
// should look at result before using the number.
json::value NovoDav(SchemaSet&) {
    return Obj({{"result", Enum({"TRUE", "FALSE"})}, {"mensagem", Str()}, {"numorc", NumberText()}});
}
// The refusal code differs from the one in Login ("ACESSO_NEGADO_002" against "ACESSO_NEGADO"), so
// the two shapes cannot be merged.
json::value AcessoUsuario(SchemaSet&) { return Obj({{"result", Enum({"SUCESSO", "ACESSO_NEGADO_002"})}}); }
json::value Login(SchemaSet&) { return Obj({{"result", Enum({"SUCESSO", "ACESSO_NEGADO"})}}); }
// An enum with a single value: this shape describes success alone, and a client has no refusal
// value to test for in result.
json::value Sucesso(SchemaSet&) { return Obj({{"result", Enum({"SUCESSO"})}}); }
// The text covers the case where there is something to say. Its row adds OrEmpty(), so a body of
// zero bytes is described as an answer as well.
json::value ClienteLiberado(SchemaSet&) {
    return BareText("the reason the client was not released, or \"ERRO: \" and the error's message");
}
// Described as text, not as an integer, so that leading zeros survive: 001 read as a number would
// become 1. Its row also allows an empty body.
json::value Terminal(SchemaSet&) { return BareText("the device's NFC-e terminal number, such as 001"); }
// A sale without a document still gets both members, status "X" and numctr "0" by the row's note,
// which is why both can be required.
json::value StatusNFCe(SchemaSet&) { return Obj({{"status", Str()}, {"numctr", NumberText()}}); }
// The set is named here because it is passed on to Mensagem. With the OrEmpty() of its row, a
// client has three cases to tell apart: an empty body for success, an object with mensagem, or a
// bare text that a JSON parser would reject.
json::value Selecao(SchemaSet& s) {
    return AnyOf({Mensagem(s), BareText("why a fill of another day cannot be selected")});
}
// Both totals are text with the regional separator, so a client has to convert them before doing
// arithmetic.
json::value Totais(SchemaSet&) { return Obj({{"totvenda", NumberText()}, {"totprecus", NumberText()}}); }
// mensagem decides: it is "SUCESSO" or the reason for a refusal, and valtot is described as
// present in both cases.
json::value Abertura(SchemaSet&) { return Obj({{"mensagem", Str()}, {"valtot", NumberText()}}); }
// The codes are plain text, not NumberText, so they are to be kept as they come. An unknown
// network is not an object with blank members but an empty body, which the row states with
// OrEmpty().
json::value ConvenioCartao(SchemaSet&) {
    return Obj({{"codforpg", Str()}, {"desforpg", Str()}, {"tipdebcre", Str()}, {"codclir", Str()},
                {"nomadm", Str()}, {"cgccnv", Str()}});
}
// The receipt page's roll width.
json::value Largura(SchemaSet&) {
    // AnswerDoc::query expects an array of parameter objects, so the single parameter is still
    // wrapped in an array. The enum holds integers to match the schema's type; with the default of
    // 80, a request without the parameter is described the same as ?largura=80.
    return json::array{json::object{
        {"name", "largura"},
        {"in", "query"},
        {"required", false},
        {"description", "The roll's width in millimetres: 58 draws the page for 58 mm rolls; 80, or none, for 80 mm; any other value is refused (400)."},
        {"schema", {{"type", "integer"}, {"enum", json::array{58, 80}}, {"default", 80}}}}};
}
// The values are lower-case texts. They match neither Kind::B1, which is upper case, nor Kind::B2,
// which is a real boolean, so the route is described as a Text with its own shape.
json::value Contagem(SchemaSet&) { return Obj({{"mensagem", Str()}, {"result", Enum({"true", "false"})}}); }
// The same lower-case texts without a message, used by delivery routes. A client that tests result
// as a boolean would take "false" for true in languages where a non-empty string counts as true.
json::value VerdadeiroFalso(SchemaSet&) { return Obj({{"result", Enum({"true", "false"})}}); }
json::value Placa(SchemaSet&) { return Obj({{"placa", Str()}}); }
// The connection names are not spelled out, so additionalProperties gives the rule for whatever
// other members come: each must be "ok" or "fail". Only status is named and required. A body such
// as {"status": "fail", "x": "ok"} fits, while {"x": "ok"} does not, for lack of status.
json::value Saude(SchemaSet&) {
    return {{"type", "object"},
            {"description", "one member per database connection (ok or fail; the reason is in the log and on "
                            "/status), and status"},
            {"properties", json::object{{"status", Enum({"ok", "fail"})}}},
            {"additionalProperties", Enum({"ok", "fail"})},
            {"required", json::array{"status"}}};
}
// Kept shallow on purpose of size: info and paths are said to be objects and no more. Other
// top-level members, such as components, still fit, because nothing here forbids additional
// properties.
json::value Documento(SchemaSet&) {
    return {{"type", "object"},
            {"properties", json::object{{"openapi", Str()}, {"info", {{"type", "object"}}}, {"paths", {{"type", "object"}}}}},
            {"required", json::array{"openapi", "info", "paths"}}};
}

// Each Op(...) makes a row, and each chained call returns a copy with its own fields set, so the
// order of the calls does not matter and the compiler builds the whole table. The clienteFiltro
// row ends as kind List, record RecordSchema<TClientes>, its empty text, and filter Condition over
// "arqcli". The pattern must be spelled as in the route table, parameters included, for the key to
// match. On the Xml row and the DANFE Html row, Of() gives the JSON sent when the document cannot
// be printed, not the normal answer.
constexpr AnswerDoc kDocs[] = {
    // clang-format off
    Op("GET", "/healthz", "Healthz", K::Json, "Checks that both databases answer").Of(&Saude).Notes("200 when both answer; 503 with the same members, \"fail\" for the one that does not"),
    Op("GET", "/metrics", "Metrics", K::PlainText, "Counters in the Prometheus text format"),
    Op("GET", "/openapi.json", "OpenApi", K::Json, "This API description").Of(&Documento),
    Op("GET", "/status", "Status", K::Html, "The technician's status page"),
    Op("GET", "/api/", "Index", K::Html, "The server's index page"),
    Op("GET", "/api/imagem/logoempresa", "GetLogoEmpresa", K::Png, "The company's logo").Notes("logoempresa.png of the server's working folder"),
    Op("GET", "/api/produtos", "GetProdutos", K::Query, "Up to 10 active products").Notes("None: 500 \"Não existe nenhum produto cadastrado na base de dados\""),
    Op("GET", "/api/consultar/produtos", "ConsultarProdutos", K::List, "The active products").Of(Rec<TProdutos>).EmptyText("nenhum produto encontrado"),
    Op("GET", "/api/consultar/filtrarprodutos/($pFiltro)/($pNivel)", "FiltrarProdutos", K::List, "Products that meet a condition, priced at a level").Of(Rec<TProdutos>).EmptyText("nenhum produto encontrado").FilterIs(F::Condition, "arqest"),
    Op("GET", "/api/produto/($pId)", "GetProduto", K::Record, "One product by its id").Of(Rec<TProdutos>),
    Op("GET", "/api/produtopornumfab/($pNumFab)", "GetProdutoPorNumFab", K::List, "Products by manufacturer number").Of(Rec<TProdutos>).EmptyText("nenhum produto encontrado"),
    Op("GET", "/api/consultar/estoquedisp/($pIdEst)/($pCodGru)/($pCodPro)", "EstoqueDisponivel", K::Text, "The stock available of a product").Of(&EstoqueDisp),
    Op("GET", "/api/clientes", "GetClientes", K::Array, "All clients").Of(Rec<TClientes>),
    Op("GET", "/api/cliente/($pId)", "GetCliente", K::Record, "One client by its id").Of(Rec<TClientes>),
    Op("GET", "/api/clienteFiltro/($pFiltro)", "GetClienteFiltro", K::List, "Clients that meet a condition").Of(Rec<TClientes>).EmptyText("nenhum cliente encontrado").FilterIs(F::Condition, "arqcli"),
    Op("GET", "/api/usuarios", "GetUsuarios", K::Array, "All users").Of(Rec<TUsuarios>),
    Op("GET", "/api/usuario/($pCodUsu)", "GetUsuario", K::Record, "One user by code").Of(Rec<TUsuarios>),
    Op("GET", "/api/buscar/vendedores", "GetBuscarVendedores", K::Query, "All salespeople"),
    Op("GET", "/api/buscar/vendedor/($pFiltro)", "GetBuscarVendedor", K::Query, "Salespeople by name or code").FilterIs(F::NameOrCode),
    Op("GET", "/api/buscar/formapagamentos", "GetBuscarFormaPagamentos", K::Query, "The active cash and credit payment methods"),
    Op("GET", "/api/buscar/formapagamento/($pFiltro)", "GetBuscarFormaPagamento", K::Query, "Payment methods that meet a condition").FilterIs(F::WhereCondition, "arqforpg"),
    Op("GET", "/api/buscar/convenios/($pFiltro)", "GetBuscarConvenios", K::Query, "Card agreements that meet a condition").FilterIs(F::WhereCondition, "arqconvenios"),
    Op("GET", "/api/buscar/conveniosredes/($pFiltro)", "GetBuscarConveniosRedes", K::Query, "Card networks that meet a condition").FilterIs(F::WhereCondition, "arqconveniosredes"),
    Op("GET", "/api/buscar/cliente/($pFiltro)", "GetBuscarCliente", K::Query, "Clients by name or code").FilterIs(F::NameOrCode),
    Op("GET", "/api/buscar/cidade/($pFiltro)", "GetBuscarCidade", K::Query, "Towns that meet a condition, up to 50").FilterIs(F::WhereCondition, "A: arqmunicipios, B: arquf"),
    Op("GET", "/api/buscar/grupo/($pCodGru)", "GetBuscarGrupo", K::Query, "One product group by code"),
    Op("GET", "/api/buscar/receber/($pCodCli)", "GetConsReceberPorCodCli", K::CreditQuery, "A client's receivables").Notes("A client code that is no number: the error object with status 500"),
    Op("GET", "/api/buscar/ultimoatendimento/($pCodCli)", "UltimoAtendimentoArqFec", K::Query, "A client's sales on credit (condition P)"),
    Op("GET", "/api/buscar/ultimoatendimentocli/($pCpfCli)", "UltimoAtendimentoArqCli", K::Query, "The client with a CPF"),
    Op("GET", "/api/buscar/consultaarqdocr/($pCodCli)/($pDavCalcDevLimite)", "ConsultaArqDocR", K::Query, "A client's receivables by due date"),
    Op("GET", "/api/buscar/debitoscliente/($pCodCli)", "DebitosCliente", K::Query, "A client's debts, with those of the sales the client guarantees"),
    Op("GET", "/api/buscar/consultarorcliberado/($pCodCli)/($pNumOrc)", "ConsultarOrcLiberado", K::Query, "Whether a pre-sale was released for a client"),
    Op("GET", "/api/acesso/validaracessousuario/($pCodUsu)/($pImei)", "ValidarAcessoUsuario", K::Text, "Checks that a user may use the device").Of(&AcessoUsuario),
    Op("GET", "/api/acesso/efetuarlogin/($pCodUsu)/($pSenha)", "EfetuarLogin", K::Text, "Checks a user's password").Of(&Login),
    Op("GET", "/api/acesso/loginacessomobile/($pImei)/($pCodUsu)", "LoginAcessoMobile", K::Text, "Records the user's log-in on the device").Of(&Sucesso),
    Op("GET", "/api/acesso/logonacessomobile/($pImei)", "LogonAcessoMobile", K::Text, "Records the log-off of the device").Of(&Sucesso),
    Op("GET", "/api/acesso/registrarlogacesso/($pCodUsu)/($pMaquina)/($pIpMaquina)", "RegistrarLogAcesso", K::Text, "Writes an access log line").Of(&Sucesso),
    Op("GET", "/api/atualizarclienteliberado/($pCodCli)", "AtualizarClienteLiberado", K::Text, "Clears a client's release").Of(&ClienteLiberado).OrEmpty(),
    Op("GET", "/api/parametro/sistema", "GetParametroSistema", K::Record, "The system's parameters").Of(Rec<TParametroSistema>),
    Op("GET", "/api/parametro/senha", "GetParametroSenha", K::Record, "The password parameters").Of(Rec<TParametroSenha>),
    Op("GET", "/api/parametro/sistemamobile/($pIMEI)", "GetParametroSistemaMobile", K::Record, "The device's parameters").Of(Rec<TParametroSistemaMobile>),
    Op("GET", "/api/parametro/gravartemamobile/($pIMEI)/($pCorForm)/($pCorTituloForm)", "GravarTemaMobile", K::S201, "Stores the device's colours"),
    Op("GET", "/api/parametro/getnumterminalnfce/($pIMEI)", "GetNumTerminalNFCe", K::Text, "The device's NFC-e terminal number").Of(&Terminal).OrEmpty(),
    Op("GET", "/api/parametro/retornardatamovimento", "RetonarDataMovimento", K::DateText, "The movement date"),
    Op("GET", "/api/gerarid/($pTipo)", "GetGerarId", K::Number, "The next number of a sequence").Notes("An empty pTipo: 500 \"Parametro não foi passado.\""),
    Op("GET", "/api/consultar/nfce/($pNumOrc)", "GetConsultarNFCe", K::Text, "The NFC-e status of a sale").Of(&StatusNFCe).Notes("No document: status \"X\" and numctr \"0\""),
    Op("GET", "/api/validar/cep/($pValor)", "ValidarCEP", K::B2, "Whether a CEP is known"),
    Op("GET", "/api/posto/abastecidas/($pFiltro)/($pQtdRec)/($pIMEI)", "GetAbastecidas", K::Array, "The pump-fill board, newest first").Of(Rec<TQuadroAbastecidas>).Notes("pQtdRec 0: no limit").FilterIs(F::Condition, "A: arqabastecidas, B: arqbombas, C: arqtanques"),
    Op("GET", "/api/posto/abastecidasselecionadas/($pIMEI)", "GetAbastecidasSelecionadas", K::Array, "The fills the device has selected").Of(Rec<TQuadroAbastecidas>),
    Op("GET", "/api/posto/fuelempausa", "GetFuelEmPausa", K::B2, "Whether the pump controller is paused"),
    Op("GET", "/api/posto/selecionarabastecida/($pNumAba)/($pIMEI)", "SelecionarAbastecida", K::Text, "Selects or releases a fill for the device").Of(&Selecao).OrEmpty().Notes("Selects a free fill, releases one the device holds; an empty answer is success"),
    Op("GET", "/api/posto/totalabastecidasselecionada/($pIMEI)", "GetTotalAbastecidasSelecionada", K::Text, "The totals of the device's selected fills").Of(&Totais),
    Op("POST", "/api/cupom/abrir", "AbrirCupom", K::Text, "Opens a coupon with the selected fills").Of(&Abertura).Body(Req<TCupom>).Notes("mensagem \"SUCESSO\" and the total, or why not; no item: 500 \"Nenhum abastecida foi informado!\""),
    Op("GET", "/api/cupom/fechar/($pNumCtr)", "FecharCupom", K::Text, "Closes a coupon into a sale").Of(&Mensagem).OrEmpty().Notes("An empty answer is success"),
    Op("GET", "/api/cupom/recuperar/($pCodUsu)/($pIMEI)", "RecuperarCupom", K::RecordOrNull, "The user's open coupon on the device's terminal").Of(Rec<TCupom>),
    Op("GET", "/api/cupom/cancelar/($pNumCtr)/($pIMEI)/($pTemporario)", "CancelarCupom", K::Text, "Cancels a coupon, for now or for good").Of(&Mensagem),
    Op("POST", "/api/cupom/registrartef", "RegistrarTEF", K::Text, "Records a card payment of a coupon").Of(&Mensagem).Body(Req<TCupomTEF>).Notes("mensagem \"SUCESSO\", or why not; a repeat of a recorded payment is answered as the first, and books the receivables the first could not"),
    Op("GET", "/api/buscar/conveniocartao/($pNomRede)", "GetConvenioCartao", K::Text, "The payment method and agreement of a card network").Of(&ConvenioCartao).OrEmpty().Notes("An unknown network: an empty answer"),
    Op("GET", "/api/nfce/gerar/($pNumOrc)/($pContingencia)/($pCodUsu)/($pIMEI)", "GerarNFCe", K::Text, "Writes the NFC-e of a closed sale and queues it").Of(&Mensagem).Notes("mensagem \"SUCESSO\", or why not"),
    Op("POST", "/api/nfce", "CreateNFCe", K::S201, "Stores an NFC-e built by the device and queues it").Body(Req<TArqNFCe>),
    Op("GET", "/api/nfce/($pNumCtr)/($pNumOrc)", "GetNFCe", K::Xml, "The NFC-e's XML for printing the receipt").Of(&Mensagem).Notes("When the document cannot be printed: {\"mensagem\": why} as JSON"),
    Op("GET", "/api/nfce/($pNumCtr)/($pNumOrc)/danfe", "GetDanfeNFCe", K::Html, "The consumer's receipt (DANFE NFC-e) as a page").Of(&Mensagem).QueryParameters(&Largura).Notes("80 mm wide; ?largura=58 for 58 mm rolls (another width is refused with 400). When the document cannot be printed: {\"mensagem\": why} as JSON"),
    Op("GET", "/api/lotes/($pCodGru)/($pCodPro)", "GetLotes", K::List, "A product's batches").Of(Rec<TLotes>).EmptyText("nenhum lote encontrado"),
    Op("POST", "/api/estoque/contagem/gravarcontagem", "GravarContagemTempoReal", K::Text, "Records a stock count").Of(&Contagem).Body(Req<TProdutoLote>),
    Op("GET", "/api/entrega/veiculos", "GetVeiculosEntrega", K::List, "The vehicles with deliveries").Of(Rec<TVeiculosEntrega>).EmptyText("nenhum veículo encontrado"),
    Op("GET", "/api/entrega/todosveiculos", "GetTodosVeiculosEntrega", K::List, "All delivery vehicles").Of(Rec<TVeiculosEntrega>).EmptyText("nenhum veículo encontrado"),
    Op("GET", "/api/entrega/pedidos/($pPlaca)", "GetPedidosEntrega", K::List, "The delivery orders of a vehicle").Of(Rec<TPedidosEntrega>).EmptyText("nenhum pedido de entrega encontrado"),
    Op("GET", "/api/entrega/pedidospendentes/($pCodCli)", "GetPedidosEntregaPendente", K::List, "A client's pending delivery orders").Of(Rec<TPedidosEntrega>).EmptyText("nenhum pedido pendente de entrega foi encontrado"),
    Op("GET", "/api/entrega/pedidopornumret/($pNumRet)", "GetPedidosEntregaPorNumRet", K::List, "A delivery order by number").Of(Rec<TPedidosEntrega>).EmptyText("nenhum pedido de entrega encontrado"),
    Op("GET", "/api/entrega/pedidosemtransito/($pPlaca)", "GetPedidosEmTransito", K::List, "A vehicle's orders in transit").Of(Rec<TPedidosEntrega>).EmptyText("nenhum pedido de entrega encontrado"),
    Op("GET", "/api/entrega/efetuarentrega/($pNumRet)/($pPlaca)", "EfetuarEntrega", K::Text, "Records an order as delivered").Of(&VerdadeiroFalso),
    Op("GET", "/api/entrega/ordementregas/($pPlaca)/($pIdMotorista)", "GetOrdemEntregas", K::List, "A driver's delivery route").Of(Rec<TOrdemEntregas>).EmptyText("nenhum pedido de entrega encontrado"),
    Op("GET", "/api/entrega/itenspedido/($pNumRet)", "GetItensPedidoEntrega", K::List, "The items of a delivery order").Of(Rec<TItensPedidoEntrega>).EmptyText("nenhum item de pedido de entrega encontrado"),
    Op("GET", "/api/entrega/marcarpedidoentrega/($pNumRet)/($pPlaca)/($pIdMotorista)", "MarcarPedidoEntrega", K::S201, "Puts an order on a vehicle's load"),
    Op("GET", "/api/entrega/desmarcarpedidoentrega/($pNumRet)", "DesmarcarPedidoEntrega", K::S201, "Takes an order off its load"),
    Op("GET", "/api/entrega/retornarplacamotorista/($pIdMotorista)", "RetornarPlacaMotorista", K::Text, "The plate of a driver's vehicle").Of(&Placa),
    Op("GET", "/api/entrega/finalizarcarregamento/($pNumRet)/($pPlaca)/($pVeiculo)/($pIdMotorista)/($pNomMot)", "FinalizarCarregamento", K::Text, "Completes a vehicle's load").Of(&VerdadeiroFalso),
    Op("POST", "/api/entrega/sincronizarordementregas", "SincronizarOrdemEntregas", K::Text, "Stores the order of a driver's route").Of(&VerdadeiroFalso).Body(Req<TOrdemEntregas>),
    Op("GET", "/api/dav/($pFiltro)/($pNumOrc)/($pTotReg)", "GetDav", K::List, "Pre-sale documents that meet a condition").Of(Rec<TConsDav>).EmptyText("nenhum dav encontrado").FilterIs(F::Condition, "arqdav"),
    Op("GET", "/api/davvisivel/($pNumDav)", "DavVisivelParaMobile", K::B1, "Whether a pre-sale is visible to the devices"),
    Op("GET", "/api/situacaodav/($pNumOrc)", "GetSituacaoDav", K::Situacao, "The situation of a pre-sale"),
    Op("GET", "/api/davitens/($pNumOrc)/($pNumDav)", "GetDavItens", K::List, "The items of a pre-sale").Of(Rec<TDavItem>).EmptyText("nenhum dav item encontrado"),
    Op("GET", "/api/itemdavjaestalancado/($pIdNumOrc)/($pIdNumDav)/($pCodGru)/($pCodPro)", "ItemDavJaEstaLancado", K::B1, "Whether a product is already on a pre-sale"),
    Op("POST", "/api/incluirdav", "IncluirDav", K::Text, "Creates a pre-sale").Of(&NovoDav).Body(Req<TDav>).Notes("The new pre-sale's number in numorc (\"0\" when refused)"),
    Op("POST", "/api/editardav", "EditarDav", K::Text, "Changes a pre-sale's header").Of(&ResultadoDav).Body(Req<TDav>),
    Op("GET", "/api/incluirdavitem/($pNumOrc)/($pNumDav)/($pIdEst)/($pQtdBai)/($pValBai)", "IncluirDavItem", K::Text, "Adds an item to a pre-sale").Of(&ResultadoDav),
    Op("GET", "/api/excluirdavitem/($pNumOrc)/($pNumDav)/($pIdItemDav)/($pCodGru)/($pCodPro)", "ExcluirDavItem", K::Text, "Deletes an item of a pre-sale").Of(&ResultadoDav),
    Op("GET", "/api/editardavitem/($pNumOrc)/($pNumDav)/($pIdItemDav)/($pItem)/($pCodGru)/($pCodPro)/($pQtdBai)", "EditarDavItem", K::Text, "Changes the quantity of a pre-sale's item").Of(&ResultadoDav),
    Op("GET", "/api/deletarparcelasdav/($pNumOrc)", "DeletarParcelasOrc", K::B1, "Deletes a pre-sale's instalments"),
    Op("GET", "/api/parcelasdav/($pNumOrc)/($pNumDav)", "GetParcelasDav", K::List, "A pre-sale's instalments").Of(Rec<TDavParcelas>).EmptyText("nenhum parcela encontrado"),
    Op("GET", "/api/insertparcelasdav/($pNumOrc)/($pNumDav)/($pDatVen)/($pNumParc)/($pNumDoc)/($pValdoc)", "InsertParcelasDAV", K::B1, "Adds an instalment to a pre-sale"),
    Op("GET", "/api/descparcelasforpg/($pDesForPg)", "GetDescParcelasForPg", K::List, "The instalment discounts of a payment method").Of(Rec<TDescParcelasForPg>).EmptyText("nenhum desconto encontrado"),
    Op("GET", "/api/getconslibdescontopornumorc/($pNumOrc)", "GetConsLibDescontoPorNumorc", K::List, "The discount releases of a pre-sale").Of(Rec<TLibDescontos>).EmptyText("nenhum dado encontrado"),
    Op("GET", "/api/clientetemcondicional/($pCodCli)", "ClienteTemCondicional", K::Text, "Whether a client has an open conditional pre-sale").Of(&ResultadoDav),
    // clang-format on
};
}  // namespace

// The table is private to this file and is reached through this view. The span takes its length
// from the array, so a new row needs no count changed, and it stays valid for the life of the
// program, as do pointers to its rows.
std::span<const AnswerDoc> AnswerDocs() { return kDocs; }

}  // namespace apidoc
