// node cross_site.mjs CHROMIUM LOGIN_URL ATTACK_URL
//
// A technician's browser (headless Chromium, driven over its DevTools pipe): it opens LOGIN_URL
// (the status page, with the credentials in the URL, so the browser caches them and gets the
// session cookie), then a page of another site, ATTACK_URL, which fetches, posts a form and
// navigates to the server on its own. Waits until that page is done and prints the URLs the
// browser requested, one "REQUEST <url>" line each.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [chromium, loginUrl, attackUrl] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "nfce-chromium-"));
const browser = spawn(chromium, [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  `--user-data-dir=${profile}`, "--remote-debugging-pipe", "about:blank",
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

const timer = setTimeout(() => { console.error("FAIL the browser did not finish"); process.exit(1); }, 60000);
try {
  const { targetInfos } = await send("Target.getTargets");
  const page = targetInfos.find((t) => t.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: page.targetId, flatten: true });
  listeners.push((m) => {
    if (m.method === "Network.requestWillBeSent" && m.sessionId === sessionId) console.log(`REQUEST ${m.params.request.url}`);
  });
  await send("Page.enable", {}, sessionId);
  await send("Network.enable", {}, sessionId);
  let done = loaded(sessionId);
  await send("Page.navigate", { url: loginUrl }, sessionId);
  await done;
  done = loaded(sessionId);
  await send("Page.navigate", { url: attackUrl }, sessionId);
  await done;
  await sleep(4000);  // the page's fetch, its form and its own navigation a second later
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
