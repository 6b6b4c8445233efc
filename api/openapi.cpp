/*
 * Builds two descriptions of the REST interface from one table of routes: the OpenAPI 3.1 document
 * and a Markdown table. For each route both look up an AnswerDoc by method and pattern and fall
 * back to generic words when there is none. In the OpenAPI document, Operation joins the path and
 * query parameters, the body, the success answer and the errors that the route's group and
 * authentication allow. One SchemaSet is handed through all the operations and written out as
 * components after the last route, so that order must be kept. The Markdown side uses throwaway
 * sets, because it needs just the names of the records.
 */
#include "api/openapi.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/console.h"

namespace apidoc {
namespace {

// Takes the same type letters as ParamSchema, so a new letter has to be added to both; whatever is
// not listed counts as text.
const char* ParamTypeName(char t) {
    switch (t) {
        case 'I': return "integer";
        case 'D': return "number";
        case 'B': return "boolean";
        default: return "text";
    }
}

// The schema covers the value's type, and the description adds what a type cannot say, such as the
// spellings accepted for a boolean.
json::value ParamSchema(char t) {
    switch (t) {
        case 'I': return {{"type", "integer"}, {"format", "int32"}};
        case 'D': return {{"type", "number"}, {"description", "\".\" as the decimal separator"}};
        case 'B': return {{"type", "boolean"}, {"description", "true, false, 1 or 0, in any case"}};
        default: return {{"type", "string"}, {"description", "URL-encoded; may be empty"}};
    }
}

// What a device filter is, for the description of its parameter.
std::string FilterDescription(const AnswerDoc& d) {
    const std::string tables = d.filterTables.empty() ? std::string() : std::string(d.filterTables);
    const char* language =
        "Column names; the comparisons =, <>, !=, <, >, <=, >=, like, ilike, is null, is not null; and, or, not and "
        "parentheses; texts in single quotes ('' for a quote inside them) and numbers. Nothing else is accepted (a "
        "bare word, a function, a sub-query, ;, -- and the like): the request is refused with \"Filtro inválido: \" "
        "and what was not understood, by the route's error group. URL-encode it (a space is %20, % is %25).";
    // The two condition kinds differ in whether the text itself starts with the keyword where;
    // both name the tables and share the language text. NameOrCode uses neither, and None gives an
    // empty string, which Operation avoids by testing for None first.
    switch (d.filter) {
        case Filter::Condition:
            return fmt::format("A condition over the columns of {}. {} Empty: no condition. Examples: "
                               "nompro like 'OLEO%', nompro ilike '%motor%' and preven < 50, codcli = '000002'.",
                               tables, language);
        case Filter::WhereCondition:
            return fmt::format("The keyword where and a condition over the columns of {}. {} Empty (or a bare "
                               "where): no condition. Examples: where desforpg like 'CART%', where nommun like "
                               "'CAMP%' and siglauf = 'SP'.",
                               tables, language);
        case Filter::NameOrCode:
            return "A plain text, not a condition: the rows whose name starts with it, or whose code it is.";
        case Filter::None: break;
    }
    return {};
}

// The names of the ($name) segments, in order.
std::vector<std::string> ParamNames(std::string_view pattern) {
    // The order matters: Operation and RoutesMarkdown pair name i with letter i of the route's
    // types. In "/a/($pId)" the "($" is at 3 and the ")" at 8, so the name is the 3 characters
    // from 5, "pId", and the search goes on at 9. A segment that is not closed ends the list.
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = pattern.find("($", at)) != std::string_view::npos) {
        auto close = pattern.find(')', at);
        if (close == std::string_view::npos) break;
        names.emplace_back(pattern.substr(at + 2, close - at - 2));
        at = close + 1;
    }
    return names;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // a byte above 127 can be.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// An operation name for a route without a description: "get_api_produto_pId".
std::string GenericOperation(const Route& r) {
    // The method comes first, so id.back() below has a character to look at; it must not be empty.
    // Characters other than letters, digits and '/' are dropped without a separator: "/a-b/($pId)"
    // under GET gives "get_ab_pId". The underscore a closing '/' leaves is trimmed at the end.
    std::string id = Lower(r.method);
    for (char c : r.pattern) {
        if (std::isalnum(static_cast<unsigned char>(c))) id += c;
        else if (c == '/' && id.back() != '_') id += '_';
    }
    while (!id.empty() && id.back() == '_') id.pop_back();
    return id;
}

// The content member shared by request bodies, error responses and generic answers.
json::value JsonContent(json::value schema) {
    return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

// The name must be one of the keys of the responses object in Components, or the reference points
// at nothing.
json::value ErrorRef(std::string_view name) { return {{"$ref", "#/components/responses/" + std::string(name)}}; }

// In JSON Schema an empty object accepts every value; it serves where the answer's form is not
// described.
const json::value kAnyJson = json::object{};

// The failure object of group G4, which SuccessAnswer offers beside the normal schema.
json::value ResultErro() {
    return json::object{{"type", "object"},
                        {"properties", json::object{{"result", {{"const", "ERRO"}}}}},
                        {"required", json::array{"result"}}};
}

// Must run after the last Operation, because it copies out the schemas gathered up to then. It
// also adds to the set itself.
json::object Components(SchemaSet& schemas) {
    json::object errorObject{
        {"type", "object"},
        {"description",
         "The error object: classname (the error's class, empty for the guarded routes), items, statuscode, "
         "reasonstring (\"ok\" for 2xx, else \"error\"), message, data."},
        {"properties",
         json::object{{"classname", {{"type", "string"}}},
                      {"items", {{"type", "array"}}},
                      {"statuscode", {{"type", "integer"}}},
                      {"reasonstring", {{"type", "string"}, {"enum", json::array{"ok", "error"}}}},
                      {"message", {{"type", "string"}}},
                      {"data", {{"type", "null"}}}}},
        {"required", json::array{"classname", "items", "statuscode", "reasonstring", "message", "data"}}};
    // Registered here and not by a route's callback, yet the S201 answer and the error responses
    // refer to it by this name. It has to be in place before the set is copied into the returned
    // object.
    schemas.Components()["ErrorObject"] = std::move(errorObject);
    const json::value errorRef = {{"$ref", "#/components/schemas/ErrorObject"}};
    // The error responses differ in their text alone; the body is the same reference each time.
    auto errorResponse = [&](const char* text) {
        return json::object{{"description", text}, {"content", JsonContent(errorRef)}};
    };
    // These keys are what Operation passes to ErrorRef, so a renamed key must be changed there
    // too. Unauthorized is spelled out because its body is plain text or HTML and not the error
    // object.
    json::object responses{
        {"Error", errorResponse("An error of the operation: the error object with status 500.")},
        {"BadParameter", errorResponse("A path parameter that is not of its type, answered before the operation "
                                       "runs (\"Invalid Integer value for param [...]\" and the like).")},
        {"RequestTooLarge", errorResponse("A body larger than 100 MiB.")},
        {"Busy", errorResponse("The server is at its limit of requests in process (or of body memory, or of password "
                               "checks from the client's address); try again (Retry-After).")},
        {"CrossSite", errorResponse("Authenticated, but sent by a browser for another site (Sec-Fetch-Site "
                                    "cross-site or same-site, or an Origin that is not the request's Host).")},
        {"MisdirectedHost", errorResponse("The Host header names a host the server is not configured to answer for "
                                          "(ALLOWED_HOSTS).")},
        {"Unauthorized",
         json::object{
             {"description",
              "No valid Basic credentials and no live session cookie. WWW-Authenticate names the realm; the body is "
              "\"401: Not authorized\" and the server name, as HTML for a client that prefers it."},
             {"headers", json::object{{"WWW-Authenticate", json::object{{"schema", {{"type", "string"}}}}}}},
             {"content", json::object{{"text/plain", json::object{{"schema", {{"type", "string"}}}}},
                                      {"text/html", json::object{{"schema", {{"type", "string"}}}}}}}}},
    };
    return json::object{
        {"schemas", schemas.Components()},
        {"responses", std::move(responses)},
        {"securitySchemes",
         json::object{
             {"basicAuth", json::object{{"type", "http"}, {"scheme", "basic"}}},
             {"session",
              json::object{{"type", "apiKey"},
                           {"in", "cookie"},
                           {"name", "dtsessionid"},
                           {"description", "Set by an answer to a request with valid Basic credentials; a later "
                                           "request that sends it back needs no Authorization header, on any "
                                           "instance of the installation, until its maximum age (24 h by "
                                           "default) or a change of the password."}}}}},
    };
}

// The 200 (or 201) answer of a described route.
std::pair<std::string, json::object> SuccessAnswer(SchemaSet& s, const AnswerDoc& d, ErrorGroup group) {
    // The status is returned as text because it becomes the key in the operation's responses:
    // "200" unless the kind is S201.
    json::object r;
    std::string status = "200";
    std::string description;
    json::value schema;
    std::string mediaType = "application/json";
    // Record, RecordOrNull, List and Array call d.record without testing it, so an AnswerDoc of
    // these kinds must have one; Text and Json do without. A kind that sets no mediaType stays
    // under application/json, even when its body is plain text.
    switch (d.kind) {
        case Kind::Record:
            description = "The record.";
            schema = d.record(s);
            break;
        case Kind::RecordOrNull:
            description = "The record, or null when there is none.";
            // The null is a second choice beside the record's schema, so the schema itself can
            // stay as it is for other routes.
            schema = json::object{{"anyOf", json::array{d.record(s), {{"type", "null"}}}}};
            break;
        case Kind::List:
            description = fmt::format(
                "The array of records. An empty list is answered with the plain text \"{}\" (not JSON, under the "
                "same content type).",
                d.emptyText);
            // minItems is 1 because RenderList answers an empty list with the route's text, so an
            // array that does arrive has at least one record. The text is repeated in an x-
            // member, where a program can read it without parsing the description.
            schema = json::object{{"type", "array"}, {"items", d.record(s)}, {"minItems", 1}};
            r["x-empty-list-text"] = d.emptyText;
            break;
        case Kind::Array:
            description = "The array of records, [] when there is none.";
            // No minItems here, since RenderArray writes [] for an empty list.
            schema = json::object{{"type", "array"}, {"items", d.record(s)}};
            break;
        case Kind::Text:
            description = "The JSON text the operation builds; business refusals come this way too, with status 200.";
            schema = d.record ? d.record(s) : kAnyJson;
            // A zero-byte body is not a JSON value, so no schema can express it; the description
            // and the x- member tell of it instead.
            if (d.mayBeEmpty) {
                description += " An empty body (zero bytes, Content-Length: 0) is also an answer.";
                r["x-empty-body"] = true;
            }
            break;
        case Kind::Number:
            description = "The number.";
            schema = json::object{{"type", "integer"}};
            break;
        case Kind::DateText:
            description = "The date, and the time when it is not midnight, in the server's regional format "
                          "(15/12/2026 on a pt-BR installation), as plain text under the JSON content type.";
            schema = json::object{{"type", "string"}};
            break;
        case Kind::B1:
            description = "The yes/no answer as text.";
            schema = json::object{
                {"type", "object"},
                {"properties", json::object{{"result", {{"type", "string"}, {"enum", json::array{"TRUE", "FALSE"}}}}}},
                {"required", json::array{"result"}}};
            break;
        case Kind::B2:
            description = "The yes/no answer.";
            schema = json::object{{"type", "object"},
                                  {"properties", json::object{{"result", {{"type", "boolean"}}}}},
                                  {"required", json::array{"result"}}};
            break;
        case Kind::S201:
            status = "201";
            description = "Done: the error object with statuscode 201 and message \"ok\".";
            schema = json::object{{"$ref", "#/components/schemas/ErrorObject"}};
            break;
        case Kind::Query:
            description = "The rows of the query, one object per row, members named by the lower-case column names.";
            schema = json::object{{"type", "array"},
                                  {"items", json::object{{"type", "object"}, {"additionalProperties", true}}}};
            break;
        case Kind::CreditQuery:
            description = "The rows of the query, one object per row, members named by the lower-case column names; "
                          "when the query fails, {\"result\":\"ERRO\"}.";
            schema = json::object{
                {"anyOf",
                 json::array{json::object{{"type", "array"},
                                          {"items", json::object{{"type", "object"}, {"additionalProperties", true}}}},
                             json::object{{"type", "object"},
                                          {"properties", json::object{{"result", {{"const", "ERRO"}}}}},
                                          {"required", json::array{"result"}}}}}};
            break;
        case Kind::Situacao:
            description = "The situation of the DAV.";
            schema = json::object{{"type", "object"},
                                  {"properties", json::object{{"situacao", {{"type", "string"}}}}},
                                  {"required", json::array{"situacao"}}};
            break;
        case Kind::Html:
            description = "An HTML page.";
            schema = json::object{{"type", "string"}};
            mediaType = "text/html";
            break;
        case Kind::Png:
            description = "The image.";
            schema = json::object{{"type", "string"}, {"contentMediaType", "image/png"}};
            mediaType = "image/png";
            break;
        case Kind::Xml:
            description = "The XML document (application/xml); when there is none, a JSON text saying why "
                          "(application/json).";
            // This covers the document alone; the JSON text sent in its place is added as a second
            // media type below, when the AnswerDoc has a record for it.
            schema = json::object{{"type", "string"}, {"contentMediaType", "application/xml"}};
            mediaType = "application/xml";
            break;
        case Kind::PlainText:
            description = "Plain text.";
            schema = json::object{{"type", "string"}};
            mediaType = "text/plain";
            break;
        case Kind::Json:
            description = "A JSON object.";
            schema = d.record ? d.record(s) : json::object{{"type", "object"}};
            break;
    }
    // The schema is left alone for G3, because the failure text is not JSON and could not be
    // described by one.
    if (group == ErrorGroup::G3)
        description += " When the query fails: status 200 and the text \"result\":\"ERRO: \" followed by the error's "
                       "message and a closing quote (no braces, not JSON).";
    // For G4 the failure is valid JSON under the same status, so the schema becomes a choice: a
    // Number route, for instance, ends up with an integer or the ERRO object. This must come
    // before schema is moved into content.
    if (group == ErrorGroup::G4) {
        description += " When it fails: status 200 and {\"result\":\"ERRO\"}.";
        schema = json::object{{"anyOf", json::array{schema, ResultErro()}}};
    }
    r["description"] = description;
    json::object content{{mediaType, json::object{{"schema", std::move(schema)}}}};
    // The page or XML can be replaced by a JSON message with status 200, as XmlAnswer and
    // DanfeAnswer do; the record describes that message under its own media type.
    if ((d.kind == Kind::Xml || d.kind == Kind::Html) && d.record)
        content["application/json"] = json::object{{"schema", d.record(s)}};
    r["content"] = std::move(content);
    return {status, std::move(r)};
}

json::object Operation(SchemaSet& s, const Route& route) {
    // Null for a route without a description, so each use of d below tests it first.
    const AnswerDoc* d = FindAnswerDoc(route.method, route.pattern);
    json::object op;
    op["operationId"] = d ? std::string(d->operation) : GenericOperation(route);
    if (d && !d->summary.empty()) op["summary"] = d->summary;
    if (d && !d->notes.empty()) op["description"] = d->notes;

    const auto names = ParamNames(route.pattern);
    bool converted = false;
    json::array params;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A type string shorter than the list of names leaves the rest as text: with names pId and
        // pFiltro and types "I", the letters are 'I' and 'S'.
        char t = i < route.types.size() ? route.types[i] : 'S';
        // Remembers whether some path parameter has to be converted, which is what makes the
        // BadParameter answer possible; text needs no conversion.
        converted = converted || t != 'S';
        json::object param{{"name", names[i]}, {"in", "path"}, {"required", true}, {"schema", ParamSchema(t)}};
        // The filter's text takes the place of a description at the level of the parameter; the
        // general one inside the schema stays.
        if (d && names[i] == "pFiltro" && d->filter != Filter::None) param["description"] = FilterDescription(*d);
        params.push_back(std::move(param));
    }
    if (d && d->query) {
        // Held in a variable because as_array returns a reference into it; looping over the call's
        // temporary directly could leave that reference dangling.
        const json::value query = d->query(s);
        for (const json::value& param : query.as_array()) params.push_back(param);
    }
    if (!params.empty()) op["parameters"] = std::move(params);

    // Marked as required explicitly, since OpenAPI takes a request body as optional by default.
    if (d && d->body)
        op["requestBody"] = json::object{{"required", true}, {"content", JsonContent(d->body(s))}};

    json::object responses;
    if (d) {
        auto [status, answer] = SuccessAnswer(s, *d, route.errors);
        responses[status] = std::move(answer);
    } else {
        responses["200"] = json::object{{"description", "The answer of the operation."},
                                        {"content", JsonContent(kAnyJson)}};
    }
    // From here on the error answers follow from the route's own settings, so an undescribed route
    // gets them as well.
    if (converted) responses["400"] = ErrorRef("BadParameter");
    // Without authentication there are no credentials to refuse, and the cross-site refusal
    // applies to authenticated requests.
    if (route.auth != Auth::None) {
        responses["401"] = ErrorRef("Unauthorized");
        responses["403"] = ErrorRef("CrossSite");
    }
    responses["421"] = ErrorRef("MisdirectedHost");
    if (route.method == "POST") responses["413"] = ErrorRef("RequestTooLarge");
    // G3 and G4 are left out because they report a failed operation with status 200, which
    // SuccessAnswer has already described.
    if (route.errors == ErrorGroup::G1 || route.errors == ErrorGroup::G2) responses["500"] = ErrorRef("Error");
    responses["503"] = ErrorRef("Busy");
    // Replaces the Busy answer set just above, so it must come after it. The health check sends
    // its usual members with 503 too, which is why its AnswerDoc needs a record.
    if (d && d->operation == "Healthz")
        responses["503"] = json::object{{"description", "A database does not answer: the same members, naming what failed."},
                                        {"content", JsonContent(d->record(s))}};
    op["responses"] = std::move(responses);
    // An empty list is not the same as leaving the member out: it cancels the document's default
    // security, while a route without the member inherits it.
    if (route.auth == Auth::None) op["security"] = json::array{};
    // The technician's own pair, in a Basic header: no session cookie opens it.
    if (route.auth == Auth::Status) op["security"] = json::array{json::object{{"basicAuth", json::array{}}}};
    return op;
}

}  // namespace

