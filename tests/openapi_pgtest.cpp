// The API description: every route of the table in it, served without authentication and
// compressed like any answer; valid OpenAPI 3.1 for an outside validator, and the answers the
// server really gives on the demo data described by it; the README's route list generated from it.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/openapi.h"
#include "records/cupom.h"
#include "api_fixture.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
// The path items key their operations by lower-case method ("get", "post") while the route table
// is compared with "POST", so lookups go through this. The cast to unsigned char matters because
// std::tolower is undefined for a negative char.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

TEST(OpenApi, EveryRouteOfTheTableIsInTheDocumentWithItsParameters) {
    const json::value doc = json::parse(apidoc::OpenApiDocument(ApiRoutes()));
    EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");
    const auto& paths = doc.at("paths").as_object();
    // A second insert of the same id returns false in .second, which is how a repeated operationId
    // is noticed.
    std::set<std::string> operationIds;
    std::map<std::string, json::value> queryParams;  // "path name" -> the parameter
    std::size_t operations = 0;
    for (const Route& r : ApiRoutes()) {
        // The table writes a parameter as ($pId) and the document as {pId}, so
        // "/api/produto/($pId)" is looked up as "/api/produto/{pId}".
        const std::string path = apidoc::OpenApiPath(r.pattern);
        // ASSERT rather than EXPECT, because the at() calls that follow throw on a missing path or
        // method and would hide which route was at fault.
        ASSERT_TRUE(paths.contains(path)) << r.pattern;
        const auto& item = paths.at(path).as_object();
        ASSERT_TRUE(item.contains(Lower(std::string(r.method)))) << r.method << " " << r.pattern;
        const auto& op = item.at(Lower(std::string(r.method))).as_object();
        ++operations;
        EXPECT_TRUE(operationIds.insert(std::string(op.at("operationId").as_string())).second)
            << "operationId used twice: " << op.at("operationId");
        // Path parameters in order, with the types of the table.
        std::size_t n = 0;
        // A route without parameters may leave the member out. Then n stays 0, and the comparison
        // after the loop requires the table to list no types for it either.
        if (const auto* params = op.if_contains("parameters")) {
            for (const auto& p : params->as_array()) {
                if (p.at("in").as_string() == "query") {
                    // Query parameters are set aside and do not advance n, since r.types covers
                    // only what stands in the path. They are examined together after the loop over
                    // the routes.
                    queryParams[path + " " + std::string(p.at("name").as_string())] = p;
                    continue;
                }
                // This also guards the index on the next line: a document with more path
                // parameters than the table has types stops here instead of reading past the end.
                ASSERT_LT(n, r.types.size()) << r.pattern;
                const char t = r.types[n++];
                const std::string type(p.at("schema").at("type").as_string());
                // One letter per path parameter: I, D and B map to integer, number and boolean,
                // and every other letter is expected as a string.
                EXPECT_EQ(type, t == 'I' ? "integer" : t == 'D' ? "number" : t == 'B' ? "boolean" : "string")
                    << r.pattern << " " << p.at("name");
                EXPECT_NE(r.pattern.find("($" + std::string(p.at("name").as_string()) + ")"), std::string_view::npos);
            }
        }
        // The reverse of the bound inside the loop: fewer path parameters described than the table
        // types leaves n short.
        EXPECT_EQ(n, r.types.size()) << r.pattern;
        const auto& responses = op.at("responses").as_object();
        // Comparing two booleans checks both directions: a protected route must declare 401, and
        // an open one must not.
        EXPECT_EQ(responses.contains("401"), r.auth != Auth::None) << r.pattern;
        EXPECT_EQ(responses.contains("500"), r.errors == ErrorGroup::G1 || r.errors == ErrorGroup::G2) << r.pattern;
        // Open routes need nothing; the status page only the Basic header (no session cookie).
        EXPECT_EQ(op.contains("security"), r.auth == Auth::None || r.auth == Auth::Status) << r.pattern;
        // In OpenAPI a security member on an operation replaces the document-wide one, so a route
        // with ordinary authentication carries none and inherits it. The status page needs its own
        // list, and the exact text comparison rejects any further alternative in it.
        if (r.auth == Auth::Status) {
            EXPECT_EQ(json::serialize(op.at("security")), R"([{"basicAuth":[]}])") << r.pattern;
        }
        EXPECT_EQ(op.contains("requestBody"), r.method == "POST") << r.pattern;
    }
    // Every route was found above under a distinct operationId, so equal totals leave no room for
    // an extra operation. Each member of a path item counts as one, so a member shared by the
    // whole path, such as a common parameter list, would upset this sum.
    std::size_t inDoc = 0;
    for (const auto& [path, item] : paths) inDoc += item.as_object().size();
    EXPECT_EQ(inDoc, operations) << "nothing in the document that the table lacks";

    // The one query a route reads: the receipt page's roll width, 80 mm unless it asks for 58.
    ASSERT_EQ(queryParams.size(), 1u);
    // The key is the document path, a space and the parameter name. For a missing key operator[]
    // inserts a null value, so a parameter under another name fails the is_object check instead of
    // throwing.
    const json::value& largura = queryParams["/api/nfce/{pNumCtr}/{pNumOrc}/danfe largura"];
    ASSERT_TRUE(largura.is_object()) << "largura is declared on the receipt page";
    EXPECT_FALSE(largura.at("required").as_bool());
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
    // Objects compare equal whatever the order of their members, but the enum array must be in the
    // order 58, 80.
    EXPECT_EQ(largura.at("schema"), (json::value{{"type", "integer"}, {"enum", json::array{58, 80}}, {"default", 80}}));
}

