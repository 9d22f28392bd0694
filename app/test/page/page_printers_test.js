// The printers block, the device detail and the setup wizard in Chromium, through the bridge double.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { h, open, replies, text, calls, actionCalls, argsOf, dict, tr, ready, setReply } = require("./harness");

const ZEBRA = { device_id: "usb:zebra1", name: "Zebra ZD421", model: "ZD421", connection: "usb", address: "USB001",
  kind: "label", is_default: true, is_default_document: false, paper: { w_in: 4, h_in: 6 } };
const HP = { device_id: "spool:hp", name: "HP <b>Pro</b> M404", model: "", connection: "spooler", address: "HP_M404",
  kind: "document", is_default: true, is_default_document: false, paper: { w_in: 8.27, h_in: 11.69 } };
const ROLLO = { device_id: "net:10.0.0.9:9100", name: "Rollo X1040", model: "X1040", connection: "network",
  address: "10.0.0.9", kind: "label", is_default: false, is_default_document: false, paper: { w_in: 2.25, h_in: 1.25 } };
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36";

async function withPrinters(list, over, opts) {
  // Wide enough for every row's one-line form in English.
  const r = open(Object.assign({ replies: replies(Object.assign({ cmd_list_configured_printers: { ok: list } }, over)),
    viewport: { width: 1280, height: 900 } }, opts));
  const o = await r;
  await ready(o.page);
  await o.page.click('.dev-toggle[data-target="body-printers"]');
  return o;
}
const row = (page, id) => page.locator(`.printer-row[data-device-id="${id}"]`);
const toasts = (page, kind) => page.locator(".toast." + kind).allTextContents();
const isCompact = (page) => page.$eval("#printer-list", (e) => e.classList.contains("compact"));
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test("the block draws two groups with their tags and only the missing default buttons", async () => {
  const { page, ctx } = await withPrinters([ZEBRA, HP, ROLLO]);
  assert.strictEqual(await text(page, "printer-count"), " (3)");
  assert.deepStrictEqual(await page.locator("#printer-list .group-title").allTextContents(),
    ["Label Printer (2)", "Regular Printer (1)"]);
  const zebra = row(page, ZEBRA.device_id);
  assert.strictEqual(await zebra.locator(".p-conn").textContent(), "usb · USB001");
  assert.deepStrictEqual(await zebra.locator(".printer-main .tag").allTextContents(), ["Label Printer", "Default"]);
  // A document printer carrying only the label default flag has no tag and offers its button.
  const hp = row(page, HP.device_id);
  assert.strictEqual(await hp.locator(".p-name").textContent(), "HP <b>Pro</b> M404");
  assert.strictEqual(await page.locator("#printer-list b").count(), 0);
  assert.deepStrictEqual(await hp.locator(".printer-main .tag").allTextContents(), ["Regular Printer"]);
  const hpButtons = await hp.locator(".printer-actions button").allTextContents();
  assert.deepStrictEqual(hpButtons, [await tr(page, "status.setDefaultDocument"), await tr(page, "status.changeToLabel"),
    await tr(page, "status.testPrint")]);
  const zButtons = await zebra.locator(".printer-actions button").allTextContents();
  assert.deepStrictEqual(zButtons, [await tr(page, "status.changeToDocument"), await tr(page, "status.testPrint")]);
  assert.deepStrictEqual(await row(page, ROLLO.device_id).locator(".printer-actions button").allTextContents(),
    [await tr(page, "status.setDefaultLabel"), await tr(page, "status.changeToDocument"), await tr(page, "status.testPrint")]);
  assert.strictEqual(await text(page, "sum-printers"), "· Zebra ZD421");
  // Paper presets by type; the current size is selected, a size off the list comes second.
  const opts = (id) => row(page, id).locator(".printer-actions .paper-select option").evaluateAll((os) => os.map((o) => o.value));
  assert.deepStrictEqual(await opts(HP.device_id), ["", "8.5x11", "8.27x11.69", "__custom__"]);
  assert.deepStrictEqual(await opts(ROLLO.device_id), ["", "2.25x1.25", "4x6", "4x3", "3x2", "2x1", "__custom__"]);
  assert.strictEqual(await row(page, HP.device_id).locator(".printer-actions .paper-select").inputValue(), "8.27x11.69");
  await ctx.close();

  const cases = [[[], "status.noDevices", ""], [[ZEBRA], "status.groupEmptyDocument", " (1)"], [[HP], "status.groupEmptyLabel", " (1)"]];
  for (const [list, key, count] of cases) {
    const o = await withPrinters(list);
    assert.ok((await text(o.page, "printer-list")).includes(await tr(o.page, key)), key);
    assert.strictEqual(await text(o.page, "printer-count"), count);
    await o.ctx.close();
  }
});

