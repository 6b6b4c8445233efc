#pragma once
// The shared routines of the services. Several fix the exact form of values stored in the ERP's
// tables (zero-padded codes, the stored form of passwords, money rounding, MD5 control texts).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/datetime.h"
#include "server/money.h"

// At least `width` digits, zero-filled; longer numbers are not cut; the sign stays in front.
std::string FormatarZeros(std::int64_t value, int width);
// The same for a text holding an integer; any other text is an EConvertError.
std::string FormatarZeros(std::string_view value, int width);

template <class T>
T EscolherValor(bool flag, const T& a, const T& b) {
    return flag ? a : b;
}

// The stored form of a user password: every 16-bit code unit moved by `addend` (mod 65536).
std::string CodificarSenha(std::string_view text, int addend);
std::string RemoverEspacos(std::string_view text);  // every blank (code 32) removed
// Reversible scrambling of configuration values; mode "C" scrambles, "D" unscrambles.
std::string CriptografarTexto(std::string_view mode, std::string_view text);
std::string HoraSemSeparador(const DateTime& time);  // HHMMSS
// Round to 9 decimals halves away from zero, then drop the fraction.
std::int32_t ArredondarValor(double x);
std::string SomenteNumeros(std::string_view text);
// `percent` % of `value` in cents, computed in ten-thousandths (see the routine for the rules).
Money CalcularPercentual(Money value, double percent);
// Each non-empty text followed by ";" (up to sixteen texts).
std::string JuntarTextos(std::initializer_list<std::string_view> texts);
DateTime PrimeiroDiaMes(const DateTime& date);
DateTime UltimoDiaMes(const DateTime& date);
DateTime ProximoMes(const DateTime& date);
DateTime CriarDataValida(int year, int month, int day);
// MD5 of the text, one byte per character ('?' for anything outside ASCII), 32 upper-case hex.
std::string GerarMD5(std::string_view text);

// The 94-character key of the configuration scrambler; fixed at build time.
std::string_view ScrambleKey();
