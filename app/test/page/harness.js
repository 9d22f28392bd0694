// What the page suites share: the page server, one Chromium, and a bridge double in place of the
// shell's.
"use strict";
const { before, after } = require("node:test");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const server = process.env.HUB_PAGE_SERVER;
const shots = process.env.HUB_PAGE_SHOTS || path.join(require("node:os").tmpdir(), "hub-page-shots");
if (!server) throw new Error("HUB_PAGE_SERVER names the page server program");

const h = { base: null, browser: null, shots };
let proc;

before(async () => {
  proc = spawn(server, [], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    proc.stdout.once("data", (d) => resolve(String(d).trim()));
    proc.once("exit", (c) => reject(new Error("page server ended: " + c)));
  });
  h.base = `http://127.0.0.1:${port}`;
  const exe = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  h.browser = await chromium.launch({
    executablePath: exe,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"]
  });
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  if (h.browser) await h.browser.close();
  if (proc) proc.kill();
});

// The double: answers from `replies` (command -> {ok} or {err}, a list for successive calls, or
// {hold: true} for a call that never settles), records every call, keeps the event listeners for
// `window.__emit`, and appears after `bridgeAfterMs` (never when null).
function installBridge(cfg) {
  window.__calls = [];
  window.__listeners = {};
  window.__replies = cfg.replies;
  const answer = (cmd, args) => {
    window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args || {})) });
    let r = window.__replies[cmd];
    if (Array.isArray(r)) r = r.length > 1 ? r.shift() : r[0];
    if (r === undefined) return Promise.reject("功能尚未启用: " + cmd);
    if (r.hold) return new Promise(() => {});
    return "err" in r ? Promise.reject(r.err) : Promise.resolve(r.ok);
  };
  const listen = (name, cb) => {
    (window.__listeners[name] = window.__listeners[name] || []).push(cb);
    return Promise.resolve(() => {});
  };
  window.__emit = (name, payload) => (window.__listeners[name] || []).forEach((cb) => cb(payload));
  const put = () => { window.__HUB_BRIDGE__ = { invoke: answer, listen }; };
  if (cfg.bridgeAfterMs === 0) put();
  else if (cfg.bridgeAfterMs !== null) setTimeout(put, cfg.bridgeAfterMs);
}

function replies(over) {
  return Object.assign({
    cmd_get_pairing_code: { ok: "123456" },
    cmd_get_hub_info: { ok: { version: "0.1.14", paired: true, ws_state: "running" } },
    cmd_get_ws_status: { ok: { state: "running" } },
    cmd_list_configured_printers: { ok: [] },
    cmd_get_setup_done: { ok: true },
    cmd_get_diag_bundle_pending: { ok: [] },
    cmd_mark_app_ready: { ok: null },
    cmd_regenerate_pairing_code: { ok: "654321" },
    cmd_get_log_tail: { ok: [] },
    cmd_get_log_path: { ok: "/data/logs/hub.log" },
    cmd_get_rollback_info: { ok: { available: true, version: "0.1.13" } },
    cmd_respond_diag_bundle: { ok: null }
  }, over || {});
}

async function open(opts) {
  const o = Object.assign({ bridgeAfterMs: 0, replies: replies(), viewport: { width: 1000, height: 900 } }, opts);
  const ctx = o.context || await h.browser.newContext({ viewport: o.viewport, userAgent: o.userAgent });
  if (o.permissions) await ctx.grantPermissions(o.permissions, { origin: h.base });
  const page = await ctx.newPage();
  if (o.clock) await page.clock.install(o.clock === true ? undefined : o.clock);
  if (o.fixedTime) await page.clock.setFixedTime(o.fixedTime);
  if (o.storage) await page.addInitScript((s) => { for (const k in s) localStorage.setItem(k, s[k]); }, o.storage);
  await page.addInitScript(installBridge, { bridgeAfterMs: o.bridgeAfterMs, replies: o.replies });
  await page.goto(h.base + "/index.html");
  return { page, ctx };
}

const text = (page, id) => page.locator("#" + id).textContent();
const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));
// The calls of the user's actions, without the timed polls that may run between them.
const POLLS = /^cmd_get_(update_status|cratescope_state|host_info|diag_bundle_pending)$/;
const actionCalls = async (page) => (await calls(page)).filter((c) => !POLLS.test(c));
const argsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const dict = (page, lang, key) => page.evaluate(([l, k]) => HUB_I18N[l][k], [lang, key]);
const tr = (page, key) => page.evaluate((k) => t(k), key);
const ready = (page) => page.waitForFunction(() => window.__calls && window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
const setReply = (page, cmd, r) => page.evaluate(([c, v]) => { window.__replies[c] = v; }, [cmd, r]);

module.exports = { h, open, replies, text, calls, actionCalls, argsOf, dict, tr, ready, setReply, shots };
