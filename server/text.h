#pragma once
// Small text utilities. Texts are UTF-8 throughout; where a routine works on 16-bit code units
// (the ERP's character model) it converts explicitly.
#include <cstdint>
#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view s);  // invalid bytes become U+FFFD
std::string Utf16ToUtf8(std::u16string_view s);  // a lone surrogate becomes U+FFFD

// The first n characters (code points) of a UTF-8 text.
std::string FirstCharacters(std::string_view s, std::size_t n);
std::string Trim(std::string_view s);        // blanks and control characters at both ends
std::string TrimRight(std::string_view s);
std::string ToLower(std::string_view s);     // ASCII letters only
std::string ToUpper(std::string_view s);     // ASCII letters only
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string HtmlEscaped(std::string_view s);  // & < > " ' as entities, for text and attribute values

// The decimal integer a text holds (optional blanks around, optional sign), else nothing.
bool ParseInt64(std::string_view s, std::int64_t& out);
