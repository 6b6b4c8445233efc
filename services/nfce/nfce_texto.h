#pragma once
// Numbers and texts of the NFC-e: fixed decimals in the regional format (messages) and with a
// decimal point (the document's layout), and the 44-digit access key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/datetime.h"

// `casas` (0..4) decimals, halves away from zero, with the regional decimal separator; with
// `milhar`, thousands grouped by the regional grouping character.
std::string FormatarDecimal(double valor, int casas, bool milhar = false);
// The same with a decimal point and no grouping, as the document's layout writes numbers.
std::string DecimalPonto(double valor, int casas);

struct ChaveAcesso {
    std::string cUF;   // 2 digits
    DateTime emissao;  // year and month
    std::string cnpj;  // the emitter's CNPJ (punctuation is dropped)
    int modelo = 65;
    int serie = 1;
    std::int64_t numero = 0;  // nNF
    int tpEmis = 1;
    std::int64_t codigo = 0;  // cNF
};
// The 43 digits of the key followed by its modulo-11 check digit.
std::string MontarChaveAcesso(const ChaveAcesso& k);
// The check digit of a text of digits: weights 2 to 9 from the right; 0 when the rest is 0 or 1.
int DigitoModulo11(std::string_view digits);
// The date-time as the layout writes it: "YYYY-MM-DDThh:mm:ss" and the server's UTC offset.
std::string DataHoraUtc(const DateTime& value);

// Bytes as lower-case hex, and back (nothing when the text is not the hex of whole bytes).
std::string Hex(std::string_view bytes);
std::optional<std::string> DeHex(std::string_view hex);
// The SHA-1 digest of a text (20 bytes).
std::string Sha1(std::string_view text);
// A QR code's cHashQRCode: the hex SHA-1 of its parameters followed by the CSC.
std::string HashQrCode(std::string_view parametros, std::string_view csc);
