#pragma once
// The route table as data: method, path pattern with ($name) segments, the types of the path
// parameters, the action, its error group and whether it needs authentication.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"

// What an error escaping an action becomes.
enum class ErrorGroup {
    G1,  // 500, error object with an empty class name and the message
    G2,  // 500, error object with the class name and the message
    G3,  // 200, the text "result":"ERRO: <message>" (no braces)
    G4,  // 200, {"result":"ERRO"}
};
// Who a route answers. The devices' credentials (or their session cookie) open the API; the
// technician's own pair opens only the pages a browser shows, which write nothing, so a browser
// that holds it can never be made to write.
enum class Auth {
    Basic,   // the devices' credentials only
    Page,    // a browser page: the devices' credentials or the technician's
    Status,  // the technician's status page: the technician's credentials only
    None,
};
// Whether an action waits (database, files): those run as coroutines on the event loop (their
// waits suspend them); the others answer straight from the handler that read the request. A
// short read (one quick statement on the ERP's database) runs as a coroutine too.
enum class Runs { OnWorker, Inline, ShortRead };

class Context;
using Action = Answer (*)(Context&);
namespace db {
class ResultSet;
}

// One statement of a batched read: its text ($n parameters) and their types (I integer, S text).
struct PipelinedStatement {
    std::string (*sql)();
    std::string_view types;
};

// A short read that an event loop can send on its own database session, in a batch with other
// requests' statements: its statements (independent of each other's rows, sent together), the
// parameters of each from the request, and the answer from their rows, one result set a
// statement in order (the same bytes as the route's action, whose own reading it shares).
struct PipelinedRead {
    std::vector<PipelinedStatement> statements;
    std::vector<std::vector<std::string>> (*params)(const Context&);
    Answer (*render)(Context&, std::span<db::ResultSet>);
};

struct Route {
    std::string_view method;
    std::string_view pattern;  // "/api/produto/($pId)"
    std::string_view types;    // one letter per parameter: I integer, D float, B Boolean, S text
    Action action;
    ErrorGroup errors = ErrorGroup::G2;
    Auth auth = Auth::Basic;
    Runs runs = Runs::OnWorker;
    const PipelinedRead* pipelined = nullptr;  // reads that may be batched on the event loop
};

struct ParamValue {
    std::string_view name;
    std::string text;  // URL-decoded
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
};

class Context {
public:
    Context(const Request& r, const Route& route, std::vector<ParamValue> params)
        : request(r), route_(route), params_(std::move(params)) {}
    const Request& request;
    const Route& RouteOf() const { return route_; }

    const std::string& Text(std::string_view name) const { return Find(name).text; }
    std::int32_t Int(std::string_view name) const { return static_cast<std::int32_t>(Find(name).integer); }
    double Float(std::string_view name) const { return Find(name).number; }
    bool Bool(std::string_view name) const { return Find(name).boolean; }

private:
    const ParamValue& Find(std::string_view name) const;
    const Route& route_;
    std::vector<ParamValue> params_;
};

struct RouteMatch {
    const Route* route = nullptr;
    std::vector<ParamValue> params;  // names and decoded texts, not yet converted
    bool pathMatched = false;        // some route had this path (another method)
};

class Router {
public:
    explicit Router(std::span<const Route> routes);
    RouteMatch Match(std::string_view method, std::string_view path) const;

private:
    struct Segment {
        std::string literal;
        std::string_view param;  // non-empty: a ($name) segment
    };
    struct Compiled {
        const Route* route;
        std::vector<Segment> segments;
    };
    std::vector<Compiled> compiled_;
};

// Converts the texts by the route's types; the 400 answer of the first that fails, or nothing.
std::optional<Answer> ConvertParams(const Route& route, std::vector<ParamValue>& params);

std::string UrlDecode(std::string_view s);

// The answer of an error that escaped an action, by the route's group.
Answer AnswerForError(ErrorGroup group, const std::string& className, const std::string& message);

// The routes of this server (api/routes.cpp).
std::span<const Route> ApiRoutes();
