#pragma once
// Pre-sale documents (DAV): the header and the list of open DAVs, the items with their price
// levels and digests, the instalments and discounts, and the deletion and listing of items.
//
// The system parameter `gradeorcamento` "FRIGO" puts the whole area in order mode (kind "02"
// PEDIDO, list not limited to the movement date, changed items priced 0, no header
// recomputation); any other value is quote mode.
#include <cstdint>
#include <string>
#include <vector>

#include "records/dav.h"
#include "records/record_template.h"

// One audit row of an item change (`tipo_alteracao` "I" added, "A" changed, "E" deleted).
// clang-format off
#define TDAVITEMLOG_FIELDS(F) \
    F(std::int32_t, numorc) \
    F(std::int32_t, numdav) \
    F(std::int32_t, item) \
    F(std::string,  codgru) \
    F(std::string,  codpro) \
    F(std::string,  codgrus) \
    F(std::string,  codser) \
    F(std::string,  codmot) \
    F(std::string,  codfis) \
    F(std::string,  nompro) \
    F(Money,        qtdbai) \
    F(std::string,  unipro) \
    F(Money,        preven) \
    F(Money,        valdesc) \
    F(Money,        valacr) \
    F(Money,        valtotliq) \
    F(std::string,  codsit_s) \
    F(Money,        icms) \
    F(std::string,  ind_cancelamento) \
    F(std::string,  tipo_alteracao)
// clang-format on
struct TDavItemLog {
    TDAVITEMLOG_FIELDS(REC_MEMBER)
    REC_FIELDS(TDAVITEMLOG_FIELDS)
};

struct TDavService {
    // ---- header and list ----
    // {"result":"TRUE","mensagem":"","numorc":"<n>"}, or the FALSE text with "numorc":"0".
    // No body (a JSON null) answers FALSE.
    static std::string IncluirDav(const TDav* pDav);
    // {"result":"TRUE","mensagem":""}; FALSE with an empty message for an unknown DAV, with
    // "Falha ao atualizar DAV. <cause>" for a database error.
    static std::string EditarDav(const TDav* pDav);
    static RecordsJson<TConsDav> GetDav(const std::string& pFiltro, std::int32_t pNumOrc, std::int32_t pTotReg);
    // The `sitdav` of the document, empty when there is none. A number that is no integer is an
    // EConvertError (as in the two below).
    static std::string GetSituacaoDav(const std::string& pNumOrc);
    static bool DavVisivelParaMobile(const std::string& pNumDav);

    // ---- items ----
    // {"result":...,"mensagem":...}; an error other than a missing product or DAV is raised as
    // "Falha ao gravar item.\r<cause>" (the item stays when it was already committed).
    static std::string IncluirDavItem(std::int32_t pNumOrc, std::int32_t pNumDav, std::int32_t pIdEst,
                                      double pQtdBai, double pValBai);
    // Every error is answered as FALSE with "Falha ao editar item.\r<cause>".
    static std::string EditarDavItem(std::int32_t pNumOrc, std::int32_t pNumDav, std::int32_t pIdItemDav,
                                     std::int32_t pItem, const std::string& pCodGru, const std::string& pCodPro,
                                     const std::string& pQtdBai);
    // Every error is answered as FALSE with "Falha ao excluir item. \r\n<cause>".
    static std::string ExcluirDavItem(std::int32_t pNumOrc, std::int32_t pNumDav, std::int32_t pIdItemDav,
                                      const std::string& pCodGru, const std::string& pCodPro);
    static bool ItemDavJaEstaLancado(const std::string& pIdNumOrc, const std::string& pIdNumDav,
                                     const std::string& pCodGru, const std::string& pCodPro);
    static RecordsJson<TDavItem> GetDavItens(const std::string& pNumOrc, const std::string& pNumDav);

    // Quote mode: the header's totals, quantity and digest from its committed items, under the
    // header's row lock. Order mode: nothing. Raises "Dados Dav não encontrado!" or
    // "Error Message<cause>".
    static void AtualizarTotaisDav(std::int32_t numorc, std::int32_t numdav);
    // One audit row, dated and timed by the server. Raises "Error Message<cause>".
    static void GravarLogItemDav(const TDavItemLog& log);

    // ---- instalments and discounts ----
    static RecordsJson<TDavParcelas> GetParcelasDav(const std::string& pNumOrc, const std::string& pNumDav);
    // The due date comes as day-month-year; a date that cannot be read is an EConvertError.
    static bool InsertParcelasDAV(const std::string& pNumOrc, const std::string& pNumDav, const std::string& pDatVen,
                                  const std::string& pNumParc, const std::string& pNumDoc, const std::string& pValdoc);
    static bool DeletarParcelasOrc(const std::string& pNumOrc);
    static RecordsJson<TDescParcelasForPg> GetDescontoPorParcela(const std::string& pDesForPg);
    static RecordsJson<TLibDescontos> GetConsLibDescontoPorNumorc(const std::string& pNumOrc);
    // {"result":"TRUE"|"FALSE","mensagem":""}: whether the client has a pending conditional DAV.
    static std::string ClienteTemCondicional(const std::string& pCodCli);
};

// The quantity of a changed item as the path carries it: "." or "," as the decimal separator;
// a text that cannot be read (or is not finite) counts as 1.
double QuantidadeDoCaminho(const std::string& text);
