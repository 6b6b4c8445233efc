#pragma once
// The authority's validation rules of layout 3.10 (taxpayer's guide and technical note 2015.002)
// that an NFC-e answered by the server must pass beyond its schema: the access key against the
// identification, the key of the protocol, the QR code against the document, the totals, the
// payments, and what model 65 may not carry.
#include <string>

struct RegrasNFCe {
    bool somas = true;       // a generated document: the item sums are the totals, vNF by the formula
    bool pagamentos = true;  // the stored payments net of change add up to the total: so must the pag groups
    std::string csc;         // the CSC the QR code's hash is made with; empty: the hash is not checked
};

// One line per broken rule; empty when the document passes.
std::string ViolacoesNFCe(const std::string& xml, const RegrasNFCe& regras = {});

// A QR code of layout 3.10 for the document: the parameters, then the hash of them and the CSC.
std::string QrCodeNFCe(const std::string& chave, const std::string& dhEmi, const std::string& vNF,
                       const std::string& vICMS, const std::string& cDest, bool producao, const std::string& csc,
                       const std::string& token = "000001");
