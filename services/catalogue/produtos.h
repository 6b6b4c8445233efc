#pragma once
// Products of the ERP and the stock still free to sell.
#include <string>
#include <vector>

#include "records/produtos.h"

struct TProdutosService {
    static std::vector<TProdutos> ConsultarProdutos();
    static std::vector<TProdutos> FiltrarProdutos(const std::string& pFiltro, const std::string& pNivel);
    static TProdutos GetProduto(std::int32_t pId);
    static std::vector<TProdutos> GetProdutoPorNumFab(const std::string& pNumFab);
    static std::string EstoqueDisponivel(std::int32_t pIdEst, const std::string& pCodGru, const std::string& pCodPro);
};

// The columns of one product as GetProduto reads them (also the route GET /api/produtos).
extern const char* const kProdutoColumns;
