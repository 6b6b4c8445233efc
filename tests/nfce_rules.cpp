/*
 * Checks the XML of an NFC-e against the rules coded here and returns the violations as text,
 * empty when none is found. ViolacoesNFCe parses the document, wraps it in a Verificador and
 * passes that to the rule functions, which read values by XPath and append a message for a
 * mismatch. Verificar puts the schema's errors in front and compares the document with what it
 * recorded earlier for the same Id, so its result depends on the calls before it. QrCodeNFCe goes
 * the other way and builds a QR code address whose query QrCode can take apart again.
 */
#include "nfce_rules.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "services/nfce/documentos.h"
#include "services/nfce/nfce_texto.h"
#include "xml_schema.h"

namespace {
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
    // Without a hash parameter find gives npos, and substr then takes the whole query as the
    // signed text.
    const std::size_t hash = query.find("&cHashQRCode=");
    assinado = query.substr(0, hash);
    std::size_t at = 0;
    // Splits at '&'. Once the last piece is taken, at becomes query.size() + 1 and the loop ends.
    // A piece without '=' is dropped, and a repeated name keeps its last value.
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string par = query.substr(at, end - at);
        if (const std::size_t eq = par.find('='); eq != std::string::npos) out[par.substr(0, eq)] = par.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// Reads the document and collects the messages. It holds only a reference, so the document must
// outlive it. Failures accumulate rather than stop the run, and one call can report several broken
// rules.
class Verificador {
public:
    explicit Verificador(const pugi::xml_document& doc) : doc_(doc) {}
    // Text of the first match in document order. A missing node gives "" just like an empty one,
    // since pugixml's null nodes can be read; use Count where presence itself matters.
    std::string At(const char* xpath) const { return doc_.select_node(xpath).node().text().as_string(); }
    std::size_t Count(const char* xpath) const { return doc_.select_nodes(xpath).size(); }
    // Adds whole cents, so totals can be compared exactly: 0.10 and 0.20 give 30. No match gives
    // 0, which makes an absent element equal to a written 0.00.
    long long Soma(const char* xpath) const {
        long long s = 0;
        for (auto n : doc_.select_nodes(xpath)) s += Centavos(n.node().text().as_string());
        return s;
    }
    void Igual(const std::string& regra, const std::string& a, const std::string& b) {
        if (a != b) out_ += fmt::format("{}: '{}' <> '{}'\n", regra, a, b);
    }
    // Takes both amounts in cents; the division is only for the message.
    void Igual(const std::string& regra, long long a, long long b) {
        if (a != b) out_ += fmt::format("{}: {:.2f} <> {:.2f}\n", regra, a / 100.0, b / 100.0);
    }
    void Falha(const std::string& regra) { out_ += regra + "\n"; }
    const std::string& Resultado() const { return out_; }

private:
    const pugi::xml_document& doc_;
    std::string out_;
};

// Compares the key, position by position, with the fields it is built from: 2 digits cUF, 4 year
// and month, 14 CNPJ, 2 mod, 3 serie, 9 nNF, 1 tpEmis, 8 cNF and 1 check digit, 44 in all.
void Chave(Verificador& v, const std::string& chave) {
    // Must come first: the fixed substr offsets below rely on 44 characters.
    if (chave.size() != 44 || chave.find_first_not_of("0123456789") != std::string::npos)
        return v.Falha("Id is not NFe followed by 44 digits: " + chave);
    v.Igual("check digit of the key", std::to_string(DigitoModulo11(std::string_view(chave).substr(0, 43))),
            chave.substr(43));
    v.Igual("cDV = key", v.At("//ide/cDV"), chave.substr(43));
    v.Igual("cUF = key", v.At("//ide/cUF"), chave.substr(0, 2));
    const std::string dhEmi = v.At("//ide/dhEmi");
    // A dhEmi of 2026-12-15T10:20:30-03:00 gives "26" + "12" = "2612". One that is too short is
    // compared as it stands, avoiding a substr past its end.
    v.Igual("year and month of dhEmi = key", dhEmi.size() >= 7 ? dhEmi.substr(2, 2) + dhEmi.substr(5, 2) : dhEmi,
            chave.substr(2, 4));
    v.Igual("emitter's CNPJ = key", v.At("//emit/CNPJ"), chave.substr(6, 14));
    v.Igual("mod = key", v.At("//ide/mod"), chave.substr(20, 2));
    // The document writes these numbers without leading zeros and the key pads them, so serie "1"
    // has to become "001" before the comparison.
    v.Igual("serie = key", fmt::format("{:0>3}", v.At("//ide/serie")), chave.substr(22, 3));
    v.Igual("nNF = key", fmt::format("{:0>9}", v.At("//ide/nNF")), chave.substr(25, 9));
    v.Igual("tpEmis = key", v.At("//ide/tpEmis"), chave.substr(34, 1));
    v.Igual("cNF = key", fmt::format("{:0>8}", v.At("//ide/cNF")), chave.substr(35, 8));
    if (v.Count("//protNFe")) v.Igual("protNFe/chNFe = Id", v.At("//protNFe/infProt/chNFe"), chave);
}

// A date-time of the layout ("2026-12-15T10:20:30-03:00") as seconds since the epoch.
std::optional<long long> Instante(const std::string& t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
    char sinal = 0;
    // All nine conversions must succeed, so a time without a numeric offset, such as one ending in
    // "Z", gives nullopt.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sinal, &oh, &om) != 9 ||
        (sinal != '+' && sinal != '-'))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const long long offset = (oh * 3600LL + om * 60LL) * (sinal == '-' ? -1 : 1);
    // timegm reads the fields as UTC whatever the machine's time zone; subtracting the offset then
    // gives the real instant. 10:20:30-03:00 has offset -10800 and becomes 13:20:30 UTC.
    return static_cast<long long>(timegm(&tm)) - offset;
}