// Whether the wide form would cut a name or a tag, or run a row past its box.
function wideCuts() {
  const box = document.getElementById("printer-list");
  const was = box.classList.contains("compact");
  box.classList.remove("compact");
  const cut = Array.from(box.querySelectorAll(".printer-line")).filter((l) => {
    const n = l.querySelector(".p-name").getBoundingClientRect();
    const main = l.querySelector(".printer-main");
    return l.scrollWidth > l.clientWidth + 1 || main.scrollWidth > main.clientWidth + 1 ||
      n.right > main.getBoundingClientRect().right + 1;
  }).length;
  box.classList.toggle("compact", was);
  return cut;
}

test("rows go compact exactly when the wide form would cut something, in each language", async () => {
  const long = Object.assign({}, ROLLO, { device_id: "net:long", name: "Warehouse 3 shipping desk left label printer" });
  for (const lang of ["en", "zh", "fr", "ja", "es"]) {
    const { page, ctx } = await withPrinters([ZEBRA, HP], {}, { storage: { "ternvale-hub-lang": lang },
      viewport: { width: 1400, height: 900 } });
    for (const w of [1400, 1100, 900, 700, 560, 380, 1400]) {
      await page.setViewportSize({ width: w, height: 900 });
      await settle(page);
      await settle(page);
      const [compact, cuts] = [await isCompact(page), await page.evaluate(wideCuts)];
      assert.strictEqual(compact, cuts > 0, `${lang} ${w}`);
      assert.strictEqual(await page.locator(".printer-row .menu-btn:visible").count(), compact ? 2 : 0, `${lang} ${w}`);
      if (w === 1400 && lang === "en") assert.ok(!compact, "English fits on one line at 1400");
      if (w === 380) assert.ok(compact, `${lang} at 380`);
    }
    if (lang === "en" || lang === "zh") {
      await page.setViewportSize({ width: 1400, height: 900 });
      await settle(page);
      await page.locator("#block-printers").screenshot({ path: path.join(h.shots, `printers-wide-${lang}.png`) });
      await page.setViewportSize({ width: 560, height: 900 });
      await settle(page);
      await page.locator("#block-printers").screenshot({ path: path.join(h.shots, `printers-compact-${lang}.png`) });
    }
    await ctx.close();
  }
  // A name too long for one line switches every row at a width where the others would fit.
  const { page, ctx } = await withPrinters([ZEBRA, HP, long], {}, { viewport: { width: 1400, height: 900 } });
  await settle(page);
  assert.ok(await isCompact(page));
  await ctx.close();
});

test("the compact menu opens under its button, one at a time, and closes outside or on scroll", async () => {
  const { page, ctx } = await withPrinters([ZEBRA, HP, ROLLO], { cmd_set_default_label_printer: { ok: [ZEBRA, HP, ROLLO] } },
    { viewport: { width: 480, height: 900 } });
  await page.waitForFunction(() => document.getElementById("printer-list").classList.contains("compact"));
  const btn = row(page, ROLLO.device_id).locator(".menu-btn");
  assert.strictEqual(await btn.textContent(), (await tr(page, "status.actions")) + " ▾");
  await btn.click();
  const menu = row(page, ROLLO.device_id).locator(".action-menu");
  assert.ok(await menu.isVisible());
  const [b, m, vw] = await Promise.all([btn.boundingBox(), menu.boundingBox(), page.evaluate(() => document.documentElement.clientWidth)]);
  assert.ok(Math.abs(m.y - (b.y + b.height + 4)) < 1, JSON.stringify([b, m]));
  assert.ok(Math.abs(m.x + m.width - (vw - Math.max(4, vw - (b.x + b.width)))) < 1, JSON.stringify([b, m, vw]));
  assert.deepStrictEqual(await menu.locator("button").allTextContents(), [await tr(page, "status.setDefaultLabel"),
    await tr(page, "status.changeToDocument"), await tr(page, "status.testPrint")]);
  await row(page, ZEBRA.device_id).locator(".menu-btn").click();
  assert.strictEqual(await page.locator(".action-menu:visible").count(), 1);
  await page.mouse.click(5, 5);
  assert.strictEqual(await page.locator(".action-menu:visible").count(), 0);
  assert.ok(await page.isHidden("#device-modal"));
  await btn.click();
  await page.$eval("#printer-list", (e) => e.dispatchEvent(new Event("scroll")));
  assert.strictEqual(await page.locator(".action-menu:visible").count(), 0);
  // A click in the menu starts the action and closes the menu, without opening the detail.
  await btn.click();
  await menu.locator("button").first().click();
  await page.waitForSelector(".toast.success");
  assert.deepStrictEqual(await argsOf(page, "cmd_set_default_label_printer"), [{ deviceId: ROLLO.device_id }]);
  assert.strictEqual(await page.locator(".action-menu:visible").count(), 0);
  assert.ok(await page.isHidden("#device-modal"));
  await ctx.close();
});

