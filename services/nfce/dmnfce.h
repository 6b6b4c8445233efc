#pragma once
// Identifiers, NFC-e status, the movement date and the postal-code check.
#include <cstdint>
#include <string>

struct TDmNFCe {
    // The next number of the sequence a kind names; 0 for a kind not in the table.
    static std::int32_t GerarId(const std::string& pTipo);
    // {"status":"<letter>","numctr":"<n>"}, or {"status":"X","numctr":"0"} without a document.
    static std::string GetStatusNFCe(std::int32_t pNumOrc);
    // The ERP's movement date as a regional short date; empty when there is none.
    static std::string RetornaDatMov();
    static bool ValidarCEP(const std::string& pCEP);
};

// The text shown for an NFC-e status letter.
std::string StatusNFCeText(const std::string& letter);
