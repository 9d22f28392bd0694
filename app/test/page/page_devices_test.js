// The scales, packing video and edge computer blocks in Chromium, through the bridge double.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { h, open, replies, text, calls, argsOf, tr, ready, setReply } = require("./harness");

const SERIAL = { device_id: "scale-ser:FT1234", name: "Bench <b>scale</b>", family: "serial", protocol: "toledo_continuous",
  port: "/dev/ttyUSB0", is_default: true, baud: 9600, data_bits: 7, parity: "even", stop_bits: 1, unit_hint: "kg" };
const HID = { device_id: "scale-hid:0922:8003", name: "Dymo M10", family: "hid", protocol: "hid", port: "",
  is_default: false, baud: 9600, data_bits: 8, parity: "none", stop_bits: 1, unit_hint: null };
const NEW_SERIAL = { device_id: "scale-ser:COM3", name: "USB-Serial COM3", family: "serial", address: "COM3" };
const NEW_HID = { device_id: "scale-hid:1446:6a73", name: "Stamps.com scale", family: "hid", address: "/dev/hidraw2" };

async function withScales(conf, found, over, opts) {
  const o = await open(Object.assign({ replies: replies(Object.assign({ cmd_list_configured_scales: { ok: conf },
    cmd_discover_scales: { ok: found }, cmd_register_scale: { ok: null }, cmd_start_scale_preview: { ok: null },
    cmd_stop_scale_preview: { ok: null }, cmd_remove_scale: { ok: null }, cmd_set_default_scale: { ok: null } }, over)),
  viewport: { width: 1100, height: 900 } }, opts));
  await ready(o.page);
  await o.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_discover_scales"));
  await o.page.click('.dev-toggle[data-target="body-scales"]');
  return o;
}
const srow = (page, i) => page.locator("#scale-list .scale-row").nth(i);
const toasts = (page, kind) => page.locator(".toast." + kind).allTextContents();
const emit = (page, payload) => page.evaluate((p) => window.__emit("scale-preview", p), payload);

test("the weight text rounds first, then picks the unit", async () => {
  const { page, ctx } = await open();
  const cases = [
    [999.96, true, "1.00 kg (stable)"], [999.94, false, "999.9 g (weighing…)"], [12.34, true, "12.3 g (stable)"],
    [1000, true, "1.00 kg (stable)"], [0, false, "0.0 g (weighing…)"], [25431.7, true, "25.43 kg (stable)"],
    [0.04, true, "0.0 g (stable)"]
  ];
  for (const [g, stable, want] of cases) {
    assert.strictEqual(await page.evaluate(([a, b]) => window.hubPage.fmtWeight(a, b), [g, stable]), want, String(g));
  }
  await page.selectOption("#lang-select", "zh");
  assert.strictEqual(await page.evaluate(() => window.hubPage.fmtWeight(999.96, true)), "1.00 kg（稳定）");
  await ctx.close();
});

