// The version card and the update banners in Chromium: snapshots through the bridge double.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { h, open, replies, text, calls, argsOf, tr, ready, setReply } = require("./harness");

const NOW = new Date("2026-12-19T14:20:00Z").getTime();
const SNAP = { currentVersion: "0.1.14", pendingInstall: null, availableUpdate: null, dismissedVersion: null,
  rollback: { available: true, version: "0.1.13" }, printBusy: false, pendingHealth: null, autoUpdatedTo: null, autoUpdatedNotes: "" };
const snap = (over) => Object.assign({}, SNAP, over);
const avail = (version, notes) => ({ available: true, version, notes: notes || "" });

async function card(status, over, opts) {
  const o = await open(Object.assign({ clock: { time: NOW }, replies: replies(Object.assign({
    cmd_get_update_settings: { ok: { autoUpdate: true, fullAuto: false } }, cmd_get_boot_notice: { ok: null },
    cmd_get_update_status: Array.isArray(status) ? status : { ok: status } }, over)) }, opts));
  await o.page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_update_status"));
  await o.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return o;
}
const visible = async (page, ids) => {
  const out = [];
  for (const id of ids) if (await page.isVisible("#" + id)) out.push(id);
  return out;
};
const toasts = (page, kind) => page.locator(".toast." + kind).allTextContents();
const poll = async (page, ms) => { await page.clock.runFor(ms || 3000); await page.evaluate(() => new Promise((r) => setTimeout(r, 0))); };

test("in the app the update commands are off: the card stays at its start state, silently", async () => {
  const { page, ctx } = await open({ clock: { time: NOW } });
  await ready(page);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "cmd_get_update_status"));
  await page.clock.runFor(9000);
  assert.ok(!(await page.isChecked("#update-auto-toggle")));
  assert.ok(await page.isDisabled("#update-fullauto-toggle"));
  assert.ok(await page.isVisible("#update-fullauto-needs-auto"));
  assert.strictEqual(await text(page, "update-current-version"), "v…");
  assert.strictEqual(await text(page, "update-result"), "");
  assert.deepStrictEqual(await visible(page, ["update-banner", "rollback-banner", "update-available-banner", "auto-updated-banner",
    "update-progress-wrap", "update-postponed-card", "update-health-warning", "update-red-dot", "btn-install-update"]), []);
  assert.deepStrictEqual(await toasts(page, "error"), []);
  // The rollback line came from the rollback information at start.
  assert.strictEqual(await text(page, "update-rollback-info"), (await tr(page, "update.rollbackReady")).replace("{version}", "0.1.13"));
  const n = (await calls(page)).filter((c) => c === "cmd_get_update_status").length;
  assert.ok(n >= 3, String(n));
  await ctx.close();
});

test("the start reads the switches, the rollback line and the boot notice once", async () => {
  const { page, ctx } = await card(SNAP, { cmd_get_boot_notice: { ok: "0.1.15" },
    cmd_get_update_settings: { ok: { autoUpdate: true, fullAuto: true } } });
  assert.ok(await page.isChecked("#update-auto-toggle"));
  assert.ok(await page.isChecked("#update-fullauto-toggle"));
  assert.ok(await page.isEnabled("#update-fullauto-toggle"));
  assert.ok(await page.isHidden("#update-fullauto-needs-auto"));
  assert.strictEqual(await text(page, "rollback-banner"),
    (await tr(page, "update.rolledBack")).replace("{from}", "v0.1.15").replace("{version}", "v0.1.14"));
  assert.strictEqual(await text(page, "update-current-version"), "v0.1.14");
  const order = (await calls(page)).filter((c) => /update_settings|rollback_info|boot_notice|update_status/.test(c)).slice(0, 4);
  assert.deepStrictEqual(order, ["cmd_get_update_settings", "cmd_get_rollback_info", "cmd_get_boot_notice", "cmd_get_update_status"]);
  await ctx.close();
});