// A description names a route of the table: a route renamed without its description shows here.
TEST(OpenApi, EveryAnswerDescriptionNamesARoute) {
    for (const auto& d : apidoc::AnswerDocs()) {
        bool found = false;
        // Method and pattern must match on the same route; a GET description for a path that
        // exists only as POST is reported. A route that has no description does not fail here.
        for (const Route& r : ApiRoutes()) found = found || (r.method == d.method && r.pattern == d.pattern);
        EXPECT_TRUE(found) << d.method << " " << d.pattern;
    }
}

TEST(OpenApi, RecordSchemasFollowTheFieldLists) {
    const json::value doc = json::parse(apidoc::OpenApiDocument(ApiRoutes()));
    const auto& schemas = doc.at("components").at("schemas").as_object();
    const auto& cupom = schemas.at("TCupom").as_object();
    const auto& props = cupom.at("properties").as_object();
    // Nested records are referred to by name rather than written inline, so each record has one
    // schema to keep right.
    EXPECT_EQ(props.at("Itens").at("items").at("$ref").as_string(), "#/components/schemas/TCupomItem");
    EXPECT_EQ(props.at("numorc").at("type").as_string(), "integer");
    // A nullable member is written the 3.1 way, as a list of types. Arrays compare in order, so
    // "string" has to come before "null".
    EXPECT_EQ(props.at("datecf").at("type").as_array(), (json::array{"string", "null"}));
    // Members in declaration order, all required (a record is always written whole).
    TCupom probe;
    std::vector<std::string> fields;
    // The record's own field visitor supplies the expected names, so a field added to TCupom is
    // expected in the schema without touching this test. The generic lambda accepts members of
    // every type and ignores their values.
    probe.ForEachField([&](std::string_view name, auto&) { fields.emplace_back(name); });
    std::vector<std::string> described;
    // Boost.JSON objects iterate in the order their members were parsed, so comparing the two
    // vectors checks the order of the fields as well as their names.
    for (const auto& [k, v] : props) described.emplace_back(k);
    EXPECT_EQ(described, fields);
    EXPECT_EQ(cupom.at("required").as_array().size(), fields.size());
}

