#pragma once
#include <memory>
#include <span>

#include "api/router.h"
#include "api/web_module.h"
#include "server/host.h"

// A server with its own settings and routes (tests); CreateHttpHost takes them from the
// configuration and the route table.
std::unique_ptr<HttpHost> CreateHttpHost(int port, WebSettings settings, std::span<const Route> routes, int workers);
