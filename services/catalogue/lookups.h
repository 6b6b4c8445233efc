#pragma once
// The pick lists of the devices: sellers, payment methods, card agreements and networks,
// cities and product groups. Each answers rows; filters are checked device conditions.
#include <string>

#include "server/db.h"

namespace lookups {
db::ResultSet Vendedores();
db::ResultSet Vendedor(const std::string& pFiltro);
db::ResultSet FormaPagamentos();
db::ResultSet FormaPagamento(const std::string& pFiltro);
db::ResultSet Convenios(const std::string& pFiltro);
db::ResultSet ConveniosRedes(const std::string& pFiltro);
db::ResultSet Cidade(const std::string& pFiltro);
db::ResultSet Grupo(const std::string& pCodGru);
}  // namespace lookups
