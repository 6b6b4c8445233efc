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
    // A reference to the schema of the record as a request body ("TCupomRequest"): no member is
    // required and each may be null (an absent or null member takes its default), and the records
    // it holds are in their request form too. A record that is also an answer keeps its full
    // schema for the answers.
    template <Record R>
    json::value RequestRefTo();
    json::object& Components() { return schemas_; }

private:
    json::object schemas_;
    bool request_ = false;  // describing a request body's records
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

// The schema of a member that may also be null.
json::value OrNull(json::value schema);

template <Record R>
json::value SchemaSet::RefTo() {
    const std::string name = TypeName(typeid(R)) + (request_ ? "Request" : "");
    if (!schemas_.contains(name)) {
        schemas_[name] = json::object{};  // taken before the members, so a record may hold itself
        json::object properties;
        json::array required;
        const R probe{};
        probe.ForEachField([&](std::string_view field, const auto& member) {
            if (request_) {
                properties[field] = OrNull(Describe(*this, &member));
            } else {
                properties[field] = Describe(*this, &member);
                required.emplace_back(field);
            }
        });
        json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
        if (!required.empty()) schema["required"] = std::move(required);
        schemas_[name] = std::move(schema);
    }
    return {{"$ref", "#/components/schemas/" + name}};
}

template <Record R>
json::value SchemaSet::RequestRefTo() {
    const bool was = request_;
    request_ = true;
    json::value ref = RefTo<R>();
    request_ = was;
    return ref;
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
template <Record R>
json::value RequestSchema(SchemaSet& s) {
    return s.RequestRefTo<R>();
}

// What a pFiltro parameter of a route is.
enum class Filter {
    None,
    Condition,       // a condition over the columns of the route's table ("nompro like 'OLEO%'")
    WhereCondition,  // the same, written after the keyword where ("where desforpg like 'CART%'")
    NameOrCode,      // a text: names that start with it, or the code it is
};

struct AnswerDoc {
    std::string_view method;
    std::string_view pattern;
    std::string_view operation;  // the controller action's name
    Kind kind;
    std::string_view summary;         // one line
    DescribeFn record = nullptr;      // Record, RecordOrNull, List, Array: the record; Text, Json: the shape
    std::string_view emptyText = {};  // List: the text of an empty list
    DescribeFn body = nullptr;        // POST: the record read from the body (its request form)
    std::string_view notes = {};      // more than the summary says
    Filter filter = Filter::None;     // what its pFiltro is
    std::string_view filterTables = {};  // the tables whose columns it names ("arqest")
    bool mayBeEmpty = false;          // Text: an empty body (zero bytes) is one of its answers
    DescribeFn query = nullptr;       // its query parameters: an array of OpenAPI parameter objects

    // The table in api/route_docs.cpp reads as Op(...).Of(...).EmptyText(...)...
    constexpr AnswerDoc Of(DescribeFn f) const { auto d = *this; d.record = f; return d; }
    constexpr AnswerDoc EmptyText(std::string_view t) const { auto d = *this; d.emptyText = t; return d; }
    constexpr AnswerDoc Body(DescribeFn f) const { auto d = *this; d.body = f; return d; }
    constexpr AnswerDoc Notes(std::string_view t) const { auto d = *this; d.notes = t; return d; }
    constexpr AnswerDoc FilterIs(Filter f, std::string_view tables = {}) const {
        auto d = *this;
        d.filter = f;
        d.filterTables = tables;
        return d;
    }
    constexpr AnswerDoc OrEmpty() const { auto d = *this; d.mayBeEmpty = true; return d; }
    constexpr AnswerDoc QueryParameters(DescribeFn f) const { auto d = *this; d.query = f; return d; }
};
constexpr AnswerDoc Op(std::string_view method, std::string_view pattern, std::string_view operation, Kind kind,
                       std::string_view summary) {
    return AnswerDoc{method, pattern, operation, kind, summary};
}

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