test("the paper prompt takes width x height, a multiplication sign and blanks, and nothing else", async () => {
  const cases = [
    // answer, value sent (null: nothing sent), invalid message shown
    ["4 × 6", [4, 6], false], ["8.5x11", [8.5, 11], false], [" 3.25 x 2 ", [3.25, 2], false], ["4X6", null, true],
    ["4x", null, true], ["x6", null, true], ["4x6x1", null, true], ["-4x6", null, true], ["", null, true],
    ["2.25x1.25", null, false], [null, null, false]
  ];
  const { page, ctx } = await withPrinters([ROLLO], {
    cmd_get_paper_change_impact: { ok: { cloud_unfit: 0, spool_pending: 0 } }, cmd_set_printer_paper: { ok: [ROLLO] } });
  const sel = row(page, ROLLO.device_id).locator(".printer-actions .paper-select");
  let answer;
  page.on("dialog", (d) => {
    assert.strictEqual(d.type(), "prompt");
    assert.strictEqual(d.defaultValue(), "2.25x1.25");
    return answer === null ? d.dismiss() : d.accept(answer);
  });
  for (const [a, want, invalid] of cases) {
    await page.evaluate(() => { window.__calls.length = 0; document.getElementById("toast-wrap").textContent = ""; });
    answer = a;
    await sel.selectOption("__custom__");
    if (want) {
      await page.waitForSelector("#confirm-modal:not([hidden])");
      assert.strictEqual(await text(page, "confirm-message"),
        (await tr(page, "status.paperConfirm")).replace("{name}", ROLLO.name).replace("{paper}", `${want[0]}x${want[1]}`), a);
      await page.click("#btn-confirm-ok");
      await page.waitForSelector(".toast.success");
      assert.deepStrictEqual(await argsOf(page, "cmd_set_printer_paper"), [{ deviceId: ROLLO.device_id, wIn: want[0], hIn: want[1] }], a);
      assert.deepStrictEqual(await argsOf(page, "cmd_get_paper_change_impact"), [{ deviceId: ROLLO.device_id, wIn: want[0], hIn: want[1] }]);
    } else {
      await page.waitForTimeout(50);
      assert.deepStrictEqual(await actionCalls(page), [], String(a));
      assert.deepStrictEqual(await toasts(page, "error"), invalid ? [await tr(page, "status.paperCustomInvalid")] : [], String(a));
      assert.strictEqual(await sel.inputValue(), "2.25x1.25", String(a));
    }
  }
  await ctx.close();
});

test("the paper confirmation carries the impact warnings in their order", async () => {
  const cases = [
    [{ ok: { cloud_unfit: 2, spool_pending: 0 } }, ["cloud"]],
    [{ ok: { cloud_unfit: 2, spool_pending: null } }, ["cloud", "unknown"]],
    [{ ok: { cloud_unfit: 0, spool_pending: 3 } }, ["spool"]],
    [{ ok: { cloud_unfit: 1, spool_pending: 5 } }, ["cloud", "spool"]],
    [{ ok: { cloud_unfit: null, spool_pending: 0 } }, ["unknown"]],
    [{ ok: { cloud_unfit: 0, spool_pending: 0 } }, []],
    [{ err: "云端不可达" }, ["unknown"]]
  ];
  for (const [impact, want] of cases) {
    const { page, ctx } = await withPrinters([ZEBRA], { cmd_get_paper_change_impact: impact,
      cmd_set_printer_paper: { ok: [ZEBRA] } });
    const sel = row(page, ZEBRA.device_id).locator(".printer-actions .paper-select");
    await sel.selectOption("4x3");
    await page.waitForSelector("#confirm-modal:not([hidden])");
    const r = impact.ok || {};
    const parts = { cloud: (await tr(page, "status.paperWarnCloud")).replace("{n}", r.cloud_unfit),
      spool: (await tr(page, "status.paperWarnSpool")).replace("{n}", r.spool_pending), unknown: await tr(page, "status.paperWarnUnknown") };
    const head = (await tr(page, "status.paperConfirm")).replace("{name}", ZEBRA.name).replace("{paper}", "4x3");
    assert.strictEqual(await text(page, "confirm-message"), [head].concat(want.map((w) => parts[w])).join(" "), JSON.stringify(impact));
    // Cancel restores the select and changes nothing.
    await page.click("#btn-confirm-cancel");
    assert.strictEqual(await sel.inputValue(), "4x6");
    assert.ok(!(await calls(page)).includes("cmd_set_printer_paper"));
    await ctx.close();
  }
});

