// The real embedded page in headless Chromium, served through the app's request handler, with a
// bridge double in place of the shell's.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");

const { h, open, replies, text, calls, dict } = require("./harness");

test("the bridge wait: a late bridge serves every waiting call, a missing one fails them all", async (t) => {
  await t.test("bridge after 3 s", async () => {
    const { page, ctx } = await open({ bridgeAfterMs: 3000, clock: true });
    await page.clock.runFor(3200);
    await page.waitForFunction(() => document.getElementById("pairing-code").textContent === "123 456");
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
    const cs = await calls(page);
    assert.strictEqual(cs.filter((c) => c === "cmd_mark_app_ready").length, 1);
    assert.ok(cs.indexOf("cmd_get_setup_done") < cs.indexOf("cmd_mark_app_ready"), cs.join());
    assert.ok(cs.includes("cmd_get_diag_bundle_pending"));
    assert.strictEqual(await text(page, "hub-version"), "v0.1.14");
    await ctx.close();
  });
  await t.test("no bridge", async () => {
    const { page, ctx } = await open({ bridgeAfterMs: null, clock: true });
    await page.clock.runFor(4000);
    assert.strictEqual(await text(page, "pairing-code"), "······");
    await page.clock.runFor(1200);
    const missing = await dict(page, "en", "sys.bridgeMissing");
    await page.waitForFunction(() => document.getElementById("pairing-code").textContent === "Load failed");
    assert.strictEqual(await page.getAttribute("#pairing-code", "title"), missing);
    assert.strictEqual(await page.getAttribute("#wiz-pairing-code", "title"), missing);
    assert.strictEqual(await text(page, "printer-list"), "Load failed: " + missing);
    // Later calls fail at once with the same text.
    await page.click("#btn-open-log");
    await page.waitForFunction(() => document.getElementById("log-content").textContent.startsWith("Failed to read log: "));
    assert.strictEqual(await text(page, "log-content"), "Failed to read log: " + missing);
    await ctx.close();
  });
});

test("refresh failures end the refresh; the optional service status does not", async () => {
  const cases = [
    { name: "pairing code", over: { cmd_get_pairing_code: { err: { message: "读取配对码失败" } } }, err: "读取配对码失败" },
    { name: "hub info", over: { cmd_get_hub_info: { err: "内部错误 <b>x</b>" } }, err: "内部错误 <b>x</b>" },
    { name: "printers", over: { cmd_list_configured_printers: { err: "功能尚未启用: cmd_list_configured_printers" } },
      err: "功能尚未启用: cmd_list_configured_printers" },
    { name: "setup done", over: { cmd_get_setup_done: { err: { message: "配置损坏" } } }, err: "配置损坏" }
  ];
  for (const c of cases) {
    const { page, ctx } = await open({ replies: replies(c.over) });
    await page.waitForFunction(() => window.__calls.some((x) => x.cmd === "cmd_mark_app_ready"));
    assert.strictEqual(await text(page, "pairing-code"), "Load failed", c.name);
    assert.strictEqual(await page.getAttribute("#pairing-code", "title"), c.err, c.name);
    assert.strictEqual(await text(page, "printer-list"), "Load failed: " + c.err, c.name);
    assert.strictEqual(await page.locator("#printer-list b").count(), 0, c.name);
    assert.ok(await page.isVisible("#view-status"), c.name);
    await ctx.close();
  }
  const { page, ctx } = await open({ replies: replies({
    cmd_get_hub_info: { ok: { version: "0.1.14", paired: false, ws_state: "failed" } },
    cmd_get_ws_status: { err: "无" } }) });
  await page.waitForFunction(() => window.__calls.some((x) => x.cmd === "cmd_mark_app_ready"));
  assert.strictEqual(await text(page, "pairing-code"), "123 456");
  assert.strictEqual(await text(page, "paired-state"), "Not paired");
  assert.ok(await page.isVisible("#ws-banner"));
  await ctx.close();
});

test("the service banner and the status dot follow the service state", async () => {
  const cases = [
    ["port_in_use_own", "ws.alreadyRunning"], ["port_in_use_other", "ws.portBusy"], ["failed", "ws.failed"],
    ["running", null], ["starting", null], [undefined, null]
  ];
  for (const [state, key] of cases) {
    const { page, ctx } = await open({ replies: replies({
      cmd_get_hub_info: { ok: { version: "0.1.14", paired: true, ws_state: "running" } },
      cmd_get_ws_status: { ok: state === undefined ? {} : { state } } }) });
    await page.waitForFunction(() => window.__calls.some((x) => x.cmd === "cmd_mark_app_ready"));
    const dot = await page.$eval("#status-dot", (e) => getComputedStyle(e).backgroundColor);
    if (key) {
      assert.strictEqual(await text(page, "ws-banner"), await dict(page, "en", key), state);
      assert.strictEqual(dot, "rgb(239, 68, 68)", state);
    } else {
      assert.ok(await page.isHidden("#ws-banner"), String(state));
      assert.strictEqual(dot, "rgb(34, 197, 94)", String(state));
    }
    await ctx.close();
  }
});

