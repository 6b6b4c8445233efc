// node client.mjs DOC WORKDIR
//
// Generates the TypeScript types of the API description DOC (openapi-typescript), type-checks the
// forecourt client (client/forecourt.ts) against them with tsc in strict mode, and compiles it to
// WORKDIR/out/forecourt.js, ready to run with node. Exits 1 with tsc's messages when it does not compile.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, symlinkSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [doc, work] = process.argv.slice(2);
mkdirSync(work, { recursive: true });
const bin = (name) => join(here, "node_modules", ".bin", name);
const run = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { cwd: work, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    console.error(`FAIL ${cmd.split("/").pop()} ${args.join(" ")}\n${e.stdout ?? ""}${e.stderr ?? ""}`);
    process.exit(1);
  }
};

run(bin("openapi-typescript"), [doc, "--output", join(work, "api.d.ts")]);
copyFileSync(join(here, "client", "forecourt.ts"), join(work, "forecourt.ts"));
copyFileSync(join(here, "client", "tsconfig.json"), join(work, "tsconfig.json"));
writeFileSync(join(work, "package.json"), JSON.stringify({ type: "module", private: true }));
if (!existsSync(join(work, "node_modules"))) symlinkSync(join(here, "node_modules"), join(work, "node_modules"));
run(bin("tsc"), ["-p", join(work, "tsconfig.json"), "--outDir", join(work, "out")]);
console.log(`compiled: ${join(work, "out", "forecourt.js")}`);
