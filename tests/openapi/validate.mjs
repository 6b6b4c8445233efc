// node validate.mjs DOC [ANSWERS]
//
// DOC: the OpenAPI document the server served. It must be a valid OpenAPI 3.1 document, and every
// schema in it must compile as JSON Schema 2020-12.
// ANSWERS: a JSON array of answers the server gave, {method, path, status, body, type?}, `path` as
// in the document ("/api/produto/{pId}"), `type` the answer's Content-Type when known. Each must be
// described by the document: its status among the operation's responses, its type among the
// response's media types, and its body valid against that media type's schema (or the route's
// empty-list text, or nothing at all where the response allows an empty body).
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const [docPath, answersPath] = process.argv.slice(2);
const failures = [];
const fail = (what) => failures.push(what);

const validator = new Validator();
const res = await validator.validate(docPath);
if (!res.valid) fail(`not a valid OpenAPI document: ${JSON.stringify(res.errors, null, 1).slice(0, 4000)}`);
if (!String(validator.version).startsWith("3.1")) fail(`OpenAPI version ${validator.version}, expected 3.1`);

const doc = JSON.parse(readFileSync(docPath, "utf8"));
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ ...doc, $id: "urn:nfce:api" });

const pointer = (...parts) =>
  "urn:nfce:api#/" + parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");

// Every schema of the document compiles.
let compiled = 0;
for (const name of Object.keys(doc.components?.schemas ?? {})) {
  try { ajv.compile({ $ref: pointer("components", "schemas", name) }); compiled++; }
  catch (e) { fail(`components.schemas.${name}: ${e.message}`); }
}
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const [method, op] of Object.entries(item)) {
    for (const [status, r] of Object.entries(op.responses ?? {})) {
      for (const type of Object.keys(r.content ?? {})) {
        try { ajv.compile({ $ref: pointer("paths", path, method, "responses", status, "content", type, "schema") }); compiled++; }
        catch (e) { fail(`${method} ${path} ${status} ${type}: ${e.message}`); }
      }
    }
  }
}

let checked = 0;
if (answersPath) {
  const answers = JSON.parse(readFileSync(answersPath, "utf8"));
  for (const a of answers) {
    const where = `${a.method} ${a.path} -> ${a.status}`;
    const op = doc.paths?.[a.path]?.[a.method.toLowerCase()];
    if (!op) { fail(`${where}: no such operation in the document`); continue; }
    let response = op.responses[String(a.status)];
    if (response?.$ref) response = doc.components.responses[response.$ref.split("/").pop()];
    if (!response) { fail(`${where}: status not among the operation's responses`); continue; }
    const types = Object.keys(response.content ?? {});
    const given = a.type ? a.type.split(";")[0].trim() : undefined;
    if (given && !types.includes(given)) { fail(`${where}: type ${given} not among ${types}`); continue; }
    const type = types.find((t) => t === "application/json" && (!given || given === t));
    if (!type) { checked++; continue; }  // text, XML and HTML bodies: the status and type are what is described
    if (response["x-empty-list-text"] !== undefined && a.body === response["x-empty-list-text"]) { checked++; continue; }
    if (response["x-empty-body"] === true && a.body === "") { checked++; continue; }
    // A body that is no JSON (a date in the regional format, say) is judged as a string.
    let body;
    try { body = JSON.parse(a.body); } catch { body = a.body; }
    const ref = op.responses[String(a.status)].$ref
      ? pointer("components", "responses", op.responses[String(a.status)].$ref.split("/").pop(), "content", type, "schema")
      : pointer("paths", a.path, a.method.toLowerCase(), "responses", String(a.status), "content", type, "schema");
    const validate = ajv.getSchema(ref) ?? ajv.compile({ $ref: ref });
    if (!validate(body)) fail(`${where}: ${ajv.errorsText(validate.errors).slice(0, 1500)}`);
    checked++;
  }
}

if (failures.length) {
  for (const f of failures) console.error("FAIL " + f);
  console.error(`${failures.length} failed, ${compiled} schemas compiled, ${checked} answers checked`);
  process.exit(1);
}
console.log(`valid OpenAPI ${validator.version}: ${compiled} schemas compiled, ${checked} answers checked`);