test("the pairing card groups six digits, copies them ungrouped and regenerates", async () => {
  const { page, ctx } = await open({ permissions: ["clipboard-read", "clipboard-write"] });
  await page.waitForFunction(() => document.getElementById("pairing-code").textContent === "123 456");
  assert.strictEqual(await text(page, "wiz-pairing-code"), "123 456");
  await page.click("#btn-copy-pair");
  await page.waitForSelector(".toast.success");
  assert.strictEqual(await page.evaluate(() => navigator.clipboard.readText()), "123456");
  await page.click("#btn-regen");
  await page.waitForFunction(() => document.getElementById("pairing-code").textContent === "654 321");
  assert.ok((await page.locator(".toast.success").allTextContents()).includes(await dict(page, "en", "wiz.regenAlert")));
  assert.strictEqual(await text(page, "btn-regen"), "Regenerate");
  assert.strictEqual(await page.isEnabled("#btn-regen"), true);
  await ctx.close();

  const odd = await open({ replies: replies({ cmd_get_pairing_code: { ok: "AB12" },
    cmd_regenerate_pairing_code: { err: { message: "<i>忙</i>" } } }) });
  await odd.page.waitForFunction(() => document.getElementById("pairing-code").textContent === "AB12");
  await odd.page.click("#btn-regen");
  await odd.page.waitForSelector(".toast.error");
  assert.strictEqual(await odd.page.locator(".toast.error").textContent(), "Could not regenerate the code: <i>忙</i>");
  assert.strictEqual(await text(odd.page, "pairing-code"), "AB12");
  await odd.ctx.close();
});

test("the logs dialog filters, highlights and never turns a line into markup", async () => {
  const lines = [
    "2026-12-19 10:00:00 [info] hub started",
    "2026-12-19 10:00:01 [warn] slow <img src=x id=injected> reply",
    "2026-12-19 10:00:02 [error] print failed: WARNING paper <b>out</b>",
    "2026-12-19 10:00:03 [error] cloud lost",
    "2026-12-19 10:00:04 [debug] tick"
  ];
  const { page, ctx } = await open({ replies: replies({ cmd_get_log_tail: { ok: lines } }) });
  await page.click("#btn-open-log");
  await page.waitForFunction(() => document.getElementById("log-path").textContent !== "");
  assert.strictEqual(await text(page, "log-path"), "Log file: /data/logs/hub.log");
  assert.strictEqual(await text(page, "log-content"), lines.join("\n"));
  assert.strictEqual(await text(page, "log-match-count"), "5 of 5 lines match");
  const tail = await page.evaluate(() => window.__calls.find((c) => c.cmd === "cmd_get_log_tail").args);
  assert.deepStrictEqual(tail, { lines: 200 });

  const cases = [
    // level, keyword, lines shown, marks
    ["all", "", [0, 1, 2, 3, 4], []],
    ["error", "warn", [2], ["WARN"]],
    ["warning", "", [1], []],
    ["info", "", [0, 4], []],
    ["all", "<b>", [2], ["<b>"]],
    ["all", "zzz", [], []]
  ];
  for (const [level, kw, want, marks] of cases) {
    await page.selectOption("#log-level", level);
    await page.fill("#log-search", kw);
    const shown = want.length ? want.map((i) => lines[i]).join("\n") : "No line matches the search";
    assert.strictEqual(await text(page, "log-content"), shown, level + " " + kw);
    assert.deepStrictEqual(await page.locator("#log-content mark").allTextContents(), marks, level + " " + kw);
    assert.strictEqual(await text(page, "log-match-count"), `${want.length} of 5 lines match`);
  }
  assert.strictEqual(await page.locator("#injected, #log-content b, #log-content img").count(), 0);
  await page.selectOption("#log-level", "all");
  await page.fill("#log-search", "warn");
  await page.screenshot({ path: path.join(h.shots, "logs.png") });
  await page.click("#btn-log-close");
  assert.ok(await page.isHidden("#log-modal"));
  await ctx.close();
});

