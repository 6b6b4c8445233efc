#pragma once
// Products of the ERP and the stock still free to sell.
#include <string>
#include <vector>

#include "records/produtos.h"
#include "records/record_template.h"

namespace db {
class ResultSet;
}

struct TProdutosService {
    static RecordsJson<TProdutos> ConsultarProdutos();
    // Its one statement (no parameters), also for a read sent on its own.
    static std::string ConsultarProdutosSql();
    static RecordsJson<TProdutos> FiltrarProdutos(const std::string& pFiltro, const std::string& pNivel);
    static RecordJson<TProdutos> GetProduto(std::int32_t pId);
    // GetProduto in two halves, for a read sent on its own: its statement (the id as `idParam`,
    // ":id" or "$1") and the product from its rows.
    static std::string GetProdutoSql(const char* idParam);
    static RecordJson<TProdutos> ProdutoLido(std::int32_t pId, db::ResultSet& rs);
    static RecordsJson<TProdutos> GetProdutoPorNumFab(const std::string& pNumFab);
    static std::string EstoqueDisponivel(std::int32_t pIdEst, const std::string& pCodGru, const std::string& pCodPro);
};

// The columns of one product as GetProduto reads them (also the route GET /api/produtos).
extern const char* const kProdutoColumns;
