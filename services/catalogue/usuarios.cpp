/*
 * Reads ERP users and answers the devices' access requests. The two user reads clear the password
 * fields before returning and let errors reach the caller. The functions in acesso instead pass
 * their work to InTransaction, which supplies the connection, commits, and turns a failure into
 * the ERRO answer. A refused log-in or access check is a normal answer, not a failure, so it
 * commits too.
 */
#include "services/catalogue/usuarios.h"

#include <fmt/format.h>

#include "server/config.h"
#include "server/db.h"
#include "server/helpers.h"
#include "server/regional.h"
#include "server/sql_filter.h"
#include "server/text.h"

namespace {
constexpr const char* kSucesso = R"({"result":"SUCESSO"})";
constexpr const char* kErro = R"({"result":"ERRO"})";

// The stored password forms are not sent to the devices (log-in is checked by the server).
void HideSecrets(TUsuarios& u) {
    u.senusu.clear();
    u.senusumd5.clear();
}

// Runs `work` in a transaction; any failure rolls back and answers ERRO.
template <class F>
std::string InTransaction(F&& work) {
    try {
        db::Connection c(db::kErp);
        // Declared after c, so it is destroyed first, while the connection still exists; an
        // exception from work skips the Commit below.
        db::TxGuard tx(c);
        std::string answer = work(c);
        tx.Commit();
        return answer;
    } catch (const std::exception&) {
        return kErro;
    }
}

// Keeps at most eight characters, such as "14:05:09"; a shorter text stays whole.
std::string TimeText(const DateTime& now) { return FormatLongTime(now).substr(0, 8); }
}  // namespace

// The LEFT JOIN keeps users without a matching arqmotoristas row; their nommot is an empty text.
std::vector<TUsuarios> TUsuariosService::GetUsuarios() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(
        "SELECT a.codusu, a.nomusu, a.senusu, a.libcliblq, a.libdesven, a.ususuper, a.id, a.acessomobile, "
        "a.idmotorista, COALESCE(m.nommot, '') AS nommot FROM arqusuarios a "
        "LEFT JOIN arqmotoristas m ON a.idmotorista = m.id ORDER BY a.codusu");
    auto list = ReadAll<TUsuarios>(rs);
    // The loop variable must be a reference, or only copies would be cleared.
    for (auto& u : list) HideSecrets(u);
    return list;
}

TUsuarios TUsuariosService::GetUsuario(const std::string& pCodUsu) {
    std::int64_t code = 0;
    // Parsed as 64 bits and then held to the 32-bit range, so "2147483648" is refused here before
    // any query runs.
    if (!ParseInt64(pCodUsu, code) || code < INT32_MIN || code > INT32_MAX)
        throw EConvertError(fmt::format("'{}' is not a valid integer value", pCodUsu));
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT a.*, COALESCE(m.nommot, '') AS nommot FROM arqusuarios a "
          "LEFT JOIN arqmotoristas m ON a.idmotorista = m.id WHERE a.codusu = :codusu");
    q.SetInteger("codusu", code);
    TUsuarios u = ReadFirst<TUsuarios>(q.Open());
    // Needed because a.* brings in whatever password columns the table has.
    HideSecrets(u);
    return u;
}

namespace acesso {

// The typed password is encoded with the configured addend and compared in the query with the
// stored form. An unknown user and a wrong password give the same ACESSO_NEGADO, so callers can't
// tell them apart.
std::string EfetuarLogin(std::int32_t pCodUsu, const std::string& pSenha) {
    return InTransaction([&](db::Connection& c) {
        db::Query q(c);
        q.Sql("SELECT codusu FROM arqusuarios WHERE codusu = :codusu AND senusu = :senusu");
        q.SetInteger("codusu", pCodUsu).SetText("senusu", CodificarSenha(pSenha, Settings.passwordAddend));
        return std::string(q.Open().IsEmpty() ? R"({"result":"ACESSO_NEGADO"})" : kSucesso);
    });
}

// Checks the user's mobile permission, not the password. Its refusal text differs from that of
// EfetuarLogin, which lets a caller tell which check failed.
std::string ValidarAcessoUsuario(std::int32_t pCodUsu, const std::string&) {
    return InTransaction([&](db::Connection& c) {
        db::Query q(c);
        q.Sql("SELECT codusu FROM arqusuarios WHERE codusu = :codusu AND acessomobile = 'S'");
        q.SetInteger("codusu", pCodUsu);
        return std::string(q.Open().IsEmpty() ? R"({"result":"ACESSO_NEGADO_002"})" : kSucesso);
    });
}

std::string LoginAcessoMobile(const std::string& pImei, std::int32_t pCodUsu) {
    return InTransaction([&](db::Connection& c) {
        // One clock reading feeds both data and hora, so they can't fall on different sides of
        // midnight.
        DateTime now = DateTime::Now();
        db::Query q(c);
        q.Sql("INSERT INTO monacessomobile (imei, codusu, data, hora) VALUES (:imei, :codusu, :data, :hora)");
        q.SetText("imei", FitColumn(db::kErp, "monacessomobile", "imei", pImei));
        q.SetInteger("codusu", pCodUsu).SetDateTime("data", now).SetText("hora", TimeText(now));
        q.Execute();
        return std::string(kSucesso);
    });
}

// Removes the device's rows in monacessomobile, whichever user they name. Deleting nothing still
// answers SUCESSO, so repeating the call does no harm.
std::string LogonAcessoMobile(const std::string& pImei) {
    return InTransaction([&](db::Connection& c) {
        db::Query q(c);
        q.Sql("DELETE FROM monacessomobile WHERE imei = :imei").SetText("imei", pImei);
        q.Execute();
        return std::string(kSucesso);
    });
}

std::string RegistrarLogAcesso(std::int32_t pCodUsu, const std::string& pMaquina, const std::string& pIpMaquina) {
    return InTransaction([&](db::Connection& c) {
        DateTime now = DateTime::Now();
        db::Query q(c);
        q.Sql("INSERT INTO tblogacessos (tipacesso, codusu, data, maquina, sistema, ipmaquina, numterminal, hora)")
            .Add("VALUES ('M', :codusu, :data, :maquina, 'ZudUDOr', :ipmaquina, 0, :hora)");
        // The day goes in without its time, which is stored separately in hora from the same clock
        // reading.
        q.SetInteger("codusu", pCodUsu).SetDate("data", now.DateOnly());
        q.SetText("maquina", FitColumn(db::kErp, "tblogacessos", "maquina", pMaquina));
        q.SetText("ipmaquina", FitColumn(db::kErp, "tblogacessos", "ipmaquina", pIpMaquina));
        q.SetText("hora", TimeText(now));
        q.Execute();
        return std::string(kSucesso);
    });
}

}  // namespace acesso