test("diagnostics requests become consent cards, answered only by a click", async () => {
  const pending = [{ id: "r1", hours: null, note: "" }, { id: "r2", hours: 6, note: "<script>x</script> 请看打印" }];
  const { page, ctx } = await open({ replies: replies({ cmd_get_diag_bundle_pending: { ok: pending } }) });
  await page.waitForSelector(".diag-card");
  const cards = page.locator(".diag-card");
  assert.strictEqual(await cards.count(), 2);
  const desc = await dict(page, "en", "diag.desc");
  assert.strictEqual(await cards.nth(0).locator("p").first().textContent(), desc.replace("{hours}", "24"));
  assert.strictEqual(await cards.nth(0).locator(".diag-note").count(), 0);
  assert.strictEqual(await cards.nth(1).locator("p").first().textContent(), desc.replace("{hours}", "6"));
  assert.strictEqual(await cards.nth(1).locator(".diag-note").textContent(), "Note from support: <script>x</script> 请看打印");
  assert.ok(!(await calls(page)).includes("cmd_respond_diag_bundle"));
  await page.screenshot({ path: path.join(h.shots, "diag.png") });
  await cards.nth(1).locator("button.primary").click();
  await page.waitForSelector(".toast.success");
  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "cmd_respond_diag_bundle").map((c) => c.args));
  assert.deepStrictEqual(sent, [{ requestId: "r2", approved: true }]);
  await ctx.close();

  const none = await open({ replies: replies({ cmd_get_diag_bundle_pending: { ok: "not a list" } }) });
  await none.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_diag_bundle_pending"));
  assert.ok(await none.page.isHidden("#diag-bundle-area"));
  await none.ctx.close();
});