// Widens a schema, which must be an object, so that null is valid too. {"type":"string"} becomes
// {"type":["string","null"]}, and a list of types gains "null" unless it is already there. A
// schema without a type, such as a $ref, is wrapped in anyOf instead.
json::value OrNull(json::value schema) {
    auto& o = schema.as_object();
    if (auto* type = o.if_contains("type")) {
        if (type->is_string()) {
            *type = json::array{type->as_string(), "null"};
        } else if (auto& types = type->as_array(); std::find(types.begin(), types.end(), json::value("null")) == types.end()) {
            types.emplace_back("null");
        }
        return schema;
    }
    return json::object{{"anyOf", json::array{std::move(schema), {{"type", "null"}}}}};
}

std::string TypeName(const std::type_info& t) {
    int status = 0;
    // __cxa_demangle allocates the text with malloc, so the pointer's deleter is free and not
    // delete. When it fails, the name is returned as typeid gives it.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

std::string OpenApiPath(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Turns "/a/($pId)" into "/a/{pId}", the form OpenAPI uses for path parameters. Setting i
        // to the ')' lets the loop's own step move past it.
        if (pattern.compare(i, 2, "($") == 0) {
            auto close = pattern.find(')', i);
            out += '{';
            out += pattern.substr(i + 2, close - i - 2);
            out += '}';
            i = close;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

const AnswerDoc* FindAnswerDoc(std::string_view method, std::string_view pattern) {
    // Both texts must match exactly, case included, and the first match wins. The result points at
    // the entry itself and not at a copy.
    for (const auto& d : AnswerDocs())
        if (d.method == method && d.pattern == pattern) return &d;
    return nullptr;
}

std::string OpenApiDocument(std::span<const Route> routes) {
    SchemaSet schemas;
    json::object paths;
    for (const auto& route : routes) {
        const std::string path = OpenApiPath(route.pattern);
        // Routes that share a path but differ in method share one path item, so it is created just
        // once; assigning it again would wipe the methods already added.
        if (!paths.contains(path)) paths[path] = json::object{};
        // OpenAPI names the members of a path item by the method in lower case, while the routes
        // are written in upper case.
        paths[path].as_object()[Lower(route.method)] = Operation(schemas, route);
    }
    // The two entries under security are alternatives: either the Basic header or the session
    // cookie is enough. They apply to each operation that does not set its own.
    json::object doc{
        {"openapi", "3.1.0"},
        {"info",
         json::object{{"title", "DOZADENFCE REST API"},
                      {"version", kVersion},
                      {"license", json::object{{"name", "All rights reserved (no licence chosen yet)"},
                                                   {"identifier", "LicenseRef-AllRightsReserved"}}},
                      {"description",
                       "The REST server of the mobile sales app: JSON in UTF-8 over HTTP with Basic authentication. "
                       "Business refusals are answered with status 200 and a JSON text with a mensagem or result "
                       "member; failures by each route's error group (the error object with status 500, or status "
                       "200 with a result text)."}}},
        {"servers", json::array{json::object{{"url", "/"}, {"description", "the server that serves this document"}}}},
        {"security", json::array{json::object{{"basicAuth", json::array{}}}, json::object{{"session", json::array{}}}}},
        {"paths", std::move(paths)},
    };
    // Left to the end because the loop above fills the schema set through Operation.
    doc["components"] = Components(schemas);
    return json::serialize(doc);
}

namespace {
// ", largura (query) 58/80": each query parameter with its values, or its type.
std::string QueryParamsMarkdown(const json::array& params, bool first) {
    std::string out;
    for (const json::value& p : params) {
        const json::object& schema = p.at("schema").as_object();
        std::string values;
        // Choices are written as JSON, so numbers 58 and 80 give 58/80, while text choices would
        // keep their quotes. Without an enum the schema must have a single type name, because
        // as_string is called on it.
        if (const json::value* choices = schema.if_contains("enum")) {
            for (const json::value& v : choices->as_array()) values += (values.empty() ? "" : "/") + json::serialize(v);
        } else {
            values = std::string(schema.at("type").as_string());
        }
        // The caller passes first as true when the cell is still empty; after one parameter the
        // comma is always needed.
        out += fmt::format("{}{} (query) {}", first ? "" : ", ", std::string(p.at("name").as_string()), values);
        first = false;
    }
    return out;
}
}  // namespace

std::string RoutesMarkdown(std::span<const Route> routes) {
    std::string out = "| Method | Path | What | Parameters | Answer |\n|---|---|---|---|---|\n";
    for (const auto& route : routes) {
        const auto names = ParamNames(route.pattern);
        std::string params;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) params += ", ";
            params += fmt::format("{} {}", names[i], ParamTypeName(i < route.types.size() ? route.types[i] : 'S'));
        }
        // These two stay as they are for a route without an AnswerDoc: the answer reads "any" and
        // the summary cell is blank.
        std::string answer = "any";
        std::string_view summary;
        if (const AnswerDoc* d = FindAnswerDoc(route.method, route.pattern)) {
            summary = d->summary;
            // The callbacks require a set to work with, but the table needs just the reference
            // they return, so this one is discarded.
            SchemaSet s;
            if (d->query) params += QueryParamsMarkdown(d->query(s).as_array(), params.empty());
            // Takes the part after the last '/': "#/components/schemas/ErrorObject" gives
            // "ErrorObject". It needs a record whose schema is a $ref, so it is called just for
            // the four kinds that show a record's name.
            auto recordName = [&] {
                std::string ref(d->record(s).as_object().at("$ref").as_string());
                return ref.substr(ref.rfind('/') + 1);
            };
            switch (d->kind) {
                case Kind::Record: answer = "`" + recordName() + "`"; break;
                case Kind::RecordOrNull: answer = "`" + recordName() + "` or null"; break;
                case Kind::List: answer = fmt::format("`{}` list; empty: \"{}\"", recordName(), d->emptyText); break;
                case Kind::Array: answer = "`" + recordName() + "` list"; break;
                case Kind::Text: answer = "JSON text"; break;
                case Kind::Number: answer = "number"; break;
                case Kind::DateText: answer = "date text"; break;
                case Kind::B1: answer = "{\"result\":\"TRUE\"/\"FALSE\"}"; break;
                case Kind::B2: answer = "{\"result\":true/false}"; break;
                case Kind::S201: answer = "201 ok"; break;
                case Kind::Query: answer = "rows"; break;
                case Kind::CreditQuery: answer = "rows, or {\"result\":\"ERRO\"}"; break;
                case Kind::Situacao: answer = "{\"situacao\":...}"; break;
                case Kind::Html: answer = "HTML"; break;
                case Kind::Png: answer = "PNG"; break;
                case Kind::Xml: answer = "XML"; break;
                case Kind::PlainText: answer = "text"; break;
                case Kind::Json: answer = "JSON"; break;
            }
            // The body's schema must be a $ref too. Its name goes in front of the answer, giving
            // for instance "body `X`; JSON text".
            if (d->body) {
                SchemaSet b;
                std::string ref(d->body(b).as_object().at("$ref").as_string());
                answer = "body `" + ref.substr(ref.rfind('/') + 1) + "`; " + answer;
            }
        }
        // Added after the kind has set the answer, since the cases above assign to it and would
        // overwrite the note.
        if (route.auth == Auth::None) answer += "; no authentication";
        if (route.auth == Auth::Status) answer += "; the technician's credentials only";
        out += fmt::format("| {} | `{}` | {} | {} | {} |\n", route.method, route.pattern, summary, params, answer);
    }
    return out;
}

}  // namespace apidoc
