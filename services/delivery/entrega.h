#pragma once
// Deliveries: the vehicles, the orders waiting, marked and in transit, and the write side that
// marks orders for a vehicle, finishes the loading, and confirms or synchronises deliveries.
#include <cstdint>
#include <string>
#include <vector>

#include "records/entrega.h"
#include "records/record_template.h"

struct TVeiculosEntregaService {
    // Vehicles without a load order in transit, by description.
    static RecordsJson<TVeiculosEntrega> GetVeiculosEntrega();
    static RecordsJson<TVeiculosEntrega> GetTodosVeiculosEntrega();
};

struct TOrdemEntregaService {
    // Orders marked for a vehicle and waiting to be loaded.
    static RecordsJson<TPedidosEntrega> GetPedidosEntrega(const std::string& pPlaca);
    // A client's orders not yet marked for any vehicle (numret, codcli, nomcli and datret only).
    static RecordsJson<TPedidosEntrega> GetPedidosEntregaPendente(const std::string& pCodCli);
    // One order by number, whatever its state; a number that is no integer is an EConvertError.
    static RecordsJson<TPedidosEntrega> GetPedidosEntregaPorNumRet(const std::string& pNumRet);
    // The orders loaded on a vehicle, in route order through town.
    static RecordsJson<TPedidosEntrega> GetPedidosEmTransito(const std::string& pPlaca);
    // The items of an order still to deliver (with their full quantity).
    static RecordsJson<TItensPedidoEntrega> GetItensPedidoEntrega(std::int32_t pNumRet);
    // {"placa":"..."}: the plate of the driver's open order or load, empty without one.
    static std::string RetornarPlacaMotorista(std::int32_t pIdMotorista);

    static void MarcarPedidoEntrega(std::int32_t pNumRet, const std::string& pPlaca, std::int32_t pIdMotorista);
    static void DesmarcarPedidoEntrega(std::int32_t pNumRet);
    // {"result":"true"} or {"result":"false"}
    static std::string FinalizarCarregamento(std::int32_t pNumRet, const std::string& pPlaca,
                                             const std::string& pVeiculo, std::int32_t pIdMotorista,
                                             const std::string& pNomMot);
    static std::string EfetuarEntrega(std::int32_t pNumRet, const std::string& pPlaca);
    static std::string SincronizarOrdemEntregas(const TOrdemEntregas& pOrdemEntregas);
    // The load orders of a vehicle and driver still in transit.
    static RecordsJson<TOrdemEntregas> GetOrdemEntregas(const std::string& pPlaca, std::int32_t pIdMotorista);
};
