// node lint.mjs DOC
//
// Lints the API description with Redocly's "recommended" ruleset. It must pass but for the
// problems listed here, each justified in the README ("The API description"); a problem that is
// not listed, or a listed one that is gone, fails.
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [doc] = process.argv.slice(2);

const justified = new Set([
  // GET /api/ is the index route the devices already call, slash included.
  "no-path-trailing-slash #/paths/~1api~1",
]);

let out;
try {
  out = execFileSync(join(here, "node_modules", ".bin", "redocly"),
    ["lint", "--extends", "recommended", "--format", "json", doc], {
      encoding: "utf8", stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, REDOCLY_TELEMETRY: "off", REDOCLY_SUPPRESS_UPDATE_NOTICE: "true", NO_COLOR: "1" },
    });
} catch (e) {
  out = e.stdout ?? "";  // it exits 1 when there are errors; the report is on stdout all the same
}
const report = JSON.parse(out.slice(out.indexOf("{")));
const found = new Set(report.problems.map((p) => `${p.ruleId} ${p.location?.[0]?.pointer ?? "?"}`));
let failed = false;
for (const f of found) if (!justified.has(f)) { console.error(`FAIL ${f}`); failed = true; }
for (const j of justified) if (!found.has(j)) { console.error(`FAIL no longer reported, drop it: ${j}`); failed = true; }
if (failed) process.exit(1);
console.log(`recommended ruleset: ${found.size} justified problems, nothing else`);
