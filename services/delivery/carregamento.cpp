// The write side of the deliveries: marking orders for a vehicle, finishing the loading, and
// confirming deliveries one by one or as a synchronised batch.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/db.h"
#include "server/regional.h"
#include "server/sql_filter.h"
#include "server/text.h"
#include "services/delivery/entrega.h"

namespace {
constexpr const char* kTrue = R"({"result":"true"})";
constexpr const char* kFalse = R"({"result":"false"})";

// A delivery already stamped keeps its first date and time: a device that repeats a confirmation
// whose answer it lost does not move it.
constexpr const char* kEntregue =
    "status = 'ENTREGUE', "
    "datentrega = CASE WHEN status = 'ENTREGUE' AND datentrega IS NOT NULL THEN datentrega ELSE :hoje END, "
    "horentrega = CASE WHEN status = 'ENTREGUE' AND datentrega IS NOT NULL THEN horentrega ELSE :hora END";

// The server's date and its time of day as the order columns keep it (HH:MM:SS).
struct Agora {
    DateTime hoje;
    std::string hora;
};
Agora AgoraServidor() {
    const DateTime now = DateTime::Now();
    return {now.DateOnly(), FirstCharacters(FormatLongTime(now), 8)};
}

std::string Placa(const std::string& placa) { return FitColumn(db::kErp, "arqret", "placa", placa); }

// Locks the load orders in transit of the vehicle and of the order, in a fixed order: two
// confirmations of one vehicle's load take turns, and the second sees what the first delivered.
void TravarCarga(db::Connection& c, const std::string& placa, std::int32_t numret) {
    db::Query q(c);
    q.Sql("SELECT id FROM arqordentregas WHERE status = 'EM TRANSITO' AND (placa = :placa OR numret = :numret) "
          "ORDER BY numret, id FOR UPDATE");
    q.SetText("placa", placa).SetInteger("numret", numret).Open();
}

// Once nothing of the vehicle's load is left in transit, its orders are delivered. Orders already
// marked for the vehicle's next trip are still waiting and stay so.
void FecharCarga(db::Connection& c, const std::string& placa) {
    if (placa.empty()) return;
    db::Query q(c);
    q.Sql("SELECT 1 FROM arqordentregas WHERE status = 'EM TRANSITO' AND placa = :placa LIMIT 1");
    q.SetText("placa", placa);
    if (!q.Open().IsEmpty()) return;
    q.Sql("UPDATE arqret SET status = 'ENTREGUE' WHERE placa = :placa AND situacao = 'E' AND status = 'EM TRANSITO'");
    q.SetText("placa", placa);
    q.Execute();
}

void Rollback(db::Connection& c) {
    if (!c.InTransaction()) return;
    try {
        c.Rollback();
    } catch (...) {
    }
}
}  // namespace

void TOrdemEntregaService::MarcarPedidoEntrega(std::int32_t pNumRet, const std::string& pPlaca,
                                               std::int32_t pIdMotorista) {
    const Agora agora = AgoraServidor();
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("UPDATE arqret SET etgsel = 'S', placa = :placa, idmotorista = :idmotorista, datcarga = :datcarga, "
          "horcarga = :horcarga WHERE numret = :numret");
    q.SetText("placa", Placa(pPlaca)).SetInteger("idmotorista", pIdMotorista);
    q.SetDateTime("datcarga", agora.hoje).SetText("horcarga", agora.hora).SetInteger("numret", pNumRet);
    q.Execute();
}

void TOrdemEntregaService::DesmarcarPedidoEntrega(std::int32_t pNumRet) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("UPDATE arqret SET etgsel = 'N', placa = '', idmotorista = 0, datcarga = :zero, horcarga = '' "
          "WHERE numret = :numret");
    q.SetDateTime("zero", DateTime{}).SetInteger("numret", pNumRet);
    q.Execute();
}