test("clearing the paper asks nothing; a failed change reports and restores the select", async () => {
  const cleared = Object.assign({}, ZEBRA, { paper: null });
  const { page, ctx } = await withPrinters([ZEBRA], { cmd_set_printer_paper: [{ ok: [cleared] }, { err: "配置只读" }],
    cmd_get_paper_change_impact: { ok: { cloud_unfit: 0, spool_pending: 0 } } });
  await row(page, ZEBRA.device_id).locator(".printer-actions .paper-select").selectOption("");
  await page.waitForSelector(".toast.success");
  assert.deepStrictEqual(await toasts(page, "success"), ["Loaded paper set to Not declared"]);
  assert.ok(!(await calls(page)).includes("cmd_get_paper_change_impact"));
  assert.deepStrictEqual(await argsOf(page, "cmd_set_printer_paper"), [{ deviceId: ZEBRA.device_id, wIn: null, hIn: null }]);
  const sel = row(page, ZEBRA.device_id).locator(".printer-actions .paper-select");
  assert.strictEqual(await sel.inputValue(), "");
  await sel.selectOption("4x6");
  await page.click("#btn-confirm-ok");
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await toasts(page, "error"), ["Could not change the paper: 配置只读"]);
  assert.strictEqual(await sel.inputValue(), "");
  await ctx.close();
});

test("a test print gives up waiting after 30 s on a label printer and 125 s on a document printer", async () => {
  for (const [p, limit] of [[ZEBRA, 30000], [HP, 125000]]) {
    const { page, ctx } = await withPrinters([p], { cmd_test_print: { hold: true } }, { clock: true });
    const btn = row(page, p.device_id).locator(".printer-actions button", { hasText: "Test print" });
    await btn.click();
    assert.strictEqual(await text(page, "confirm-message"),
      (await tr(page, p.kind === "document" ? "test.confirmDocument" : "test.confirm")).replace("{name}", p.name));
    await page.click("#btn-confirm-ok");
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_test_print"));
    const sending = row(page, p.device_id).locator(".printer-actions button", { hasText: await tr(page, "test.sending") });
    assert.ok(await sending.isDisabled());
    await page.clock.runFor(limit - 1000);
    assert.deepStrictEqual(await toasts(page, "error"), [], p.name);
    assert.ok(await sending.isDisabled());
    await page.clock.runFor(1500);
    await page.waitForSelector(".toast.error");
    assert.deepStrictEqual(await toasts(page, "error"), [(await tr(page, "test.fail")) + (await tr(page, "test.timeout"))]);
    assert.ok(await btn.isEnabled());
    await ctx.close();
  }
  const ok = await withPrinters([ZEBRA], { cmd_test_print: { ok: null } }, { clock: true });
  await row(ok.page, ZEBRA.device_id).locator(".printer-actions button", { hasText: "Test print" }).click();
  await ok.page.click("#btn-confirm-ok");
  await ok.page.waitForSelector(".toast.success");
  assert.deepStrictEqual(await toasts(ok.page, "success"), [await tr(ok.page, "test.sent")]);
  await ok.page.clock.runFor(31000);
  assert.deepStrictEqual(await toasts(ok.page, "error"), []);
  await ok.ctx.close();
});