test("the scales block lists configured scales, then new ones, with their notes and buttons", async () => {
  const { page, ctx } = await withScales([SERIAL, HID], [NEW_SERIAL, NEW_HID, { device_id: SERIAL.device_id, name: "again" }]);
  assert.strictEqual(await text(page, "scale-count"), " (4)");
  assert.strictEqual(await srow(page, 0).locator(".scale-main strong").textContent(), "Bench <b>scale</b>");
  assert.strictEqual(await page.locator("#scale-list b").count(), 0);
  assert.strictEqual(await srow(page, 0).locator(".scale-main .small").textContent(),
    "Serial · Toledo continuous · /dev/ttyUSB0 · Default".replace("Serial", await tr(page, "scale.familySerial")));
  assert.strictEqual(await srow(page, 1).locator(".scale-main .small").textContent(),
    `${await tr(page, "scale.familyHid")} · ${HID.device_id}`);
  const buttons = async (i) => srow(page, i).locator(".scale-btns button").allTextContents();
  assert.deepStrictEqual(await buttons(0), [await tr(page, "scale.testRead"), await tr(page, "scale.previewOn"),
    await tr(page, "scale.settings"), await tr(page, "scale.remove")]);
  assert.deepStrictEqual(await buttons(1), [await tr(page, "scale.testRead"), await tr(page, "scale.previewOn"),
    await tr(page, "scale.setDefault"), await tr(page, "scale.remove")]);
  assert.strictEqual(await srow(page, 1).locator(".scale-note").textContent(), await tr(page, "scale.hidUnverified"));
  assert.strictEqual(await page.locator("#scale-list .group-title").textContent(), await tr(page, "scale.discoveredTitle"));
  assert.strictEqual(await srow(page, 2).locator(".scale-note").textContent(), await tr(page, "scale.portDriftHint"));
  assert.strictEqual(await srow(page, 3).locator(".scale-note").count(), 0);
  assert.strictEqual(await srow(page, 3).locator(".scale-main .small").textContent(), `${await tr(page, "scale.familyHid")} · /dev/hidraw2`);
  assert.strictEqual(await page.locator("#scale-list > button.link").textContent(), await tr(page, "scale.rescan"));
  assert.strictEqual(await text(page, "sum-scales"), "· Bench <b>scale</b>");
  assert.strictEqual(await text(page, "device-summary"), "2 devices total (Printers 0 · Scales 2)");
  await page.locator("#block-scales").screenshot({ path: path.join(h.shots, "scales-en.png") });
  await ctx.close();

  const failed = await withScales([SERIAL], [], { cmd_discover_scales: { err: "枚举失败" },
    cmd_list_configured_printers: { ok: [{ device_id: "p1", name: "Zebra", kind: "label", is_default: true }] } });
  assert.strictEqual(await text(failed.page, "scale-list"), "Load failed: 枚举失败");
  assert.strictEqual(await text(failed.page, "scale-count"), "");
  assert.strictEqual(await text(failed.page, "device-summary"), "1 devices total (Printers 1 · Scales 0)");
  assert.strictEqual(await text(failed.page, "printer-count"), " (1)");
  assert.ok(await failed.page.isVisible("#view-status"));
  await failed.ctx.close();

  const none = await withScales([], []);
  assert.strictEqual(await text(none.page, "scale-count"), "");
  await none.page.click("#scale-list button.link");
  await none.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_discover_scales").length === 2);
  await none.ctx.close();
});

test("live weights: the row and the summary follow the preview events", async () => {
  const { page, ctx } = await withScales([HID, SERIAL], [], { cmd_scale_test_read: { ok: { weight_g: 1523.4, stable: true } } });
  const weight = (i) => srow(page, i).locator(".scale-weight").textContent();
  const state = (i) => srow(page, i).locator(".scale-state").textContent();
  assert.strictEqual(await weight(1), "—");
  await srow(page, 1).locator(".sc-preview").click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_start_scale_preview"));
  assert.strictEqual(await srow(page, 1).locator(".sc-preview").textContent(), await tr(page, "scale.previewOff"));
  await emit(page, { device_id: SERIAL.device_id, weight_g: 512.25, stable: false, state: "ok" });
  assert.strictEqual(await weight(1), "512.3 g (weighing…)");
  assert.strictEqual(await text(page, "sum-scales"), "· Bench <b>scale</b> · 512.3 g (weighing…)");
  await emit(page, { device_id: SERIAL.device_id, weight_g: null, stable: false, state: "overload" });
  assert.strictEqual(await weight(1), "512.3 g (weighing…)");
  assert.strictEqual(await state(1), await tr(page, "scale.stateOverload"));
  await emit(page, { device_id: SERIAL.device_id, weight_g: 100, stable: true, state: "error" });
  assert.strictEqual(await state(1), await tr(page, "scale.stateError"));
  // Not the default scale: its row only.
  await emit(page, { device_id: HID.device_id, weight_g: 7, stable: true });
  assert.strictEqual(await weight(0), "7.0 g (stable)");
  assert.strictEqual(await state(0), "");
  assert.strictEqual(await text(page, "sum-scales"), "· Bench <b>scale</b> · 100.0 g (stable)");
  // A redraw keeps the preview state; a test read writes the weight and clears the state.
  await srow(page, 0).locator(".sc-default").click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_discover_scales").length === 2);
  assert.strictEqual(await srow(page, 1).locator(".sc-preview").textContent(), await tr(page, "scale.previewOff"));
  await srow(page, 1).locator(".sc-test").click();
  await page.waitForFunction(() => document.querySelectorAll(".scale-weight")[1].textContent === "1.52 kg (stable)");
  assert.strictEqual(await state(1), "");
  // Without rows (the list failed) an event for the default scale still reaches the summary.
  await setReply(page, "cmd_list_configured_scales", { err: "忙" });
  await page.locator("#scale-list button.link").last().click();
  await page.waitForFunction(() => document.getElementById("scale-list").textContent.startsWith("Load failed"));
  await emit(page, { device_id: SERIAL.device_id, weight_g: 3, stable: true });
  assert.strictEqual(await text(page, "sum-scales"), "");
  await ctx.close();

  const gone = await withScales([SERIAL], [], {});
  await gone.page.evaluate(() => document.querySelector("#scale-list .scale-row").remove());
  await emit(gone.page, { device_id: SERIAL.device_id, weight_g: 42, stable: true });
  assert.strictEqual(await text(gone.page, "sum-scales"), "· Bench <b>scale</b> · 42.0 g (stable)");
  await gone.ctx.close();
});

