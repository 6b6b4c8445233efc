#pragma once
// Identifiers, NFC-e status, the movement date and the postal-code check.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/nfce.h"
#include "server/db.h"

// What the receipt of a printable document takes beside its XML.
struct SituacaoNFCe {
    std::string status;  // nfestatus
    double troco = 0;    // the sale's change
};

struct TDmNFCe {
    // The next number of the sequence a kind names; 0 for a kind not in the table.
    static std::int32_t GerarId(const std::string& pTipo);
    // {"status":"<letter>","numctr":"<n>"}, or {"status":"X","numctr":"0"} without a document.
    static std::string GetStatusNFCe(std::int32_t pNumOrc);
    // The ERP's movement date as a regional short date; empty when there is none.
    static std::string RetornaDatMov();
    static bool ValidarCEP(const std::string& pCEP);

    // Stores a document sent by the device, header, items and payments in one transaction;
    // returns an empty text. A repeat of a stored document (same number, sale and total) stores
    // nothing; another document under a stored number is an error.
    static std::string GravarNFCe(const TArqNFCe& pArqNFCe);
    // Queues the document for transmission on behalf of the user.
    static void EnviarNFCe(std::int32_t pNumCtr, std::int32_t pCodUsu);
    // Empty and the XML in pArqRet, or {"mensagem":...} and an empty pArqRet.
    // `pSituacao`, when given, gets the document's status ("A", "T" or "4" when printable) and
    // the sale's change, which the receipt prints.
    static std::string ImprimirNFCe(std::int32_t pNumCtrNFCe, std::int32_t pNumOrc, std::string& pArqRet,
                                    SituacaoNFCe* pSituacao = nullptr);
    // The reads ImprimirNFCe makes, independent of each other: the system's parameters, the
    // document, the issuer, its items, its payments and the sale's payments, with `ctr` and `orc`
    // where the control number and the sale go.
    static constexpr std::size_t kLeiturasImpressao = 6;
    static std::array<std::string, kLeiturasImpressao> LeiturasImpressao(std::string_view ctr, std::string_view orc);
    // ImprimirNFCe's answer from the rows of those reads, in their order.
    static std::string ImprimirLido(std::span<db::ResultSet> rs, std::string& pArqRet,
                                    SituacaoNFCe* pSituacao = nullptr);

private:
    // 1 when the document already has a request (nothing written), 0 when one was written.
    static std::int32_t GravarRemessa(std::int32_t pCodEmp, std::int32_t pNumCtr, const std::string& pMaqNome,
                                      const std::string& pMaqIp, const std::string& pMaqHd, std::int32_t pCodUsu,
                                      std::int32_t pCodSer, const std::string& pDesSer, const std::string& pMotivo,
                                      const std::string& pNFCe);
};

// Requests of one document are written one at a time: an advisory lock held until the end of
// the transaction open on `c`.
void TravarFilaNFCe(db::Connection& c, std::int32_t numctr);

// The text shown for an NFC-e status letter.
std::string StatusNFCeText(const std::string& letter);
