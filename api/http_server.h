#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/router.h"
#include "api/web_module.h"
#include "server/host.h"

// The status line and header fields of an answer whose body has `bodySize` bytes, ending in the
// blank line: Server, Content-Type, the answer's own fields in their order, Content-Length, and
// Connection where the version and keep-alive call for one (as Beast writes such a message).
std::string AnswerHead(const Answer& a, std::string_view serverName, unsigned version, bool keepAlive,
                       std::size_t bodySize);

// A server with its own settings and routes (tests); CreateHttpHost takes them from the
// configuration and the route table.
std::unique_ptr<HttpHost> CreateHttpHost(int port, WebSettings settings, std::span<const Route> routes, int workers);
