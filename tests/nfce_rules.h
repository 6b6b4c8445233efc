#pragma once
// The authority's validation rules of layout 3.10 (taxpayer's guide and technical note 2015.002)
// that an NFC-e answered by the server must pass beyond its schema: the access key against the
// identification, the key of the protocol, the QR code against the document, the environment and
// the times of the document and its protocol, the check digits of the emitter's and recipient's
// registrations, the totals, the payments, and what model 65 may not carry.
#include <map>
#include <mutex>
#include <string>

struct RegrasNFCe {
    // The CSCs the QR code's hash is made with, by its environment; empty: the hash is not checked.
    std::string cscProducao, cscHomologacao;
};

// One line per broken rule; empty when the document passes.
std::string ViolacoesNFCe(const std::string& xml, const RegrasNFCe& regras = {});

// Every document the tests print: its schema (of the processed document or of the document alone),
// every rule above, and, across prints, one key keeps one emission time and one QR code once it
// has them (a QR code, or the contingency time of an off-line contingency document).
class ImpressoesNFCe {
public:
    std::string Verificar(const std::string& xml, const RegrasNFCe& regras);

private:
    struct Impressao {
        std::string dhEmi, qrCode;
    };
    std::mutex mutex_;
    std::map<std::string, Impressao> porChave_;
};

// A QR code of layout 3.10 for the document: the parameters, then the hash of them and the CSC.
std::string QrCodeNFCe(const std::string& chave, const std::string& dhEmi, const std::string& vNF,
                       const std::string& vICMS, const std::string& cDest, bool producao, const std::string& csc,
                       const std::string& token = "000001");
