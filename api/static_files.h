#pragma once
// Files of the document root, for requests that match no route: "index.html" for "/", and
// nothing outside the root (no "..", no encoded dots or slashes, no link leading out).
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"

std::optional<Answer> ServeStaticFile(const std::string& root, std::string_view method, std::string_view path);
std::string_view ContentTypeFor(std::string_view fileName);