test("the serial form: presets fill the line settings, and Save sends the entry it yields", async () => {
  const { page, ctx } = await withScales([SERIAL], [NEW_SERIAL, NEW_HID], {
    cmd_scale_probe_read: [{ ok: { weight_g: 250, stable: true } }, { err: "无响应" }] });
  await srow(page, 0).locator(".sc-settings").click();
  const form = srow(page, 0).locator(".serial-form");
  const values = () => form.locator("select, input").evaluateAll((es) => es.map((e) => e.value));
  assert.deepStrictEqual(await values(), ["toledo_continuous", "Bench <b>scale</b>", "9600", "7", "even", "1", "kg"]);
  assert.deepStrictEqual(await form.locator(".sf-field > span").allTextContents(), await page.evaluate(() =>
    ["scale.fProtocol", "scale.fName", "scale.fBaud", "scale.fDataBits", "scale.fParity", "scale.fStopBits", "scale.fUnit"].map(t)));
  await form.locator("select").first().selectOption("nci");
  assert.deepStrictEqual(await values(), ["nci", "Bench <b>scale</b>", "9600", "8", "none", "1", "kg"]);
  await form.locator("select").nth(1).selectOption("19200");
  await form.locator("select").last().selectOption("");
  await form.locator("input").fill("   ");
  await form.locator(".sf-test").click();
  await page.waitForFunction(() => document.querySelector(".sf-weight").textContent !== "");
  assert.strictEqual(await form.locator(".sf-weight").textContent(), "250.0 g (stable)");
  await form.locator(".sf-test").click();
  await page.waitForSelector(".toast.error");
  assert.strictEqual(await form.locator(".sf-weight").textContent(), "");
  assert.deepStrictEqual(await toasts(page, "error"), [(await tr(page, "status.weightFail")) + "无响应"]);
  const entry = { device_id: SERIAL.device_id, name: SERIAL.name, family: "serial", protocol: "nci", port: "/dev/ttyUSB0",
    baud: 19200, data_bits: 8, parity: "none", stop_bits: 1, is_default: true, unit_hint: null };
  assert.deepStrictEqual((await argsOf(page, "cmd_scale_probe_read"))[0], { entry });
  await form.locator(".sf-save").click();
  await page.waitForSelector(".toast.success");
  assert.deepStrictEqual(await argsOf(page, "cmd_register_scale"), [{ entry }]);
  assert.deepStrictEqual(await toasts(page, "success"), [await tr(page, "scale.saved")]);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_discover_scales").length === 2);

  // Adding found scales: one scale is configured, so neither becomes the default.
  await page.locator(".scale-new .sc-add").last().click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_register_scale").length === 2);
  assert.deepStrictEqual((await argsOf(page, "cmd_register_scale"))[1], { entry: { device_id: NEW_HID.device_id,
    name: NEW_HID.name, family: "hid", protocol: "hid", port: "/dev/hidraw2", baud: 9600, data_bits: 8, parity: "none",
    stop_bits: 1, is_default: false, unit_hint: null } });
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_discover_scales").length === 3);
  await page.locator(".scale-new .sc-add").first().click();
  const addForm = page.locator(".scale-new .serial-form");
  await addForm.locator("input").fill("  Packing bench ");
  await page.locator(".scale-new").first().screenshot({ path: path.join(h.shots, "scale-serial-form.png") });
  await addForm.locator(".sf-save").click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_register_scale").length === 3);
  assert.deepStrictEqual((await argsOf(page, "cmd_register_scale"))[2], { entry: { device_id: NEW_SERIAL.device_id,
    name: "Packing bench", family: "serial", protocol: "generic_ascii", port: "COM3", baud: 9600, data_bits: 8, parity: "none",
    stop_bits: 1, is_default: false, unit_hint: null } });
  assert.strictEqual((await toasts(page, "success")).length, 1, "adding shows no saved message");
  await page.locator(".scale-new .sc-add").first().click();
  await page.locator(".scale-new .sf-cancel").click();
  assert.strictEqual(await page.locator(".serial-form").count(), 0);
  await ctx.close();

  const first = await withScales([], [NEW_HID]);
  await first.page.locator(".sc-add").click();
  await first.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_register_scale"));
  assert.strictEqual((await argsOf(first.page, "cmd_register_scale"))[0].entry.is_default, true);
  await first.ctx.close();
});