test("the driver hint follows a WinUSB failure under Windows, and the next good test print clears it", async () => {
  const winusb = { err: "USB_DRIVER_WINUSB_REQUIRED: 需要 WinUSB 驱动" };
  const { page, ctx } = await withPrinters([ZEBRA, HP], { cmd_test_print: [winusb, { ok: null }] }, { userAgent: WINDOWS_UA });
  assert.strictEqual(await page.locator(".driver-hint").count(), 0);
  const test = () => row(page, ZEBRA.device_id).locator(".printer-actions button", { hasText: "Test print" }).click();
  await test();
  await page.click("#btn-confirm-ok");
  await page.waitForSelector(".driver-hint");
  assert.deepStrictEqual(await toasts(page, "error"), ["Test print failed: USB_DRIVER_WINUSB_REQUIRED: 需要 WinUSB 驱动"]);
  const hint = row(page, ZEBRA.device_id).locator(".driver-hint");
  assert.strictEqual(await hint.textContent(),
    (await tr(page, "driver.hint")) + (await tr(page, "driver.hintLink")) + (await tr(page, "driver.hintAfter")));
  const link = hint.locator("a");
  assert.strictEqual(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("href"), /^https:\/\//);
  assert.strictEqual(await page.evaluate(() => localStorage.getItem("ternvale.hub.driverHint.usb:zebra1")), "1");
  // The detail shows it too; a click on the link opens no detail.
  await row(page, ZEBRA.device_id).locator(".p-name").click();
  assert.strictEqual(await page.locator("#device-detail .driver-hint").count(), 1);
  await page.click("#btn-device-close");
  await page.$eval(".printer-row .driver-hint a", (a) => { a.addEventListener("click", (e) => e.preventDefault()); a.click(); });
  assert.ok(await page.isHidden("#device-modal"));
  await test();
  await page.click("#btn-confirm-ok");
  await page.waitForSelector(".toast.success");
  assert.strictEqual(await page.locator("#printer-list .driver-hint").count(), 0);
  assert.strictEqual(await page.evaluate(() => localStorage.getItem("ternvale.hub.driverHint.usb:zebra1")), null);
  await ctx.close();

  // Elsewhere than Windows, and on a printer that is not on USB, the stored flag shows nothing.
  const flags = { "ternvale.hub.driverHint.usb:zebra1": "1", "ternvale.hub.driverHint.spool:hp": "1" };
  const linux = await withPrinters([ZEBRA, HP], {}, { storage: flags });
  assert.strictEqual(await linux.page.locator(".driver-hint").count(), 0);
  await linux.ctx.close();
  const win = await withPrinters([ZEBRA, HP], {}, { storage: flags, userAgent: WINDOWS_UA });
  assert.strictEqual(await win.page.locator(".driver-hint").count(), 1);
  await win.ctx.close();
});

test("the device detail shows its printer, acts on it, and gives up when it is gone", async () => {
  const docHp = Object.assign({}, HP, { kind: "label", is_default: false });
  const { page, ctx } = await withPrinters([ZEBRA, HP], {
    cmd_set_printer_kind: { ok: [ZEBRA, Object.assign({}, HP, { kind: "label", is_default: false })] },
    cmd_set_default_label_printer: { ok: [docHp] },
    cmd_remove_printer: [{ err: "<i>忙</i>" }, { ok: [ZEBRA] }] });
  await row(page, HP.device_id).locator(".p-name").click();
  const rows = await page.locator("#device-detail .kv").evaluateAll((ks) => ks.map((k) => k.textContent));
  assert.deepStrictEqual(rows, ["Name" + HP.name, "Model—", "Connectionspooler", "AddressHP_M404", "TypeRegular Printer",
    "Default document printerNo", "StatusConfigured"].map((s) => s), rows.join("|"));
  assert.strictEqual(await text(page, "btn-device-kind"), await tr(page, "status.changeToLabel"));
  // Changing the type of a printer that carried a default reports the cleared mark and redraws the detail.
  await page.click("#btn-device-kind");
  await page.waitForSelector(".toast.success");
  assert.deepStrictEqual(await toasts(page, "success"),
    [(await tr(page, "status.kindChanged")) + (await tr(page, "status.kindDefaultCleared"))]);
  assert.strictEqual(await text(page, "btn-device-kind"), await tr(page, "status.changeToDocument"));
  assert.ok((await text(page, "device-detail")).includes("TypeLabel Printer"));
  // A failed removal keeps the dialog open; the second one closes it.
  await page.click("#btn-device-remove");
  assert.strictEqual(await text(page, "confirm-message"), (await tr(page, "device.removeConfirm")).replace("{name}", HP.name));
  await page.click("#btn-confirm-ok");
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await toasts(page, "error"), [(await tr(page, "device.removeFail")) + "<i>忙</i>"]);
  assert.ok(await page.isVisible("#device-modal"));
  assert.ok(await page.isEnabled("#btn-device-remove"));
  await page.click("#btn-device-remove");
  await page.click("#btn-confirm-ok");
  await page.waitForSelector("#device-modal[hidden]", { state: "attached" });
  assert.ok((await toasts(page, "success")).includes((await tr(page, "device.removed")).replace("{name}", HP.name)));
  assert.strictEqual(await text(page, "printer-count"), " (1)");
  // Open on the Zebra, then another action leaves it out of the list: each button reports and closes.
  await row(page, ZEBRA.device_id).locator(".p-name").click();
  await setReply(page, "cmd_set_printer_kind", { ok: [] });
  await page.click("#btn-device-kind");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_set_printer_kind"));
  await page.waitForSelector(".toast.success >> nth=-1");
  for (const id of ["btn-device-test", "btn-device-kind", "btn-device-remove"]) {
    await page.$eval("#device-modal", (m) => { m.hidden = false; });
    const before = (await calls(page)).filter((c) => c === "cmd_get_pairing_code").length;
    await page.click("#" + id);
    assert.ok(await page.isHidden("#device-modal"), id);
    assert.ok((await toasts(page, "error")).includes(await tr(page, "test.deviceGone")), id);
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === "cmd_get_pairing_code").length > n, before);
  }
  await ctx.close();
});

