#include "services/delivery/entrega.h"

#include <functional>

#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/text.h"

namespace {
// The name shown for an order: the anonymous final consumer has none of its own.
#define NOME_CLIENTE(alias) \
    "CASE WHEN " alias ".codcli = '999999' THEN 'CONSUMIDOR FINAL' ELSE " alias ".nomcli END AS nomcli"

// Orders waiting at the loading area or looked up by number: identical join rows once, newest
// first, then by town, street and district.
constexpr const char* kPedidos =
    "SELECT R.numret, R.codcli, " NOME_CLIENTE("R") ", R.endcli, R.baicli, "
    "SUBSTRING(CAST(R.horret AS varchar) FROM 1 FOR 5) AS horret, R.cepcli, R.muncli, R.estcli, C.numend, "
    "R.obsret1, R.obsret2, R.obsret3, R.situacao, R.status, R.numorc, R.datret, R.etgsel AS sel, R.idmotorista "
    "FROM arqret R LEFT JOIN arqcli C ON C.codcli = R.codcli "
    "WHERE {} "
    "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 "
    "ORDER BY 17 DESC, 6 DESC, 8, 4, 5";
constexpr const char* kMarcados =
    "R.situacao = 'E' AND R.status = 'DESPACHO' AND R.placa = :placa AND R.etgsel = 'S'";
constexpr const char* kPorNumero = "R.situacao = 'E' AND R.numret = :numret";

constexpr const char* kPendentes =
    "SELECT numret, codcli, nomcli, datret FROM arqret "
    "WHERE situacao = 'E' AND status = 'DESPACHO' AND codcli = :codcli AND codcli <> '999999' "
    "AND etgsel = 'N' AND placa = '' ORDER BY datret";

// The load of a vehicle in the order of a route through town.
constexpr const char* kEmTransito =
    "SELECT A.numret, D.codcli, " NOME_CLIENTE("D") ", D.endcli, D.baicli, D.cepcli, D.muncli, D.estcli, "
    "E.numend, A.status, A.numorc, D.datret, CAST(D.horret AS varchar) AS horret, D.idmotorista, D.etgsel AS sel "
    "FROM arqordentregas A JOIN arqret D ON D.numret = A.numret LEFT JOIN arqcli E ON E.codcli = D.codcli "
    "WHERE D.situacao = 'E' AND A.status = 'EM TRANSITO' AND A.placa = :placa AND D.etgsel = 'S' "
    "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 "
    "ORDER BY 7, 5, 4, 9";

// An item whose delivered quantity was never written has delivered nothing yet.
constexpr const char* kItens =
    "SELECT codgru, codpro, nompro, qtdbai, numorc, numret FROM arqretirado "
    "WHERE numret = :numret AND qtdbai - COALESCE(qtdetgbal, 0) > 0 ORDER BY codgru, codpro";

constexpr const char* kPlacaMotorista =
    "SELECT placa FROM arqret WHERE idmotorista = :id AND status <> 'ENTREGUE' "
    "UNION ALL SELECT placa FROM arqordentregas WHERE idmotorista = :id AND status <> 'ENTREGUE' LIMIT 1";

constexpr const char* kOrdemEntregas =
    "SELECT A.id, A.numret, A.numorc, A.placa, A.status, A.idmotorista, D.codcli, " NOME_CLIENTE("D") ", "
    "D.endcli, D.baicli, D.cepcli, D.muncli, D.estcli, E.numend, D.datret, CAST(D.horret AS varchar) AS horret, "
    "A.datcarga, A.horcarga, A.dattransito, A.hortransito, A.datentrega, A.horentrega, D.situacao, A.imgdoc, "
    "A.latitude, A.longitude "
    "FROM arqordentregas A LEFT JOIN arqret D ON D.numret = A.numret LEFT JOIN arqcli E ON E.codcli = D.codcli "
    "WHERE A.placa = :placa AND A.idmotorista = :idmotorista AND A.status = 'EM TRANSITO' ORDER BY A.id";
#undef NOME_CLIENTE

RecordsJson<TPedidosEntrega> Pedidos(const char* where, const std::function<void(db::Query&)>& bind) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(fmt::format(fmt::runtime(kPedidos), where));
    bind(q);
    return RowsJson<TPedidosEntrega>(q.Open());
}
}  // namespace

RecordsJson<TVeiculosEntrega> TVeiculosEntregaService::GetVeiculosEntrega() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(
        "SELECT V.id, V.placa, V.descricao FROM arqveiculosentrega V WHERE NOT EXISTS "
        "(SELECT 1 FROM arqordentregas A WHERE A.placa = V.placa AND A.status = 'EM TRANSITO') ORDER BY V.descricao");
    return RowsJson<TVeiculosEntrega>(rs);
}

RecordsJson<TVeiculosEntrega> TVeiculosEntregaService::GetTodosVeiculosEntrega() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT id, placa, descricao FROM arqveiculosentrega ORDER BY descricao");
    return RowsJson<TVeiculosEntrega>(rs);
}

RecordsJson<TPedidosEntrega> TOrdemEntregaService::GetPedidosEntrega(const std::string& pPlaca) {
    return Pedidos(kMarcados, [&](db::Query& q) { q.SetText("placa", pPlaca); });
}

RecordsJson<TPedidosEntrega> TOrdemEntregaService::GetPedidosEntregaPorNumRet(const std::string& pNumRet) {
    std::int64_t numret = 0;
    if (!ParseInt64(pNumRet, numret) || numret < INT32_MIN || numret > INT32_MAX)
        throw EConvertError(fmt::format("'{}' is not a valid integer value", pNumRet));
    return Pedidos(kPorNumero, [&](db::Query& q) { q.SetInteger("numret", numret); });
}

RecordsJson<TPedidosEntrega> TOrdemEntregaService::GetPedidosEntregaPendente(const std::string& pCodCli) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kPendentes).SetText("codcli", pCodCli);
    return RowsJson<TPedidosEntrega>(q.Open());
}

RecordsJson<TPedidosEntrega> TOrdemEntregaService::GetPedidosEmTransito(const std::string& pPlaca) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kEmTransito).SetText("placa", pPlaca);
    return RowsJson<TPedidosEntrega>(q.Open());
}

RecordsJson<TItensPedidoEntrega> TOrdemEntregaService::GetItensPedidoEntrega(std::int32_t pNumRet) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kItens).SetInteger("numret", pNumRet);
    return RowsJson<TItensPedidoEntrega>(q.Open());
}

std::string TOrdemEntregaService::RetornarPlacaMotorista(std::int32_t pIdMotorista) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kPlacaMotorista).SetInteger("id", pIdMotorista);
    db::ResultSet& rs = q.Open();
    std::string out = R"({"placa":")";
    if (!rs.IsEmpty()) AppendJsonEscaped(out, rs.FieldAt(0).AsString());
    return out + "\"}";
}

RecordsJson<TOrdemEntregas> TOrdemEntregaService::GetOrdemEntregas(const std::string& pPlaca,
                                                                   std::int32_t pIdMotorista) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kOrdemEntregas).SetText("placa", pPlaca).SetInteger("idmotorista", pIdMotorista);
    return RowsJson<TOrdemEntregas>(q.Open());
}