test("each pending phase draws its one element", async () => {
  const resume = (s) => Math.floor(NOW / 1000) + s;
  const cases = [
    ["countdown 2", { phase: "countdown", version: "0.1.15", secondsLeft: 20, postponesLeft: 2 }, ["update-banner", "btn-update-postpone"]],
    ["countdown 0", { phase: "countdown", version: "0.1.15", secondsLeft: 9, postponesLeft: 0 }, ["update-banner"]],
    ["downloading", { phase: "downloading", version: "0.1.15", downloadedBytes: 52428800, totalBytes: 104857600 }, ["update-progress-wrap"]],
    ["downloading 0", { phase: "downloading", version: "0.1.15", downloadedBytes: 1000, totalBytes: 0 }, ["update-progress-wrap"]],
    ["postponed 90", { phase: "postponed", version: "0.1.15", postponeReason: "print_busy", resumeAt: resume(90) }, ["update-postponed-card"]],
    ["postponed 30", { phase: "postponed", version: "0.1.15", postponeReason: "user", resumeAt: resume(30) }, ["update-postponed-card"]],
    ["postponed past", { phase: "postponed", version: "0.1.15", postponeReason: "print_busy", resumeAt: resume(-5) }, ["update-postponed-card"]],
    ["postponed open", { phase: "postponed", version: "0.1.15", postponeReason: "user" }, ["update-postponed-card"]],
    ["installing", { phase: "installing", version: "0.1.15" }, []]
  ];
  const ids = ["update-banner", "btn-update-postpone", "update-progress-wrap", "update-postponed-card"];
  for (const [name, pi, shown] of cases) {
    const { page, ctx } = await card(snap({ pendingInstall: pi, availableUpdate: avail("0.1.15") }), {}, { fixedTime: NOW });
    assert.deepStrictEqual(await visible(page, ids), shown, name);
    assert.ok(await page.isHidden("#update-available-banner"), name);
    const got = async (id) => text(page, id);
    if (name === "countdown 2") {
      assert.strictEqual(await got("update-banner-text"), (await tr(page, "update.countdown")).replace("{version}", "v0.1.15").replace("{seconds}", "20"));
    } else if (name === "downloading") {
      assert.strictEqual(await page.$eval("#update-progress-bar", (e) => e.style.width), "50%");
      assert.strictEqual(await got("update-progress-text"), "Downloading… 50% 50.0 MB / 100.0 MB");
    } else if (name === "downloading 0") {
      assert.strictEqual(await page.$eval("#update-progress-bar", (e) => e.style.width), "30%");
      assert.strictEqual(await got("update-progress-text"), "Downloading…");
    } else if (name.startsWith("postponed")) {
      const busy = await tr(page, pi.postponeReason === "user" ? "update.postponedUser" : "update.postponedBusy");
      const at = await page.evaluate((s) => { const d = new Date(s * 1000); return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0"); }, pi.resumeAt || 0);
      const until = (m) => tr(page, "update.postponedUntil").then((x) => x.replace("{mins}", m).replace("{time}", at));
      const tail = { "postponed 90": " " + await until("2"), "postponed 30": " " + await until("1"),
        "postponed past": " " + await tr(page, "update.postponedOverdue"), "postponed open": "" }[name];
      assert.strictEqual(await got("update-postponed-text"), busy + " (v0.1.15)" + tail, name);
    } else if (name === "installing") {
      // The first snapshot also announces the version; the phase line holds from the next one.
      await poll(page);
      assert.strictEqual(await got("update-result"), await tr(page, "update.installing"));
    }
    await ctx.close();
  }
});

test("the countdown's postpone hides the banner; the events draw, report or poll", async () => {
  const { page, ctx } = await card(SNAP, { cmd_postpone_update: [{ ok: null }, { err: "不能再推迟" }] });
  await page.evaluate(() => window.__emit("update-countdown", { version: "0.1.16", secondsLeft: 15, postponesLeft: 1 }));
  assert.ok(await page.isVisible("#update-banner"));
  assert.strictEqual(await text(page, "update-banner-text"), (await tr(page, "update.countdown")).replace("{version}", "v0.1.16").replace("{seconds}", "15"));
  await page.click("#btn-update-postpone");
  await page.waitForSelector("#update-banner[hidden]", { state: "attached" });
  assert.strictEqual(await text(page, "update-result"), await tr(page, "update.postponed"));
  await page.evaluate(() => window.__emit("update-countdown", { version: "0.1.16", secondsLeft: 5, postponesLeft: 1 }));
  await page.click("#btn-update-postpone");
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await toasts(page, "error"), [(await tr(page, "update.postponeFail")) + "不能再推迟"]);
  await page.evaluate(() => window.__emit("update-install-failed", { error: "签名不符" }));
  await page.evaluate(() => window.__emit("update-install-failed", {}));
  assert.deepStrictEqual((await toasts(page, "error")).slice(1), ["Update failed: 签名不符", "Update failed: "]);
  for (const ev of ["update-progress", "update-deferred", "update-postponed"]) {
    const n = (await calls(page)).filter((c) => c === "cmd_get_update_status").length;
    await page.evaluate((e) => window.__emit(e, { ignored: true }), ev);
    assert.strictEqual((await calls(page)).filter((c) => c === "cmd_get_update_status").length, n + 1, ev);
  }
  await ctx.close();
});

test("the new-version banner: shown, dismissed at once with the dot, and back for a newer version", async () => {
  const s15 = snap({ availableUpdate: avail("0.1.15", "Faster label printing") });
  const { page, ctx } = await card([{ ok: s15 }, { ok: s15 }, { ok: snap({ availableUpdate: avail("0.1.15"), dismissedVersion: "0.1.15" }) },
    { ok: snap({ availableUpdate: avail("0.1.16"), dismissedVersion: "0.1.15" }) }], { cmd_dismiss_update_banner: { ok: null } });
  assert.ok(await page.isVisible("#update-available-banner"));
  assert.strictEqual(await text(page, "update-avail-title"), (await tr(page, "update.bannerTitle")).replace("{version}", "v0.1.15"));
  assert.strictEqual(await text(page, "update-avail-notes"), "Faster label printing");
  assert.ok(await page.isHidden("#btn-avail-notes-toggle"));
  assert.strictEqual(await text(page, "update-result"), (await tr(page, "update.newVersion")).replace("{version}", "v0.1.15"));
  assert.ok(await page.isVisible("#btn-install-update"));
  assert.ok(await page.isHidden("#update-red-dot"));
  await page.screenshot({ path: path.join(h.shots, "update-banner-en.png"), clip: { x: 0, y: 0, width: 1000, height: 520 } });
  await page.click("#btn-avail-dismiss");
  assert.ok(await page.isHidden("#update-available-banner"));
  assert.ok(await page.isVisible("#update-red-dot"));
  assert.deepStrictEqual(await argsOf(page, "cmd_dismiss_update_banner"), [{ version: "0.1.15" }]);
  // The next snapshot still says nothing of the dismissal: neither flickers back.
  await poll(page);
  assert.ok(await page.isHidden("#update-available-banner"));
  assert.ok(await page.isVisible("#update-red-dot"));
  await poll(page);
  assert.ok(await page.isHidden("#update-available-banner"));
  assert.ok(await page.isVisible("#update-red-dot"));
  await poll(page);
  assert.ok(await page.isVisible("#update-available-banner"));
  assert.strictEqual(await text(page, "update-avail-title"), (await tr(page, "update.bannerTitle")).replace("{version}", "v0.1.16"));
  assert.ok(await page.isHidden("#update-red-dot"));
  await ctx.close();

  const same = await card(snap({ availableUpdate: avail("0.1.14") }));
  assert.ok(await same.page.isHidden("#update-available-banner"));
  assert.strictEqual(await text(same.page, "update-result"), (await tr(same.page, "update.newVersion")).replace("{version}", "v0.1.14"));
  await same.page.evaluate(() => { document.getElementById("update-result").textContent = "x"; });
  await poll(same.page);
  assert.strictEqual(await text(same.page, "update-result"), "x", "announced once");
  await same.ctx.close();
});

test("notes over 140 characters or two lines fold, with their toggle", async () => {
  const line = (n) => "n".repeat(n);
  const cases = [
    [line(70) + "\n" + line(69), false], [line(141), true], ["a\nb\nc", true], [line(140), false], ["", null]
  ];
  for (const [notes, long] of cases) {
    const { page, ctx } = await card(snap({ availableUpdate: avail("0.1.15", notes), autoUpdatedTo: "0.1.14", autoUpdatedNotes: notes }));
    for (const [box, toggle] of [["update-avail-notes", "btn-avail-notes-toggle"], ["auto-updated-notes", "btn-auto-updated-notes-toggle"]]) {
      const label = JSON.stringify(notes).slice(0, 20) + " " + box;
      assert.strictEqual(await page.isVisible("#" + box), long !== null, label);
      assert.strictEqual(await page.isVisible("#" + toggle), long === true, label);
      assert.strictEqual(await page.$eval("#" + box, (e) => e.classList.contains("collapsed")), long === true, label);
      if (long) {
        assert.strictEqual(await text(page, toggle), await tr(page, "update.notesShowMore"));
        await page.click("#" + toggle);
        assert.strictEqual(await text(page, toggle), await tr(page, "update.notesShowLess"));
        assert.ok(!(await page.$eval("#" + box, (e) => e.classList.contains("collapsed"))));
        await poll(page);
        assert.strictEqual(await text(page, toggle), await tr(page, "update.notesShowLess"), "a snapshot keeps the state");
      }
    }
    await ctx.close();
  }
});

test("print busy holds the install buttons, also through a manual install", async () => {
  const s = snap({ availableUpdate: avail("0.1.15") });
  const { page, ctx } = await card([{ ok: s }], { cmd_download_and_install_update: { hold: true } });
  const buttons = () => page.evaluate(() => ["btn-install-update", "btn-avail-install", "btn-postponed-install", "btn-check-update"]
    .map((id) => document.getElementById(id).disabled));
  assert.deepStrictEqual(await buttons(), [false, false, false, false]);
  await page.click("#btn-avail-install");
  assert.strictEqual(await text(page, "confirm-message"), (await tr(page, "update.installConfirm")).replace("{version}", "v0.1.15"));
  await page.click("#btn-confirm-ok");
  assert.deepStrictEqual(await buttons(), [true, true, true, true]);
  assert.ok(await page.isVisible("#update-progress-wrap"));
  assert.strictEqual(await page.$eval("#update-progress-bar", (e) => e.style.width), "0%");
  // Busy comes and goes while the call runs: the buttons stay off.
  await setReply(page, "cmd_get_update_status", { ok: snap({ availableUpdate: avail("0.1.15"), printBusy: true }) });
  await poll(page);
  assert.ok(await page.isVisible("#update-busy-reason"));
  await setReply(page, "cmd_get_update_status", { ok: s });
  await poll(page);
  assert.deepStrictEqual(await buttons(), [true, true, true, true]);
  await ctx.close();

  const outcomes = [[{ ok: "deferred" }, "update.deferredPrinting"], [{ ok: "superseded" }, null], [{ err: "磁盘已满" }, "fail"]];
  for (const [reply, want] of outcomes) {
    const o = await card(snap({ availableUpdate: avail("0.1.15"), printBusy: false }), { cmd_download_and_install_update: reply });
    await o.page.click("#btn-install-update");
    await o.page.click("#btn-confirm-ok");
    await o.page.waitForFunction(() => !document.getElementById("btn-check-update").disabled);
    assert.ok(await o.page.isHidden("#update-progress-wrap"));
    if (want === "fail") assert.deepStrictEqual(await toasts(o.page, "error"), ["Update failed: 磁盘已满"]);
    else if (want) assert.strictEqual(await text(o.page, "update-result"), await tr(o.page, want));
    else assert.strictEqual(await text(o.page, "update-result"), "A newer version replaced the one being installed");
    assert.ok(await o.page.isEnabled("#btn-install-update"));
    await o.ctx.close();
  }

  const busy = await card(snap({ availableUpdate: avail("0.1.15"), printBusy: true }));
  assert.ok(await busy.page.isDisabled("#btn-avail-install"));
  assert.strictEqual(await text(busy.page, "update-avail-busy"), await tr(busy.page, "update.printBusyReason"));
  await busy.page.$eval("#btn-install-update", (b) => { b.disabled = false; b.click(); });
  assert.ok(await busy.page.isHidden("#confirm-modal"), "nothing happens while busy");
  await busy.ctx.close();
});

test("the health warning lists only the checks that failed", async () => {
  const cases = [
    [{ version: "0.1.15", bootAttempts: 2, fromVersion: "0.1.14", wsOk: false }, "2", "v0.1.14", ["update.healthWsFail"]],
    [{ version: "0.1.15", bootAttempts: null, fromVersion: null, wsOk: true, cloudOk: false, configOk: false }, "0", "—",
      ["update.healthCloudFail", "update.healthConfigFail"]],
    [{ version: "0.1.15", bootAttempts: 1, fromVersion: "0.1.14" }, "1", "v0.1.14", []]
  ];
  for (const [ph, attempts, from, lines] of cases) {
    const { page, ctx } = await card(snap({ pendingHealth: ph }), { cmd_get_rollback_info: { ok: { available: false, reason: "没有备份" } } });
    assert.ok(await page.isVisible("#update-health-warning"));
    assert.strictEqual(await text(page, "update-health-text"), (await tr(page, "update.healthWarning")).replace("{version}", "v0.1.15")
      .replace("{attempts}", attempts).replace("{fromVersion}", from));
    const want = (await Promise.all(lines.map((k) => tr(page, k)))).join(" ");
    assert.strictEqual(await text(page, "update-health-detail"), want);
    assert.strictEqual(await page.isVisible("#update-health-detail"), lines.length > 0);
    // Its button starts the rollback flow.
    await page.click("#btn-health-rollback");
    await page.waitForSelector(".toast.success");
    assert.deepStrictEqual(await toasts(page, "success"), [await tr(page, "update.rollbackNone")]);
    assert.strictEqual(await page.locator(".toast.success").getAttribute("title"), "没有备份");
    await ctx.close();
  }
});

test("rollback: the line, the confirmation, the refusal", async () => {
  const { page, ctx } = await card(snap({ rollback: { available: false, reason: "" } }), {
    cmd_get_rollback_info: { ok: { available: true, version: "0.1.13" } }, cmd_do_rollback: [{ err: "刚刚打印过，稍后再试" }] });
  assert.ok(await page.isDisabled("#btn-rollback"));
  assert.strictEqual(await text(page, "update-rollback-info"), await tr(page, "update.rollbackNone"));
  await page.$eval("#btn-rollback", (b) => { b.disabled = false; });
  await page.click("#btn-rollback");
  assert.strictEqual(await text(page, "confirm-message"), (await tr(page, "update.rollbackConfirm")).replace("{version}", "v0.1.13"));
  await page.click("#btn-confirm-ok");
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await toasts(page, "error"), ["Rollback failed: 刚刚打印过，稍后再试"]);
  assert.ok(await page.isEnabled("#btn-health-rollback"));
  await ctx.close();
});