test("removing a scale asks first and stops its preview before the removal", async () => {
  const { page, ctx } = await withScales([SERIAL], []);
  await srow(page, 0).locator(".sc-preview").click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_start_scale_preview"));
  await srow(page, 0).locator(".sc-remove").click();
  assert.strictEqual(await text(page, "confirm-message"), (await tr(page, "scale.removeConfirm")).replace("{name}", SERIAL.name));
  await page.click("#btn-confirm-cancel");
  assert.ok(!(await calls(page)).includes("cmd_remove_scale"));
  await srow(page, 0).locator(".sc-remove").click();
  await page.click("#btn-confirm-ok");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_remove_scale"));
  const cs = (await calls(page)).filter((c) => /stop_scale_preview|remove_scale/.test(c));
  assert.deepStrictEqual(cs, ["cmd_stop_scale_preview", "cmd_remove_scale"]);
  await ctx.close();
});

// ---- Packing video --------------------------------------------------------------------------

const STORAGE = { dir: "/data/cratescope", ringHours: 168, diskCapGb: 200, freeBytes: 500e9, bytesPerHour: 1e9, measured: true,
  estDaysBySpace: 10.4, estDaysByCap: 8.3, recommendedRingHours: 240, capNearlyFull: false, retentionUnreachable: false,
  retentionUnreachableCap: false };
const STATE = { enabled: true, sourceType: "uvc", device: "/dev/video0", cameraLinked: true, hasRtspSecret: false,
  cloudCamera: null, status: { state: "recording", detail: "", lastSegmentAt: "2026-12-19T10:00:00Z", diskUsedBytes: 5 * 1073741824,
    diskCapBytes: 200 * 1073741824 }, storage: STORAGE, discoveredDevices: [{ id: "/dev/video0", label: "USB Cam <i>HD</i>", kind: "uvc" }] };
const st = (over) => Object.assign({}, STATE, over);
const sto = (over) => st({ storage: Object.assign({}, STORAGE, over) });

async function withCamera(state, over, opts) {
  const o = await open(Object.assign({ replies: replies(Object.assign({ cmd_get_cratescope_state: { ok: state },
    cmd_save_cratescope_settings: { ok: null } }, over)) }, opts));
  await o.page.waitForFunction(() => document.getElementById("cratescope-linked").textContent !== "");
  await o.page.click('.dev-toggle[data-target="body-camera"]');
  return o;
}

