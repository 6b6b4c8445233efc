// node cross_site.mjs CONFIG
//
// A person's browser (headless Chromium, driven over its DevTools pipe). CONFIG is JSON:
//   {"chromium": PATH, "flags": [extra command-line flags], "steps": [{"url": URL, "waitMs": N}, ...]}
// Each step navigates the tab to its URL (a log-in with the credentials in the URL, so that the
// browser caches them; a page of another site that acts on the server on its own; a page that
// must still work), waits for its load and then waitMs more. Prints every request the browser
// made, "REQUEST <method> <url>", and every answer it got, "RESPONSE <status> <url>", then DONE.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const config = JSON.parse(process.argv[2]);
const chromium = config.chromium;
const profile = mkdtempSync(join(tmpdir(), "nfce-chromium-"));
const browser = spawn(chromium, [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  `--user-data-dir=${profile}`, "--remote-debugging-pipe", ...(config.flags ?? []), "about:blank",
], { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
browser.stderr.on("data", () => {});
// The browser is killed at the end: its pipes may fail then, which is no failure of the test.
for (const stream of [browser.stdio[3], browser.stdio[4]]) stream.on("error", () => {});

let nextId = 1;
const pending = new Map();
const listeners = [];
let buffered = "";
browser.stdio[4].on("data", (chunk) => {
  buffered += chunk.toString("utf8");
  let end;
  while ((end = buffered.indexOf("\0")) >= 0) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (message.id && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method) {
      for (const l of listeners) l(message);
    }
  }
});
const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
  const id = nextId++;
  pending.set(id, { resolve, reject });
  browser.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loaded = (sessionId) => new Promise((resolve) => {
  const l = (m) => { if (m.method === "Page.loadEventFired" && m.sessionId === sessionId) resolve(); };
  listeners.push(l);
});

const timer = setTimeout(() => { console.error("FAIL the browser did not finish"); process.exit(1); }, 120000);
try {
  const { targetInfos } = await send("Target.getTargets");
  const page = targetInfos.find((t) => t.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: page.targetId, flatten: true });
  listeners.push((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === "Network.requestWillBeSent") console.log(`REQUEST ${m.params.request.method} ${m.params.request.url}`);
    if (m.method === "Network.responseReceived") console.log(`RESPONSE ${m.params.response.status} ${m.params.response.url}`);
  });
  await send("Page.enable", {}, sessionId);
  await send("Network.enable", {}, sessionId);
  for (const step of config.steps) {
    const done = loaded(sessionId);
    await send("Page.navigate", { url: step.url }, sessionId);
    await done;
    await sleep(step.waitMs ?? 0);
  }
  console.log("DONE");
} catch (e) {
  console.error(`FAIL ${e.message}`);
  process.exitCode = 1;
} finally {
  clearTimeout(timer);
  const exited = new Promise((r) => browser.once("exit", r));
  browser.kill("SIGKILL");
  await exited;
  try {
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch {
    // what its helper processes still write there goes with the system's temporary files
  }
}
process.exit(process.exitCode ?? 0);
