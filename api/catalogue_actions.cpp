// Actions of the catalogue, clients, users, parameters and look-ups.
#include "api/actions.h"
#include "server/regional.h"
#include "services/catalogue/clientes.h"
#include "services/catalogue/lookups.h"
#include "services/catalogue/parametros.h"
#include "services/catalogue/produtos.h"
#include "services/catalogue/usuarios.h"

namespace {
// The credit routes answer {"result":"ERRO"} for a failure of their query, the code
// normalisation included.
template <class F>
Answer Credit(F&& query) {
    // The callable runs inside the try, so whatever it reads, normalises or queries is covered,
    // and so is the rendering of its result.
    try {
        return RenderQuery(query());
    } catch (const std::exception&) {
        return AnswerForError(ErrorGroup::G4, "", "");
    }
}
}  // namespace

Answer GetProdutos(Context&) {
    db::Connection c(db::kErp);
    // There is no ORDER BY, so the database decides which ten active products come back.
    db::ResultSet rs = c.Open(std::string("SELECT ") + kProdutoColumns +
                              " FROM arqest WHERE tipcad = 0 AND ativo = 'S' LIMIT 10");
    // An empty result leaves as a database error here, while the other product lists hand
    // RenderList a message for that case.
    if (rs.IsEmpty()) throw EDatabaseError("Não existe nenhum produto cadastrado na base de dados");
    return RenderQuery(rs);
}

Answer ConsultarProdutos(Context&) {
    return RenderList(TProdutosService::ConsultarProdutos(), "nenhum produto encontrado");
}
namespace {
std::string ConsultarProdutosSql() { return TProdutosService::ConsultarProdutosSql(); }
// One inner list for the one statement, itself empty because the query takes no parameters; a
// plain {} would give no list at all.
std::vector<std::vector<std::string>> NoParams(const Context&) { return {{}}; }
// rs[0] holds the rows of the only statement. The message repeats the one in ConsultarProdutos,
// and the two must stay equal for both ways of reading to answer alike.
Answer ConsultarProdutosRows(Context&, std::span<db::ResultSet> rs) {
    return RenderList(RowsJson<TProdutos>(rs[0]), "nenhum produto encontrado");
}
}  // namespace
// The SQL text, the parameters and the rendering are separate functions here, so the query can be
// run between them without this code waiting for it.
const PipelinedRead kConsultarProdutosRead{{{&ConsultarProdutosSql, ""}}, &NoParams, &ConsultarProdutosRows};
Answer FiltrarProdutos(Context& c) {
    return RenderList(TProdutosService::FiltrarProdutos(c.Text("pFiltro"), c.Text("pNivel")),
                      "nenhum produto encontrado");
}
Answer GetProduto(Context& c) { return RenderRecord(TProdutosService::GetProduto(c.Int("pId"))); }

namespace {
// The placeholder goes in where the id would stand, so the text is the same for each product and
// the id travels apart from it.
std::string GetProdutoSql() { return TProdutosService::GetProdutoSql("$1"); }
// Parameters travel as text, so the id is read as an integer and written back: pId 42 gives
// {{"42"}}.
std::vector<std::vector<std::string>> GetProdutoParams(const Context& c) { return {{std::to_string(c.Int("pId"))}}; }
Answer GetProdutoRows(Context& c, std::span<db::ResultSet> rs) {
    // The id is passed along with the rows, unlike in the client's read, which renders its first
    // row alone.
    return RenderRecord(TProdutosService::ProdutoLido(c.Int("pId"), rs[0]));
}
}  // namespace
// The single statement has one parameter, $1, so GetProdutoParams must return one list with one
// value; a change to the query's placeholders has to be made there too.
const PipelinedRead kGetProdutoRead{{{&GetProdutoSql, "I"}}, &GetProdutoParams, &GetProdutoRows};
Answer GetProdutoPorNumFab(Context& c) {
    return RenderList(TProdutosService::GetProdutoPorNumFab(c.Text("pNumFab")), "nenhum produto encontrado");
}
Answer EstoqueDisponivel(Context& c) {
    return RenderText(TProdutosService::EstoqueDisponivel(c.Int("pIdEst"), c.Text("pCodGru"), c.Text("pCodPro")));
}

// Goes through RenderArray and so gives no message for an empty table, whereas GetClienteFiltro
// supplies one for a filter that finds nothing.
Answer GetClientes(Context&) { return RenderArray(TClientesService::GetClientes()); }
Answer GetCliente(Context& c) { return RenderRecord(TClientesService::GetCliente(c.Int("pId"))); }
namespace {
std::string GetClienteSql() { return TClientesService::GetClienteSql("$1"); }
std::vector<std::vector<std::string>> GetClienteParams(const Context& c) { return {{std::to_string(c.Int("pId"))}}; }
Answer GetClienteRows(Context&, std::span<db::ResultSet> rs) { return RenderRecord(FirstRowJson<TClientes>(rs[0])); }
}  // namespace
// Built like the product's read: one statement whose $1 is the client's ID, with the parameters
// and the rendering in the two functions above.
const PipelinedRead kGetClienteRead{{{&GetClienteSql, "I"}}, &GetClienteParams, &GetClienteRows};
Answer GetClienteFiltro(Context& c) {
    return RenderList(TClientesService::GetClienteFiltro(c.Text("pFiltro")), "nenhum cliente encontrado");
}

Answer GetUsuarios(Context&) { return RenderArray(TUsuariosService::GetUsuarios()); }
// The user code is taken as text here, but as an integer in the access actions below.
Answer GetUsuario(Context& c) { return RenderRecord(TUsuariosService::GetUsuario(c.Text("pCodUsu"))); }