test("the recording state draws the form, the status and the summaries", async () => {
  const { page, ctx } = await withCamera(STATE);
  assert.strictEqual(await text(page, "cratescope-state-badge"), "· " + (await tr(page, "cratescope.stateRecording")));
  assert.strictEqual(await text(page, "cratescope-linked"), await tr(page, "cratescope.linked"));
  assert.ok(await page.isChecked("#cratescope-enabled"));
  assert.strictEqual(await page.inputValue("#cratescope-device"), "/dev/video0");
  assert.strictEqual(await page.inputValue("#cratescope-retention"), "168");
  assert.strictEqual(await page.inputValue("#cratescope-cap-gb"), "200");
  assert.ok(await page.isHidden("#cratescope-rtsp-cred"));
  assert.strictEqual(await text(page, "cratescope-disk"), "5.00 GB / 200.00 GB");
  assert.strictEqual(await text(page, "cratescope-est"), (await tr(page, "cratescope.estLine")).replace("{free}", "465.66 GB")
    .replace("{d}", "10") + " (" + (await tr(page, "cratescope.estMeasured")) + ")");
  assert.strictEqual(await text(page, "cratescope-rec"), (await tr(page, "cratescope.recommend")).replace("{d}", "10"));
  assert.strictEqual(await text(page, "cratescope-devices"), "USB Cam <i>HD</i> uvc");
  assert.strictEqual(await text(page, "sum-camera"), `· ${await tr(page, "cratescope.linked")} · 5.00 GB / 200.00 GB`);
  assert.strictEqual(await text(page, "edge-disk"), "5.00 GB / 200.00 GB · /data/cratescope");
  assert.strictEqual(await text(page, "edge-retention"), await tr(page, "cratescope.ret7d"));
  assert.ok(await page.isHidden("#cratescope-warn"));
  await page.locator("#cratescope-card").screenshot({ path: path.join(h.shots, "cratescope-en.png") });
  await ctx.close();

  const hint = await withCamera(st({ enabled: false, cloudCamera: { name: "Dock 2", total: 1 }, status: null, storage: null,
    discoveredDevices: [] }));
  assert.strictEqual(await text(hint.page, "cratescope-hint"), (await tr(hint.page, "cratescope.hint")).replace("{name}", "Dock 2"));
  assert.strictEqual(await text(hint.page, "cratescope-disk"), "—");
  assert.strictEqual(await text(hint.page, "sum-camera"), "· " + (await tr(hint.page, "cratescope.linked")));
  assert.ok(await hint.page.isHidden("#cratescope-storage"));
  assert.strictEqual(await text(hint.page, "cratescope-devices"), await tr(hint.page, "cratescope.discoveredNone"));
  await hint.ctx.close();
  const many = await withCamera(st({ enabled: false, cloudCamera: { name: "Dock 2", total: 3 } }));
  assert.strictEqual(await text(many.page, "cratescope-hint"), (await tr(many.page, "cratescope.hintMany")).replace("{n}", "3"));
  await many.ctx.close();
});

test("storage warnings come from the chosen retention, the rate, the space and the cap", async () => {
  const cases = [
    // storage fields, retention to choose, cap field, warnings
    [{}, "168", null, []],
    [{ freeBytes: 500e9 }, "720", null, ["space"]],
    [{ freeBytes: null }, "720", null, ["cap"]],
    [{ freeBytes: null }, "168", null, []],
    [{ capNearlyFull: true }, null, null, ["full"]],
    [{ capNearlyFull: true, retentionUnreachable: true }, null, null, ["full", "space"]],
    [{ freeBytes: 5e12 }, "336", null, ["cap"]],
    [{ freeBytes: 5e12 }, "336", "400", []],
    [{ freeBytes: 5e12, diskCapGb: 100 }, "168", null, ["cap"]],
    [{ freeBytes: 5e12, retentionUnreachableCap: true }, null, null, ["cap"]],
    [{ freeBytes: 5e12, estDaysBySpace: 0.5 }, null, null, ["space"]],
    [{ freeBytes: 5e12, estDaysBySpace: 0.5, bytesPerHour: null }, null, null, []]
  ];
  for (const [over, ret, cap, want] of cases) {
    const s = sto(over);
    const { page, ctx } = await withCamera(s);
    if (ret) await page.selectOption("#cratescope-retention", ret);
    if (cap) await page.fill("#cratescope-cap-gb", cap);
    const est = s.storage.estDaysBySpace;
    const words = { full: await tr(page, "cratescope.warnFull"),
      space: (await tr(page, "cratescope.warnSpace")).replace("{d}", est === null ? "—" : est < 1 ? "<1" : String(Math.round(est))),
      cap: (await tr(page, "cratescope.warnCap")).replace("{d}", "8.3") };
    const box = page.locator("#cratescope-warn");
    assert.strictEqual(await box.isVisible(), want.length > 0, JSON.stringify(over));
    if (want.length) assert.strictEqual(await box.textContent(), want.map((w) => words[w]).join("\n"), JSON.stringify([over, ret, cap]));
    if (over.freeBytes === null) {
      assert.strictEqual(await text(page, "cratescope-est"), "—");
      assert.ok(await page.isHidden("#cratescope-use-rec"));
    }
    await ctx.close();
  }
});

