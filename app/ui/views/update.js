// The version card, the update banners and the release notes.

import { byId, errText, invoke, listenEvent, showToast, hubDetail, paren, showConfirmDialog, isNum,
  noop, bind, two } from "../common.js";
import { t, fmt } from "../i18n.js";

// ---- Release notes -------------------------------------------------------------------------
var RELEASES = ["0.1.14", "0.1.13", "0.1.12", "0.1.11", "0.1.10"];
export function openReleaseNotes() {
  var list = byId("release-list");
  while (list.firstChild) list.removeChild(list.firstChild);
  byId("release-modal").hidden = false;
  var current = invoke("cmd_get_hub_info").then(function (i) { return i && i.version; }, function () { return null; });
  var rollback = invoke("cmd_get_rollback_info").then(function (r) { return r; }, function () { return null; });
  return Promise.all([current, rollback]).then(function (r) {
    RELEASES.forEach(function (v) {
      var row = document.createElement("div");
      row.className = "release-row";
      var head = document.createElement("div");
      var b = document.createElement("strong");
      b.textContent = "v" + v;
      head.appendChild(b);
      if (r[0] === v) head.appendChild(tag(t("rel.current"), "tag filled"));
      if (r[1] && r[1].available === true && r[1].version === v) head.appendChild(tag(t("rel.canRollback"), "tag"));
      row.appendChild(head);
      var notes = document.createElement("div");
      notes.className = "notes keep-lines";
      notes.textContent = t("rel.notes." + v);
      row.appendChild(notes);
      list.appendChild(row);
    });
  });
}
function tag(text, cls) {
  var s = document.createElement("span");
  s.className = cls;
  s.textContent = text;
  return s;
}

// ---- Version card and update banners -------------------------------------------------------
// The status snapshot alone draws the progress, the postponement, the banners, the dot and the
// health warning; events only make the page read it sooner.
var UPDATE_POLL_MS = 3000;
var INSTALL_BUTTONS = ["btn-install-update", "btn-avail-install", "btn-postponed-install"];
var lastKnownUpdateVersion = null;
var lastPrintBusy = false;
var manualInstallInFlight = false;
var localDismissedAvailVersion = null;
var localClearedAutoNoticeVersion = null;
var availBannerVersion = null;
var availNotesExpanded = false;
var autoBannerVersion = null;
var autoNotesExpanded = false;
var autoNotesText = "";
var availNotesText = "";

function syncFullAuto() {
  var on = byId("update-auto-toggle").checked;
  byId("update-fullauto-toggle").disabled = !on;
  byId("update-fullauto-needs-auto").hidden = on;
}

function renderRollbackInfo(r) {
  r = r || {};
  var btn = byId("btn-rollback");
  var line = byId("update-rollback-info");
  if (r.available === true) {
    btn.disabled = false;
    line.textContent = fmt(t("update.rollbackReady"), { version: r.version });
  } else {
    btn.disabled = true;
    line.textContent = t("update.rollbackNone");
    hubDetail(line, r.reason);
  }
}

function mb(n) { return isNum(n) ? (n / 1048576).toFixed(1) + " MB" : ""; }

function showProgress(pct, done, total) {
  byId("update-progress-wrap").hidden = false;
  byId("update-progress-bar").style.width = (pct === null ? 30 : pct) + "%";
  var head = pct === null ? t("update.downloading").replace(/\s*\{p\}\s*%/, "")
    : fmt(t("update.downloading"), { p: pct });
  byId("update-progress-text").textContent = head + (isNum(total) && total > 0 ? " " + mb(done) + " / " + mb(total) : "");
}

function drawCountdown(p) {
  p = p || {};
  byId("update-banner-text").textContent = fmt(t("update.countdown"), { version: "v" + p.version, seconds: p.secondsLeft });
  byId("btn-update-postpone").hidden = !(isNum(p.postponesLeft) && p.postponesLeft > 0);
  byId("update-banner").hidden = false;
}