// The look-ups from here to GetBuscarGrupo render their query directly: an exception leaves the
// action instead of becoming the credit routes' answer.
Answer GetBuscarVendedores(Context&) { return RenderQuery(lookups::Vendedores()); }
Answer GetBuscarVendedor(Context& c) { return RenderQuery(lookups::Vendedor(c.Text("pFiltro"))); }
Answer GetBuscarFormaPagamentos(Context&) { return RenderQuery(lookups::FormaPagamentos()); }
Answer GetBuscarFormaPagamento(Context& c) { return RenderQuery(lookups::FormaPagamento(c.Text("pFiltro"))); }
Answer GetBuscarConvenios(Context& c) { return RenderQuery(lookups::Convenios(c.Text("pFiltro"))); }
Answer GetBuscarConveniosRedes(Context& c) { return RenderQuery(lookups::ConveniosRedes(c.Text("pFiltro"))); }
Answer GetBuscarCliente(Context& c) { return RenderQuery(clientes::BuscarCliente(c.Text("pFiltro"))); }
Answer GetBuscarCidade(Context& c) { return RenderQuery(lookups::Cidade(c.Text("pFiltro"))); }
Answer GetBuscarGrupo(Context& c) { return RenderQuery(lookups::Grupo(c.Text("pCodGru"))); }

Answer GetConsReceberPorCodCli(Context& c) {
    // The code is normalised before the guarded part: a code that is no integer leaves the action.
    std::string codcli = clientes::NormalizarCodCli(c.Text("pCodCli"));
    // Capturing by reference holds because Credit runs the lambda before it returns.
    return Credit([&] { return clientes::ConsReceberPorCodCli(codcli); });
}
Answer UltimoAtendimentoArqFec(Context& c) {
    // Here the code is normalised inside the guarded part, so one that is no integer gives the
    // credit error answer, unlike in GetConsReceberPorCodCli.
    return Credit([&] { return clientes::UltimoAtendimentoArqFec(clientes::NormalizarCodCli(c.Text("pCodCli"))); });
}
Answer UltimoAtendimentoArqCli(Context& c) {
    // The value goes to the query as received; NormalizarCodCli is for client codes only.
    return Credit([&] { return clientes::UltimoAtendimentoArqCli(c.Text("pCpfCli")); });
}
Answer ConsultaArqDocR(Context& c) {
    return Credit([&] {
        // Only the client code is normalised; the second value is passed on as it came.
        return clientes::ConsultaArqDocR(clientes::NormalizarCodCli(c.Text("pCodCli")), c.Text("pDavCalcDevLimite"));
    });
}
Answer DebitosCliente(Context& c) {
    return Credit([&] { return clientes::DebitosCliente(clientes::NormalizarCodCli(c.Text("pCodCli"))); });
}
Answer ConsultarOrcLiberado(Context& c) {
    return Credit([&] {
        return clientes::ConsultarOrcLiberado(clientes::NormalizarCodCli(c.Text("pCodCli")), c.Text("pNumOrc"));
    });
}
Answer AtualizarClienteLiberado(Context& c) {
    // Not wrapped in Credit and not normalised here: the service gets the code as sent, and its
    // exceptions leave the action.
    return RenderText(clientes::AtualizarClienteLiberado(c.Text("pCodCli")));
}

Answer ValidarAcessoUsuario(Context& c) {
    // The service takes the user first and the device second; LoginAcessoMobile below takes them
    // the other way round.
    return RenderText(acesso::ValidarAcessoUsuario(c.Int("pCodUsu"), c.Text("pImei")));
}
Answer EfetuarLogin(Context& c) { return RenderText(acesso::EfetuarLogin(c.Int("pCodUsu"), c.Text("pSenha"))); }
Answer LoginAcessoMobile(Context& c) {
    return RenderText(acesso::LoginAcessoMobile(c.Text("pImei"), c.Int("pCodUsu")));
}
// Only the device is named here; no user code is read from the request.
Answer LogonAcessoMobile(Context& c) { return RenderText(acesso::LogonAcessoMobile(c.Text("pImei"))); }
Answer RegistrarLogAcesso(Context& c) {
    return RenderText(acesso::RegistrarLogAcesso(c.Int("pCodUsu"), c.Text("pMaquina"), c.Text("pIpMaquina")));
}

Answer GetParametroSistema(Context&) { return RenderRecord(TParametroSistemaService::GetParametroSistemaJson()); }
Answer GetParametroSenha(Context&) { return RenderRecord(TParametroSistemaService::GetParametroSenha()); }
Answer GetParametroSistemaMobile(Context& c) {
    return RenderRecord(TParametroSistemaService::GetParametroSistemaMobile(c.Text("pIMEI")));
}
Answer GravarTemaMobile(Context& c) {
    // The service's call gives nothing to render, so the 201 answer is reached only when it
    // returns without throwing.
    TParametroSistemaService::GravarTemaMobile(c.Text("pIMEI"), c.Text("pCorForm"), c.Text("pCorTituloForm"));
    return RenderS201();
}
Answer GetNumTerminalNFCe(Context& c) {
    return RenderText(TParametroSistemaService::GetNumTerminalNFCe(c.Text("pIMEI")));
}
Answer RetonarDataMovimento(Context&) {
    // The service returns a date value, and it becomes text only here, through the shared
    // formatting function.
    return RenderText(FormatDateTime(TParametroSistemaService::RetonarDataMovimento()));
}
