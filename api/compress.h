#pragma once
// Answer compression: gzip or deflate, by the first of them in Accept-Encoding, at the highest
// level, for bodies of more than 1024 bytes that are not files.
#include <string_view>

#include "api/http_types.h"

inline constexpr std::size_t kCompressionThreshold = 1024;

// "gzip", "deflate" or empty: the first accepted token of the header that is one of the two.
std::string_view ChooseEncoding(std::string_view acceptEncoding);
void CompressAnswer(std::string_view acceptEncoding, Answer& answer);