// A body's absent members take their defaults, so its request form requires none and allows null,
// down to the records it holds; the answer's form of the same record keeps every member required.
TEST(OpenApi, BodiesHaveARequestFormThatRequiresNothing) {
    const json::value doc = json::parse(apidoc::OpenApiDocument(ApiRoutes()));
    const auto& schemas = doc.at("components").at("schemas").as_object();
    const auto& open = doc.at("paths").at("/api/cupom/abrir").at("post");
    // The body refers to a schema of its own, the record's name with "Request" added, because one
    // schema could not both require every member and require none.
    EXPECT_EQ(open.at("requestBody").at("content").at("application/json").at("schema").at("$ref").as_string(),
              "#/components/schemas/TCupomRequest");
    const auto& request = schemas.at("TCupomRequest").as_object();
    EXPECT_FALSE(request.contains("required"));
    EXPECT_EQ(request.at("properties").at("numorc").at("type").as_array(), (json::array{"integer", "null"}));
    EXPECT_EQ(request.at("properties").at("Itens").at("type").as_array(), (json::array{"array", "null"}));
    // The relaxed form has to carry through the nesting: pointing at plain TCupomItem would make
    // every member of each item required again.
    EXPECT_EQ(request.at("properties").at("Itens").at("items").at("$ref").as_string(),
              "#/components/schemas/TCupomItemRequest");
    EXPECT_FALSE(schemas.at("TCupomItemRequest").as_object().contains("required"));
    // The answer of cupom/recuperar keeps the full record.
    EXPECT_FALSE(schemas.at("TCupom").at("required").as_array().empty());
}

// Every operation has a summary, and no JSON answer is left as "any JSON".
TEST(OpenApi, EveryOperationIsSummarisedAndEveryJsonAnswerHasAShape) {
    const json::value doc = json::parse(apidoc::OpenApiDocument(ApiRoutes()));
    for (const auto& [path, item] : doc.at("paths").as_object()) {
        for (const auto& [method, op] : item.as_object()) {
            const std::string where = std::string(method) + " " + std::string(path);
            EXPECT_FALSE(op.at("summary").as_string().empty()) << where;
            for (const auto& [status, answer] : op.at("responses").as_object()) {
                const auto* content = answer.as_object().if_contains("content");
                // Answers without a body and answers that are only of another type, such as XML,
                // have no JSON schema to look at.
                if (!content || !content->as_object().contains("application/json")) continue;
                const auto& schema = content->at("application/json").at("schema").as_object();
                // An empty schema object accepts any value, so it would pass every validator while
                // describing nothing.
                EXPECT_FALSE(schema.empty()) << where << " " << status;
                // The same holds inside a choice: with anyOf, one empty alternative is enough to
                // let everything through.
                if (const auto* any = schema.if_contains("anyOf")) {
                    for (const auto& s : any->as_array()) {
                        EXPECT_FALSE(s.as_object().empty()) << where << " " << status;
                    }
                }
            }
        }
    }
    // A route that answers XML or a JSON text saying why not declares both.
    const auto& xml = doc.at("paths").at("/api/nfce/{pNumCtr}/{pNumOrc}").at("get").at("responses").at("200").at("content");
    EXPECT_TRUE(xml.as_object().contains("application/xml"));
    // Where the XML is replaced by JSON, "mensagem" is the one member a client can count on.
    EXPECT_EQ(xml.at("application/json").at("schema").at("required").as_array(), (json::array{"mensagem"}));
    // The device filters say what they accept.
    const auto& filter = doc.at("paths").at("/api/consultar/filtrarprodutos/{pFiltro}/{pNivel}").at("get").at("parameters").at(0);
    EXPECT_THAT(std::string(filter.at("description").as_string()), HasSubstr("nompro like 'OLEO%'"));
}

