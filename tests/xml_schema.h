#pragma once
// Validation of XML against the layout's schema (tests/nfce-schema) with libxml2.
#include <string>

// The validator's messages, empty when `xml` is valid against the schema file `xsd` (a name in
// tests/nfce-schema, such as "procNFe_v3.10.xsd").
std::string SchemaErrors(const std::string& xml, const std::string& xsd);