// The environment is the document's: the same in ide, the protocol and the QR code; the protocol
// cannot be received before the document was issued.
void Protocolo(Verificador& v) {
    if (!v.Count("//protNFe")) return;
    v.Igual("protocol tpAmb = ide tpAmb", v.At("//protNFe/infProt/tpAmb"), v.At("//ide/tpAmb"));
    // Compared as instants, not as text, because the two times may carry different offsets.
    const auto emissao = Instante(v.At("//ide/dhEmi")), recebimento = Instante(v.At("//protNFe/infProt/dhRecbto"));
    if (!emissao || !recebimento)
        return v.Falha("dhEmi or dhRecbto is no date-time: '" + v.At("//ide/dhEmi") + "', '" +
                       v.At("//protNFe/infProt/dhRecbto") + "'");
    if (*recebimento < *emissao)
        v.Falha("dhRecbto " + v.At("//protNFe/infProt/dhRecbto") + " before dhEmi " + v.At("//ide/dhEmi"));
}

// The check digits of the registrations: the emitter's CNPJ (rule 207) and state registration
// (209, states whose rule is known), the recipient's CNPJ (208) or CPF (237).
void Registros(Verificador& v) {
    if (!CnpjValido(v.At("//emit/CNPJ"))) v.Falha("emitter's CNPJ check digits (rule 207): " + v.At("//emit/CNPJ"));
    // Only Invalida is reported; any other result of the check passes.
    if (VerificarInscricaoEstadual(v.At("//emit/enderEmit/UF"), v.At("//emit/IE")) == InscricaoEstadual::Invalida)
        v.Falha("emitter's IE check digits (rule 209): " + v.At("//emit/IE"));
    // The recipient is optional, so its numbers are checked only where the element exists.
    if (v.Count("//dest/CNPJ") && !CnpjValido(v.At("//dest/CNPJ")))
        v.Falha("recipient's CNPJ check digits (rule 208): " + v.At("//dest/CNPJ"));
    if (v.Count("//dest/CPF") && !CpfValido(v.At("//dest/CPF")))
        v.Falha("recipient's CPF check digits (rule 237): " + v.At("//dest/CPF"));
}

// Compares the QR code's parameters with the document's fields and recomputes its hash. A document
// without a qrCode element passes with no message.
void QrCode(Verificador& v, const pugi::xml_document& doc, const std::string& chave, const RegrasNFCe& r) {
    const pugi::xml_node no = doc.select_node("//infNFeSupl/qrCode").node();
    if (!no) return;
    if (no.first_child().type() != pugi::node_cdata) v.Falha("qrCode is not CDATA (rejection 813)");
    std::string assinado;
    const std::string qr = no.text().as_string();
    auto p = Parametros(qr, assinado);
    // operator[] yields "" for a parameter the query lacks, so a missing one is reported as a
    // mismatch unless the document's value is empty too.
    v.Igual("QR chNFe = key", p["chNFe"], chave);
    v.Igual("QR tpAmb = tpAmb", p["tpAmb"], v.At("//ide/tpAmb"));
    v.Igual("QR dhEmi = dhEmi", DeHex(p["dhEmi"]).value_or("(not hex)"), v.At("//ide/dhEmi"));
    v.Igual("QR vNF = vNF", p["vNF"], v.At("//ICMSTot/vNF"));
    v.Igual("QR vICMS = vICMS", p["vICMS"], v.At("//ICMSTot/vICMS"));
    // Concatenation picks whichever of CPF and CNPJ is present; with neither it is "", which
    // matches a query without cDest.
    v.Igual("QR cDest = recipient", p["cDest"], v.At("//dest/CPF") + v.At("//dest/CNPJ"));
    // The secret follows the QR code's own tpAmb, with anything but "1" taking the homologation
    // one. An empty secret turns the hash check off.
    const std::string& csc = p["tpAmb"] == "1" ? r.cscProducao : r.cscHomologacao;
    // Only the hash from the address is lowered, so HashQrCode has to return lower case for the
    // two to match.
    if (!csc.empty()) v.Igual("QR hash", Lower(p["cHashQRCode"]), HashQrCode(assinado, csc));
}