// Redocly's recommended ruleset passes but for the problems the README justifies.
TEST(OpenApi, TheLinterFindsNothingButTheJustifiedProblems) {
    const std::string tools = std::string(NFCE_SOURCE_DIR) + "/tests/openapi";
    ASSERT_TRUE(fs::exists(tools + "/node_modules/@redocly/cli")) << "run scripts/install-deps.sh --tests";
    const std::string dir = MakeTempDir();
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the child process opens it.
    std::ofstream(dir + "/openapi.json") << apidoc::OpenApiDocument(ApiRoutes());
    Child node("/usr/bin/env", {"node", tools + "/lint.mjs", dir + "/openapi.json"}, {});
    EXPECT_EQ(node.Wait(std::chrono::seconds(120)), 0) << node.Output();
    // The exit code alone is not enough: the script must also have reached its closing message.
    // Both checks are EXPECTs, so the directory is removed even when they fail.
    EXPECT_THAT(node.Output(), HasSubstr("nothing else"));
    fs::remove_all(dir);
}

TEST(OpenApi, TheReadmeListsTheRoutesOfTheTable) {
    const std::string readme = ReadFile(std::string(NFCE_SOURCE_DIR) + "/README.md");
    const std::string begin = "<!-- routes: generated by scripts/update-readme-routes.sh -->\n";
    const std::string end = "<!-- end of routes -->";
    auto from = readme.find(begin), to = readme.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The start marker includes its newline, so the text compared begins on the line after it and
    // runs up to the end marker. With from at 100, the marker's 62 characters and to at 400, it
    // takes 238 characters from position 162. The match is exact, down to the last newline.
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), apidoc::RoutesMarkdown(ApiRoutes()))
        << "the README's route list is stale: run scripts/update-readme-routes.sh";
}

// The README's client example installs what the tests pin: a new user who follows it gets the
// TypeScript the generator takes.
TEST(OpenApi, TheReadmeInstallsTheClientToolsTheTestsPin) {
    const std::string readme = ReadFile(std::string(NFCE_SOURCE_DIR) + "/README.md");
    const json::value pinned = json::parse(ReadFile(std::string(NFCE_SOURCE_DIR) + "/tests/openapi/package.json"));
    // The command is rebuilt from package.json as "npm install --save-exact typescript@V
    // openapi-typescript@V openapi-fetch@V", each with its pinned version. A tool missing from the
    // dependencies makes at() throw, which fails the test.
    std::string line = "npm install --save-exact";
    for (const char* tool : {"typescript", "openapi-typescript", "openapi-fetch"})
        line += fmt::format(" {}@{}", tool, std::string(pinned.at("dependencies").at(tool).as_string()));
    // The newlines on both sides require the command to be a whole line of the README, so an extra
    // package or option on it fails, as does a different order of the tools.
    EXPECT_THAT(readme, HasSubstr("\n" + line + "\n"));
}

// These tests talk to a running server through the port and databases of ApiTest, whereas the
// OpenApi tests above build the document in their own process.
class OpenApiHttpTest : public ApiTest {};

TEST_F(OpenApiHttpTest, ServedWithoutAuthenticationAndCompressedLikeAnyAnswer) {
    HttpClient c(port_);
    HttpResult plain = c.Get("/openapi.json");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.Header("content-type"), "application/json;charset=utf-8");
    EXPECT_EQ(plain.Header("vary"), "Accept-Encoding") << "a cache must tell the two forms apart";
    EXPECT_EQ(plain.Header("content-encoding"), "");
    EXPECT_EQ(json::parse(plain.body).at("openapi").as_string(), "3.1.0");

    HttpClient z(port_);
    // Extra headers are passed as raw text, so each line has to bring its own CRLF.
    HttpResult gz = z.Get("/openapi.json", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(gz.Header("content-encoding"), "gzip");
    EXPECT_EQ(gz.Header("vary"), "Accept-Encoding");
    // Unpacked, the compressed form must be byte for byte the plain one, not merely equivalent
    // JSON.
    EXPECT_EQ(Inflate(gz.body, true), plain.body);

    HttpResult small = Get("/api/");
    EXPECT_EQ(small.Header("vary"), "") << "an answer of 1024 bytes or less is never compressed";
}

