#include "services/nfce/nfce_xml.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "server/helpers.h"
#include "server/text.h"
#include "services/nfce/nfce_texto.h"

namespace {
constexpr const char* kNamespace = "http://www.portalfiscal.inf.br/nfe";
constexpr const char* kVersao = "3.10";

// ---- values as the layout takes them ------------------------------------------------------------
// Every text of the layout goes through this filter: control characters become blanks and
// characters beyond Latin-1 become "?", so that the answer is always well-formed XML.
std::string Limpo(std::string_view s) {
    // Most texts are printable ASCII already, which the filter leaves as they are.
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(s);
    std::u16string u = Utf8ToUtf16(s);
    for (char16_t& c : u) {
        if (c < 0x20 || c == 0x7F) c = u' ';
        else if (c > 0xFF) c = u'?';
    }
    return Utf16ToUtf8(u);
}

// A text of the layout: filtered, no blank at either end, at most `max` characters.
std::string Texto(std::string_view s, std::size_t max) { return Trim(FirstCharacters(Trim(Limpo(s)), max)); }

std::string Digitos(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// A column that must hold an integer; anything else is a conversion failure.
std::int64_t Inteiro(const std::string& s) {
    std::int64_t v = 0;
    if (!ParseInt64(Trim(s), v)) throw EConvertError(fmt::format("'{}' is not a valid integer value", s));
    return v;
}

// A time of day "hh:mm[:ss]", or nothing.
std::optional<DateTime> Hora(const std::string& s) {
    int h = 0, m = 0, sec = 0;
    const std::string t = Trim(s);
    if (std::sscanf(t.c_str(), "%d:%d:%d", &h, &m, &sec) < 2 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 ||
        sec > 59)
        return std::nullopt;
    return DateTime::FromTime(h, m, sec);
}

// ---- writing ------------------------------------------------------------------------------------
class No {
public:
    explicit No(pugi::xml_node n) : n_(n) {}
    No Grupo(const char* name) { return No(n_.append_child(name)); }
    No& Valor(const char* name, std::string_view value) {
        n_.append_child(name).text().set(Limpo(value).c_str());
        return *this;
    }
    No& Texto(const char* name, std::string_view value, std::size_t max) { return Valor(name, ::Texto(value, max)); }
    // An optional text: left out when empty.
    No& TextoOpc(const char* name, std::string_view value, std::size_t max) {
        const std::string t = ::Texto(value, max);
        return t.empty() ? *this : Valor(name, t);
    }
    No& Dec(const char* name, double v, int casas) { return Valor(name, DecimalPonto(v, casas)); }
    No& Dec(const char* name, Money v, int casas) { return Dec(name, v.ToDouble(), casas); }
    // An optional value that the layout cannot take as zero: left out when it rounds to 0.
    No& DecOpc(const char* name, double v, int casas) {
        const std::string t = DecimalPonto(v, casas);
        return DecimalPonto(0, casas) == t ? *this : Valor(name, t);
    }
    No& Int(const char* name, std::int64_t v) { return Valor(name, std::to_string(v)); }
    No& Atributo(const char* name, std::string_view value) {
        n_.append_attribute(name).set_value(Limpo(value).c_str());
        return *this;
    }
    pugi::xml_node Node() const { return n_; }

private:
    pugi::xml_node n_;
};

bool UmDe(const std::string& v, std::initializer_list<const char*> list) {
    for (const char* s : list)
        if (v == s) return true;
    return false;
}

// ---- tax groups -----------------------------------------------------------------------------------
void Icms(No imposto, const TArqNFCeItens& it, bool simples) {
    No icms = imposto.Grupo("ICMS");
    const std::string codcst = Trim(it.codcst);
    const char o = codcst.empty() ? '0' : codcst[0];
    const std::string orig(1, o >= '0' && o <= '7' ? o : '0');
    const bool st = it.valsubst > 0;
    auto comSt = [&](No g) {
        g.Int("modBCST", 0);
        if (st) g.DecOpc("pMVAST", it.margsubst, 2);
        g.Dec("vBCST", st ? it.valbascalcsubst : 0, 2).Dec("pICMSST", st ? it.alqsubst : 0, 2);
        g.Dec("vICMSST", st ? it.valsubst : 0, 2);
    };
    const std::string csosn = Trim(it.csosn);
    if (simples && UmDe(csosn, {"101", "102", "103", "201", "202", "203", "300", "400", "500", "900"})) {
        auto credito = [&](No g) { g.Dec("pCredSN", it.alqcredicms, 2).Dec("vCredICMSSN", it.valcredicms, 2); };
        if (csosn == "101") {
            No g = icms.Grupo("ICMSSN101");
            g.Valor("orig", orig).Valor("CSOSN", csosn);
            credito(g);
        } else if (UmDe(csosn, {"102", "103", "300", "400"})) {
            icms.Grupo("ICMSSN102").Valor("orig", orig).Valor("CSOSN", csosn);
        } else if (csosn == "201" || csosn == "202" || csosn == "203") {
            No g = icms.Grupo(csosn == "201" ? "ICMSSN201" : "ICMSSN202");
            g.Valor("orig", orig).Valor("CSOSN", csosn);
            comSt(g);
            if (csosn == "201") credito(g);
        } else if (csosn == "500") {
            icms.Grupo("ICMSSN500").Valor("orig", orig).Valor("CSOSN", csosn).Dec("vBCSTRet", 0.0, 2).Dec(
                "vICMSSTRet", 0.0, 2);
        } else {
            No g = icms.Grupo("ICMSSN900");
            g.Valor("orig", orig).Valor("CSOSN", csosn).Int("modBC", 2).Dec("vBC", it.valbascalcicms, 2);
            g.DecOpc("pRedBC", it.alqredicms, 2).Dec("pICMS", it.alqicms, 2).Dec("vICMS", it.valicms, 2);
            comSt(g);
            credito(g);
        }
        return;
    }
    std::string cst = codcst.size() >= 3 ? codcst.substr(1, 2) : "";
    if (!UmDe(cst, {"00", "10", "20", "30", "40", "41", "50", "51", "60", "70", "80", "81", "90"})) cst = "00";
    if (cst == "80" || cst == "81") cst = "90";  // no group of their own in this layout
    // The groups of this layout by CST: own operation (with or without base reduction), tax
    // substitution, tax retained before.
    enum Proprio { kSem, kNormal, kReducao };
    struct Grupo {
        const char* cst;
        const char* nome;
        Proprio proprio;
        bool st;
        bool retido;
    };
    static constexpr Grupo kGrupos[] = {
        {"00", "ICMS00", kNormal, false, false}, {"10", "ICMS10", kNormal, true, false},
        {"20", "ICMS20", kReducao, false, false}, {"30", "ICMS30", kSem, true, false},
        {"40", "ICMS40", kSem, false, false},    {"41", "ICMS40", kSem, false, false},
        {"50", "ICMS40", kSem, false, false},    {"51", "ICMS51", kReducao, false, false},
        {"60", "ICMS60", kSem, false, true},     {"70", "ICMS70", kReducao, true, false},
    };
    for (const Grupo& grupo : kGrupos) {
        if (cst != grupo.cst) continue;
        No g = icms.Grupo(grupo.nome);
        g.Valor("orig", orig).Valor("CST", cst);
        if (grupo.proprio != kSem) {
            g.Int("modBC", 2);
            if (grupo.proprio == kReducao) g.Dec("pRedBC", it.alqredicms, 2);
            g.Dec("vBC", it.valbascalcicms, 2).Dec("pICMS", it.alqicms, 2).Dec("vICMS", it.valicms, 2);
        }
        if (grupo.st) comSt(g);
        if (grupo.retido) g.Dec("vBCSTRet", 0.0, 2).Dec("vICMSSTRet", 0.0, 2);
        return;
    }
    No g = icms.Grupo("ICMS90");
    g.Valor("orig", orig).Valor("CST", cst).Int("modBC", 2).Dec("vBC", it.valbascalcicms, 2);
    g.DecOpc("pRedBC", it.alqredicms, 2).Dec("pICMS", it.alqicms, 2).Dec("vICMS", it.valicms, 2);
    comSt(g);
}

// PIS and COFINS share their rules; `nome` is "PIS" or "COFINS".
void Contribuicao(No imposto, const char* nome, const std::string& tabela, double base, double aliquota, double valor,
                  double quantidade) {
    const std::string n = nome;
    No grupo = imposto.Grupo(nome);
    const std::string tab = Trim(tabela);
    if (tab == "01" || tab == "02" || tab == "50") {
        // 50 has no group of the rate in this layout: it goes in the "other" group with the same values.
        No g = grupo.Grupo((n + (tab == "50" ? "Outr" : "Aliq")).c_str());
        g.Valor("CST", tab).Dec("vBC", base, 2).Dec(("p" + n).c_str(), aliquota, 4).Dec(("v" + n).c_str(), valor, 2);
    } else if (tab == "03") {
        No g = grupo.Grupo((n + "Qtde").c_str());
        g.Valor("CST", tab).Dec("qBCProd", quantidade, 4);
        // The stored value is the item's: the rate per unit is what gives it over the quantity.
        g.Dec("vAliqProd", quantidade != 0 ? valor / quantidade : 0, 4).Dec(("v" + n).c_str(), valor, 2);
    } else if (UmDe(tab, {"04", "06", "07", "08", "09"})) {
        grupo.Grupo((n + "NT").c_str()).Valor("CST", tab);
    } else if (tab == "99") {
        No g = grupo.Grupo((n + "Outr").c_str());
        g.Valor("CST", tab).Dec("vBC", 0.0, 2).Dec(("p" + n).c_str(), 0.0, 4).Dec(("v" + n).c_str(), 0.0, 2);
    } else {
        No g = grupo.Grupo((n + "Aliq").c_str());
        g.Valor("CST", "01").Dec("vBC", 0.0, 2).Dec(("p" + n).c_str(), 0.0, 4).Dec(("v" + n).c_str(), 0.0, 2);
    }
}

// ---- groups of the document -------------------------------------------------------------------------
void Produto(No det, const TArqNFCeItens& it, const DocumentoNFCe& d) {
    No prod = det.Grupo("prod");
    std::string cProd = ::Texto(it.codfis, 60);
    if (cProd.empty()) cProd = Trim(it.codgru) + Trim(it.codpro);
    const std::string gtin = Digitos(it.gtin);
    const std::string ean = gtin.size() == 8 || (gtin.size() >= 12 && gtin.size() <= 14) ? gtin : "";
    prod.Valor("cProd", cProd).Valor("cEAN", ean).Texto("xProd", it.nompro, 120).Valor("NCM", Digitos(it.codncm));
    if (const std::string cest = Digitos(it.codcest); cest.size() == 7) prod.Valor("CEST", cest);
    prod.Valor("CFOP", Trim(it.codcfop)).Texto("uCom", it.unipro, 6).Dec("qCom", it.qtditem, 4);
    prod.Dec("vUnCom", it.valuni, 4).Dec("vProd", it.valtot, 2).Valor("cEANTrib", ean).Texto("uTrib", it.unipro, 6);
    prod.Dec("qTrib", it.qtditem, 4).Dec("vUnTrib", it.valuni, 4).DecOpc("vFrete", it.valfrete, 2);
    prod.DecOpc("vDesc", it.valdesc, 2).DecOpc("vOutro", it.valfin, 2).Int("indTot", 1);
    if (d.posto && Trim(it.codcfop) == "5656" && !Trim(it.codanp).empty()) {
        No comb = prod.Grupo("comb");
        comb.Valor("cProdANP", fmt::format("{:09}", Inteiro(it.codanp))).Texto("UFCons", it.ufcons, 2);
        // The meter readings go when pump, nozzle and tank are numbers the layout takes.
        const std::string bico = Digitos(it.codbicpaf), bomba = Digitos(it.codbompaf), tanque = Digitos(it.codtan);
        auto numero = [](const std::string& s) { return !s.empty() && s.size() <= 3; };
        if (numero(bico) && numero(tanque)) {
            No enc = comb.Grupo("encerrante");
            enc.Int("nBico", Inteiro(bico));
            if (numero(bomba)) enc.Int("nBomba", Inteiro(bomba));
            enc.Int("nTanque", Inteiro(tanque)).Dec("vEncIni", it.leiini, 3).Dec("vEncFin", it.leifin, 3);
        }
    }
}

struct Pagamento {
    const char* tPag;
    double valor;
};

// The payments as the stored rows give them, and the change.
std::vector<Pagamento> PagamentosGuardados(const DocumentoNFCe& d, double& troco) {
    std::vector<Pagamento> out;
    troco = 0;
    if (!d.pagamentosVenda.empty()) {
        bool cartoes = false;
        for (const PagamentoVenda& p : d.pagamentosVenda) {
            const std::string kind = Trim(p.codforpg);
            if (kind == "TR") {
                troco = p.valpago;  // the last one wins
            } else if (kind == "CR") {
                // The document's card rows stand for every card payment of the sale: once.
                if (std::exchange(cartoes, true)) continue;
                for (const TArqNFCePagamentos& np : d.pagamentos) {
                    if (np.nfce_destppag == "CARTAOCREDITO") out.push_back({"03", np.valpag});
                    else if (np.nfce_destppag == "CARTAODEBITO") out.push_back({"04", np.valpag});
                }
            } else {
                out.push_back(
                    {kind == "CH" ? "02" : kind == "PR" ? "05" : kind == "CN" || kind == "VL" ? "99" : "01", p.valpago});
            }
        }
        return out;
    }
    for (const TArqNFCePagamentos& np : d.pagamentos) {
        const std::string& t = np.nfce_destppag;
        if (t == "TROCO") {
            troco = np.valpag;
            continue;
        }
        out.push_back({t == "DINHEIRO"        ? "01"
                       : t == "CARTAOCREDITO" ? "03"
                       : t == "CARTAODEBITO"  ? "04"
                       : t == "CHEQUE"        ? "02"
                                              : "99",
                       np.valpag});
    }
    return out;
}

}  // namespace

double TrocoNFCe(const DocumentoNFCe& d) {
    double troco = 0;
    PagamentosGuardados(d, troco);
    return troco;
}

namespace {
// This layout has no place for the change: it comes off the cash payments, first to last, none
// below zero, so that the payments add up to the document's total.
void Pagamentos(No infNFe, const DocumentoNFCe& d) {
    double troco = 0;
    std::vector<Pagamento> pagamentos = PagamentosGuardados(d, troco);
    for (Pagamento& p : pagamentos) {
        if (!(troco > 0)) break;
        if (std::string_view(p.tPag) != "01") continue;
        if (!(p.valor > 0)) continue;
        const double tirado = std::min(troco, p.valor);
        p.valor -= tirado;
        troco -= tirado;
    }
    for (const Pagamento& p : pagamentos) infNFe.Grupo("pag").Valor("tPag", p.tPag).Dec("vPag", p.valor, 2);
}

std::string CreditoIcms(const TArqNFCe& n) {
    if (n.codregtri != 1 || !(n.valtotcredicms > 0)) return {};
    std::string t = "Valor do Credito do ICMS: " + FormatarDecimal(n.valtotcredicms, 2, true);
    if (n.alqtotcredicms > 0) t += " - Correspondente à Alíquota de " + FormatarDecimal(n.alqtotcredicms, 4) + "%";
    return t;
}

bool QrCodeValido(const std::string& q) {
    static const std::regex kPadrao(
        R"(((HTTPS?|https?)://.*\?chNFe=[0-9]{44}&nVersao=[0-9]{3}&tpAmb=[1-2](&cDest=([A-Za-z0-9.:+-/)(]{0}|[A-Za-z0-9.:+-/)(]{5,20})?)?&dhEmi=[A-Fa-f0-9]{50}&vNF=(0|0\.[0-9]{2}|[1-9]{1}[0-9]{0,12}(\.[0-9]{2})?)&vICMS=(0|0\.[0-9]{2}|[1-9]{1}[0-9]{0,12}(\.[0-9]{2})?)&digVal=[A-Fa-f0-9]{56}&cIdToken=[0-9]{6}&cHashQRCode=[A-Fa-f0-9]{40}))");
    return q.size() >= 100 && q.size() <= 600 && Limpo(q) == q && std::regex_match(q, kPadrao);
}

// The stored access key when it is this emitter's NFC-e key (44 digits, check digit right, its
// state, CNPJ and model 65): the document's own key, the one its protocol names.
std::string ChaveGuardada(const std::string& nfechave, const std::string& cUF, const std::string& cnpj) {
    const std::string k = Digitos(nfechave);
    if (k.size() != 44 || DigitoModulo11(std::string_view(k).substr(0, 43)) != k[43] - '0') return {};
    if (k.substr(0, 2) != cUF || k.substr(6, 14) != fmt::format("{:0>14}", Digitos(cnpj)) || k.substr(20, 2) != "65")
        return {};
    return k;
}

// The emission date-time a QR code the layout takes holds (its dhEmi parameter, the hex of the
// date-time text), when the QR code names the key `chave`: the time
// the document was authorised with. The key's year and month must be that time's.
std::optional<std::string> EmissaoDoQrCode(const std::string& qrcode, const std::string& chave) {
    static const std::regex kParam(R"([?&]dhEmi=([0-9A-Fa-f]+))");
    static const std::regex kDataHora(
        R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\d[-+]\d{2}:\d{2})");
    std::smatch m;
    if (qrcode.find("chNFe=" + chave + "&") == std::string::npos) return std::nullopt;
    if (!std::regex_search(qrcode, m, kParam)) return std::nullopt;
    const std::optional<std::string> texto = DeHex(m[1].str());
    if (!texto || !std::regex_match(*texto, kDataHora) || texto->substr(2, 2) + texto->substr(5, 2) != chave.substr(2, 4))
        return std::nullopt;
    return texto;
}

}  // namespace

bool ProducaoNFCe(const std::string& qrcode, const std::string& webserviceambiente) {
    static const std::regex kTpAmb(R"([?&]tpAmb=([12])(&|$))");
    std::smatch m;
    if (std::regex_search(qrcode, m, kTpAmb)) return m[1].str() == "1";
    return webserviceambiente == "PRODUCAO";
}

namespace {
// The identification of the document: its key and what the key and the emission are made of.
struct Identificacao {
    std::string cUF, codmun, chave, dhEmi, dhCont, xJust;
    bool qrCodeValido = false;  // the document's QR code is one the layout takes
    int serie = 1;
    std::int64_t numero = 0;
    int tpEmis = 1;
    bool producao = false;
};

// When the document went into off-line contingency (contdata and conthora), if they read as one.
std::optional<DateTime> HoraContingencia(const TArqNFCe& n) {
    const auto hora = Hora(n.conthora);
    if (n.contdata.IsZero() || !hora) return std::nullopt;
    return DateTime{n.contdata.days, hora->ms};
}

// The contingency's date-time and justification (off-line contingency, or the state's server).
void Contingencia(Identificacao& id, const TArqNFCe& n, bool offline, const DateTime& agora) {
    if (offline) {
        const auto hora = HoraContingencia(n);
        if (!hora)
            throw EConvertError(fmt::format("'{} {}' is not a valid date and time", n.contdata.IsoDate(), n.conthora));
        id.xJust = n.contjustificativa;
        id.dhCont = DataHoraUtc(*hora);
    }
    if (n.nfe_formaemissao == "SCAN") {
        id.xJust = "SERVIDOR DO ESTADO INOPERANTE";
        id.dhCont = DataHoraUtc(agora);
    }
}

// The key, series, number and emission type: those of the stored key when it is a valid one
// (so that the document and its protocol name the same key, a contingency document keeping its
// emission type after authorisation), else built by the published rule. An off-line contingency
// document was issued at its contingency time: that is its emission when no QR code holds one, so
// that the receipt handed out and the document transmitted later say the same.
Identificacao Identificar(const DocumentoNFCe& d) {
    const TEmitenteNFCe& e = d.emitente;
    const TArqNFCe& n = d.nota;
    Identificacao id;
    id.codmun = RemoverEspacos(e.codmun);
    static_cast<void>(Inteiro(id.codmun));
    id.cUF = id.codmun.substr(0, 2);
    id.producao = ProducaoNFCe(n.qrcode, e.webserviceambiente);
    const std::string guardada = ChaveGuardada(n.nfechave, id.cUF, e.cgcemp);
    if (!guardada.empty()) {
        id.chave = guardada;
        id.serie = std::stoi(guardada.substr(22, 3));
        id.numero = std::stoll(guardada.substr(25, 9));
        id.tpEmis = guardada[34] - '0';
    } else {
        id.numero = Inteiro(n.numnf.empty() ? "0" : n.numnf);
        id.serie = n.serienf != 0 ? n.serienf : n.nfe_formaemissao == "SCAN" ? 900 : 1;
        id.tpEmis = n.contingencia == "S" && Trim(n.nfenumprotocolo).empty() ? 9 : 1;
    }
    DateTime emissao{n.datemi.days, d.agora.ms};
    if (const auto hora = id.tpEmis == 9 ? HoraContingencia(n) : std::nullopt) emissao = *hora;
    if (guardada.empty())
        id.chave = MontarChaveAcesso({id.cUF, emissao, e.cgcemp, 65, id.serie, id.numero, id.tpEmis, id.numero});
    id.qrCodeValido = QrCodeValido(n.qrcode);
    const std::optional<std::string> doQrCode =
        id.qrCodeValido ? EmissaoDoQrCode(n.qrcode, id.chave) : std::nullopt;
    id.dhEmi = doQrCode ? *doQrCode : DataHoraUtc(emissao);
    Contingencia(id, n, id.tpEmis == 9, d.agora);
    return id;
}

void Ide(No inf, const DocumentoNFCe& d, const Identificacao& id) {
    const TArqNFCe& n = d.nota;
    No ide = inf.Grupo("ide");
    const std::string& fp = n.formapagamento;
    ide.Valor("cUF", id.cUF).Valor("cNF", id.chave.substr(35, 8)).Texto("natOp", n.nomcfop, 60);
    ide.Valor("indPag", fp == "A PRAZO/FATURA" ? "1" : fp == "OUTRAS" ? "2" : "0").Valor("mod", "65");
    ide.Int("serie", id.serie).Int("nNF", id.numero).Valor("dhEmi", id.dhEmi);
    ide.Valor("tpNF", n.tipentsai == "S" ? "1" : "0");
    // An NFC-e is always an in-state operation, whatever the recipient's address.
    ide.Valor("idDest", "1").Valor("cMunFG", id.codmun);
    ide.Valor("tpImp", "4").Int("tpEmis", id.tpEmis).Valor("cDV", id.chave.substr(43));
    ide.Valor("tpAmb", id.producao ? "1" : "2");
    const std::string& fin = n.nfe_finalidadeemissao;
    ide.Valor("finNFe", fin == "COMPLEMENTAR" ? "2" : fin == "AJUSTE" ? "3" : fin == "DEVOLUCAO" ? "4" : "1");
    ide.Valor("indFinal", "1").Valor("indPres", "1").Valor("procEmi", "0").Valor("verProc", "1.0.0.0");
    if (!id.dhCont.empty()) ide.Valor("dhCont", id.dhCont).Texto("xJust", id.xJust, 256);
}

void Emitente(No inf, const TEmitenteNFCe& e, const std::string& codmun) {
    No emit = inf.Grupo("emit");
    emit.Valor("CNPJ", fmt::format("{:0>14}", Digitos(e.cgcemp))).Texto("xNome", e.razemp, 60);
    emit.TextoOpc("xFant", e.nomemp, 60);
    No ender = emit.Grupo("enderEmit");
    ender.Texto("xLgr", e.endemp, 60).Texto("nro", e.numemp, 60).Texto("xBairro", e.baiemp, 60);
    ender.Valor("cMun", codmun).Texto("xMun", e.munemp, 60).Valor("UF", Trim(e.estemp));
    ender.Valor("CEP", fmt::format("{:08}", Inteiro(e.cepemp))).Valor("cPais", "1058").Valor("xPais", "BRASIL");
    if (const std::string fone = Digitos(e.fonemp); fone.size() >= 6 && fone.size() <= 14) ender.Valor("fone", fone);
    emit.Valor("IE", ToUpper(Trim(e.insemp)) == "ISENTO" ? "ISENTO" : Digitos(e.insemp));
    if (!::Texto(e.insmun, 15).empty()) {
        emit.Texto("IM", e.insmun, 15);
        if (const std::string cnae = Digitos(e.cnae); cnae.size() == 7) emit.Valor("CNAE", cnae);
    }
    emit.Valor("CRT", e.codregtrib == 1 ? "1" : e.codregtrib == 2 ? "2" : "3");
}

// Only with an identification the layout takes; the address only when complete.
void Destinatario(No inf, const TArqNFCe& n) {
    const std::string cpf = Digitos(n.cpfcli), cnpj = Digitos(n.cnpjcli), estcli = Trim(n.estcli);
    const bool usaCpf = !Trim(n.cpfcli).empty();
    const std::string cMunDest = Trim(n.codmuncli).empty() ? "" : fmt::format("{:07}", Inteiro(n.codmuncli));
    const std::string cepDest = Trim(n.cepcli).empty() ? "" : fmt::format("{:08}", Inteiro(n.cepcli));
    if (!((usaCpf && cpf.size() == 11) || (!usaCpf && cnpj.size() == 14))) return;
    No dest = inf.Grupo("dest");
    dest.Valor(usaCpf ? "CPF" : "CNPJ", usaCpf ? cpf : cnpj);
    if (::Texto(n.razcli, 60).size() >= 2) dest.Texto("xNome", n.razcli, 60);
    const bool endereco = ::Texto(n.endcli, 60).size() >= 2 && !::Texto(n.numendcli, 60).empty() &&
                          ::Texto(n.baicli, 60).size() >= 2 && cMunDest.size() == 7 &&
                          ::Texto(n.muncli, 60).size() >= 2 && estcli.size() == 2;
    if (endereco) {
        No ed = dest.Grupo("enderDest");
        ed.Texto("xLgr", n.endcli, 60).Texto("nro", n.numendcli, 60).Texto("xBairro", n.baicli, 60);
        ed.Valor("cMun", cMunDest).Texto("xMun", n.muncli, 60).Valor("UF", estcli);
        if (cepDest.size() == 8) ed.Valor("CEP", cepDest);
        ed.Valor("cPais", "1058").Valor("xPais", "BRASIL");
        if (const std::string fone = Digitos(n.foncli); fone.size() >= 6 && fone.size() <= 14) ed.Valor("fone", fone);
    }
    dest.Valor("indIEDest", "9");
}

// The values the items carry in the XML, in cents, added up for the totals.
struct SomasItens {
    long long vBC = 0, vICMS = 0, vBCST = 0, vST = 0, vProd = 0, vFrete = 0, vDesc = 0, vOutro = 0, vPIS = 0,
              vCOFINS = 0, vTotTrib = 0;
};

// A value as written ("12.34"), in cents; 0 when the node is absent.
long long Centavos(pugi::xml_node n) {
    const char* t = n.text().as_string();
    return *t ? std::llround(std::strtod(t, nullptr) * 100) : 0;
}

// What one det adds to the totals: read back from what was written, so that the totals are the
// sums of the items as the document shows them.
void Somar(SomasItens& s, pugi::xml_node det) {
    const pugi::xml_node prod = det.child("prod"), imposto = det.child("imposto");
    s.vProd += Centavos(prod.child("vProd"));
    s.vFrete += Centavos(prod.child("vFrete"));
    s.vDesc += Centavos(prod.child("vDesc"));
    s.vOutro += Centavos(prod.child("vOutro"));
    s.vTotTrib += Centavos(imposto.child("vTotTrib"));
    const pugi::xml_node icms = imposto.child("ICMS").first_child();
    s.vBC += Centavos(icms.child("vBC"));
    s.vICMS += Centavos(icms.child("vICMS"));
    s.vBCST += Centavos(icms.child("vBCST"));
    s.vST += Centavos(icms.child("vICMSST"));
    s.vPIS += Centavos(imposto.child("PIS").first_child().child("vPIS"));
    s.vCOFINS += Centavos(imposto.child("COFINS").first_child().child("vCOFINS"));
}

// One det per item, each with the taxes its row holds (a line of group and product
// "0000000000", a fee, too); no IPI group (model 65 takes none).
SomasItens Itens(No inf, const DocumentoNFCe& d) {
    const bool simples = d.emitente.codregtrib == 1;
    int numeroItem = 0;
    SomasItens somas;
    for (const TArqNFCeItens& it : d.nota.Itens) {
        No det = inf.Grupo("det");
        det.Atributo("nItem", std::to_string(++numeroItem));
        Produto(det, it, d);
        No imposto = det.Grupo("imposto");
        imposto.Dec("vTotTrib", it.valtrib_sai, 2);
        Icms(imposto, it, simples);
        Contribuicao(imposto, "PIS", it.tabpis, it.valtotliq, it.alqpis, it.valpis, it.qtditem);
        Contribuicao(imposto, "COFINS", it.tabcofins, it.valtotliq, it.alqcofins, it.valcofins, it.qtditem);
        Somar(somas, det.Node());
    }
    return somas;
}

// Totals: the sums of the items (no IPI: there is no IPI group to add up; no insurance: no item
// carries one) and the document's total; freight, payments, additional information.
void Totais(No inf, const DocumentoNFCe& d, const SomasItens& s) {
    const TArqNFCe& n = d.nota;
    No tot = inf.Grupo("total").Grupo("ICMSTot");
    auto reais = [](long long centavos) { return centavos / 100.0; };
    tot.Dec("vBC", reais(s.vBC), 2).Dec("vICMS", reais(s.vICMS), 2).Dec("vICMSDeson", 0.0, 2);
    tot.Dec("vBCST", reais(s.vBCST), 2).Dec("vST", reais(s.vST), 2).Dec("vProd", reais(s.vProd), 2);
    tot.Dec("vFrete", reais(s.vFrete), 2).Dec("vSeg", 0.0, 2).Dec("vDesc", reais(s.vDesc), 2).Dec("vII", 0.0, 2);
    tot.Dec("vIPI", 0.0, 2).Dec("vPIS", reais(s.vPIS), 2).Dec("vCOFINS", reais(s.vCOFINS), 2);
    tot.Dec("vOutro", reais(s.vOutro), 2).Dec("vNF", n.valtotnota, 2).Dec("vTotTrib", reais(s.vTotTrib), 2);
    inf.Grupo("transp").Valor("modFrete", "9");
    Pagamentos(inf, d);
    const std::string infCpl = JuntarTextos({n.infcomple01, n.infcomple02, n.infcomple03, n.infcomple04, n.infcomple05,
                                             n.infcomple06, n.infcomple07, n.infcomple08, n.infcomple09, n.infcomple10,
                                             n.msgnf01, n.msgnf02, n.msgnf03, n.msgnf04, CreditoIcms(n),
                                             n.msg_tributos});
    if (!::Texto(infCpl, 5000).empty()) inf.Grupo("infAdic").Texto("infCpl", infCpl, 5000);
}

// The QR code goes as CDATA, as the layout's technical note asks.
void QrCode(No nfe, const std::string& qrcode, bool valido) {
    if (!valido) return;
    nfe.Grupo("infNFeSupl").Node().append_child("qrCode").append_child(pugi::node_cdata).set_value(qrcode.c_str());
}

// The authorisation protocol of a processed document: it names the document's own key.
void Protocolo(pugi::xml_node root, const TArqNFCe& n, const Identificacao& id) {
    // The service's receipt time is not stored: the emission is the earliest it can be.
    No prot(root.append_child("protNFe"));
    prot.Atributo("versao", kVersao);
    No ip = prot.Grupo("infProt");
    ip.Valor("tpAmb", id.producao ? "1" : "2").Valor("verAplic", "1.0.0.0");
    ip.Valor("chNFe", id.chave).Valor("dhRecbto", id.dhEmi);  // authorised as it was issued, not before
    if (const std::string prot15 = Digitos(n.nfenumprotocolo); prot15.size() == 15) ip.Valor("nProt", prot15);
    ip.Valor("cStat", "100").Valor("xMotivo", "Autorizado o uso da NF-e");
}
}  // namespace

XmlNFCe GerarXmlNFCe(const DocumentoNFCe& d) {
    const TArqNFCe& n = d.nota;
    XmlNFCe out;
    const Identificacao id = Identificar(d);
    if (n.tipentsai != "S" && n.tipentsai != "E") {
        out.mensagem = "Ocorreceu um Erro ao Tentar definir o tipo da nota entrada ou saída";
        return out;
    }

    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    const bool processado = !Trim(n.nfenumprotocolo).empty();
    pugi::xml_node root = processado ? doc.append_child("nfeProc") : doc;
    if (processado) {
        root.append_attribute("xmlns") = kNamespace;
        root.append_attribute("versao") = kVersao;
    }
    No nfe(root.append_child("NFe"));
    if (!processado) nfe.Atributo("xmlns", kNamespace);
    No inf = nfe.Grupo("infNFe");
    inf.Atributo("versao", kVersao).Atributo("Id", "NFe" + id.chave);
    Ide(inf, d, id);
    Emitente(inf, d.emitente, id.codmun);
    Destinatario(inf, n);
    const SomasItens somas = Itens(inf, d);
    Totais(inf, d, somas);
    QrCode(nfe, n.qrcode, id.qrCodeValido);
    if (processado) Protocolo(root, n, id);

    std::ostringstream s;
    doc.save(s, "", pugi::format_raw, pugi::encoding_utf8);
    out.xml = s.str();
    return out;
}