// PIS and COFINS by quantity: the value is the quantity times the rate per unit (to the cent
// the rate's four decimals allow).
void PorQuantidade(Verificador& v, const pugi::xml_document& doc) {
    for (const char* grupo : {"//det/imposto/PIS/PISQtde", "//det/imposto/COFINS/COFINSQtde"}) {
        for (auto n : doc.select_nodes(grupo)) {
            const pugi::xml_node g = n.node();
            const double q = g.child("qBCProd").text().as_double(), a = g.child("vAliqProd").text().as_double();
            const pugi::xml_node valor = g.child("vPIS") ? g.child("vPIS") : g.child("vCOFINS");
            const long long esperado = std::llround(q * a * 100), escrito = Centavos(valor.text().as_string());
            // One cent of difference is accepted. With quantity 10.5 and rate 0.1234 the product
            // is 1.2957, so 130 cents are expected: 1.29 passes and 1.28 is reported.
            if (std::llabs(esperado - escrito) > 1)
                v.Falha(fmt::format("{}: qBCProd {} x vAliqProd {} is not {}", g.name(), q, a, valor.text().as_string()));
        }
    }
}

// Compares the sums over the items with the totals in ICMSTot, in cents and with no tolerance. The
// * in the paths stands for the tax group's name, which varies with the item's taxation.
void Totais(Verificador& v) {
    v.Igual("vIPI without IPI groups", v.Soma("//ICMSTot/vIPI"), 0);
    v.Igual("sum of vProd (rule 564)", v.Soma("//det/prod/vProd"), v.Soma("//ICMSTot/vProd"));
    v.Igual("sum of vDesc (rule 535)", v.Soma("//det/prod/vDesc"), v.Soma("//ICMSTot/vDesc"));
    v.Igual("sum of vBC (rule 531)", v.Soma("//det/imposto/ICMS/*/vBC"), v.Soma("//ICMSTot/vBC"));
    v.Igual("sum of vICMS (rule 532)", v.Soma("//det/imposto/ICMS/*/vICMS"), v.Soma("//ICMSTot/vICMS"));
    v.Igual("sum of vBCST", v.Soma("//det/imposto/ICMS/*/vBCST"), v.Soma("//ICMSTot/vBCST"));
    v.Igual("sum of vST", v.Soma("//det/imposto/ICMS/*/vICMSST"), v.Soma("//ICMSTot/vST"));
    v.Igual("sum of vPIS (rule 602)", v.Soma("//det/imposto/PIS/*/vPIS"), v.Soma("//ICMSTot/vPIS"));
    v.Igual("sum of vCOFINS (rule 603)", v.Soma("//det/imposto/COFINS/*/vCOFINS"), v.Soma("//ICMSTot/vCOFINS"));
    v.Igual("sum of vTotTrib", v.Soma("//det/imposto/vTotTrib"), v.Soma("//ICMSTot/vTotTrib"));
    // Rebuilt from the other totals, with absent ones adding 0: vProd 100.00, vFrete 8.00 and
    // vDesc 5.00 must give vNF 103.00.
    long long vNF = 0;
    for (const char* mais : {"vProd", "vST", "vFrete", "vSeg", "vOutro", "vII", "vIPI"})
        vNF += v.Soma(("//ICMSTot/" + std::string(mais)).c_str());
    for (const char* menos : {"vDesc", "vICMSDeson"}) vNF -= v.Soma(("//ICMSTot/" + std::string(menos)).c_str());
    v.Igual("vNF by the layout's formula", v.Soma("//ICMSTot/vNF"), vNF);
    v.Igual("sum of vPag = vNF (rejection 767)", v.Soma("//pag/vPag"), v.Soma("//ICMSTot/vNF"));
}
}  // namespace

