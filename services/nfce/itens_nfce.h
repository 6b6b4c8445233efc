#pragma once
// The items of an NFC-e built from the lines of a closed sale: the discount spread over them,
// CFOP, CST and CSOSN by tax code, ICMS, the PIS/COFINS tables, the approximate taxes and the
// fuel data, one arqnfcitens row each.
#include <cstdint>
#include <optional>
#include <string>

#include "server/db.h"
#include "server/money.h"

// CFOP and CST of a line by its tax code; `known` is false for a code that defines neither.
struct RegraTributaria {
    bool known = false;
    std::string cfop;
    std::string cst;
    bool calculaIcms = false;  // "T": ICMS computed
    bool usaCest = false;      // "F": the product's CEST
};
// `interestadual`: the sale's recipient is of another state than the emitter.
RegraTributaria RegraPorCodigo(const std::string& codtri, bool posto, const std::string& codgru, bool interestadual);

struct ItensNFCeEntrada {
    std::int32_t numctr = 0;
    std::int32_t numorc = 0;
    std::string estcliVenda;  // the sale header's recipient state
    Money vrdesconto;         // the sale discount
    double percentualDesconto = 0;
    std::int32_t codregtrib = 0;
    std::string estemp;
    bool posto = false;  // a fuel station
};

struct SomasItensNFCe {
    Money valtot, valdesc, valtotliq, valbascalcicms, valicms, valtrib_sai, valpis, valcofins, valipi;
    std::string cfop;  // of the last item
};

// The NCM without dots and blanks when it is a code the layout takes (8 digits, or "00").
std::optional<std::string> NcmValido(const std::string& ncm);

// Whether the sale has a line that becomes an item.
bool TemLinhasNFCe(db::Connection& c, std::int32_t numorc);

// Writes the item rows on `c` (inside the caller's transaction) and adds up the sums. Returns the
// message that ends the generation, if any; database failures are thrown.
std::optional<std::string> InserirItensNFCe(db::Connection& c, const ItensNFCeEntrada& in, SomasItensNFCe& somas);
