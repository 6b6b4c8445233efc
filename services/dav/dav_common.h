#pragma once
// What the files of the DAV service share.
#include <cstdint>
#include <string>
#include <string_view>

namespace dav {
// Order mode: the system parameter `gradeorcamento` is "FRIGO".
bool ModoPedido();
// A path text bound as an integer: anything but a 32-bit integer is an EConvertError.
std::int32_t Inteiro(const std::string& text);
// The same, with `fallback` for a text that is not one.
std::int32_t InteiroOu(const std::string& text, std::int32_t fallback);
// {"result":"TRUE"|"FALSE","mensagem":"<text>"}
std::string Resultado(bool ok, std::string_view mensagem);
}  // namespace dav
