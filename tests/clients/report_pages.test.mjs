// Opens the written weekly report and session timeline in headless Chromium: the pages run
// without script errors, the recall trace lists the hot memories, and a snippet that tries to
// close the script element is shown as text and never runs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const buildDir = process.env.TAVRO_BUILD_DIR;
// The sample program places its rows relative to the real clock, so the pages use it too.
const NOW = new Date().toISOString();
const minutesAgo = (m) => new Date(Date.parse(NOW) - m * 60_000).toISOString();
const EVIL = "</script><script>window.__pwned = 1</script><img src=x onerror=\"window.__pwned=2\">";

let dir;
let browser;
let userData;

function run(program, args) {
  return execFileSync(join(buildDir, program), args, {
    encoding: "utf8",
    env: { PATH: process.env.PATH, LANG: "C.UTF-8" },
    timeout: 60_000,
  }).trim();
}

// The sample set plus one memory whose snippet is hostile, written and recalled twice today.
function writeEvents(path) {
  run("tavro_demo_events", [path]);
  const fp = "0123456789ab";
  const base = { agent_id: "codex", device_id: "dev-a1b2c3d4e5f60022" };
  const extra = [
    { ts: minutesAgo(120), call: "memory_write", ...base, written: [fp],
      written_previews: [EVIL] },
    { ts: minutesAgo(119), call: "memory_recall", ...base, retrieved: [fp],
      retrieved_previews: [EVIL], hit: true, prompt_hash: "aaaaaaaaaaaa", latency_ms: 650 },
    { ts: minutesAgo(118), call: "memory_recall", ...base, retrieved: [fp],
      retrieved_previews: [EVIL], hit: true, prompt_hash: "bbbbbbbbbbbb", latency_ms: 640 },
  ];
  const sample = readFileSync(path, "utf8");
  writeFileSync(path, sample + extra.map((r) => JSON.stringify(r)).join("\n") + "\n");
}

async function open(file) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.goto(pathToFileURL(file).href, { waitUntil: "load", timeout: 30_000 });
  return { page, errors };
}

before(async () => {
  assert.ok(buildDir, "TAVRO_BUILD_DIR must point at the build tree");
  dir = mkdtempSync(join(tmpdir(), "tavro-pages-"));
  userData = mkdtempSync(join(tmpdir(), "tavro-chromium-"));
  writeEvents(join(dir, "events.jsonl"));
  // A fresh profile directory: the persistent-context launch is how it is handed over.
  browser = await chromium.launchPersistentContext(userData, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    timeout: 60_000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  if (browser) await browser.close();
  rmSync(dir, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
});

test("weekly report renders the recall trace and keeps hostile snippets as text", async () => {
  const out = run("value_report", ["--events", join(dir, "events.jsonl"), "--now", NOW,
    "--days", "0", "--out", join(dir, "report.html")]);
  assert.equal(out, join(dir, "report.html"));
  const metrics = JSON.parse(run("value_report", ["--events", join(dir, "events.jsonl"),
    "--now", NOW, "--days", "0", "--json"]));
  const hot = metrics.mh.hot.slice(0, 8);
  assert.ok(hot.length >= 8);

  const { page, errors } = await open(out);
  const items = await page.locator("#rt-weekly li.rt-item summary").allTextContents();
  assert.deepEqual(items, hot.map((e) => e.preview));
  assert.match(await page.locator("#rt-weekly").innerText(), /本窗口被复用最多的 8 条记忆/);
  // Opening an entry shows where it came from.
  await page.locator("#rt-weekly li.rt-item summary").first().click();
  assert.match(await page.locator("#rt-weekly li.rt-item").first().innerText(), /来源 Agent：/);

  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("script").count(), 2);
  const heat = await page.locator("h2#s3 + table").innerText();
  assert.ok(heat.includes(EVIL), "the snippet is shown as text in the heat table");
  assert.ok(items.includes(EVIL), "and as text in the trace list");
  assert.equal(await page.locator("h2#s3 + table img").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("weekly report for sharing lists fingerprints only", async () => {
  // --no-preview: fingerprints instead of snippets, and nothing hostile can reach the page.
  const out = run("value_report", ["--events", join(dir, "events.jsonl"), "--now", NOW,
    "--days", "0", "--no-preview", "--out", join(dir, "shared.html")]);
  const { page, errors } = await open(out);
  const items = await page.locator("#rt-weekly li.rt-item summary").allTextContents();
  assert.ok(items.length === 8 && items.every((t) => /^指纹 [0-9a-f]{12}$/.test(t)));
  assert.equal((await page.content()).includes("onerror"), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("session timeline opens, expands and never runs a snippet", async () => {
  const out = run("timeline_view", ["--events", join(dir, "events.jsonl"), "--now", NOW,
    "--out", join(dir, "timeline.html")]);
  const { page, errors } = await open(out);
  assert.equal(await page.locator("div.sess").count(), 5);
  const recalls = page.locator("div.sess details");
  assert.equal(await recalls.count(), 16);
  const last = recalls.last();
  await last.locator("summary").click();
  assert.equal(await last.evaluate((d) => d.open), true);
  assert.ok((await last.locator("div.ev").innerText()).includes(EVIL));
  assert.match(await last.locator("summary").innerText(), /640 ms/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("script").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