// The document passes an outside OpenAPI validator, and what the server answers on the demo data
// (records, lists, empty-list texts, yes/no answers, query rows, error objects, refusals) is valid
// against the schema the document gives for that route and status.
TEST_F(OpenApiHttpTest, TheDocumentIsValidAndDescribesTheRealAnswers) {
    const std::string tools = std::string(NFCE_SOURCE_DIR) + "/tests/openapi";
    ASSERT_TRUE(fs::exists(tools + "/node_modules/@seriousme/openapi-schema-validator"))
        << "the validator is not installed: run scripts/install-deps.sh --tests";
    // Many of the URLs below name records by key, such as order 5001, and get their intended
    // answers only with this data loaded.
    dbs_.ExecErp(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql"));
    dbs_.ExecFe(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql"));

    const std::string imei = "356938035643809";
    // The pattern finds the route's description, while the url is what is really sent; they differ
    // wherever a parameter has been filled in.
    struct Call {
        std::string method, pattern, url, body;
        bool auth;
    };
    // Shorthand for the common case: a GET without a body, authenticated unless the last argument
    // is false.
    auto G = [](std::string pattern, std::string url, bool auth = true) {
        return Call{"GET", std::move(pattern), std::move(url), "", auth};
    };
    // The calls run in this order on one pair of databases, so a later one sees what an earlier
    // one wrote: the delivery is marked for plate FRT1A23 and driver 1 before that pair's
    // deliveries are listed. Unusable values such as "abc" or "talvez", empty segments and a
    // missing login are there to draw other answers than success.
    const std::vector<Call> calls = {
        G("/healthz", "/healthz"),
        G("/api/produto/($pId)", "/api/produto/1"),
        G("/api/produto/($pId)", "/api/produto/abc"),
        G("/api/produto/($pId)", "/api/produto/1", false),
        G("/api/produtos", "/api/produtos"),
        G("/api/consultar/produtos", "/api/consultar/produtos"),
        G("/api/produtopornumfab/($pNumFab)", "/api/produtopornumfab/NADA"),
        G("/api/clientes", "/api/clientes"),
        G("/api/cliente/($pId)", "/api/cliente/1"),
        G("/api/usuarios", "/api/usuarios"),
        G("/api/usuario/($pCodUsu)", "/api/usuario/1"),
        G("/api/parametro/sistema", "/api/parametro/sistema"),
        G("/api/parametro/senha", "/api/parametro/senha"),
        G("/api/parametro/sistemamobile/($pIMEI)", "/api/parametro/sistemamobile/" + imei),
        G("/api/parametro/retornardatamovimento", "/api/parametro/retornardatamovimento"),
        G("/api/buscar/vendedores", "/api/buscar/vendedores"),
        G("/api/buscar/receber/($pCodCli)", "/api/buscar/receber/000002"),
        G("/api/buscar/receber/($pCodCli)", "/api/buscar/receber/x"),
        G("/api/posto/abastecidas/($pFiltro)/($pQtdRec)/($pIMEI)", "/api/posto/abastecidas//10/" + imei),
        G("/api/posto/fuelempausa", "/api/posto/fuelempausa"),
        G("/api/validar/cep/($pValor)", "/api/validar/cep/13010000"),
        G("/api/gerarid/($pTipo)", "/api/gerarid/NUMORC"),
        G("/api/gerarid/($pTipo)", "/api/gerarid/"),
        G("/api/cupom/recuperar/($pCodUsu)/($pIMEI)", "/api/cupom/recuperar/2/" + imei),
        Call{"POST", "/api/cupom/abrir", "/api/cupom/abrir", R"({"numorc":1,"Itens":[]})", true},
        G("/api/dav/($pFiltro)/($pNumOrc)/($pTotReg)", "/api/dav//0/10"),
        G("/api/davvisivel/($pNumDav)", "/api/davvisivel/1"),
        G("/api/situacaodav/($pNumOrc)", "/api/situacaodav/401"),
        G("/api/lotes/($pCodGru)/($pCodPro)", "/api/lotes/0002/000001"),
        G("/api/entrega/veiculos", "/api/entrega/veiculos"),
        G("/api/entrega/itenspedido/($pNumRet)", "/api/entrega/itenspedido/5001"),
        G("/api/entrega/marcarpedidoentrega/($pNumRet)/($pPlaca)/($pIdMotorista)",
         "/api/entrega/marcarpedidoentrega/5001/FRT1A23/1"),
        G("/api/entrega/ordementregas/($pPlaca)/($pIdMotorista)", "/api/entrega/ordementregas/FRT1A23/1"),
        G("/api/cupom/cancelar/($pNumCtr)/($pIMEI)/($pTemporario)", "/api/cupom/cancelar/5/x/talvez"),
    };
    json::array answers;
    std::set<int> statuses;
    for (const auto& call : calls) {
        HttpClient c(port_);
        // Without authentication this is empty and no header is sent. Otherwise the text must end
        // its own line, since the POST branch appends Content-Type directly to it.
        const std::string headers = call.auth ? BasicHeader("app", "pw") : "";
        HttpResult r = call.method == "GET"
                           ? c.Get(call.url, headers)
                           : c.Request(call.method, call.url, headers + "Content-Type: application/json\r\n", call.body);
        ASSERT_GT(r.status, 0) << call.url;
        statuses.insert(r.status);
        // The body is kept as a string exactly as received, so empty and non-JSON answers can be
        // recorded too. The path takes the document's form, since that is what the validator looks
        // up together with method and status.
        answers.push_back(json::object{{"method", call.method},
                                       {"path", apidoc::OpenApiPath(call.pattern)},
                                       {"status", r.status},
                                       {"body", r.body}});
    }
    // The sets must be equal, so a status outside the list, a 404 for instance, fails just as a
    // missing one does. Changing the calls can mean changing this set.
    EXPECT_EQ(statuses, (std::set<int>{200, 201, 400, 401, 500})) << "each kind of answer is met";

    const std::string dir = MakeTempDir();
    HttpClient c(port_);
    // The description is fetched from the server, so the validator judges what a client would
    // receive.
    std::ofstream(dir + "/openapi.json") << c.Get("/openapi.json").body;
    std::ofstream(dir + "/answers.json") << json::serialize(answers);
    Child node("/usr/bin/env", {"node", tools + "/validate.mjs", dir + "/openapi.json", dir + "/answers.json"}, {});
    const int status = node.Wait(std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << node.Output();
    EXPECT_THAT(node.Output(), HasSubstr("valid OpenAPI 3.1"));
    // The count shows that the script went through the whole list; a run that skipped some of the
    // 34 answers could otherwise still exit with 0.
    EXPECT_THAT(node.Output(), HasSubstr(std::to_string(calls.size()) + " answers checked"));
    fs::remove_all(dir);
}

namespace {
// The lines "ANSWER {json}" a client printed, as one JSON array.
std::string AnswersOf(const std::string& output) {
    json::array answers;
    std::istringstream lines(output);
    // Other output of the client is passed over. Searching backwards from position 0 can only
    // match at the start of the line, and substr(7) drops the seven characters of "ANSWER " to
    // leave the JSON. Text that is not valid JSON there makes parse throw; no such lines at all
    // give "[]".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ANSWER ", 0) == 0) answers.push_back(json::parse(line.substr(7)));
    return json::serialize(answers);
}
}  // namespace

// TypeScript types generated from the served description; the README's forecourt road written
// against them type-checks in strict mode, runs against this server with the README's own bodies
// (through the NFC-e, its XML and its receipt page at both widths), and every answer it met is
// valid against the description.
TEST_F(OpenApiHttpTest, AClientGeneratedFromTheDocumentRunsTheForecourtRoad) {
    const std::string tools = std::string(NFCE_SOURCE_DIR) + "/tests/openapi";
    ASSERT_TRUE(fs::exists(tools + "/node_modules/openapi-typescript")) << "run scripts/install-deps.sh --tests";
    dbs_.ExecErp(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_erp.sql"));
    dbs_.ExecFe(ReadFile(std::string(NFCE_SOURCE_DIR) + "/db/demo_fe.sql"));
    const std::string dir = MakeTempDir();
    HttpClient c(port_);
    std::ofstream(dir + "/openapi.json") << c.Get("/openapi.json").body;

    // This step has to succeed first: the script run below, ts/out/forecourt.js, lies in the
    // directory it is given for its output.
    Child build("/usr/bin/env", {"node", tools + "/client.mjs", dir + "/openapi.json", dir + "/ts"}, {});
    ASSERT_EQ(build.Wait(std::chrono::seconds(180)), 0) << build.Output();

    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const std::string client = dir + "/ts/out/forecourt.js";
    // The client runs in two halves, "road" and "print", as separate processes. The sale's number
    // is the one thing handed from the first to the second, through the printed output.
    Child road("/usr/bin/env", {"node", client, "road", base, "app", "pw", "356938035643809"}, {});
    ASSERT_EQ(road.Wait(std::chrono::seconds(60)), 0) << road.Output();
    const auto at = road.Output().find("NUMORC=");
    ASSERT_NE(at, std::string::npos) << road.Output();
    // Skips the seven characters of "NUMORC=" and stops before the line's end: with at 100 and the
    // newline at 110, it takes 3 characters from 107. If no newline follows, the length becomes
    // huge and substr stops at the end of the output.
    const std::string numorc = road.Output().substr(at + 7, road.Output().find('\n', at) - at - 7);

    const PgCluster& pg = TestCluster();
    // Runs to its end between the two halves, on the same ERP database as this test, and must exit
    // with 0 before anything is printed.
    Child sim(NFCE_SIM, {"--once"},
              {{"NFCE_ERP_HOST", pg.host}, {"NFCE_ERP_DB", dbs_.Erp()}, {"NFCE_DB_PORT", std::to_string(pg.port)},
               {"NFCE_DB_USER", pg.user}, {"NFCE_DB_PASSWORD", ""}});
    ASSERT_EQ(sim.Wait(std::chrono::seconds(30)), 0) << sim.Output();

    Child print("/usr/bin/env", {"node", client, "print", base, "app", "pw", numorc}, {});
    ASSERT_EQ(print.Wait(std::chrono::seconds(60)), 0) << print.Output();
    EXPECT_THAT(print.Output(), HasSubstr("PRINTED"));
    // The document it printed, printed again through the check every NFC-e a test prints goes
    // through (the demo's emitter and clients included).
    const std::string numctr = AdminQueryValue(dbs_.Erp(), "SELECT numctr FROM arqnfc WHERE numorc = " + numorc);
    EXPECT_EQ(Get("/api/nfce/" + numctr + "/" + numorc).status, 200);

    // The answers of both halves are checked together. The document fetched just above by the test
    // itself is not among them, as it is not in the client's output.
    std::ofstream(dir + "/answers.json") << AnswersOf(road.Output() + print.Output());
    Child check("/usr/bin/env", {"node", tools + "/validate.mjs", dir + "/openapi.json", dir + "/answers.json"}, {});
    EXPECT_EQ(check.Wait(std::chrono::seconds(120)), 0) << check.Output();
    // The leading space keeps a number such as 117 from matching. The 17 is the count of ANSWER
    // lines over both halves, so a call added to the client's road changes it.
    EXPECT_THAT(check.Output(), HasSubstr(" 17 answers checked"));
    fs::remove_all(dir);
}