// Text that does not parse gives a single message and no rule is run. Otherwise the order of the
// calls below sets only the order of the messages.
std::string ViolacoesNFCe(const std::string& xml, const RegrasNFCe& regras) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(xml.c_str());
    if (!parsed) return std::string("not well-formed: ") + parsed.description() + "\n";
    Verificador v(doc);
    const std::string id = doc.select_node("//infNFe").node().attribute("Id").as_string();
    // rfind with position 0 tests for the prefix only, without searching the rest of the Id.
    const std::string chave = id.rfind("NFe", 0) == 0 ? id.substr(3) : id;
    Chave(v, chave);
    v.Igual("mod", v.At("//ide/mod"), "65");
    v.Igual("idDest of an NFC-e (rejection 733 family)", v.At("//ide/idDest"), "1");
    if (v.Count("//det/imposto/IPI")) v.Falha("an IPI group in model 65 (rejection 742)");
    if (v.At("//ide/tpEmis") == "9" && (v.At("//ide/dhCont").empty() || v.At("//ide/xJust").empty()))
        v.Falha("contingency without dhCont and xJust");
    QrCode(v, doc, chave, regras);
    Protocolo(v);
    Registros(v);
    PorQuantidade(v, doc);
    Totais(v);
    return v.Resultado();
}

// Combines schema errors, rule violations and a comparison with the earlier printing of the same
// Id. Unparsable text returns early and leaves no record.
std::string ImpressoesNFCe::Verificar(const std::string& xml, const RegrasNFCe& regras) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return "not well-formed\n";
    // pugixml's default parsing drops the XML declaration and comments, so the first child is the
    // root element, and its name selects the schema.
    const bool processado = std::string_view(doc.first_child().name()) == "nfeProc";
    std::string out = SchemaErrors(xml, processado ? "procNFe_v3.10.xsd" : "nfe_v3.10.xsd");
    out += ViolacoesNFCe(xml, regras);
    const std::string id = doc.select_node("//infNFe").node().attribute("Id").as_string();
    const std::string qr = doc.select_node("//infNFeSupl/qrCode").node().text().as_string();
    const std::string dhEmi = doc.select_node("//ide/dhEmi").node().text().as_string();
    // Without a QR code or a contingency time, the emission is the time of the fetch.
    const bool fixado = !qr.empty() || std::string_view(doc.select_node("//ide/tpEmis").node().text().as_string()) == "9";
    if (!fixado) return out;
    // Taken only now, so parsing and schema validation run outside the lock. It is held to the end
    // because the entry is still read and changed through the iterator.
    std::lock_guard lock(mutex_);
    // The first printing is stored and has nothing to be compared with. For a known Id try_emplace
    // leaves the entry as it is, so later printings are measured against the first dhEmi.
    auto [it, novo] = porChave_.try_emplace(id, Impressao{dhEmi, qr});
    if (novo) return out;
    if (it->second.dhEmi != dhEmi)
        out += fmt::format("{} printed with dhEmi {} after {}\n", id, dhEmi, it->second.dhEmi);
    if (!it->second.qrCode.empty() && !qr.empty() && it->second.qrCode != qr)
        out += fmt::format("{} printed with another QR code:\n  {}\nafter\n  {}\n", id, qr, it->second.qrCode);
    // A first printing without a QR code adopts the first one that appears later; from then on it
    // stays fixed.
    if (it->second.qrCode.empty()) it->second.qrCode = qr;
    return out;
}

// The amounts and dhEmi must be the exact text of the document, because QrCode compares strings:
// "10.0" would not match "10.00".
std::string QrCodeNFCe(const std::string& chave, const std::string& dhEmi, const std::string& vNF,
                       const std::string& vICMS, const std::string& cDest, bool producao, const std::string& csc,
                       const std::string& token) {
    std::string params = "chNFe=" + chave + "&nVersao=100&tpAmb=" + (producao ? "1" : "2");
    if (!cDest.empty()) params += "&cDest=" + cDest;
    // dhEmi travels in hex and QrCode decodes it again. digVal is a fixed filler, which QrCode
    // does not compare.
    params += "&dhEmi=" + Hex(dhEmi) + "&vNF=" + vNF + "&vICMS=" + vICMS + "&digVal=" + Hex(std::string(28, 'd')) +
              "&cIdToken=" + token;
    // The hash covers exactly the text between '?' and "&cHashQRCode=", the part Parametros cuts
    // out, so a new parameter belongs in params before this point. The csc enters only through the
    // hash.
    return std::string(producao ? "https://www.nfce.fazenda.sp.gov.br" : "https://www.homologacao.nfce.fazenda.sp.gov.br") +
           "/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx?" + params + "&cHashQRCode=" + HashQrCode(params, csc);
}
