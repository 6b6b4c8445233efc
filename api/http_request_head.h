#pragma once
// The request as the actions see it, from a parsed HTTP header: method, target, path, and the
// header fields with their names in lower case (the address and the rest are the connection's).
#include <boost/beast/http/message.hpp>

#include "api/http_types.h"

void ReadRequestHead(const boost::beast::http::request_header<>& head, Request& request);