std::string TOrdemEntregaService::FinalizarCarregamento(std::int32_t pNumRet, const std::string& pPlaca,
                                                        const std::string& pVeiculo, std::int32_t pIdMotorista,
                                                        const std::string& pNomMot) {
    const Agora agora = AgoraServidor();
    const std::string placa = Placa(pPlaca);
    db::Connection c(db::kErp);
    c.StartTransaction();  // a failure here leaves the service
    try {
        // The order stays locked until the load order is written: two finishings of one order
        // run one after the other, and the second finds the first one's load order.
        db::Query q(c);
        q.Sql("SELECT numret FROM arqret WHERE numret = :numret FOR UPDATE").SetInteger("numret", pNumRet);
        if (q.Open().IsEmpty()) {
            c.Rollback();
            spdlog::warn("loading of delivery order {} not finished: no such order", pNumRet);
            return kFalse;
        }
        db::Query open(c);
        open.Sql("SELECT placa FROM arqordentregas WHERE numret = :numret AND status = 'EM TRANSITO' "
                 "ORDER BY id FOR UPDATE");
        open.SetInteger("numret", pNumRet);
        db::ResultSet& loads = open.Open();
        bool sameVehicle = false;
        std::set<std::string> before;
        for (loads.First(); !loads.Eof(); loads.Next()) {
            before.insert(loads.FieldAt(0).AsString());
            if (loads.FieldAt(0).AsString() == placa) sameVehicle = true;
        }

        if (sameVehicle) {
            c.Commit();  // a repeated finishing: already on its way on this vehicle
            return kTrue;
        }
        db::Query w(c);
        if (!loads.IsEmpty()) {
            // Finished again onto another vehicle: the order's load order goes with it.
            w.Sql("UPDATE arqordentregas SET placa = :placa, veiculo = :veiculo, idmotorista = :idmotorista, "
                  "motorista = :motorista, dattransito = :hoje, hortransito = :hora "
                  "WHERE numret = :numret AND status = 'EM TRANSITO'");
        } else {
            w.Sql("INSERT INTO arqordentregas (numret, numorc, placa, veiculo, idmotorista, motorista, status, "
                  "datcarga, horcarga, dattransito, hortransito) "
                  "SELECT numret, numorc, :placa, :veiculo, :idmotorista, :motorista, 'EM TRANSITO', datcarga, "
                  "horcarga, :hoje, :hora FROM arqret WHERE numret = :numret");
        }
        w.SetText("placa", placa);
        w.SetText("veiculo", FitColumn(db::kErp, "arqordentregas", "veiculo", pVeiculo));
        w.SetInteger("idmotorista", pIdMotorista);
        w.SetText("motorista", FitColumn(db::kErp, "arqordentregas", "motorista", pNomMot));
        w.SetDateTime("hoje", agora.hoje).SetText("hora", agora.hora).SetInteger("numret", pNumRet);
        w.Execute();

        w.Sql("UPDATE arqret SET placa = :placa, status = 'EM TRANSITO', idmotorista = :idmotorista "
              "WHERE numret = :numret");
        w.SetText("placa", placa).SetInteger("idmotorista", pIdMotorista).SetInteger("numret", pNumRet);
        w.Execute();
        // The vehicle the order left may have nothing else in transit now.
        for (const std::string& other : before) FecharCarga(c, other);
        c.Commit();
        return kTrue;
    } catch (const std::exception& e) {
        Rollback(c);
        spdlog::warn("loading of delivery order {} not finished: {}", pNumRet, e.what());
        return kFalse;
    }
}

std::string TOrdemEntregaService::EfetuarEntrega(std::int32_t pNumRet, const std::string& pPlaca) {
    const Agora agora = AgoraServidor();
    db::Connection c(db::kErp);
    c.StartTransaction();
    try {
        // The load order, in any state; its own vehicle is the one whose load may be complete now.
        db::Query q(c);
        q.Sql("SELECT placa FROM arqordentregas WHERE numret = :numret ORDER BY id LIMIT 1").SetInteger("numret", pNumRet);
        db::ResultSet& ordem = q.Open();
        if (ordem.IsEmpty()) {
            Rollback(c);
            spdlog::warn("delivery of order {} not confirmed: it has no load order", pNumRet);
            return kFalse;
        }
        const std::string placa = ordem.FieldAt(0).AsString();
        if (Trim(placa) != Trim(pPlaca))
            spdlog::warn("delivery of order {} confirmed with plate '{}'; its load order is of '{}'", pNumRet, pPlaca,
                         placa);
        TravarCarga(c, placa, pNumRet);
        q.Sql(fmt::format("UPDATE arqordentregas SET {} WHERE numret = :numret", kEntregue));
        q.SetDateTime("hoje", agora.hoje).SetText("hora", agora.hora).SetInteger("numret", pNumRet);
        q.Execute();
        FecharCarga(c, placa);
        c.Commit();
        return kTrue;
    } catch (const std::exception& e) {
        Rollback(c);
        spdlog::warn("delivery of order {} not confirmed: {}", pNumRet, e.what());
        return kFalse;
    }
}

std::string TOrdemEntregaService::SincronizarOrdemEntregas(const TOrdemEntregas& pOrdemEntregas) {
    const Agora agora = AgoraServidor();
    // Rows are locked in order of number, so two synchronisations that share orders cannot wait
    // for each other.
    std::vector<const TOrdemEntregaItens*> itens;
    for (const auto& item : pOrdemEntregas.Itens) itens.push_back(&item);
    std::stable_sort(itens.begin(), itens.end(), [](auto* a, auto* b) { return a->numret < b->numret; });

    db::Connection c(db::kErp);
    c.StartTransaction();
    try {
        for (const TOrdemEntregaItens* item : itens) TravarCarga(c, item->placa, item->numret);
        db::Query ordem(c);
        ordem.Sql(fmt::format("UPDATE arqordentregas SET {}, imgdoc = :imgdoc, latitude = :latitude, "
                              "longitude = :longitude WHERE numret = :numret",
                              kEntregue));
        db::Query pedido(c);
        pedido.Sql("UPDATE arqret SET status = 'ENTREGUE' WHERE placa = :placa AND numret = :numret");
        std::set<std::string> placas;
        for (const TOrdemEntregaItens* item : itens) {
            ordem.SetDateTime("hoje", agora.hoje).SetText("hora", agora.hora).SetText("imgdoc", item->imgdoc);
            ordem.SetFloat("latitude", item->latitude).SetFloat("longitude", item->longitude);
            ordem.SetInteger("numret", item->numret);
            ordem.Execute();
            pedido.SetText("placa", item->placa).SetInteger("numret", item->numret);
            pedido.Execute();
            placas.insert(item->placa);
        }
        for (const std::string& placa : placas) FecharCarga(c, placa);
        c.Commit();
        return itens.empty() ? kFalse : kTrue;
    } catch (const std::exception& e) {
        Rollback(c);
        spdlog::warn("synchronisation of {} deliveries failed: {}", itens.size(), e.what());
        return kFalse;
    }
}
