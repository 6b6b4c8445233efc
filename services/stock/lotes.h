#pragma once
// Batches of a product and the real-time stock count sent by a device.
#include <string>
#include <vector>

#include "records/estoque.h"
#include "records/record_template.h"

struct TLoteService {
    // The batches of a product with their stock, in the order the database returns them.
    static RecordsJson<TLotes> GetLotes(const std::string& pCodGru, const std::string& pCodPro);
    // Adjusts the product's and the batches' stock and writes the stock card, the batch card and
    // the count log, all or nothing. {"mensagem":"SUCESSO","result":"true"}, or the cause in
    // `mensagem` with "result":"false".
    static std::string GravarContagemTempoReal(const TProdutoLote& pEstoque);
};
