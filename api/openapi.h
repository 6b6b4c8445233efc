#pragma once
// The API description (OpenAPI 3.1), generated from the route table and the record declarations:
// every route of the table is in it, with its path parameters and their types, its
// authentication, the answers of its error group; what a route answers when it works comes from
// the answer descriptions (api/route_docs.cpp), keyed by method and path, whose record schemas
// are built from the records' field lists. A route without a description is still listed, with
// an answer of any JSON.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/json.hpp>

#include "api/router.h"
#include "records/record.h"

namespace apidoc {

namespace json = boost::json;

// The JSON Schemas of the records met while describing the routes (components/schemas).
class SchemaSet {
public:
    // A reference to the record's schema, added to the set on first use.
    template <Record R>
    json::value RefTo();
    json::object& Components() { return schemas_; }

private:
    json::object schemas_;
};

// The schema of a member of each type the records use.
inline json::value Describe(SchemaSet&, const std::string*) { return {{"type", "string"}}; }
inline json::value Describe(SchemaSet&, const std::int32_t*) { return {{"type", "integer"}, {"format", "int32"}}; }
inline json::value Describe(SchemaSet&, const std::int64_t*) { return {{"type", "integer"}, {"format", "int64"}}; }
inline json::value Describe(SchemaSet&, const double*) { return {{"type", "number"}, {"format", "double"}}; }
inline json::value Describe(SchemaSet&, const bool*) { return {{"type", "boolean"}}; }
inline json::value Describe(SchemaSet&, const Money*) {
    return {{"type", "number"}, {"description", "fixed point, four decimal places"}};
}
inline json::value Describe(SchemaSet&, const DateTime*) {
    return {{"type", json::array{"string", "null"}}, {"format", "date-time"}, {"description", "null when zero"}};
}
inline json::value Describe(SchemaSet&, const DateOnly*) {
    return {{"type", json::array{"string", "null"}}, {"format", "date"}, {"description", "null when zero"}};
}
inline json::value Describe(SchemaSet&, const TimeOnly*) {
    return {{"type", json::array{"string", "null"}},
            {"pattern", "^[0-9]{2}:[0-9]{2}:[0-9]{2}$"},
            {"description", "hh:nn:ss; null when zero"}};
}
template <Record R>
json::value Describe(SchemaSet& s, const R*) {
    return s.RefTo<R>();
}
template <class T>
json::value Describe(SchemaSet& s, const std::vector<T>*) {
    return {{"type", "array"}, {"items", Describe(s, static_cast<const T*>(nullptr))}};
}
template <class T>
json::value Describe(SchemaSet& s, const std::unique_ptr<T>*) {
    return {{"anyOf", json::array{Describe(s, static_cast<const T*>(nullptr)), {{"type", "null"}}}}};
}

// "TCupomItem" for TCupomItem.
std::string TypeName(const std::type_info& t);

template <Record R>
json::value SchemaSet::RefTo() {
    const std::string name = TypeName(typeid(R));
    if (!schemas_.contains(name)) {
        schemas_[name] = json::object{};  // taken before the members, so a record may hold itself
        json::object properties;
        json::array required;
        const R probe{};
        probe.ForEachField([&](std::string_view field, const auto& member) {
            properties[field] = Describe(*this, &member);
            required.emplace_back(field);
        });
        schemas_[name] = json::object{{"type", "object"}, {"properties", std::move(properties)},
                                      {"required", std::move(required)}};
    }
    return {{"$ref", "#/components/schemas/" + name}};
}

// What a route answers when it works, by the controller's answer kinds.
enum class Kind {
    Record,          // one record
    RecordOrNull,    // one record, or null when there is none
    List,            // an array of records, or the route's plain text when it is empty
    Array,           // an array of records, "[]" when empty
    Text,            // a JSON text the operation builds ({"mensagem":...}, {"result":...}, or empty)
    Number,          // a number as text
    DateText,        // a date (and time) in the regional format, as plain text
    B1,              // {"result":"TRUE"} / {"result":"FALSE"}
    B2,              // {"result":true} / {"result":false}
    S201,            // 201 and the ok object
    Query,           // the rows of the action's own query, members named by the lower-case columns
    CreditQuery,     // Query, or {"result":"ERRO"} when the query fails
    Situacao,        // {"situacao":"..."}
    Html,            // an HTML page
    Png,             // image bytes
    Xml,             // an XML document, or a JSON text of why there is none
    PlainText,       // text/plain
    Json,            // a JSON object described by its summary
};

using DescribeFn = json::value (*)(SchemaSet&);
template <Record R>
json::value RecordSchema(SchemaSet& s) {
    return s.RefTo<R>();
}

struct AnswerDoc {
    std::string_view method;
    std::string_view pattern;
    std::string_view operation;  // the controller action's name
    Kind kind;
    DescribeFn record = nullptr;      // Record, RecordOrNull, List, Array
    std::string_view emptyText = {};  // List: the text of an empty list
    DescribeFn body = nullptr;        // POST: the record read from the body
    std::string_view summary = {};
};

// The descriptions of the routes (api/route_docs.cpp).
std::span<const AnswerDoc> AnswerDocs();
const AnswerDoc* FindAnswerDoc(std::string_view method, std::string_view pattern);

// The OpenAPI 3.1 document of these routes, as JSON text.
std::string OpenApiDocument(std::span<const Route> routes);
// The same routes as a Markdown table (for the README).
std::string RoutesMarkdown(std::span<const Route> routes);
// "/api/produto/($pId)" -> "/api/produto/{pId}"
std::string OpenApiPath(std::string_view pattern);

}  // namespace apidoc
