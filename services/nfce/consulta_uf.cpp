// Where a consumer looks an NFC-e up by its access key, per state and environment: the address the
// receipt prints under "Consulte pela Chave de Acesso em".
//
// Source: the states' NFC-e key-consultation addresses (urlChave) for production and
// homologation as the Portal Nacional da NF-e lists them (www.nfe.fazenda.gov.br, "URLs de
// consulta NFC-e"), read on 2027-01-01 from a public copy of that table kept with an open-source
// NF-e library (nfephp-org/sped-nfe, storage/uri_consulta_nfce.json), not from the live portal.
// The addresses are written as the table gives them, with or without a scheme. A state that
// changes its address is mended here, checked against the portal.
#include "services/nfce/consulta_uf.h"

#include <array>

namespace {
struct EnderecoConsulta {
    std::string_view uf;
    std::string_view codigo;       // the state's IBGE code, the access key's first two digits
    std::string_view producao;     // tpAmb 1
    std::string_view homologacao;  // tpAmb 2
};

// clang-format off
constexpr std::array<EnderecoConsulta, 27> kEnderecos{{
    {"RO", "11", "www.sefin.ro.gov.br/nfce/consulta",                     "www.sefin.ro.gov.br/nfce/consulta"},
    {"AC", "12", "www.sefaznet.ac.gov.br/nfce/consulta",                  "www.sefaznet.ac.gov.br/nfce/consulta"},
    {"AM", "13", "www.sefaz.am.gov.br/nfce/consulta",                     "www.sefaz.am.gov.br/nfce/consulta"},
    {"RR", "14", "www.sefaz.rr.gov.br/nfce/consulta",                     "www.sefaz.rr.gov.br/nfce/consulta"},
    {"PA", "15", "www.sefa.pa.gov.br/nfce/consulta",                      "www.sefa.pa.gov.br/nfce/consulta"},
    {"AP", "16", "www.sefaz.ap.gov.br/nfce/consulta",                     "www.sefaz.ap.gov.br/nfce/consulta"},
    {"TO", "17", "www.sefaz.to.gov.br/nfce/consulta",                     "http://homologacao.sefaz.to.gov.br/nfce/consulta.jsf"},
    {"MA", "21", "www.sefaz.ma.gov.br/nfce/consulta",                     "www.sefaz.ma.gov.br/nfce/consulta"},
    {"PI", "22", "www.sefaz.pi.gov.br/nfce/consulta",                     "www.sefaz.pi.gov.br/nfce/consulta"},
    {"CE", "23", "www.sefaz.ce.gov.br/nfce/consulta",                     "www.sefaz.ce.gov.br/nfce/consulta"},
    {"RN", "24", "www.set.rn.gov.br/nfce/consulta",                       "www.set.rn.gov.br/nfce/consulta"},
    {"PB", "25", "www.receita.pb.gov.br/nfce/consulta",                   "www.receita.pb.gov.br/nfcehom"},
    {"PE", "26", "nfce.sefaz.pe.gov.br/nfce/consulta",                    "nfce.sefaz.pe.gov.br/nfce/consulta"},
    {"AL", "27", "www.sefaz.al.gov.br/nfce/consulta",                     "www.sefaz.al.gov.br/nfce/consulta"},
    {"SE", "28", "http://www.nfce.se.gov.br/nfce/consulta",               "http://www.hom.nfe.se.gov.br/nfce/consulta"},
    {"BA", "29", "http://www.sefaz.ba.gov.br/nfce/consulta",              "http://hinternet.sefaz.ba.gov.br/nfce/consulta"},
    {"MG", "31", "https://portalsped.fazenda.mg.gov.br/portalnfce",       "https://hportalsped.fazenda.mg.gov.br/portalnfce"},
    {"ES", "32", "www.sefaz.es.gov.br/nfce/consulta",                     "www.sefaz.es.gov.br/nfce/consulta"},
    {"RJ", "33", "www.fazenda.rj.gov.br/nfce/consulta",                   "www.fazenda.rj.gov.br/nfce/consulta"},
    {"SP", "35", "https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica", "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"},
    {"PR", "41", "http://www.fazenda.pr.gov.br/nfce/consulta",            "http://www.fazenda.pr.gov.br/nfce/consulta"},
    {"SC", "42", "https://sat.sef.sc.gov.br/nfce/consulta",               "https://hom.sat.sef.sc.gov.br/nfce/consulta"},
    {"RS", "43", "www.sefaz.rs.gov.br/nfce/consulta",                     "www.sefaz.rs.gov.br/nfce/consulta"},
    {"MS", "50", "http://www.dfe.ms.gov.br/nfce/consulta",                "http://www.dfe.ms.gov.br/nfce/consulta"},
    {"MT", "51", "http://www.sefaz.mt.gov.br/nfce/consultanfce",          "http://homologacao.sefaz.mt.gov.br/nfce/consultanfce"},
    {"GO", "52", "www.sefaz.go.gov.br/nfce/consulta",                     "www.nfce.go.gov.br/post/ver/214413/consulta-nfc-e-homologacao"},
    {"DF", "53", "www.fazenda.df.gov.br/nfce/consulta",                   "www.fazenda.df.gov.br/nfce/consulta"},
}};
// clang-format on
}  // namespace

std::string_view UrlConsultaChave(std::string_view ufOuCodigo, bool homologacao) {
    for (const EnderecoConsulta& e : kEnderecos)
        if (e.uf == ufOuCodigo || e.codigo == ufOuCodigo) return homologacao ? e.homologacao : e.producao;
    return {};
}
