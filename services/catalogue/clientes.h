#pragma once
// Clients, their credit and the release of a blocked client.
#include <string>
#include <vector>

#include "records/clientes.h"
#include "records/record_template.h"
#include "server/db.h"

struct TClientesService {
    static RecordsJson<TClientes> GetClientes();  // an error when there is no client at all
    // The statement GetCliente runs, `idParam` where the client's ID goes.
    static std::string GetClienteSql(const char* idParam);
    static RecordJson<TClientes> GetCliente(std::int32_t pId);
    static RecordsJson<TClientes> GetClienteFiltro(const std::string& pFiltro);
};

// The look-ups and credit checks of a client, answered as rows. Client codes are normalised to
// six digits (an EConvertError for a code that is no integer) by NormalizarCodCli.
namespace clientes {
std::string NormalizarCodCli(const std::string& code);
db::ResultSet BuscarCliente(const std::string& pFiltro);
db::ResultSet ConsReceberPorCodCli(const std::string& codcli);
db::ResultSet UltimoAtendimentoArqFec(const std::string& codcli);
db::ResultSet UltimoAtendimentoArqCli(const std::string& pCpfCli);
db::ResultSet ConsultaArqDocR(const std::string& codcli, const std::string& pDavCalcDevLimite);
db::ResultSet DebitosCliente(const std::string& codcli);
db::ResultSet ConsultarOrcLiberado(const std::string& codcli, const std::string& pNumOrc);
// Empty text on success, else the text to answer.
std::string AtualizarClienteLiberado(const std::string& pCodCli);
}  // namespace clientes