test("a dirty form outlives the poll; a save cleans it and the next drawing takes the state", async () => {
  const later = st({ device: "rtsp://cam/2", sourceType: "rtsp", storage: Object.assign({}, STORAGE, { ringHours: 72 }) });
  const { page, ctx } = await withCamera(STATE, { cmd_get_cratescope_state: [{ ok: STATE }, { ok: later }] }, { clock: true });
  await page.fill("#cratescope-device", "/dev/video2");
  await page.clock.runFor(5100);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_get_cratescope_state").length >= 2);
  assert.strictEqual(await page.inputValue("#cratescope-device"), "/dev/video2");
  assert.strictEqual(await page.inputValue("#cratescope-retention"), "168");
  await page.click("#cratescope-save");
  await page.waitForFunction(() => document.getElementById("cratescope-msg").textContent !== "");
  assert.deepStrictEqual(await argsOf(page, "cmd_save_cratescope_settings"), [{ enabled: true, sourceType: "uvc",
    device: "/dev/video2", ringHours: 168, diskCapGb: 200 }]);
  assert.strictEqual(await text(page, "cratescope-msg"), await tr(page, "cratescope.saved"));
  await page.waitForFunction(() => document.getElementById("cratescope-device").value === "rtsp://cam/2");
  assert.strictEqual(await page.inputValue("#cratescope-retention"), "72");
  assert.ok(await page.isVisible("#cratescope-rtsp-cred"));
  assert.strictEqual(await text(page, "cratescope-device-hint"), await tr(page, "cratescope.deviceHintRtsp"));
  // The credential fields never make the form dirty.
  await page.fill("#cratescope-rtsp-user", "admin");
  await setReply(page, "cmd_get_cratescope_state", { ok: STATE });
  await page.clock.runFor(5100);
  await page.waitForFunction(() => document.getElementById("cratescope-device").value === "/dev/video0");
  await ctx.close();
});

test("custom retention, the recommendation and the cap check", async () => {
  const custom = sto({ ringHours: 48 });
  const { page, ctx } = await withCamera(custom, { cmd_get_cratescope_state: [{ ok: custom }, { ok: sto({ ringHours: 168 }) }] });
  const options = () => page.locator("#cratescope-retention option").evaluateAll((os) => os.map((o) => o.value + ":" + o.textContent));
  assert.strictEqual(await page.inputValue("#cratescope-retention"), "48");
  assert.strictEqual((await options()).slice(-1)[0], "48:" + (await tr(page, "cratescope.retCustom")).replace("{h}", "48"));
  assert.strictEqual(await text(page, "edge-retention"), (await tr(page, "cratescope.retCustom")).replace("{h}", "48"));
  await page.selectOption("#cratescope-retention", "168");
  await page.click("#cratescope-save");
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "cmd_get_cratescope_state").length >= 2);
  await page.waitForFunction(() => document.querySelectorAll("#cratescope-retention option").length === 5);
  assert.strictEqual(await page.inputValue("#cratescope-retention"), "168");
  // The recommendation: 240 hours is no choice of the list.
  await page.click("#cratescope-use-rec");
  assert.strictEqual(await page.inputValue("#cratescope-retention"), "240");
  assert.strictEqual(await page.locator("#cratescope-retention option").count(), 6);
  const caps = [["0", false], ["2.5", false], ["", false], ["-3", false], ["5000", true], ["1", true]];
  for (const [cap, sent] of caps) {
    await page.evaluate(() => { window.__calls.length = 0; document.getElementById("toast-wrap").textContent = ""; });
    await page.click("#cratescope-use-rec");
    await page.fill("#cratescope-cap-gb", cap);
    await page.click("#cratescope-save");
    if (sent) {
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_save_cratescope_settings"));
      const a = (await argsOf(page, "cmd_save_cratescope_settings"))[0];
      assert.strictEqual(a.diskCapGb, Number(cap));
      assert.strictEqual(a.ringHours, 240);
    } else {
      assert.strictEqual(await text(page, "cratescope-msg"), await tr(page, "cratescope.capInvalid"), cap);
      assert.deepStrictEqual(await toasts(page, "error"), [await tr(page, "cratescope.capInvalid")], cap);
      assert.ok(!(await calls(page)).includes("cmd_save_cratescope_settings"), cap);
    }
  }
  await ctx.close();
});

