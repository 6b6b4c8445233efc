/*
 * Checks the XML of an NFC-e for internal consistency and returns the violations as text, one per
 * line, empty when nothing differs. ViolacoesNFCe parses the document and passes one Verificador
 * through the checks of the key, the QR code and the totals; each appends to the same text, so one
 * mismatch doesn't hide the later ones. QrCodeNFCe works the other way and builds a QR code URL
 * whose parameters and hash QrCode can read back.
 */
#include "nfce_rules.h"

#include <cctype>
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "services/nfce/nfce_texto.h"

namespace {
// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A value of the layout ("123.45") in cents.
long long Centavos(const std::string& v) { return v.empty() ? 0 : std::llround(std::stod(v) * 100); }

// The parameters of a QR code's query, and the text its hash is made of (everything before
// "&cHashQRCode=").
std::map<std::string, std::string> Parametros(const std::string& qr, std::string& assinado) {
    std::map<std::string, std::string> out;
    const std::size_t q = qr.find('?');
    if (q == std::string::npos) return out;
    const std::string query = qr.substr(q + 1);
    const std::size_t hash = query.find("&cHashQRCode=");
    // Without a hash parameter, find gives npos and substr takes the whole query.
    assinado = query.substr(0, hash);
    std::size_t at = 0;
    // With <=, a query ending in "&" gets one last pass over an empty piece, which has no "=" and
    // is dropped.
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string par = query.substr(at, end - at);
        // Splits at the first "=", so a value may contain others. A repeated name keeps its last
        // value, and nothing is percent-decoded.
        if (const std::size_t eq = par.find('='); eq != std::string::npos) out[par.substr(0, eq)] = par.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// Gathers mismatches while reading the document, which it holds by reference and which must
// outlive it.
class Verificador {
public:
    explicit Verificador(const pugi::xml_document& doc) : doc_(doc) {}
    // Takes the first match. A missing node reads as an empty string, so absent and empty fields
    // look the same to callers.
    std::string At(const char* xpath) const { return doc_.select_node(xpath).node().text().as_string(); }
    std::size_t Count(const char* xpath) const { return doc_.select_nodes(xpath).size(); }
    // Adds whole cents, so no binary fractions build up: "19.99" is rounded to 1999 before it is
    // added. No match gives 0.
    long long Soma(const char* xpath) const {
        long long s = 0;
        for (auto n : doc_.select_nodes(xpath)) s += Centavos(n.node().text().as_string());
        return s;
    }
    void Igual(const std::string& regra, const std::string& a, const std::string& b) {
        if (a != b) out_ += fmt::format("{}: '{}' <> '{}'\n", regra, a, b);
    }
    // Amounts are compared as integer cents; the division only serves the message.
    void Igual(const std::string& regra, long long a, long long b) {
        if (a != b) out_ += fmt::format("{}: {:.2f} <> {:.2f}\n", regra, a / 100.0, b / 100.0);
    }
    void Falha(const std::string& regra) { out_ += regra + "\n"; }
    const std::string& Resultado() const { return out_; }

private:
    const pugi::xml_document& doc_;
    std::string out_;
};

void Chave(Verificador& v, const std::string& chave) {
    // The fixed offsets below rely on 44 characters, so a malformed key is reported once and its
    // other checks are skipped.
    if (chave.size() != 44 || chave.find_first_not_of("0123456789") != std::string::npos)
        return v.Falha("Id is not NFe followed by 44 digits: " + chave);
    v.Igual("check digit of the key", std::to_string(DigitoModulo11(std::string_view(chave).substr(0, 43))),
            chave.substr(43));
    v.Igual("cDV = key", v.At("//ide/cDV"), chave.substr(43));
    v.Igual("cUF = key", v.At("//ide/cUF"), chave.substr(0, 2));
    const std::string dhEmi = v.At("//ide/dhEmi");
    // "2024-03-15..." gives "24" + "03" = "2403", matched with four digits of the key from offset
    // 2. A dhEmi too short to cut is compared whole, so it is reported and substr can't throw.
    v.Igual("year and month of dhEmi = key", dhEmi.size() >= 7 ? dhEmi.substr(2, 2) + dhEmi.substr(5, 2) : dhEmi,
            chave.substr(2, 4));
    v.Igual("emitter's CNPJ = key", v.At("//emit/CNPJ"), chave.substr(6, 14));
    v.Igual("mod = key", v.At("//ide/mod"), chave.substr(20, 2));
    // The key holds fixed widths while the XML may omit leading zeros: serie "1" becomes "001".
    v.Igual("serie = key", fmt::format("{:0>3}", v.At("//ide/serie")), chave.substr(22, 3));
    v.Igual("nNF = key", fmt::format("{:0>9}", v.At("//ide/nNF")), chave.substr(25, 9));
    v.Igual("tpEmis = key", v.At("//ide/tpEmis"), chave.substr(34, 1));
    v.Igual("cNF = key", fmt::format("{:0>8}", v.At("//ide/cNF")), chave.substr(35, 8));
    if (v.Count("//protNFe")) v.Igual("protNFe/chNFe = Id", v.At("//protNFe/infProt/chNFe"), chave);
}

void QrCode(Verificador& v, const pugi::xml_document& doc, const std::string& chave, const RegrasNFCe& r) {
    const pugi::xml_node no = doc.select_node("//infNFeSupl/qrCode").node();
    if (!no) return;
    // pugixml's default parsing keeps CDATA as its own node type, so it can be told apart from
    // escaped text here.
    if (no.first_child().type() != pugi::node_cdata) v.Falha("qrCode is not CDATA (rejection 813)");
    std::string assinado;
    const std::string qr = no.text().as_string();
    auto p = Parametros(qr, assinado);
    // operator[] yields an empty string for a missing parameter, which then shows up as a
    // mismatch.
    v.Igual("QR chNFe = key", p["chNFe"], chave);
    v.Igual("QR tpAmb = tpAmb", p["tpAmb"], v.At("//ide/tpAmb"));
    v.Igual("QR dhEmi = dhEmi", DeHex(p["dhEmi"]).value_or("(not hex)"), v.At("//ide/dhEmi"));
    // Compared as text, so "10.0" and "10.00" differ.
    v.Igual("QR vNF = vNF", p["vNF"], v.At("//ICMSTot/vNF"));
    v.Igual("QR vICMS = vICMS", p["vICMS"], v.At("//ICMSTot/vICMS"));
    // An absent field reads as empty, so joining both gives whichever one is present. With no
    // recipient, the result equals a missing cDest.
    v.Igual("QR cDest = recipient", p["cDest"], v.At("//dest/CPF") + v.At("//dest/CNPJ"));
    // The hash can only be recomputed with the csc, so an empty one skips this check.
    if (!r.csc.empty()) v.Igual("QR hash", Lower(p["cHashQRCode"]), HashQrCode(assinado, r.csc));
}

void Totais(Verificador& v, const RegrasNFCe& r) {
    v.Igual("vIPI without IPI groups", v.Soma("//ICMSTot/vIPI"), 0);
    if (r.somas) {
        v.Igual("sum of vProd", v.Soma("//det/prod/vProd"), v.Soma("//ICMSTot/vProd"));
        v.Igual("sum of vDesc", v.Soma("//det/prod/vDesc"), v.Soma("//ICMSTot/vDesc"));
        // The "*" matches whichever group stands under ICMS, so items of different groups are
        // added together.
        v.Igual("sum of vBC", v.Soma("//det/imposto/ICMS/*/vBC"), v.Soma("//ICMSTot/vBC"));
        v.Igual("sum of vICMS", v.Soma("//det/imposto/ICMS/*/vICMS"), v.Soma("//ICMSTot/vICMS"));
        v.Igual("sum of vTotTrib", v.Soma("//det/imposto/vTotTrib"), v.Soma("//ICMSTot/vTotTrib"));
        // Absent fields count as 0. With vProd 100.00, vFrete 5.00 and vDesc 10.00, this gives
        // 10000 + 500 - 1000 = 9500 cents.
        long long vNF = 0;
        for (const char* mais : {"vProd", "vST", "vFrete", "vSeg", "vOutro", "vII", "vIPI"})
            vNF += v.Soma(("//ICMSTot/" + std::string(mais)).c_str());
        for (const char* menos : {"vDesc", "vICMSDeson"}) vNF -= v.Soma(("//ICMSTot/" + std::string(menos)).c_str());
        v.Igual("vNF by the layout's formula", v.Soma("//ICMSTot/vNF"), vNF);
    }
    if (r.pagamentos) v.Igual("sum of vPag = vNF (rejection 767)", v.Soma("//pag/vPag"), v.Soma("//ICMSTot/vNF"));
}
}  // namespace

std::string ViolacoesNFCe(const std::string& xml, const RegrasNFCe& regras) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(xml.c_str());
    // Nothing can be read from a document that failed to parse, so this is the only early return.
    if (!parsed) return std::string("not well-formed: ") + parsed.description() + "\n";
    Verificador v(doc);
    const std::string id = doc.select_node("//infNFe").node().attribute("Id").as_string();
    const std::string chave = id.rfind("NFe", 0) == 0 ? id.substr(3) : id;
    Chave(v, chave);
    v.Igual("mod", v.At("//ide/mod"), "65");
    v.Igual("idDest of an NFC-e (rejection 733 family)", v.At("//ide/idDest"), "1");
    if (v.Count("//det/imposto/IPI")) v.Falha("an IPI group in model 65 (rejection 742)");
    if (v.At("//ide/tpEmis") == "9" && (v.At("//ide/dhCont").empty() || v.At("//ide/xJust").empty()))
        v.Falha("contingency without dhCont and xJust");
    QrCode(v, doc, chave, regras);
    Totais(v, regras);
    return v.Resultado();
}

std::string QrCodeNFCe(const std::string& chave, const std::string& dhEmi, const std::string& vNF,
                       const std::string& vICMS, const std::string& cDest, bool producao, const std::string& csc,
                       const std::string& token) {
    // producao must select both tpAmb here and the host below, so that they agree.
    std::string params = "chNFe=" + chave + "&nVersao=100&tpAmb=" + (producao ? "1" : "2");
    if (!cDest.empty()) params += "&cDest=" + cDest;
    // The order matters: the hash covers params exactly as built, the same text Parametros cuts
    // out before "&cHashQRCode=".
    params += "&dhEmi=" + Hex(dhEmi) + "&vNF=" + vNF + "&vICMS=" + vICMS + "&digVal=" + Hex(std::string(28, 'd')) +
              "&cIdToken=" + token;
    return std::string(producao ? "https://www.nfce.fazenda.sp.gov.br" : "https://www.homologacao.nfce.fazenda.sp.gov.br") +
           "/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx?" + params + "&cHashQRCode=" + HashQrCode(params, csc);
}
