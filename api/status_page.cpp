// The technician's status page.
#include "api/actions.h"

Answer StatusPage(Context&) {
    Answer a;
    a.contentType = kHtmlType;
    a.body = "<!doctype html><title>DOZADENFCE</title>";
    return a;
}