function postponedText(pi) {
  var s = t(pi.postponeReason === "user" ? "update.postponedUser" : "update.postponedBusy") + paren("v" + pi.version);
  if (!isNum(pi.resumeAt)) return s;
  var at = pi.resumeAt * 1000;
  var left = at - Date.now();
  if (left <= 0) return s + " " + t("update.postponedOverdue");
  var d = new Date(at);
  return s + " " + fmt(t("update.postponedUntil"),
    { mins: Math.max(1, Math.round(left / 60000)), time: two(d.getHours()) + ":" + two(d.getMinutes()) });
}

function renderPendingInstall(pi) {
  var phase = pi && pi.phase;
  var progress = byId("update-progress-wrap");
  var card = byId("update-postponed-card");
  progress.hidden = phase !== "downloading";
  card.hidden = phase !== "postponed";
  if (phase === "countdown") drawCountdown(pi);
  else if (phase === "downloading") {
    var total = pi.totalBytes;
    var pct = isNum(total) && total > 0 && isNum(pi.downloadedBytes) ? Math.round(pi.downloadedBytes / total * 100) : null;
    showProgress(pct, pi.downloadedBytes, total);
  } else if (phase === "postponed") {
    byId("update-banner").hidden = true;
    byId("update-postponed-text").textContent = postponedText(pi);
  } else if (phase === "installing") {
    byId("update-result").textContent = t("update.installing");
  }
}

function applyPrintBusy() {
  if (!manualInstallInFlight) INSTALL_BUTTONS.forEach(function (id) { byId(id).disabled = lastPrintBusy; });
  byId("update-busy-reason").hidden = !lastPrintBusy;
  var availBusy = byId("update-avail-busy");
  availBusy.textContent = t("update.printBusyReason");
  availBusy.hidden = !lastPrintBusy;
}

function isLongNotes(s) { return s.length > 140 || s.split("\n").length > 2; }

function drawNotes(box, toggle, notes, expanded) {
  var s = notes ? String(notes) : "";
  box.textContent = s;
  box.hidden = !s;
  var long = !!s && isLongNotes(s);
  box.classList.toggle("collapsed", long && !expanded);
  toggle.hidden = !long;
  toggle.textContent = t(expanded ? "update.notesShowLess" : "update.notesShowMore");
}

function drawAvailBanner(s, avail, pending) {
  var banner = byId("update-available-banner");
  var v = avail && avail.available === true ? avail.version : null;
  if (!v || pending || v === s.currentVersion || v === s.dismissedVersion || v === localDismissedAvailVersion) {
    banner.hidden = true;
    availBannerVersion = null;
    return;
  }
  if (availBannerVersion !== v) { availBannerVersion = v; availNotesExpanded = false; }
  availNotesText = avail.notes || "";
  byId("update-avail-title").textContent = fmt(t("update.bannerTitle"), { version: "v" + v });
  drawNotes(byId("update-avail-notes"), byId("btn-avail-notes-toggle"), availNotesText, availNotesExpanded);
  banner.hidden = false;
}

function drawHealth(ph) {
  var box = byId("update-health-warning");
  box.hidden = !ph;
  if (!ph) return;
  byId("update-health-text").textContent = fmt(t("update.healthWarning"), {
    version: "v" + ph.version, attempts: ph.bootAttempts === null || ph.bootAttempts === undefined ? 0 : ph.bootAttempts,
    fromVersion: ph.fromVersion ? "v" + ph.fromVersion : "—"
  });
  var lines = [];
  if (ph.wsOk === false) lines.push(t("update.healthWsFail"));
  if (ph.cloudOk === false) lines.push(t("update.healthCloudFail"));
  if (ph.configOk === false) lines.push(t("update.healthConfigFail"));
  var detail = byId("update-health-detail");
  detail.textContent = lines.join(" ");
  detail.hidden = !lines.length;
}

function drawAutoNotice(s) {
  var banner = byId("auto-updated-banner");
  var v = s.autoUpdatedTo;
  if (!v || v === localClearedAutoNoticeVersion) {
    banner.hidden = true;
    autoBannerVersion = null;
    return;
  }
  if (autoBannerVersion !== v) { autoBannerVersion = v; autoNotesExpanded = false; }
  autoNotesText = s.autoUpdatedNotes || "";
  byId("auto-updated-text").textContent = fmt(t("update.autoUpdated"), { version: "v" + v });
  drawNotes(byId("auto-updated-notes"), byId("btn-auto-updated-notes-toggle"), autoNotesText, autoNotesExpanded);
  banner.hidden = false;
}