test("each of the six languages applies and is remembered across a reload", async () => {
  const ctx = await h.browser.newContext();
  const { page } = await open({ context: ctx });
  const langs = await page.evaluate(() => HUB_LANGS);
  assert.deepStrictEqual(await page.locator("#lang-select option").allTextContents(),
    ["中文", "English", "Español", "Português", "Français", "日本語"]);
  assert.strictEqual(await page.evaluate(() => document.documentElement.lang), "en");
  for (const l of langs) {
    await page.selectOption("#lang-select", l);
    await page.reload();
    await page.waitForFunction(() => window.__calls && window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
    assert.strictEqual(await page.evaluate(() => document.documentElement.lang), l);
    assert.strictEqual(await page.inputValue("#lang-select"), l);
    assert.strictEqual(await page.locator('[data-i18n="status.pairingTitle"]').textContent(),
      await dict(page, l, "status.pairingTitle"), l);
    assert.strictEqual(await page.getAttribute("#log-search", "placeholder"), await dict(page, l, "log.searchPh"), l);
    assert.strictEqual(await text(page, "paired-state"), await dict(page, l, "status.paired"), l);
  }
  await page.selectOption("#lang-select", "zh");
  await page.screenshot({ path: path.join(h.shots, "zh.png"), fullPage: true });
  await ctx.close();
  const stale = await open({ storage: { "ternvale-hub-lang": "de" } });
  assert.strictEqual(await stale.page.evaluate(() => document.documentElement.lang), "en");
  await stale.ctx.close();
});

test("the brand names the product and colours the accent", async () => {
  const { page, ctx } = await open();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  assert.strictEqual(await page.title(), "Kelvra Lumarok");
  assert.strictEqual(await text(page, "brand-short"), "Lumarok");
  assert.strictEqual(await page.getAttribute(".brand-logo", "alt"), "Kelvra Lumarok");
  assert.strictEqual(await page.$eval("#btn-wizard", (e) => getComputedStyle(e).backgroundColor), "rgb(90, 55, 226)");
  const dicts = await page.evaluate(() => JSON.stringify(HUB_I18N));
  assert.ok(!dicts.includes("Ternvale Lumarok"));
  assert.ok(await page.evaluate(() => HUB_I18N.en["ws.portBusy"].includes("Lumarok")));
  await ctx.close();
});

test("light by default, dark remembered, narrow windows shrink the code", async () => {
  const ctx = await h.browser.newContext({ viewport: { width: 1000, height: 900 } });
  const { page } = await open({ context: ctx });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.strictEqual(await bg(), "rgb(244, 246, 246)");
  assert.strictEqual(await text(page, "btn-theme"), "☾");
  await page.screenshot({ path: path.join(h.shots, "light.png"), fullPage: true });
  await page.click("#btn-theme");
  assert.strictEqual(await bg(), "rgb(16, 22, 26)");
  await page.reload();
  await page.waitForFunction(() => window.__calls && window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  assert.strictEqual(await page.getAttribute("html", "data-theme"), "dark");
  assert.strictEqual(await text(page, "btn-theme"), "☀");
  assert.strictEqual(await page.$eval("#log-content", (e) => getComputedStyle(e).backgroundColor), "rgb(28, 28, 30)");
  await page.screenshot({ path: path.join(h.shots, "dark.png"), fullPage: true });
  await ctx.close();

  const bogus = await open({ storage: { "hub-theme": "purple" } });
  assert.strictEqual(await bogus.page.getAttribute("html", "data-theme"), null);
  await bogus.ctx.close();

  const narrow = await open({ viewport: { width: 420, height: 800 } });
  await narrow.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  assert.strictEqual(await narrow.page.$eval("#pairing-code", (e) => getComputedStyle(e).fontSize), "24px");
  await narrow.page.screenshot({ path: path.join(h.shots, "narrow.png"), fullPage: true });
  await narrow.ctx.close();
});

test("setup not done brings the wizard; every block's Add device opens step 1", async () => {
  const { page, ctx } = await open({ replies: replies({ cmd_get_setup_done: { ok: false },
    cmd_discover_printers: { ok: [] } }) });
  await page.waitForSelector("#view-wizard:not([hidden])");
  await page.click('#wiz-1 [data-next="2"]');
  assert.strictEqual(await text(page, "wiz-step-num"), "2");
  await page.click('#wiz-2 [data-next="3"]');
  assert.ok(await page.isVisible("#wiz-3"));
  await page.click('#wiz-3 [data-prev="2"]');
  const discovers = (await calls(page)).filter((c) => c === "cmd_discover_printers").length;
  assert.strictEqual(discovers, 2);
  assert.strictEqual(await text(page, "wiz-summary"), "No printer selected — you can add printers later");
  await page.click('#wiz-2 [data-prev="1"]');
  await page.click('#wiz-1 [data-prev="close"]');
  await page.waitForSelector("#view-wizard:not([hidden])");
  await ctx.close();

  const done = await open({ replies: replies({ cmd_get_cratescope_state: { ok: { enabled: false } } }) });
  await done.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  const adds = await done.page.locator(".dev-add").count();
  assert.strictEqual(adds, 5);
  for (let i = 0; i < adds; i++) {
    await done.page.evaluate(() => window.hubPage.showView("status"));
    await done.page.locator(".dev-add").nth(i).click();
    assert.ok(await done.page.isVisible("#wiz-1"), String(i));
    assert.strictEqual(await text(done.page, "wiz-step-num"), "1");
  }
  await done.page.evaluate(() => window.hubPage.showView("status"));
  const toggle = done.page.locator('.dev-toggle[data-target="body-scanners"]');
  await toggle.click();
  assert.strictEqual(await toggle.getAttribute("aria-expanded"), "true");
  assert.ok(await done.page.isVisible("#body-scanners"));
  await done.ctx.close();
});

test("release notes mark the current version and the rollback target, and name poppler", async () => {
  const { page, ctx } = await open();
  await page.click("#btn-release-notes");
  await page.waitForSelector(".release-row");
  const rows = page.locator(".release-row");
  assert.deepStrictEqual(await rows.locator("strong").allTextContents(), ["v0.1.14", "v0.1.13", "v0.1.12", "v0.1.11", "v0.1.10"]);
  assert.strictEqual(await rows.nth(0).locator(".tag.filled").textContent(), "Current");
  assert.strictEqual(await rows.nth(1).locator(".tag").textContent(), "Can roll back to this");
  assert.strictEqual(await page.locator(".release-row .tag").count(), 2);
  const modal = await page.locator("#release-modal").textContent();
  assert.ok(modal.includes("poppler") && !modal.includes("PDFium"), modal);
  await page.click("#btn-release-close");
  assert.ok(await page.isHidden("#release-modal"));
  await ctx.close();
});

test("a script error shows once within three seconds, and storage off still gives light English", async () => {
  const { page, ctx } = await open();
  await page.evaluate(() => new Promise((done) => {
    setTimeout(() => { throw new Error("boom"); }, 0);
    setTimeout(() => { Promise.reject(new Error("boom")); }, 10);
    setTimeout(done, 100);
  }));
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await page.locator(".toast.error").allTextContents(), ["Something went wrong: boom"]);
  await ctx.close();

  const c2 = await h.browser.newContext();
  await c2.addInitScript(() => {
    Object.defineProperty(window, "localStorage", { get() { throw new Error("denied"); } });
  });
  const off = await open({ context: c2 });
  await off.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  assert.strictEqual(await off.page.evaluate(() => document.documentElement.lang), "en");
  assert.strictEqual(await off.page.getAttribute("html", "data-theme"), null);
  await off.page.click("#btn-theme");
  assert.strictEqual(await off.page.getAttribute("html", "data-theme"), "dark");
  await off.page.selectOption("#lang-select", "fr");
  assert.strictEqual(await off.page.evaluate(() => document.documentElement.lang), "fr");
  await c2.close();
});

test("a language change refreshes the status in the new language", async () => {
  const { page, ctx } = await open();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_mark_app_ready"));
  const before = (await calls(page)).filter((c) => c === "cmd_get_pairing_code").length;
  await page.selectOption("#lang-select", "es");
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === "cmd_get_setup_done").length > n, before);
  assert.strictEqual(await text(page, "paired-state"), "Emparejado");
  assert.strictEqual((await calls(page)).filter((c) => c === "cmd_mark_app_ready").length, 1);
  await ctx.close();
});