test("check, switches and the automatic update notice", async () => {
  const { page, ctx } = await card(snap({ autoUpdatedTo: "0.1.14", autoUpdatedNotes: "Fixes <b>x</b>" }), {
    cmd_check_update: [{ ok: { available: true, version: "0.1.16", notes: "New <i>things</i>" } }, { ok: { available: false } }, { err: "离线" }],
    cmd_set_update_settings: [{ ok: null }, { err: "只读" }], cmd_set_full_auto_update: { err: "只读" },
    cmd_clear_auto_update_notice: { ok: null } });
  assert.strictEqual(await text(page, "auto-updated-text"), (await tr(page, "update.autoUpdated")).replace("{version}", "v0.1.14"));
  assert.strictEqual(await text(page, "auto-updated-notes"), "Fixes <b>x</b>");
  await page.click("#btn-auto-updated-close");
  assert.ok(await page.isHidden("#auto-updated-banner"));
  await poll(page);
  assert.ok(await page.isHidden("#auto-updated-banner"), "the local clearing holds until the native side knows");
  assert.strictEqual((await calls(page)).filter((c) => c === "cmd_clear_auto_update_notice").length, 1);

  await page.click("#btn-check-update");
  await page.waitForFunction(() => document.getElementById("update-notes").textContent !== "");
  assert.strictEqual(await text(page, "update-result"), (await tr(page, "update.newVersion")).replace("{version}", "v0.1.16"));
  assert.strictEqual(await text(page, "update-notes"), "New <i>things</i>");
  assert.strictEqual(await page.locator("#update-notes i").count(), 0);
  await page.click("#btn-check-update");
  await page.waitForFunction(() => document.getElementById("update-notes").hidden);
  assert.strictEqual(await text(page, "update-result"), await tr(page, "update.upToDate"));
  assert.ok(await page.isHidden("#btn-install-update"));
  await page.click("#btn-check-update");
  await page.waitForSelector(".toast.error");
  assert.deepStrictEqual(await toasts(page, "error"), ["Check failed: 离线"]);
  assert.strictEqual(await text(page, "btn-check-update"), await tr(page, "update.checkBtn"));

  // Automatic off: full-auto is disabled, not switched off; a failed save puts the switch back.
  await page.click("#update-auto-toggle + .slider");
  await page.waitForFunction(() => document.getElementById("update-fullauto-toggle").disabled);
  assert.deepStrictEqual(await argsOf(page, "cmd_set_update_settings"), [{ autoUpdate: false }]);
  await page.click("#update-auto-toggle + .slider");
  await page.waitForFunction(() => !document.getElementById("update-auto-toggle").checked && document.querySelectorAll(".toast.error").length === 2);
  assert.ok(await page.isDisabled("#update-fullauto-toggle"));
  assert.deepStrictEqual(await toasts(page, "error"), ["Check failed: 离线", (await tr(page, "update.settingsFail")) + "只读"]);
  await setReply(page, "cmd_set_update_settings", { ok: null });
  await page.click("#update-auto-toggle + .slider");
  await page.waitForFunction(() => !document.getElementById("update-fullauto-toggle").disabled);
  assert.ok(await page.isHidden("#update-fullauto-needs-auto"));
  await page.click("#update-fullauto-toggle + .slider");
  await page.waitForFunction(() => document.querySelectorAll(".toast.error").length === 3);
  assert.ok(!(await page.isChecked("#update-fullauto-toggle")));
  assert.deepStrictEqual(await argsOf(page, "cmd_set_full_auto_update"), [{ enabled: true }]);
  await ctx.close();
});