test("set default disables its button, draws the returned list and reports", async () => {
  const after = [Object.assign({}, ZEBRA, { is_default: false }), Object.assign({}, ROLLO, { is_default: true }), HP];
  const { page, ctx } = await withPrinters([ZEBRA, ROLLO, HP], {
    cmd_set_default_label_printer: { ok: after }, cmd_set_default_document_printer: { err: "无权限" } });
  await row(page, ROLLO.device_id).locator(".printer-actions button", { hasText: await tr(page, "status.setDefaultLabel") }).click();
  await page.waitForSelector(".toast.success");
  assert.deepStrictEqual(await toasts(page, "success"), [await tr(page, "status.defaultLabelSet")]);
  assert.deepStrictEqual(await row(page, ROLLO.device_id).locator(".printer-main .tag").allTextContents(), ["Label Printer", "Default"]);
  assert.strictEqual(await text(page, "sum-printers"), "· Rollo X1040");
  await row(page, HP.device_id).locator(".printer-actions button", { hasText: await tr(page, "status.setDefaultDocument") }).click();
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await toasts(page, "error"), [(await tr(page, "status.setDefaultDocumentFail")) + "无权限"]);
  await ctx.close();
});

// ---- Wizard ----------------------------------------------------------------------------------

const FOUND = [
  { device_id: "usb:zebra1", name: "Zebra ZD421", connection: "usb", address: "USB001", kind: "label" },
  { device_id: "net:10.0.0.7:9100", name: "Brother QL thermal", connection: "network", address: "10.0.0.7" },
  { device_id: "spool:canon", name: "Canon iR <img src=x>", connection: "spooler", address: "Canon", kind: "other" },
  { device_id: "spool:hp", name: "HP <b>Pro</b> M404", connection: "spooler", address: "HP_M404", kind: "document" }
];

async function wizard(over, opts) {
  const o = await open(Object.assign({ replies: replies(Object.assign({ cmd_get_setup_done: { ok: false },
    cmd_discover_printers: { ok: FOUND }, cmd_register_printer: { ok: null }, cmd_prune_unselected_printers: { ok: null },
    cmd_complete_setup: { ok: null } }, over)) }, opts));
  await ready(o.page);
  await o.page.waitForSelector("#view-wizard:not([hidden])");
  await o.page.click('#wiz-1 [data-next="2"]');
  await o.page.waitForSelector("#wiz-discover-list .wiz-row, #wiz-discover-list:not(:empty)");
  await o.page.waitForFunction(() => document.getElementById("wiz-discover-list").textContent !== t("wiz.searching"));
  return o;
}
const wrow = (page, i) => page.locator("#wiz-discover-list .wiz-row").nth(i);
const picked = (page, i) => wrow(page, i).locator(".kind-opt.selected").getAttribute("data-kind");
const summary = (page) => page.locator("#wiz-summary .wiz-sum-row").allTextContents();

test("discovery lists configured printers first, ticked, with their types guessed or kept", async () => {
  const { page, ctx } = await wizard({ cmd_list_configured_printers: { ok: [HP] } });
  const names = await page.locator("#wiz-discover-list .wiz-row-name strong").allTextContents();
  assert.deepStrictEqual(names, [HP.name, "Zebra ZD421", "Brother QL thermal", "Canon iR <img src=x>"]);
  assert.strictEqual(await page.locator("#wiz-discover-list img").count(), 0);
  assert.deepStrictEqual(await page.locator('#wiz-discover-list input[type="checkbox"]').evaluateAll((b) => b.map((x) => x.checked)),
    [true, false, false, false]);
  // HP's record says document; Brother has no type and its name says label; Canon's "other" falls to the guess.
  assert.deepStrictEqual([await picked(page, 0), await picked(page, 1), await picked(page, 2), await picked(page, 3)],
    ["document", "label", "label", "document"]);
  assert.ok(await wrow(page, 0).locator('input[type="radio"]').isChecked(), "HP's label default flag carries over");
  assert.ok(await page.isHidden("#winusb-warn"));

  await page.screenshot({ path: path.join(h.shots, "wizard-discover.png"), fullPage: true });
  // Tick, default and type rules.
  await wrow(page, 1).locator('input[type="checkbox"]').check();
  await wrow(page, 1).locator('input[type="radio"]').check();
  const radios = () => page.locator('#wiz-discover-list input[type="radio"]').evaluateAll((b) => b.map((x) => x.checked));
  assert.deepStrictEqual(await radios(), [false, true, false, false]);
  await wrow(page, 3).locator('input[type="radio"]').click();
  assert.deepStrictEqual(await radios(), [false, true, false, false], "an unticked printer's radio changes nothing");
  await wrow(page, 2).locator('.kind-opt[data-kind="document"]').click();
  await wrow(page, 1).locator('.kind-opt[data-kind="document"]').click();
  assert.deepStrictEqual([await picked(page, 1), await picked(page, 2)], ["document", "document"]);
  // A rescan keeps the choices, ticks the configured printer again and keeps the selection.
  await wrow(page, 0).locator('input[type="checkbox"]').uncheck();
  await page.click("#btn-rescan");
  await page.waitForFunction(() => document.querySelectorAll("#wiz-discover-list .wiz-row").length === 4);
  assert.strictEqual(await text(page, "btn-rescan"), await tr(page, "wiz.rescan"));
  assert.deepStrictEqual([await picked(page, 1), await picked(page, 2)], ["document", "document"]);
  assert.deepStrictEqual(await page.locator('#wiz-discover-list input[type="checkbox"]').evaluateAll((b) => b.map((x) => x.checked)),
    [true, true, false, false]);
  await page.click('#wiz-2 [data-next="3"]');
  assert.deepStrictEqual(await summary(page), ["Zebra ZD421 (Default) · Regular Printer", HP.name + " · Regular Printer"]);
  assert.ok(await page.isHidden("#wiz-removals"));
  await page.screenshot({ path: path.join(h.shots, "wizard-summary.png"), fullPage: true });
  await ctx.close();
});

