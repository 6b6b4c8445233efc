/*
 * Turns amounts, keys, times and digests into the exact text an NFC-e needs. Both decimal
 * formatters share one rounding routine and differ only in separators. The access key is built
 * from fixed-width fields and closed by the modulo-11 digit, which the XML generator also uses to
 * check a stored key. The QR hash chains SHA-1 into lower-case hex, while decoding lets the
 * generator read back a QR code's emission time.
 */
#include "services/nfce/nfce_texto.h"

#include <openssl/evp.h>

#include <ctime>

#include <fmt/format.h>

#include "server/helpers.h"
#include "server/money.h"
#include "server/regional.h"

namespace {
std::string Fixo(double valor, int casas, char decimal, char milhar) {
    // Rounding comes before the sign test, so -0.004 at two places gives "0.00" without a minus;
    // it also leaves only zeros in the digits cut from the fraction below.
    const Money m = Money::FromDouble(valor).RoundTo(casas, Money::Rounding::HalfUp);
    std::int64_t raw = m.Raw();
    const bool negativo = raw < 0;
    if (negativo) raw = -raw;
    std::int64_t inteiro = raw / Money::kScale;
    std::string frac = fmt::format("{:04}", raw % Money::kScale).substr(0, static_cast<std::size_t>(casas));
    std::string digits = std::to_string(inteiro);
    // Separators go in from the right so earlier insertions don't shift later positions: 1234567
    // becomes 1234.567, then 1.234.567.
    if (milhar)
        for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
            digits.insert(static_cast<std::size_t>(i), 1, milhar);
    std::string out = negativo ? "-" + digits : digits;
    if (casas > 0) out += decimal + frac;
    return out;
}
}  // namespace

std::string FormatarDecimal(double valor, int casas, bool milhar) {
    const char decimal = Regional().decimalSeparator;
    return Fixo(valor, casas, decimal, milhar ? (decimal == ',' ? '.' : ',') : '\0');
}

std::string DecimalPonto(double valor, int casas) { return Fixo(valor, casas, '.', '\0'); }

// For "261": 1*2 + 6*3 + 2*4 = 28, rest 6, digit 5. Characters must all be digits, as none is
// checked.
int DigitoModulo11(std::string_view digits) {
    int soma = 0, peso = 2;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        soma += (*it - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    const int resto = soma % 11;
    return resto < 2 ? 0 : 11 - resto;
}

std::string MontarChaveAcesso(const ChaveAcesso& k) {
    std::string cnpj = SomenteNumeros(k.cnpj);
    if (cnpj.size() < 14) cnpj.insert(0, 14 - cnpj.size(), '0');
    // The modulo operations keep number fields within their widths; readers of the key cut it by
    // fixed positions.
    std::string base = fmt::format("{:0>2}{:02}{:02}{}{:02}{:03}{:09}{}{:08}", k.cUF, k.emissao.Year() % 100,
                                   k.emissao.Month(), cnpj.substr(0, 14), k.modelo, k.serie % 1000,
                                   k.numero % 1000000000, k.tpEmis % 10, k.codigo % 100000000);
    return base + std::to_string(DigitoModulo11(base));
}

std::string DataHoraUtc(const DateTime& value) {
    // The offset in force at that moment of local time.
    std::tm tm{};
    tm.tm_year = value.Year() - 1900;
    tm.tm_mon = static_cast<int>(value.Month()) - 1;
    tm.tm_mday = static_cast<int>(value.Day());
    tm.tm_hour = value.Hour();
    tm.tm_min = value.Minute();
    tm.tm_sec = value.Second();
    // -1 makes mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    std::tm local{};
    localtime_r(&t, &local);
    const long offset = local.tm_gmtoff / 60;
    // The sign is written separately: -180 minutes gives "-03:00".
    const long abs = offset < 0 ? -offset : offset;
    return fmt::format("{}T{:02}:{:02}:{:02}{}{:02}:{:02}", value.IsoDate(), value.Hour(), value.Minute(),
                       value.Second(), offset < 0 ? '-' : '+', abs / 60, abs % 60);
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigitos[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so bytes from 0x80 up can't give a negative table index.
    for (unsigned char c : bytes) {
        out.push_back(kDigitos[c >> 4]);
        out.push_back(kDigitos[c & 15]);
    }
    return out;
}

std::optional<std::string> DeHex(std::string_view hex) {
    auto valor = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    // An empty text passes and decodes to an empty string, not to a failure.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int alto = valor(hex[i]), baixo = valor(hex[i + 1]);
        if (alto < 0 || baixo < 0) return std::nullopt;
        out.push_back(static_cast<char>(alto * 16 + baixo));
    }
    return out;
}

std::string Sha1(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
    // The explicit length keeps zero bytes inside the digest.
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string HashQrCode(std::string_view parametros, std::string_view csc) {
    std::string texto(parametros);
    texto.append(csc);
    return Hex(Sha1(texto));
}
