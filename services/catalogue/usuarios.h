#pragma once
// Users, log-in and the devices' access records.
#include <string>
#include <vector>

#include "records/usuarios.h"

struct TUsuariosService {
    static std::vector<TUsuarios> GetUsuarios();
    static TUsuarios GetUsuario(const std::string& pCodUsu);
};

// The access operations answer {"result":"..."} texts; a database failure rolls back and
// answers {"result":"ERRO"}.
namespace acesso {
std::string EfetuarLogin(std::int32_t pCodUsu, const std::string& pSenha);
std::string ValidarAcessoUsuario(std::int32_t pCodUsu, const std::string& pImei);
std::string LoginAcessoMobile(const std::string& pImei, std::int32_t pCodUsu);
std::string LogonAcessoMobile(const std::string& pImei);
std::string RegistrarLogAcesso(std::int32_t pCodUsu, const std::string& pMaquina, const std::string& pIpMaquina);
}  // namespace acesso