test("discovery failures and the WinUSB box", async () => {
  const cases = [
    [{ cmd_discover_printers: { err: "mDNS 超时" } }, ["wiz.searchFail", "mDNS 超时"]],
    [{ cmd_list_configured_printers: [{ ok: [] }, { err: "配置损坏" }] }, ["status.loadFailPrefix", "配置损坏"]],
    [{ cmd_discover_printers: { ok: [] } }, ["wiz.noFound", ""]]
  ];
  for (const [over, want] of cases) {
    const { page, ctx } = await wizard(over);
    assert.strictEqual(await text(page, "wiz-discover-list"), (await tr(page, want[0])) + want[1]);
    await ctx.close();
  }
  const win = await wizard({}, { userAgent: WINDOWS_UA });
  await win.page.waitForSelector("#winusb-warn:not([hidden])", { state: "attached" });
  await win.page.click('#wiz-2 [data-next="3"]');
  assert.ok(await win.page.isVisible("#winusb-warn"));
  await win.page.click("#btn-zadig");
  assert.deepStrictEqual(await toasts(win.page, "success"), [await tr(win.page, "wiz.zadigAlert")]);
  await win.ctx.close();
});

test("manual addresses: four parts up to 255, an optional port of up to five digits", async () => {
  const cases = [
    ["192.168.1.50", "net:192.168.1.50:9100"], [" 10.0.0.5:6101 ", "net:10.0.0.5:6101"], ["192.168.1.256", null],
    ["192.168.1.50:", null], ["192.168.1", null], ["192.168.1.50:123456", null], ["printer.local", null],
    ["1.2.3.4.5", null], ["192.168.01.5:9100", "net:192.168.01.5:9100"], ["", undefined]
  ];
  const { page, ctx } = await wizard({ cmd_discover_printers: { ok: [] } });
  await page.locator('#manual-kind-picker .kind-opt[data-kind="document"]').click();
  const added = [];
  for (const [input, id] of cases) {
    await page.evaluate(() => { window.__calls.length = 0; document.getElementById("toast-wrap").textContent = ""; });
    await page.fill("#manual-ip", input);
    await page.click("#btn-manual-add");
    if (id) {
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_list_configured_printers"));
      assert.strictEqual(await page.inputValue("#manual-ip"), "", input);
      added.push(`Network printer ${input.trim()} · Regular Printer`);
    } else {
      assert.deepStrictEqual(await actionCalls(page), [], input);
      assert.deepStrictEqual(await toasts(page, "error"), id === null ? [await tr(page, "wiz.invalidIp")] : [], input);
    }
  }
  await page.click('#wiz-2 [data-next="3"]');
  assert.deepStrictEqual(await summary(page), added);
  await setReply(page, "cmd_get_setup_done", { ok: true });
  await page.click("#btn-finish");
  await page.waitForSelector("#view-status:not([hidden])");
  assert.deepStrictEqual((await argsOf(page, "cmd_register_printer")).map((a) => [a.deviceId, a.kind, a.isDefault]),
    cases.filter((c) => c[1]).map((c) => [c[1], "document", false]));
  await ctx.close();
});

