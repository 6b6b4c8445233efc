// Actions for the people around the server: the API description and the status page.
#include "api/actions.h"
#include "api/openapi.h"

Answer OpenApiJson(Context&) {
    // The table is fixed for the life of the process: the document is built once.
    static const std::string doc = apidoc::OpenApiDocument(ApiRoutes());
    return RenderText(doc);
}