function showAvailableResult(version, notes) {
  lastKnownUpdateVersion = version;
  byId("update-result").textContent = fmt(t("update.newVersion"), { version: "v" + version });
  var box = byId("update-notes");
  box.textContent = notes ? String(notes) : "";
  box.hidden = !notes;
  byId("btn-install-update").hidden = false;
}

function drawUpdateSnapshot(s) {
  if (s.currentVersion) byId("update-current-version").textContent = "v" + s.currentVersion;
  var pending = s.pendingInstall || null;
  renderPendingInstall(pending);
  var avail = s.availableUpdate || null;
  if (avail && avail.available === true && avail.version && avail.version !== lastKnownUpdateVersion) {
    showAvailableResult(avail.version, avail.notes);
  }
  if (s.rollback) renderRollbackInfo(s.rollback);
  lastPrintBusy = s.printBusy === true;
  applyPrintBusy();
  drawAvailBanner(s, avail, pending);
  byId("update-red-dot").hidden = !(avail && avail.available === true && !pending && avail.version &&
    (avail.version === s.dismissedVersion || avail.version === localDismissedAvailVersion));
  drawHealth(s.pendingHealth || null);
  drawAutoNotice(s);
}

export function pollUpdateStatus() {
  return invoke("cmd_get_update_status").then(function (s) {
    if (s && typeof s === "object" && Object.keys(s).length) drawUpdateSnapshot(s);
  }, noop);
}

function checkUpdate() {
  var btn = byId("btn-check-update");
  var label = btn.textContent;
  btn.disabled = true;
  btn.textContent = t("update.checking");
  return invoke("cmd_check_update").then(function (r) {
    r = r || {};
    if (r.available === true) {
      showAvailableResult(r.version, r.notes);
    } else {
      byId("update-result").textContent = t("update.upToDate");
      byId("update-notes").hidden = true;
      byId("btn-install-update").hidden = true;
    }
    return invoke("cmd_get_rollback_info").then(renderRollbackInfo, noop);
  }, function (e) {
    showToast(t("update.checkFail") + errText(e), "error");
  }).then(function () { btn.disabled = false; btn.textContent = label; });
}

function dropVersion(textValue) { return String(textValue).replace(/,?\s*\{version\},?/, ""); }

function startManualUpdate() {
  if (lastPrintBusy || manualInstallInFlight) return Promise.resolve();
  var target = lastKnownUpdateVersion || availBannerVersion;
  var ask = t("update.installConfirm");
  return showConfirmDialog(target ? fmt(ask, { version: "v" + target }) : dropVersion(ask)).then(function (ok) {
    if (!ok) return;
    manualInstallInFlight = true;
    INSTALL_BUTTONS.concat(["btn-check-update"]).forEach(function (id) { byId(id).disabled = true; });
    showProgress(0, null, null);
    return invoke("cmd_download_and_install_update").then(function (outcome) {
      if (outcome === "deferred" || outcome === "superseded") {
        byId("update-progress-wrap").hidden = true;
        // The install call does not name the newer version.
        byId("update-result").textContent = outcome === "deferred" ? t("update.deferredPrinting") : dropVersion(t("update.superseded"));
      }
    }, function (e) {
      byId("update-progress-wrap").hidden = true;
      showToast(t("update.installFail") + errText(e), "error");
    }).then(function () {
      manualInstallInFlight = false;
      applyPrintBusy();
      byId("btn-check-update").disabled = false;
    });
  });
}

function startRollback() {
  var buttons = [byId("btn-rollback"), byId("btn-health-rollback")];
  return invoke("cmd_get_rollback_info").then(function (r) {
    r = r || {};
    if (r.available !== true) {
      hubDetail(showToast(t("update.rollbackNone"), "success"), r.reason);
      return;
    }
    return showConfirmDialog(fmt(t("update.rollbackConfirm"), { version: "v" + r.version })).then(function (ok) {
      if (!ok) return;
      buttons.forEach(function (b) { b.disabled = true; });
      return invoke("cmd_do_rollback").catch(function (e) {
        showToast(t("update.rollbackFail") + errText(e), "error");
      }).then(function () { buttons.forEach(function (b) { b.disabled = false; }); });
    });
  }, function (e) {
    showToast(t("update.rollbackFail") + errText(e), "error");
  });
}