test("a print queue typed by its name registers as a spooler document printer", async () => {
  const { page, ctx } = await wizard({ cmd_discover_printers: { ok: [] } });
  for (const input of ["  Office ", ""]) {
    await page.evaluate(() => { window.__calls.length = 0; });
    await page.fill("#manual-queue", input);
    await page.click("#btn-queue-add");
    if (input) {
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_list_configured_printers"));
      assert.strictEqual(await page.inputValue("#manual-queue"), "");
    } else {
      assert.deepStrictEqual(await actionCalls(page), []);
    }
  }
  await page.click('#wiz-2 [data-next="3"]');
  assert.deepStrictEqual(await summary(page), ["Print queue Office · Regular Printer"]);
  await setReply(page, "cmd_get_setup_done", { ok: true });
  await page.click("#btn-finish");
  await page.waitForSelector("#view-status:not([hidden])");
  assert.deepStrictEqual((await argsOf(page, "cmd_register_printer")).map((a) => [a.deviceId, a.kind, a.isDefault]),
    [["spooler:Office", "document", false]]);
  await ctx.close();
});

test("Done registers in order, keeps printers registered meanwhile from the prune, and completes", async () => {
  const KEPT_AWAY = { device_id: "net:10.0.0.33:9100", name: "Added from the browser", kind: "label", connection: "network" };
  const { page, ctx } = await wizard({ cmd_list_configured_printers: [{ ok: [ZEBRA, HP] }, { ok: [ZEBRA, HP] },
    { ok: [ZEBRA, HP, KEPT_AWAY] }, { ok: [ZEBRA] }] });
  await wrow(page, 1).locator('input[type="checkbox"]').uncheck(); // HP
  await wrow(page, 2).locator('input[type="checkbox"]').check(); // Brother
  await page.click('#wiz-2 [data-next="3"]');
  assert.deepStrictEqual(await page.locator("#wiz-removals").textContent(), (await tr(page, "wiz.removeTitle")) + HP.name);
  await page.evaluate(() => { window.__calls.length = 0; });
  await setReply(page, "cmd_get_setup_done", { ok: true });
  await page.click("#btn-finish");
  await page.waitForSelector("#view-status:not([hidden])");
  const cs = await calls(page);
  const order = cs.filter((c) => /register|prune|complete|list_configured_printers/.test(c)).slice(0, 5);
  assert.deepStrictEqual(order, ["cmd_register_printer", "cmd_register_printer", "cmd_list_configured_printers",
    "cmd_prune_unselected_printers", "cmd_complete_setup"]);
  assert.deepStrictEqual(await argsOf(page, "cmd_register_printer"), [
    { deviceId: ZEBRA.device_id, name: ZEBRA.name, isDefault: true, kind: "label" },
    { deviceId: "net:10.0.0.7:9100", name: "Brother QL thermal", isDefault: false, kind: "label" }]);
  assert.deepStrictEqual(await argsOf(page, "cmd_prune_unselected_printers"),
    [{ keepIds: [ZEBRA.device_id, "net:10.0.0.7:9100", KEPT_AWAY.device_id] }]);
  assert.strictEqual(await text(page, "btn-finish"), await tr(page, "wiz.done"));
  await ctx.close();
});

test("Done without a discovery pass does not prune; a failure keeps step 3 and what was registered", async () => {
  const { page, ctx } = await open({ replies: replies({ cmd_get_setup_done: { ok: false }, cmd_register_printer: { ok: null },
    cmd_complete_setup: { ok: null } }) });
  await ready(page);
  await page.evaluate(() => window.hubPage.wizGo(3));
  await page.click("#btn-finish");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_complete_setup"));
  assert.ok(!(await calls(page)).includes("cmd_prune_unselected_printers"));
  await ctx.close();

  const fail = await wizard({ cmd_list_configured_printers: { ok: [ZEBRA, HP] },
    cmd_register_printer: [{ ok: null }, { err: "磁盘已满" }] });
  await fail.page.click('#wiz-2 [data-next="3"]');
  await fail.page.click("#btn-finish");
  await fail.page.waitForSelector("#wiz-finish-err:not([hidden])");
  assert.strictEqual(await text(fail.page, "wiz-finish-err"), "Failed to finish setup: 磁盘已满");
  assert.deepStrictEqual(await toasts(fail.page, "error"), ["Failed to finish setup: 磁盘已满\nCheck the printers and try again."]);
  assert.ok(await fail.page.isVisible("#wiz-3"));
  assert.ok(await fail.page.isEnabled("#btn-finish"));
  const cs = await calls(fail.page);
  assert.strictEqual(cs.filter((c) => c === "cmd_register_printer").length, 2);
  assert.ok(!cs.includes("cmd_prune_unselected_printers") && !cs.includes("cmd_complete_setup"));
  await fail.ctx.close();
});