test("camera credentials: saved, cleared, never read back; a failed read hides the block for good", async () => {
  const rtsp = st({ sourceType: "rtsp", hasRtspSecret: true });
  const { page, ctx } = await withCamera(rtsp, { cmd_set_cratescope_rtsp_secret: { ok: null },
    cmd_clear_cratescope_rtsp_secret: { ok: null } }, { clock: true });
  assert.strictEqual(await text(page, "cratescope-rtsp-state"), await tr(page, "cratescope.rtspPassSet"));
  assert.ok(await page.isVisible("#cratescope-rtsp-clear"));
  assert.strictEqual(await page.inputValue("#cratescope-rtsp-user"), "");
  assert.strictEqual(await page.getAttribute("#cratescope-rtsp-pass", "placeholder"), await tr(page, "cratescope.rtspPass"));
  await page.fill("#cratescope-rtsp-user", "admin");
  await page.fill("#cratescope-rtsp-pass", "s3cret <x>");
  await page.click("#cratescope-rtsp-save");
  await page.waitForFunction(() => document.getElementById("cratescope-rtsp-pass").value === "");
  assert.deepStrictEqual(await argsOf(page, "cmd_set_cratescope_rtsp_secret"), [{ username: "admin", password: "s3cret <x>" }]);
  assert.strictEqual(await page.inputValue("#cratescope-rtsp-user"), "admin");
  await setReply(page, "cmd_get_cratescope_state", { ok: st({ sourceType: "rtsp", hasRtspSecret: false }) });
  await page.click("#cratescope-rtsp-clear");
  await page.waitForFunction(() => document.getElementById("cratescope-rtsp-state").textContent === "");
  assert.ok(await page.isHidden("#cratescope-rtsp-clear"));
  assert.strictEqual(await page.inputValue("#cratescope-rtsp-user"), "");
  await setReply(page, "cmd_get_cratescope_state", { err: "功能尚未启用: cmd_get_cratescope_state" });
  await page.clock.runFor(5100);
  await page.waitForSelector("#cratescope-card[hidden]", { state: "attached" });
  await setReply(page, "cmd_get_cratescope_state", { ok: STATE });
  await page.clock.runFor(5100);
  await page.waitForFunction(() => document.getElementById("cratescope-device").value === "/dev/video0");
  assert.ok(await page.isHidden("#cratescope-card"));
  await ctx.close();

  const app = await open();
  await ready(app.page);
  await app.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_cratescope_state"));
  await app.page.waitForSelector("#cratescope-card[hidden]", { state: "attached" });
  await app.ctx.close();
});

// ---- Edge computer --------------------------------------------------------------------------

test("the edge computer block reads the host, skips while hidden, and keeps its values on failure", async () => {
  const HOST = { hostname: "PACK-01", os: "Debian GNU/Linux", os_version: "12", cpu_percent: 12.6,
    mem_used_bytes: 3 * 1073741824, mem_total_bytes: 16 * 1073741824 };
  const { page, ctx } = await open({ clock: true, replies: replies({ cmd_get_host_info: [{ ok: HOST }, { ok: {} },
    { ok: Object.assign({}, HOST, { os_version: "", cpu_percent: null, mem_total_bytes: null }) }] }) });
  await page.waitForFunction(() => document.getElementById("edge-hostname").textContent === "PACK-01");
  const vals = () => page.evaluate(() => ["edge-os", "edge-cpu", "edge-mem", "sum-edge"].map((id) => document.getElementById(id).textContent));
  assert.deepStrictEqual(await vals(), ["Debian GNU/Linux 12", "13%", "3.00 GB / 16.00 GB", "· PACK-01 · Debian GNU/Linux"]);
  assert.ok(await page.isHidden("#edge-unavailable"));
  await page.clock.runFor(5000);
  await page.waitForSelector("#edge-unavailable:not([hidden])", { state: "attached" });
  assert.deepStrictEqual(await vals(), ["Debian GNU/Linux 12", "13%", "3.00 GB / 16.00 GB", "· PACK-01 · Debian GNU/Linux"]);
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.getElementById("edge-cpu").textContent === "—");
  assert.deepStrictEqual(await vals(), ["Debian GNU/Linux", "—", "—", "· PACK-01 · Debian GNU/Linux"]);
  assert.ok(await page.isHidden("#edge-unavailable"));
  // Hidden page: no call; a call still running: no second one.
  await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
  const n = (await calls(page)).filter((c) => c === "cmd_get_host_info").length;
  await page.clock.runFor(15000);
  assert.strictEqual((await calls(page)).filter((c) => c === "cmd_get_host_info").length, n);
  await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => false }));
  await setReply(page, "cmd_get_host_info", { hold: true });
  await page.clock.runFor(15000);
  assert.strictEqual((await calls(page)).filter((c) => c === "cmd_get_host_info").length, n + 1);
  await ctx.close();
});

