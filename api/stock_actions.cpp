// Actions of the stock: batches of a product and the real-time count.
#include "api/actions.h"
#include "services/stock/lotes.h"

Answer GetLotes(Context& c) {
    return RenderList(TLoteService::GetLotes(c.Text("pCodGru"), c.Text("pCodPro")), "nenhum lote encontrado");
}
Answer GravarContagemTempoReal(Context& c) {
    return RenderText(TLoteService::GravarContagemTempoReal(ReadBody<TProdutoLote>(c)));
}
