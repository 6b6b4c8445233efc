#include "services/nfce/danfe.h"

#include <qrencode.h>

#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "server/error.h"
#include "server/text.h"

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

constexpr const char* kStyle = R"(
@page { size: {W}mm auto; margin: 0; }
* { box-sizing: border-box; }
body { margin: 0; font: {F}px/1.25 "DejaVu Sans Mono", monospace; color: #000; background: #fff; }
main { width: {W}mm; padding: 2mm; }
.c { text-align: center; } .r { text-align: right; } .b { font-weight: bold; }
hr { border: 0; border-top: 1px dashed #000; margin: 1.5mm 0; }
table { width: 100%; border-collapse: collapse; }
td, th { padding: 0 1px; vertical-align: top; font-weight: normal; }
th { text-align: left; border-bottom: 1px solid #000; }
.aviso { border: 1px solid #000; padding: 1mm; margin: 1mm 0; font-weight: bold; text-align: center; }
.qr { display: block; margin: 1.5mm auto; }
.chave { word-spacing: 2px; }
.url { overflow-wrap: anywhere; word-break: break-all; }
)";

std::string Style(int largura) {
    std::string s = kStyle;
    const std::string w = std::to_string(largura);
    for (std::size_t at; (at = s.find("{W}")) != std::string::npos;) s.replace(at, 3, w);
    const std::string f = largura <= 58 ? "9" : "11";
    for (std::size_t at; (at = s.find("{F}")) != std::string::npos;) s.replace(at, 3, f);
    return s;
}

// The consultation address of the state: the QR code's address up to its query.
std::string UrlConsulta(std::string_view qr) {
    const auto q = qr.find('?');
    return std::string(q == std::string_view::npos ? qr : qr.substr(0, q));
}

std::string Itens(const pugi::xml_node& inf) {
    std::string rows;
    for (auto det : inf.children("det")) {
        const auto p = det.child("prod");
        rows += fmt::format(
            "<tr><td>{}</td><td colspan=\"4\">{}</td></tr>"
            "<tr><td></td><td class=\"r\">{}</td><td>{}</td><td class=\"r\">{}</td><td class=\"r\">{}</td></tr>",
            Html(p.child_value("cProd")), Html(p.child_value("xProd")), Decimal(p.child_value("qCom")),
            Html(p.child_value("uCom")), Decimal(p.child_value("vUnCom")), Decimal(p.child_value("vProd")));
    }
    return "<table class=\"itens\"><tr><th>Código</th><th colspan=\"4\">Descrição</th></tr>"
           "<tr><th></th><th class=\"r\">Qtde</th><th>UN</th><th class=\"r\">Vl Unit</th><th class=\"r\">Vl Total</th></tr>" +
           rows + "</table>";
}

std::string Totais(const pugi::xml_node& inf) {
    const auto tot = inf.child("total").child("ICMSTot");
    int itens = 0;
    for (auto det : inf.children("det")) {
        (void)det;
        ++itens;
    }
    std::string out = "<table>";
    out += fmt::format("<tr><td>Qtde. total de itens</td><td class=\"r\">{}</td></tr>", itens);
    out += fmt::format("<tr><td>Valor total R$</td><td class=\"r\">{}</td></tr>", Decimal(tot.child_value("vProd")));
    const std::string desconto = tot.child_value("vDesc");
    if (!desconto.empty() && desconto != "0.00")
        out += fmt::format("<tr><td>Desconto R$</td><td class=\"r\">{}</td></tr>", Decimal(desconto));
    const std::string outras = tot.child_value("vOutro");
    if (!outras.empty() && outras != "0.00")
        out += fmt::format("<tr><td>Acréscimos R$</td><td class=\"r\">{}</td></tr>", Decimal(outras));
    out += fmt::format("<tr class=\"b\"><td>Valor a Pagar R$</td><td class=\"r\" id=\"vnf\">{}</td></tr>",
                       Decimal(tot.child_value("vNF")));
    out += "<tr><th>FORMA PAGAMENTO</th><th class=\"r\">VALOR PAGO R$</th></tr>";
    for (auto pag : inf.children("pag")) {
        const pugi::xml_node detPag = pag.child("detPag") ? pag.child("detPag") : pag;
        out += fmt::format("<tr><td>{}</td><td class=\"r\">{}</td></tr>", MeioDePagamento(detPag.child_value("tPag")),
                           Decimal(detPag.child_value("vPag")));
    }
    const std::string troco = inf.child("pag").child_value("vTroco");
    if (!troco.empty()) out += fmt::format("<tr><td>Troco R$</td><td class=\"r\">{}</td></tr>", Decimal(troco));
    return out + "</table>";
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
    const pugi::xml_node inf = doc.select_node("//infNFe").node();
    const pugi::xml_node ide = inf.child("ide"), emit = inf.child("emit"), dest = inf.child("dest");
    const pugi::xml_node ender = emit.child("enderEmit");
    const pugi::xml_node prot = doc.select_node("//protNFe/infProt").node();
    const std::string id = inf.attribute("Id").as_string();
    const std::string chave = id.rfind("NFe", 0) == 0 ? id.substr(3) : id;
    const std::string qr = doc.select_node("//infNFeSupl/qrCode").node().child_value();
    const bool contingencia = std::string_view(ide.child_value("tpEmis")) == "9";
    const bool homologacao = std::string_view(ide.child_value("tpAmb")) == "2";
    const int largura = o.largura <= 58 ? 58 : 80;

    std::string page = "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>DANFE NFC-e " +
                       Html(ide.child_value("nNF")) + "</title><style>" + Style(largura) + "</style></head><body><main>";
    // Emitter.
    page += fmt::format("<div class=\"c\"><div class=\"b\">{}</div><div>CNPJ: {} IE: {}</div><div>{}, {} - {} - {} - {}</div></div>",
                        Html(emit.child_value("xNome")), Documento(emit.child_value("CNPJ")), Html(emit.child_value("IE")),
                        Html(ender.child_value("xLgr")), Html(ender.child_value("nro")), Html(ender.child_value("xBairro")),
                        Html(ender.child_value("xMun")), Html(ender.child_value("UF")));
    page += "<hr><div class=\"c b\">DANFE NFC-e - Documento Auxiliar da Nota Fiscal de Consumidor Eletrônica</div>"
            "<div class=\"c\">Não permite aproveitamento de crédito de ICMS</div><hr>";
    if (homologacao) page += "<div class=\"aviso\" id=\"homologacao\">EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL</div>";
    page += Itens(inf) + "<hr>" + Totais(inf) + "<hr>";
    // Consultation and key.
    page += fmt::format("<div class=\"c\">Consulte pela Chave de Acesso em</div><div class=\"c url\">{}</div>"
                        "<div class=\"c chave\" id=\"chave\">{}</div><hr>",
                        Html(UrlConsulta(qr)), Grupos(chave));
    // Consumer.
    if (const std::string cpf = dest.child_value("CPF"); !cpf.empty())
        page += fmt::format("<div class=\"c\" id=\"consumidor\">CONSUMIDOR CPF: {} {}</div>", Documento(cpf),
                            Html(dest.child_value("xNome")));
    else if (const std::string cnpj = dest.child_value("CNPJ"); !cnpj.empty())
        page += fmt::format("<div class=\"c\" id=\"consumidor\">CONSUMIDOR CNPJ: {} {}</div>", Documento(cnpj),
                            Html(dest.child_value("xNome")));
    else
        page += "<div class=\"c\" id=\"consumidor\">CONSUMIDOR NÃO IDENTIFICADO</div>";
    // Number, series, emission, and the authorisation (or its absence).
    page += fmt::format("<div class=\"c\">NFC-e nº {} Série {} <span id=\"emissao\">{}</span></div>",
                        Html(ide.child_value("nNF")), Html(ide.child_value("serie")), DataHora(ide.child_value("dhEmi")));
    if (o.status == "4") {
        page += fmt::format("<div class=\"aviso\" id=\"denegada\">NFC-e DENEGADA - uso denegado pela SEFAZ{}</div>",
                            prot ? std::string(" (protocolo ") + Html(prot.child_value("nProt")) + ")" : std::string());
    } else if (contingencia) {
        page += "<div class=\"aviso\" id=\"contingencia\">EMITIDA EM CONTINGÊNCIA<br>Pendente de autorização</div>";
        if (prot && *prot.child_value("nProt"))
            page += fmt::format("<div class=\"c\">Protocolo de autorização: {}<br>Data de autorização: {}</div>",
                                Html(prot.child_value("nProt")), DataHora(prot.child_value("dhRecbto")));
    } else if (prot) {
        page += fmt::format("<div class=\"c\" id=\"protocolo\">Protocolo de autorização: {}<br>Data de autorização: {}</div>",
                            Html(prot.child_value("nProt")), DataHora(prot.child_value("dhRecbto")));
    }
    if (homologacao) page += "<div class=\"aviso\">EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO - SEM VALOR FISCAL</div>";
    // The QR code, then the approximate taxes.
    page += QrCodeSvg(qr, largura <= 58 ? 30 : 38);
    page += fmt::format("<div class=\"c\" id=\"tributos\">Tributos Totais Incidentes (Lei Federal 12.741/2012): R$ {}</div>",
                        Decimal(inf.child("total").child("ICMSTot").child_value("vTotTrib")));
    page += "</main></body></html>";
    return page;
}