test("the blocks open together in Chinese and in Japanese on dark, for the screenshots", async () => {
  const printers = [
    { device_id: "usb:zebra1", name: "Zebra ZD421", model: "ZD421", connection: "usb", address: "USB001", kind: "label",
      is_default: true, is_default_document: false, paper: { w_in: 4, h_in: 6 } },
    { device_id: "spool:hp", name: "HP LaserJet M404", model: "", connection: "spooler", address: "HP_M404", kind: "document",
      is_default: false, is_default_document: true, paper: null }];
  for (const lang of ["zh", "ja"]) {
    const theme = lang === "ja" ? "dark" : "light";
    const { page, ctx } = await open({ storage: { "ternvale-hub-lang": lang, "hub-theme": theme }, viewport: { width: 1000, height: 900 },
      replies: replies({ cmd_list_configured_printers: { ok: printers }, cmd_list_configured_scales: { ok: [SERIAL, HID] },
        cmd_discover_scales: { ok: [NEW_SERIAL] }, cmd_get_cratescope_state: { ok: sto({ ringHours: 48 }) },
        cmd_get_host_info: { ok: { hostname: "PACK-01", os: "Debian GNU/Linux", os_version: "12", cpu_percent: 7.2,
          mem_used_bytes: 3 * 1073741824, mem_total_bytes: 16 * 1073741824 } } }) });
    await ready(page);
    await page.waitForFunction(() => document.getElementById("edge-hostname").textContent === "PACK-01");
    for (const b of ["body-printers", "body-scales", "body-camera", "body-edge"]) await page.click(`.dev-toggle[data-target="${b}"]`);
    await emit(page, { device_id: SERIAL.device_id, weight_g: 1250, stable: true, state: "ok" });
    const dims = await page.$$eval(".dev-block:not([hidden])", (bs) => bs.map((b) => [b.scrollWidth, b.clientWidth]));
    for (const [sw, cw] of dims) assert.ok(sw <= cw + 1, `${lang}: a block runs past its card`);
    await page.screenshot({ path: path.join(h.shots, `blocks-${lang}.png`), fullPage: true });
    await ctx.close();
  }
});

// What a screen reader reads: the pairing code, the live weight and the status texts are exposed
// with their roles and names (the code's name follows the code; the weight is named by its scale).
test("the pairing code, the live weight and the status texts are in the accessibility tree", async () => {
  const { page, ctx } = await withScales([SERIAL], [], { cmd_get_setup_done: { ok: true } });
  await page.waitForFunction(() => document.getElementById("pairing-code").textContent === "123 456");
  const pairing = await tr(page, "status.pairingTitle");
  const code = { name: `${pairing} 123 456`, exact: true };
  assert.strictEqual(await page.getByRole("status", code).count(), 1);
  // The wizard's copy of the code, in its hidden view, is named the same way.
  assert.strictEqual(await page.getByRole("status", Object.assign({ includeHidden: true }, code)).count(), 2);
  assert.strictEqual(await page.locator("#pairing-code").getAttribute("aria-live"), "polite");
  await page.locator("#scale-list .scale-row .sc-preview").first().click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_start_scale_preview"));
  await emit(page, { device_id: SERIAL.device_id, weight_g: 3000, stable: true, state: "ok" });
  const weight = page.getByRole("status", { name: /^Bench <b>scale<\/b> 3\.00 kg/ });
  await weight.waitFor();
  assert.strictEqual(await weight.getAttribute("aria-live"), "off");
  assert.strictEqual(await page.getByRole("img", { name: await tr(page, "status.dotTitle") }).count(), 1);
  assert.strictEqual(await page.locator("#ws-banner").getAttribute("role"), "alert");
  assert.strictEqual(await page.locator("#toast-wrap").getAttribute("role"), "status");
  await ctx.close();
});
