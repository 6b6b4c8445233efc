#pragma once
// The forecourt sale: opening, closing, recovery and cancellation of a coupon, card payments,
// and the till and sale numbers.
#include <cstdint>
#include <optional>
#include <string>

#include "records/cupom.h"

struct TCupomService {
    // {"mensagem":"...","valtot":"..."}
    static std::string AbrirCupom(const TCupom& pCupom);
    static std::int32_t RetornarNumCaixa();
    static std::int32_t RetornarNumOrc();
    static std::int32_t RetornarNumOrcBexlorLoc();
    // Empty on success (or when there is nothing to close), else {"mensagem":"ERRO=> ..."}.
    static std::string FecharCupom(std::int32_t pNumCtr);
    static std::optional<TCupom> RecuperarCupom(std::int32_t pCodUsu, const std::string& pIMEI);
    // {"mensagem":"SUCESSO"} or {"mensagem":"ERRO"}
    static std::string CancelarCupom(std::int32_t pNumCtr, const std::string& pIMEI, bool pTemporario);
    // {"mensagem":"SUCESSO"}, {"mensagem":"ERRO"}, the text of a network, form or agreement not
    // found (the transaction is recorded all the same), or a refusal that wrote nothing.
    static std::string RegistrarTEF(const TCupomTEF& pCupomTEF);
    static std::string GetConvenioCartao(const std::string& pNomRede);
    // The NFC-e of a closed sale and its authorisation request: {"mensagem":"SUCESSO"} or the
    // message that stopped it (services/nfce/gerar_nfce.cpp).
    static std::string GerarNFCe(std::int32_t pNumOrc, bool pContingencia, std::int32_t pCodUsu,
                                 const std::string& pIMEI);
};

// The note of a fill written with its item: "#CF:B<pump> EI<start> EF<end> V<litres>", 50 at most.
std::string NotaAbastecida(const TCupomItem& item);
// First due date of a card receivable by the agreement's payment terms.
DateTime PrimeiroVencimento(const DateTime& date, const std::string& mode, int days, bool credit);
// The document number of instalment `i` of `n` of a card receivable.
std::string NumeroDocumentoCartao(const std::string& base, int i, int n, std::int32_t numorc);
