#include "services/nfce/danfe.h"

#include <qrencode.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "server/error.h"
#include "server/text.h"
#include "services/nfce/consulta_uf.h"

namespace {
std::string Html(std::string_view s) { return HtmlEscaped(s); }

// "185.97" -> "185,97" (the document's decimals, with the Brazilian separator).
std::string Decimal(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c == '.') c = ',';
    return out;
}

// "2026-12-15T10:05:00-03:00" -> "15/12/2026 10:05:00".
std::string DataHora(std::string_view v) {
    if (v.size() < 19) return std::string(v);
    return fmt::format("{}/{}/{} {}", v.substr(8, 2), v.substr(5, 2), v.substr(0, 4), v.substr(11, 8));
}

std::string Grupos(std::string_view chave) {
    std::string out;
    for (std::size_t i = 0; i < chave.size(); i += 4) {
        if (i) out += ' ';
        out += chave.substr(i, 4);
    }
    return out;
}

std::string Documento(std::string_view cnpjOuCpf) {
    const std::string d(cnpjOuCpf);
    if (d.size() == 14)
        return fmt::format("{}.{}.{}/{}-{}", d.substr(0, 2), d.substr(2, 3), d.substr(5, 3), d.substr(8, 4), d.substr(12));
    if (d.size() == 11) return fmt::format("{}.{}.{}-{}", d.substr(0, 3), d.substr(3, 3), d.substr(6, 3), d.substr(9));
    return d;
}

const char* MeioDePagamento(std::string_view t) {
    if (t == "01") return "Dinheiro";
    if (t == "02") return "Cheque";
    if (t == "03") return "Cartão de Crédito";
    if (t == "04") return "Cartão de Débito";
    if (t == "05") return "Crédito Loja";
    if (t == "10") return "Vale Alimentação";
    if (t == "11") return "Vale Refeição";
    if (t == "12") return "Vale Presente";
    if (t == "13") return "Vale Combustível";
    return "Outros";
}

// The QR code's address up to its query.
std::string UrlDoQrCode(std::string_view qr) { return std::string(qr.substr(0, qr.find('?'))); }

// The roll's measures: the font, the characters a line holds (DejaVu Sans Mono advances 0.6 em;
// one character spare), a line's height, the QR code's side.
struct Rolo {
    int largura;  // mm
    int fontePx;
    int colunas;
    int qrMm;
    double LinhaMm() const { return fontePx * 1.25 * 25.4 / 96; }
};
Rolo RoloDe(int largura) { return largura == 58 ? Rolo{58, 9, 36, 30} : Rolo{80, 11, 42, 38}; }

