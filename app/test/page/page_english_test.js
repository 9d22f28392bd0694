// The English page read as a screen reader reads it: on every view, the only Chinese left is in
// the names of the printers and scales the hub found. The bridge double answers with the hub's
// own Chinese texts wherever the hub has them.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert");
const { open, replies, ready } = require("./harness");

const PRINTERS = [
  { device_id: "usb:zebra", name: "仓库标签机 ZD421", connection: "usb", address: "1-2", kind: "label", is_default: true },
  { device_id: "spool:hp", name: "办公室打印机", connection: "spooler", address: "HP_M404", kind: "document" }
];
const SCALES = [{ device_id: "scale-ser:FT1", name: "电子秤 A", family: "serial", protocol: "toledo_continuous",
  port: "/dev/ttyUSB0", is_default: true, baud: 9600, data_bits: 7, parity: "even", stop_bits: 1, unit_hint: "kg" }];
const FOUND_SCALES = [{ device_id: "scale-hid:0922:8003", name: "称重台 B", family: "hid", address: "/dev/hidraw1" }];
const NAMES = [...PRINTERS, ...SCALES, ...FOUND_SCALES].map((d) => d.name);

const ROLLBACK_NONE = "还没有上一版本的信息（联网检查一次更新后即可用）";
const NO_CAMERA = "没有发现可用的 USB 摄像头，请检查摄像头是否已插好";
const STORAGE = { dir: "/data/cratescope", ringHours: 168, diskCapGb: 200, freeBytes: 500e9, bytesPerHour: 1e9, measured: false,
  estDaysBySpace: 10.4, estDaysByCap: 8.3, recommendedRingHours: 240, capNearlyFull: false, retentionUnreachable: false,
  retentionUnreachableCap: false };
const CAMERA = { enabled: true, sourceType: "uvc", device: "/dev/video0", cameraLinked: false, hasRtspSecret: false,
  cloudCamera: null, status: { state: "no_camera", detail: NO_CAMERA, lastSegmentAt: null, diskUsedBytes: 0,
    diskCapBytes: 200 * 1073741824 }, storage: STORAGE, discoveredDevices: [] };
const UPDATE = { currentVersion: "0.1.14", pendingInstall: { version: "0.1.15", postponeReason: "busy", resumeAt: null },
  availableUpdate: null, dismissedVersion: null, rollback: { available: false, version: null, reason: ROLLBACK_NONE },
  printBusy: true, pendingHealth: null, autoUpdatedTo: null, autoUpdatedNotes: "" };

const HUB = {
  cmd_get_hub_info: { ok: { version: "0.1.14", paired: false, ws_state: "port_in_use_other" } },
  cmd_get_ws_status: { ok: { state: "port_in_use_other" } },
  cmd_list_configured_printers: { ok: PRINTERS },
  cmd_list_configured_scales: { ok: SCALES },
  cmd_discover_scales: { ok: FOUND_SCALES },
  cmd_discover_printers: { ok: PRINTERS.map((p) => ({ device_id: p.device_id, name: p.name, connection: p.connection,
    address: p.address })) },
  cmd_get_cratescope_state: { ok: CAMERA },
  cmd_get_host_info: { ok: { hostname: "station-7", os: "Linux", os_version: "6.1", cpu_percent: 12,
    mem_used_bytes: 2e9, mem_total_bytes: 8e9 } },
  cmd_get_update_settings: { ok: { autoUpdate: true, fullAuto: false } },
  cmd_get_boot_notice: { ok: null },
  cmd_get_update_status: { ok: UPDATE },
  cmd_get_rollback_info: { ok: { available: false, version: null, reason: ROLLBACK_NONE } },
  cmd_get_log_tail: { ok: ["2026-12-19 10:00:00 [info] ws listening on 127.0.0.1:18443"] }
};

const CHINESE = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/;

// The lines of the accessibility tree that hold Chinese once the device names and the language
// picker's own names for Chinese and Japanese are taken out.
async function chineseLines(page) {
  let tree = await page.locator("body").ariaSnapshot();
  for (const n of [...NAMES, "中文", "日本語"]) tree = tree.split(n).join("");
  return tree.split("\n").filter((l) => CHINESE.test(l));
}

async function expand(page, blocks) {
  for (const b of blocks) await page.click(`.dev-toggle[data-target="${b}"]`);
}

const VIEWS = [
  ["status", async () => {}],
  ["devices", async (page) => {
    await expand(page, ["body-printers", "body-scales", "body-scanners", "body-edge"]);
    await page.waitForSelector("#scale-list .scale-row");
  }],
  ["device detail", async (page) => {
    await expand(page, ["body-printers"]);
    await page.click('.printer-row[data-device-id="usb:zebra"] .p-name');
    await page.waitForSelector("#device-modal:not([hidden])");
  }],
  ["recording", async (page) => {
    await expand(page, ["body-camera"]);
    await page.waitForFunction(() => document.getElementById("cratescope-status-text").textContent !== "");
  }],
  ["update", async (page) => {
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_update_status"));
    await page.click("#btn-health-rollback", { force: true }).catch(() => {});
    await page.evaluate(() => document.getElementById("update-card").scrollIntoView());
  }],
  ["logs", async (page) => {
    await page.click("#btn-open-log");
    await page.waitForSelector("#log-modal:not([hidden])");
  }]
];

test("the English page holds no Chinese but the device names, on each view", async () => {
  for (const [name, go] of VIEWS) {
    const { page, ctx } = await open({ replies: replies(HUB) });
    await ready(page);
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_cratescope_state"));
    await go(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepStrictEqual(await chineseLines(page), [], name);
    await ctx.close();
  }
});

test("the setup wizard in English holds no Chinese but the printer names, on each step", async () => {
  const { page, ctx } = await open({ replies: replies(Object.assign({}, HUB, { cmd_get_setup_done: { ok: false },
    cmd_register_printer: { ok: null }, cmd_prune_unselected_printers: { ok: null }, cmd_complete_setup: { ok: null } })) });
  await ready(page);
  await page.waitForSelector("#view-wizard:not([hidden])");
  assert.deepStrictEqual(await chineseLines(page), [], "step 1");
  await page.click('#wiz-1 [data-next="2"]');
  await page.waitForSelector("#wiz-discover-list .wiz-row");
  assert.deepStrictEqual(await chineseLines(page), [], "step 2");
  await ctx.close();
});

test("the hub's Chinese stays reachable as the detail of the state it explains", async () => {
  const { page, ctx } = await open({ replies: replies(HUB) });
  await ready(page);
  await page.waitForFunction(() => document.getElementById("cratescope-status-text").textContent !== "");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_rollback_info"));
  assert.strictEqual(await page.getAttribute("#update-rollback-info", "title"), ROLLBACK_NONE);
  assert.strictEqual(await page.getAttribute("#cratescope-status-text", "title"), NO_CAMERA);
  assert.ok(await page.isHidden("#cratescope-status-detail"));
  await ctx.close();
});