function bindSwitch(id, cmd, argName, after) {
  var sw = byId(id);
  sw.addEventListener("change", function () {
    var want = sw.checked;
    var args = {};
    args[argName] = want;
    invoke(cmd, args).catch(function (e) {
      sw.checked = !want;
      showToast(t("update.settingsFail") + errText(e), "error");
    }).then(after);
  });
}

export function bindUpdateCard() {
  bindSwitch("update-auto-toggle", "cmd_set_update_settings", "autoUpdate", syncFullAuto);
  bindSwitch("update-fullauto-toggle", "cmd_set_full_auto_update", "enabled", noop);
  bind("btn-check-update", checkUpdate);
  INSTALL_BUTTONS.forEach(function (id) { bind(id, startManualUpdate); });
  bind("btn-rollback", startRollback);
  bind("btn-health-rollback", startRollback);
  bind("btn-update-postpone", function () {
    return invoke("cmd_postpone_update").then(function () {
      byId("update-banner").hidden = true;
      byId("update-result").textContent = t("update.postponed");
    }, function (e) { showToast(t("update.postponeFail") + errText(e), "error"); });
  });
  bind("btn-avail-notes-toggle", function () {
    availNotesExpanded = !availNotesExpanded;
    drawNotes(byId("update-avail-notes"), byId("btn-avail-notes-toggle"), availNotesText, availNotesExpanded);
  });
  bind("btn-auto-updated-notes-toggle", function () {
    autoNotesExpanded = !autoNotesExpanded;
    drawNotes(byId("auto-updated-notes"), byId("btn-auto-updated-notes-toggle"), autoNotesText, autoNotesExpanded);
  });
  bind("btn-avail-dismiss", function () {
    var v = availBannerVersion;
    if (!v) return;
    localDismissedAvailVersion = v;
    availBannerVersion = null;
    byId("update-available-banner").hidden = true;
    byId("update-red-dot").hidden = false;
    invoke("cmd_dismiss_update_banner", { version: v }).catch(function (e) {
      showToast(t("update.dismissFail") + errText(e), "error");
    });
  });
  bind("btn-auto-updated-close", function () {
    byId("auto-updated-banner").hidden = true;
    localClearedAutoNoticeVersion = autoBannerVersion;
    invoke("cmd_clear_auto_update_notice").catch(function (e) {
      showToast(t("update.dismissFail") + errText(e), "error");
    });
  });
}

export function initUpdateCard() {
  return invoke("cmd_get_update_settings").then(function (s) {
    s = s || {};
    byId("update-auto-toggle").checked = s.autoUpdate === true;
    byId("update-fullauto-toggle").checked = s.fullAuto === true;
  }, function () {
    byId("update-auto-toggle").checked = false;
    byId("update-fullauto-toggle").checked = false;
  }).then(function () {
    syncFullAuto();
    return invoke("cmd_get_rollback_info").then(renderRollbackInfo, noop);
  }).then(function () {
    return invoke("cmd_get_boot_notice").then(function (from) {
      if (!from) return;
      return invoke("cmd_get_hub_info").then(function (info) {
        var banner = byId("rollback-banner");
        banner.textContent = fmt(t("update.rolledBack"), { from: "v" + from, version: "v" + (info || {}).version });
        banner.hidden = false;
      });
    }).catch(noop);
  }).then(function () {
    listenEvent("update-progress", pollUpdateStatus);
    listenEvent("update-countdown", drawCountdown);
    listenEvent("update-deferred", pollUpdateStatus);
    listenEvent("update-postponed", pollUpdateStatus);
    listenEvent("update-install-failed", function (p) {
      showToast(t("update.installFail") + (p.error === undefined || p.error === null ? "" : String(p.error)), "error");
    });
    pollUpdateStatus();
    setInterval(pollUpdateStatus, UPDATE_POLL_MS);
  });
}