constexpr const char* kStyle = R"(
@page { size: {W}mm {H}mm; margin: 0; }
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; }
body { font: {F}px/1.25 "DejaVu Sans Mono", monospace; color: #000; background: #fff; }
.via { width: {W}mm; padding: 2mm; }
.via + .via { border-top: 2px dashed #000; }
@media print { .via + .via { break-before: page; border-top: 0; } }
.c { text-align: center; } .r { text-align: right; } .b { font-weight: bold; }
hr { border: 0; border-top: 1px dashed #000; margin: 1.5mm 0; }
table { width: 100%; border-collapse: collapse; }
td, th { padding: 0; vertical-align: top; font-weight: normal; }
th { text-align: left; border-bottom: 1px solid #000; }
.itens .q, .itens .u { white-space: nowrap; } .itens .u { padding-left: 1ch; }
.aviso { border: 1px solid #000; padding: 1mm; margin: 1mm 0; font-weight: bold; text-align: center; }
.qr { display: block; margin: 1.5mm auto; }
.chave { word-spacing: 2px; }
.url { overflow-wrap: anywhere; word-break: break-all; }
)";

std::string Style(const Rolo& rolo, double alturaMm) {
    std::string s = kStyle;
    const auto put = [&s](std::string_view mark, const std::string& v) {
        for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), v);
    };
    put("{W}", std::to_string(rolo.largura));
    put("{H}", fmt::format("{:.0f}", alturaMm));
    put("{F}", std::to_string(rolo.fontePx));
    return s;
}

// What a copy of the receipt measures as it is written: its lines of text (a text wraps at the
// roll's columns) and the millimetres of rules, boxes and the QR code.
struct Folha {
    Rolo rolo;
    std::string html;
    double linhas = 0;
    double mm = 0;
    // The lines `texto` fills (a UTF-8 character is one column).
    double Linhas(std::string_view texto) const {
        std::size_t n = 0;
        for (unsigned char c : texto) n += (c & 0xC0) != 0x80;
        return n == 0 ? 1 : static_cast<double>((n + rolo.colunas - 1) / rolo.colunas);
    }
    Folha& Texto(const std::string& trecho, double nLinhas) {
        html += trecho;
        linhas += nLinhas;
        return *this;
    }
    Folha& Regua() {
        html += "<hr>";
        mm += 3.3;
        return *this;
    }
    Folha& Aviso(std::string_view id, std::string_view texto, double nLinhas) {
        html += fmt::format("<div class=\"aviso\"{}>{}</div>", id.empty() ? "" : fmt::format(" id=\"{}\"", id), texto);
        linhas += nLinhas;
        mm += 4.5;
        return *this;
    }
    // The height of the copy with a margin for what the estimate misses.
    double AlturaMm() const { return (linhas * rolo.LinhaMm() + mm + 4) * 1.02 + 2; }
};

// What the receipt is drawn from: the document's XML and the facts beside it.
struct Nota {
    pugi::xml_node inf, ide, emit, dest, prot;
    std::string chave, qr;
    bool contingencia = false, homologacao = false, autorizada = false;
    const DanfeOptions* o = nullptr;
};

// Division I: the emitter.
void Cabecalho(Folha& f, const Nota& n) {
    const auto ender = n.emit.child("enderEmit");
    const std::string nome = n.emit.child_value("xNome");
    const std::string docs = fmt::format("CNPJ: {} IE: {}", Documento(n.emit.child_value("CNPJ")), n.emit.child_value("IE"));
    const std::string endereco = fmt::format("{}, {} - {} - {} - {}", ender.child_value("xLgr"), ender.child_value("nro"),
                                             ender.child_value("xBairro"), ender.child_value("xMun"), ender.child_value("UF"));
    f.Texto(fmt::format("<div class=\"c\" id=\"emitente\"><div class=\"b\">{}</div><div>{}</div><div>{}</div></div>",
                        Html(nome), Html(docs), Html(endereco)),
            f.Linhas(nome) + f.Linhas(docs) + f.Linhas(endereco));
}

// Division II: what the paper is.
void Identificacao(Folha& f, const Nota& n) {
    f.Regua();
    f.Texto("<div class=\"c b\" id=\"identificacao\">DANFE NFC-e - Documento Auxiliar da Nota Fiscal de Consumidor "
            "Eletrônica</div><div class=\"c\">Não permite aproveitamento de crédito de ICMS</div>",
            f.Linhas("DANFE NFC-e - Documento Auxiliar da Nota Fiscal de Consumidor Eletrônica") + 2);
    f.Regua();
    if (n.homologacao)
        f.Aviso("homologacao", "EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL",
                f.Linhas("EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL"));
}

// Division III: the items, quantity and unit in columns of their own.
void Itens(Folha& f, const Nota& n) {
    std::string rows;
    double linhas = 2;
    for (auto det : n.inf.children("det")) {
        const auto p = det.child("prod");
        rows += fmt::format(
            "<tr><td>{}</td><td colspan=\"4\">{}</td></tr>"
            "<tr><td></td><td class=\"r q\">{}</td><td class=\"u\">{}</td><td class=\"r\">{}</td><td class=\"r\">{}</td></tr>",
            Html(p.child_value("cProd")), Html(p.child_value("xProd")), Decimal(p.child_value("qCom")),
            Html(p.child_value("uCom")), Decimal(p.child_value("vUnCom")), Decimal(p.child_value("vProd")));
        linhas += f.Linhas(std::string(p.child_value("cProd")) + "  " + p.child_value("xProd")) + 1;
    }
    f.Texto("<table class=\"itens\" id=\"itens\"><tr><th>Código</th><th colspan=\"4\">Descrição</th></tr>"
            "<tr><th></th><th class=\"r\">Qtde</th><th class=\"u\">UN</th><th class=\"r\">Vl Unit</th><th class=\"r\">Vl "
            "Total</th></tr>" +
                rows + "</table>",
            linhas);
    f.Regua();
}

// The payments, the change added back to the cash it came off (the layout nets it there), and
// the change itself.
std::string Pagamentos(const Nota& n, double& linhas) {
    std::string out = "<tr><th>FORMA PAGAMENTO</th><th class=\"r\">VALOR PAGO R$</th></tr>";
    double troco = n.o->troco > 0 ? n.o->troco : 0;
    ++linhas;
    for (auto pag : n.inf.children("pag")) {
        const pugi::xml_node detPag = pag.child("detPag") ? pag.child("detPag") : pag;
        double valor = detPag.child("vPag").text().as_double();
        if (troco > 0 && std::string_view(detPag.child_value("tPag")) == "01") valor += std::exchange(troco, 0.0);
        out += fmt::format("<tr><td>{}</td><td class=\"r\">{}</td></tr>", MeioDePagamento(detPag.child_value("tPag")),
                           Decimal(fmt::format("{:.2f}", valor)));
        ++linhas;
    }
    if (n.o->troco > 0) {
        out += fmt::format("<tr id=\"troco\"><td>Troco R$</td><td class=\"r\">{}</td></tr>",
                           Decimal(fmt::format("{:.2f}", n.o->troco)));
        ++linhas;
    }
    return out;
}

// Division IV: the totals, the payments and the approximate taxes.
void Totais(Folha& f, const Nota& n) {
    const auto tot = n.inf.child("total").child("ICMSTot");
    int itens = 0;
    for ([[maybe_unused]] auto det : n.inf.children("det")) ++itens;
    double linhas = 3;
    std::string out = "<table id=\"totais\">";
    out += fmt::format("<tr><td>Qtde. total de itens</td><td class=\"r\">{}</td></tr>", itens);
    out += fmt::format("<tr><td>Valor total R$</td><td class=\"r\">{}</td></tr>", Decimal(tot.child_value("vProd")));
    const std::string desconto = tot.child_value("vDesc");
    if (!desconto.empty() && desconto != "0.00") {
        out += fmt::format("<tr><td>Desconto R$</td><td class=\"r\">{}</td></tr>", Decimal(desconto));
        ++linhas;
    }
    const std::string outras = tot.child_value("vOutro");
    if (!outras.empty() && outras != "0.00") {
        out += fmt::format("<tr><td>Acréscimos R$</td><td class=\"r\">{}</td></tr>", Decimal(outras));
        ++linhas;
    }
    out += fmt::format("<tr class=\"b\"><td>Valor a Pagar R$</td><td class=\"r\" id=\"vnf\">{}</td></tr>",
                       Decimal(tot.child_value("vNF")));
    out += Pagamentos(n, linhas) + "</table>";
    const std::string tributos =
        fmt::format("Tributos Totais Incidentes (Lei Federal 12.741/2012): R$ {}", Decimal(tot.child_value("vTotTrib")));
    out += fmt::format("<div id=\"tributos\">{}</div>", tributos);
    f.Texto(out, linhas + f.Linhas(tributos));
    f.Regua();
}

// Division V: the fiscal messages, where the key is looked up, the key.
void MensagemFiscal(Folha& f, const Nota& n) {
    if (n.o->status == "4") {
        const std::string texto =
            "NFC-e DENEGADA - uso denegado pela SEFAZ" +
            (n.prot ? std::string(" (protocolo ") + Html(n.prot.child_value("nProt")) + ")" : std::string());
        f.Aviso("denegada", texto, f.Linhas(texto));
    } else if (n.contingencia) {
        // Off-line: pending until the authority authorises it; then the protocol says so.
        f.Aviso("contingencia",
                n.autorizada ? "EMITIDA EM CONTINGÊNCIA" : "EMITIDA EM CONTINGÊNCIA<br>Pendente de autorização",
                n.autorizada ? 1 : 2);
    }
    if (n.homologacao)
        f.Aviso("", "EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL",
                f.Linhas("EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL"));
    // The state's key-consultation address for the document's environment; the QR code's
    // address for a state the table lacks.
    const std::string uf = n.emit.child("enderEmit").child_value("UF");
    std::string url(UrlConsultaChave(uf, n.homologacao));
    if (url.empty() && n.chave.size() >= 2) url = UrlConsultaChave(n.chave.substr(0, 2), n.homologacao);
    if (url.empty()) url = UrlDoQrCode(n.qr);
    f.Texto(fmt::format("<div class=\"c\">Consulte pela Chave de Acesso em</div><div class=\"c url\" id=\"url-chave\">{}</div>"
                        "<div class=\"c chave\" id=\"chave\">{}</div>",
                        Html(url), Grupos(n.chave)),
            1 + f.Linhas(url) + f.Linhas(Grupos(n.chave)));
    f.Regua();
}

// Division VI: the consumer, with the address when the XML has one.
void Consumidor(Folha& f, const Nota& n) {
    std::string quem;
    if (const std::string cpf = n.dest.child_value("CPF"); !cpf.empty())
        quem = "CONSUMIDOR CPF: " + Documento(cpf) + " " + n.dest.child_value("xNome");
    else if (const std::string cnpj = n.dest.child_value("CNPJ"); !cnpj.empty())
        quem = "CONSUMIDOR CNPJ: " + Documento(cnpj) + " " + n.dest.child_value("xNome");
    else
        quem = "CONSUMIDOR NÃO IDENTIFICADO";
    f.Texto(fmt::format("<div class=\"c\" id=\"consumidor\">{}</div>", Html(quem)), f.Linhas(quem));
    if (const auto e = n.dest.child("enderDest"); e && *e.child_value("xLgr")) {
        const std::string endereco = fmt::format("{}, {}, {}, {} - {}", e.child_value("xLgr"), e.child_value("nro"),
                                                 e.child_value("xBairro"), e.child_value("xMun"), e.child_value("UF"));
        f.Texto(fmt::format("<div class=\"c\" id=\"consumidor-endereco\">{}</div>", Html(endereco)), f.Linhas(endereco));
    }
    f.Regua();
}

// Division VII: number, series, emission, the copy, the protocol and the QR code.
void ConsultaQrCode(Folha& f, const Nota& n, std::string_view via) {
    const std::string numero = fmt::format("NFC-e nº {} Série {} {}", n.ide.child_value("nNF"), n.ide.child_value("serie"),
                                           DataHora(n.ide.child_value("dhEmi")));
    f.Texto(fmt::format("<div class=\"c b\">NFC-e nº {} Série {} <span id=\"emissao\">{}</span></div>",
                        Html(n.ide.child_value("nNF")), Html(n.ide.child_value("serie")),
                        DataHora(n.ide.child_value("dhEmi"))),
            f.Linhas(numero));
    if (!via.empty()) f.Texto(fmt::format("<div class=\"c b via-nome\">{}</div>", via), 1);
    if (n.o->status != "4" && n.prot && *n.prot.child_value("nProt"))
        f.Texto(fmt::format("<div class=\"c\" id=\"protocolo\">Protocolo de autorização: {}<br>Data de autorização: "
                            "{}</div>",
                            Html(n.prot.child_value("nProt")), DataHora(n.prot.child_value("dhRecbto"))),
                2);
    f.Texto("<div class=\"c\">Consulta via leitor de QR Code</div>", 1);
    f.html += QrCodeSvg(n.qr, f.rolo.qrMm);
    f.mm += f.rolo.qrMm + 3;
}

// Division VIII: the document's additional information, a line for each of its parts.
void InteresseContribuinte(Folha& f, const Nota& n) {
    const std::string_view infCpl = n.inf.child("infAdic").child_value("infCpl");
    if (infCpl.empty()) return;
    std::string linhas;
    double nLinhas = 0;
    for (std::size_t from = 0; from < infCpl.size();) {
        const std::size_t to = std::min(infCpl.find(';', from), infCpl.size());
        if (to > from) {
            linhas += (linhas.empty() ? "" : "<br>") + Html(infCpl.substr(from, to - from));
            nLinhas += f.Linhas(infCpl.substr(from, to - from));
        }
        from = to + 1;
    }
    f.Regua();
    f.Texto("<div id=\"infcpl\">" + linhas + "</div>", nLinhas);
}

// One copy of the receipt, its divisions in the manual's order.
Folha Via(const Rolo& rolo, const Nota& n, std::string_view via) {
    Folha f{rolo, {}, 0, 0};
    Cabecalho(f, n);
    Identificacao(f, n);
    Itens(f, n);
    Totais(f, n);
    MensagemFiscal(f, n);
    Consumidor(f, n);
    ConsultaQrCode(f, n, via);
    InteresseContribuinte(f, n);
    return f;
}

Nota LerNota(const pugi::xml_document& doc, const DanfeOptions& o) {
    Nota n;
    n.inf = doc.select_node("//infNFe").node();
    n.ide = n.inf.child("ide");
    n.emit = n.inf.child("emit");
    n.dest = n.inf.child("dest");
    n.prot = doc.select_node("//protNFe/infProt").node();
    const std::string id = n.inf.attribute("Id").as_string();
    n.chave = id.rfind("NFe", 0) == 0 ? id.substr(3) : id;
    n.qr = doc.select_node("//infNFeSupl/qrCode").node().child_value();
    n.contingencia = std::string_view(n.ide.child_value("tpEmis")) == "9";
    n.homologacao = std::string_view(n.ide.child_value("tpAmb")) == "2";
    // Authorised: so its status says; without a status, when the XML carries the protocol.
    n.autorizada = o.status == "A" || (o.status.empty() && n.prot && *n.prot.child_value("nProt"));
    n.o = &o;
    return n;
}
}  // namespace

std::string QrCodeSvg(const std::string& text, int sizeMm) {
    QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!qr) return {};
    const int w = qr->width;
    const int quiet = 4;
    std::string path;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x)
            if (qr->data[y * w + x] & 1) path += fmt::format("M{} {}h1v1h-1z", x + quiet, y + quiet);
    QRcode_free(qr);
    const int side = w + 2 * quiet;
    return fmt::format("<svg class=\"qr\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{1}mm\" "
                       "height=\"{1}mm\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
                       "<path fill=\"#000\" d=\"{2}\"/></svg>",
                       side, sizeMm, path);
}

std::string DanfeHtml(const std::string& xml, const DanfeOptions& o) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) throw EConvertError("the document's XML cannot be read");
    const Nota n = LerNota(doc, o);
    const Rolo rolo = RoloDe(o.largura == 58 ? 58 : 80);
    // Off-line contingency not yet authorised: the consumer's copy and the establishment's.
    std::vector<Folha> vias;
    if (n.contingencia && !n.autorizada && o.status != "4") {
        vias.push_back(Via(rolo, n, "Via Consumidor"));
        vias.push_back(Via(rolo, n, "Via Estabelecimento"));
    } else {
        vias.push_back(Via(rolo, n, ""));
    }
    double altura = 0;
    for (const Folha& f : vias) altura = std::max(altura, f.AlturaMm());
    std::string page = "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>DANFE NFC-e " +
                       Html(n.ide.child_value("nNF")) + "</title><style>" + Style(rolo, altura) +
                       "</style></head><body>";
    for (const Folha& f : vias) page += "<div class=\"via\">" + f.html + "</div>";
    return page + "</body></html>";
}
