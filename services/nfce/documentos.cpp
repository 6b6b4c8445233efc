#include "services/nfce/documentos.h"

#include <fmt/format.h>

#include "server/db.h"
#include "server/text.h"

namespace {
std::string Digitos(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Only digits, punctuation and blanks: a letter in the number is not a number.
bool SoNumero(std::string_view s) {
    for (char c : s)
        if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '/' && c != ' ') return false;
    return true;
}

bool TodosIguais(const std::string& d) { return d.find_first_not_of(d[0]) == std::string::npos; }

// Modulo 11 with weights 2, 3, ... from the right, back to 2 after `maximo`: 0 when the rest is
// below 2, else 11 - rest.
int Modulo11(std::string_view digitos, int maximo) {
    int soma = 0, peso = 2;
    for (auto it = digitos.rbegin(); it != digitos.rend(); ++it) {
        soma += (*it - '0') * peso;
        peso = peso == maximo ? 2 : peso + 1;
    }
    const int resto = soma % 11;
    return resto < 2 ? 0 : 11 - resto;
}

bool DigitosConferem(std::string_view doc, std::size_t tamanho, int maximo) {
    if (!SoNumero(doc)) return false;
    const std::string d = Digitos(doc);
    if (d.size() != tamanho || TodosIguais(d)) return false;
    const std::string_view v(d);
    return Modulo11(v.substr(0, tamanho - 2), maximo) == d[tamanho - 2] - '0' &&
           Modulo11(v.substr(0, tamanho - 1), maximo) == d[tamanho - 1] - '0';
}

// The last digit of the weighted sum's rest of 11.
int RestoSp(std::string_view digitos, std::initializer_list<int> pesos) {
    int soma = 0;
    std::size_t i = 0;
    for (int peso : pesos) soma += (digitos[i++] - '0') * peso;
    return soma % 11 % 10;
}

// São Paulo: 12 digits (industry and trade), the 9th and the 12th check digits.
bool InscricaoSp(const std::string& d) {
    if (d.size() != 12) return false;
    return RestoSp(d, {1, 3, 4, 5, 6, 7, 8, 10}) == d[8] - '0' &&
           RestoSp(d, {3, 2, 10, 9, 8, 7, 6, 5, 4, 3, 2}) == d[11] - '0';
}
}  // namespace

bool CnpjValido(std::string_view cnpj) { return DigitosConferem(cnpj, 14, 9); }
bool CpfValido(std::string_view cpf) { return DigitosConferem(cpf, 11, 11); }

InscricaoEstadual VerificarInscricaoEstadual(std::string_view uf, std::string_view ie) {
    const std::string estado = ToUpper(Trim(std::string(uf)));
    if (ToUpper(Trim(std::string(ie))) == "ISENTO") return InscricaoEstadual::SemRegra;
    if (estado != "SP") return InscricaoEstadual::SemRegra;
    if (!SoNumero(ie)) return InscricaoEstadual::Invalida;
    return InscricaoSp(Digitos(ie)) ? InscricaoEstadual::Valida : InscricaoEstadual::Invalida;
}

std::vector<std::string> ProblemasEmitente(const std::string& cgcemp, const std::string& insemp,
                                           const std::string& estemp) {
    std::vector<std::string> out;
    if (!CnpjValido(cgcemp))
        out.push_back(fmt::format("the emitter's CNPJ '{}' (arqemitentes.cgcemp) has invalid check digits: the "
                                  "authority refuses its documents",
                                  cgcemp));
    if (VerificarInscricaoEstadual(estemp, insemp) == InscricaoEstadual::Invalida)
        out.push_back(fmt::format("the emitter's state registration '{}' (arqemitentes.insemp, state {}) has invalid "
                                  "check digits: the authority refuses its documents",
                                  insemp, Trim(estemp)));
    return out;
}

std::optional<std::vector<std::string>> ProblemasEmitente(db::Connection& c) {
    db::ResultSet rs = c.Open("SELECT cgcemp, insemp, estemp FROM arqemitentes LIMIT 1");
    if (rs.IsEmpty()) return std::nullopt;
    return ProblemasEmitente(rs.FieldByName("cgcemp").AsString(), rs.FieldByName("insemp").AsString(),
                             rs.FieldByName("estemp").AsString());
}
