#include "xml_schema.h"

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <mutex>

namespace {
void Collect(void* ctx, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    static_cast<std::string*>(ctx)->append(buf);
}
}  // namespace

std::string SchemaErrors(const std::string& xml, const std::string& xsd) {
    static std::mutex mutex;  // libxml2's error callbacks are global
    std::lock_guard lock(mutex);
    std::string errors;
    const std::string path = std::string(NFCE_SOURCE_DIR) + "/tests/nfce-schema/" + xsd;
    xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(path.c_str());
    xmlSchemaSetParserErrors(pctx, Collect, Collect, &errors);
    xmlSchemaPtr schema = xmlSchemaParse(pctx);
    xmlSchemaFreeParserCtxt(pctx);
    if (!schema) return "schema not loaded: " + errors;
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "nfce.xml", "UTF-8", XML_PARSE_NONET);
    if (!doc) {
        xmlSchemaFree(schema);
        return "not well-formed XML";
    }
    xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidErrors(vctx, Collect, Collect, &errors);
    int rc = xmlSchemaValidateDoc(vctx, doc);
    xmlSchemaFreeValidCtxt(vctx);
    xmlFreeDoc(doc);
    xmlSchemaFree(schema);
    if (rc != 0 && errors.empty()) errors = "invalid (code " + std::to_string(rc) + ")";
    return errors;
}
