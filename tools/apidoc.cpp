// apidoc openapi   the OpenAPI document of the server's routes (as GET /openapi.json serves it)
// apidoc routes    the route table in Markdown, as the README lists it
#include <iostream>
#include <string_view>

#include "api/openapi.h"

int main(int argc, char** argv) {
    std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "openapi") {
        std::cout << apidoc::OpenApiDocument(ApiRoutes()) << "\n";
        return 0;
    }
    if (what == "routes") {
        std::cout << apidoc::RoutesMarkdown(ApiRoutes());
        return 0;
    }
    std::cerr << "usage: apidoc openapi|routes\n";
    return 2;
}
