// The packing video block: recording state, sources, retention and storage.

import { byId, errText, invoke, showToast, hubDetail, paren, el, clear, asList, isNum,
  bind } from "../common.js";
import { t, fmt } from "../i18n.js";

// ---- Packing video block -------------------------------------------------------------------
var RETENTION_CHOICES = ["24", "72", "168", "336", "720"];
var GIB = 1073741824;
var cratescopeDirty = false;
var cratescopeStorage = null;

export function fmtBytes(n) {
  if (!isNum(n)) return "—";
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  if (n < GIB) return (n / 1048576).toFixed(1) + " MB";
  return (n / GIB).toFixed(2) + " GB";
}
function fmtDays(d) {
  if (!isNum(d)) return "—";
  if (d < 1) return "<1";
  if (d >= 10) return String(Math.round(d));
  return String(Math.round(d * 10) / 10);
}
function cratescopeStateText(status) {
  if (!status) return "—";
  var key = { recording: "cratescope.stateRecording", idle: "cratescope.stateIdle", error: "cratescope.stateError",
    no_camera: "cratescope.stateNoCamera", ffmpeg_missing: "cratescope.stateFfmpegMissing" }[status.state];
  return t(key || "cratescope.stateStopped");
}

function setRetention(hours) {
  var sel = byId("cratescope-retention");
  Array.prototype.forEach.call(sel.querySelectorAll("option[data-custom]"), function (o) { sel.removeChild(o); });
  var v = String(hours);
  if (RETENTION_CHOICES.indexOf(v) < 0) {
    var op = el("option", "", fmt(t("cratescope.retCustom"), { h: hours }));
    op.value = v;
    op.setAttribute("data-custom", "1");
    sel.appendChild(op);
  }
  sel.value = v;
}

function drawSourceRows() {
  var rtsp = byId("cratescope-source-type").value === "rtsp";
  byId("cratescope-rtsp-cred").hidden = !rtsp;
  byId("cratescope-device-hint").textContent = t(rtsp ? "cratescope.deviceHintRtsp" : "cratescope.deviceHintUvc");
  byId("cratescope-rtsp-user").placeholder = t("cratescope.rtspUser");
  byId("cratescope-rtsp-pass").placeholder = t("cratescope.rtspPass");
}

function drawCratescopeWarnings() {
  var st = cratescopeStorage || {};
  var box = byId("cratescope-warn");
  var chosen = parseInt(byId("cratescope-retention").value, 10) || 0;
  var rate = isNum(st.bytesPerHour) ? st.bytesPerHour : 0;
  var capField = parseInt(byId("cratescope-cap-gb").value, 10);
  var cap = capField > 0 ? capField : isNum(st.diskCapGb) ? st.diskCapGb : 0;
  var w = [];
  if (st.capNearlyFull === true) w.push(t("cratescope.warnFull"));
  var spaceShort = isNum(st.freeBytes) && (st.retentionUnreachable === true ||
    (chosen > 0 && rate > 0 && chosen * rate > st.freeBytes) ||
    (isNum(st.estDaysBySpace) && rate > 0 && st.estDaysBySpace < 1));
  var capShort = st.capNearlyFull !== true && (st.retentionUnreachableCap === true ||
    (chosen > 0 && rate > 0 && chosen * rate > cap * GIB));
  if (spaceShort) w.push(fmt(t("cratescope.warnSpace"), { d: fmtDays(st.estDaysBySpace) }));
  else if (capShort) w.push(fmt(t("cratescope.warnCap"), { d: fmtDays(st.estDaysByCap) }));
  box.textContent = w.join("\n");
  box.hidden = !w.length;
}

function drawStoragePanel(st) {
  byId("cratescope-storage").hidden = !st;
  if (!st) return;
  byId("cratescope-storage-dir").textContent = st.dir ? st.dir : "—";
  var useRec = byId("cratescope-use-rec");
  if (!isNum(st.freeBytes) || !isNum(st.estDaysBySpace)) {
    byId("cratescope-est").textContent = "—";
    byId("cratescope-rec").textContent = "";
    useRec.hidden = true;
    return;
  }
  useRec.hidden = false;
  byId("cratescope-est").textContent = fmt(t("cratescope.estLine"), { free: fmtBytes(st.freeBytes), d: fmtDays(st.estDaysBySpace) }) +
    paren(t(st.measured === true ? "cratescope.estMeasured" : "cratescope.estNominal"));
  byId("cratescope-rec").textContent = isNum(st.recommendedRingHours)
    ? fmt(t("cratescope.recommend"), { d: Math.round(st.recommendedRingHours / 24) }) : "";
}

function drawCratescope(s) {
  var hint = byId("cratescope-hint");
  var cam = s.cloudCamera;
  if (cam && s.enabled !== true) {
    hint.textContent = isNum(cam.total) && cam.total > 1 ? fmt(t("cratescope.hintMany"), { n: cam.total })
      : fmt(t("cratescope.hint"), { name: cam.name || "" });
    hint.hidden = false;
  } else {
    hint.hidden = true;
  }
  byId("cratescope-linked").textContent = t(s.cameraLinked === true ? "cratescope.linked" : "cratescope.notLinked");
  var status = s.status || null;
  var stateText = cratescopeStateText(status);
  byId("cratescope-state-badge").textContent = "· " + stateText;
  var st = s.storage || null;
  cratescopeStorage = st;
  if (!cratescopeDirty) {
    byId("cratescope-enabled").checked = s.enabled === true;
    byId("cratescope-source-type").value = s.sourceType === "rtsp" ? "rtsp" : "uvc";
    byId("cratescope-device").value = s.device ? String(s.device) : "";
    if (st) {
      if (isNum(st.ringHours)) setRetention(st.ringHours);
      byId("cratescope-cap-gb").value = isNum(st.diskCapGb) ? String(st.diskCapGb) : "";
    }
  }
  drawSourceRows();
  byId("cratescope-rtsp-state").textContent = s.hasRtspSecret === true ? t("cratescope.rtspPassSet") : "";
  byId("cratescope-rtsp-clear").hidden = s.hasRtspSecret !== true;
  byId("cratescope-status-text").textContent = stateText;
  var detail = byId("cratescope-status-detail");
  hubDetail(byId("cratescope-status-text"), status && status.detail, detail);
  var last = status && status.lastSegmentAt ? new Date(status.lastSegmentAt) : null;
  byId("cratescope-last-segment").textContent = last && !isNaN(last.getTime()) ? last.toLocaleString() : "—";
  var disk = status ? fmtBytes(status.diskUsedBytes) + " / " + fmtBytes(status.diskCapBytes) : "—";
  byId("cratescope-disk").textContent = disk;
  drawStoragePanel(st);
  drawCratescopeWarnings();
  var devs = byId("cratescope-devices");
  clear(devs);
  var found = asList(s.discoveredDevices);
  if (!found.length) devs.textContent = t("cratescope.discoveredNone");
  found.forEach(function (d) {
    var row = el("div", "", d.label ? d.label : d.id);
    row.appendChild(document.createTextNode(" "));
    row.appendChild(el("span", "muted", d.kind));
    devs.appendChild(row);
  });
  var camParts = [];
  if (s.cameraLinked === true) camParts.push(t("cratescope.linked"));
  if (status) camParts.push(disk);
  byId("sum-camera").textContent = camParts.length ? "· " + camParts.join(" · ") : "";
  if (status) byId("edge-disk").textContent = disk + (st && st.dir ? " · " + st.dir : "");
  var ret = byId("cratescope-retention");
  byId("edge-retention").textContent = ret.selectedIndex >= 0 ? ret.options[ret.selectedIndex].textContent : "—";
}

function refreshCratescope() {
  return invoke("cmd_get_cratescope_state").then(function (s) {
    if (!s || typeof s !== "object") throw new Error("empty");
    drawCratescope(s);
  }).catch(function () {
    // Until the page loads again: a block that cannot read its state offers no switch.
    byId("cratescope-card").hidden = true;
  });
}

function cratescopeMessage(textValue, kind) {
  byId("cratescope-msg").textContent = textValue;
  showToast(textValue, kind);
}

function saveCratescope() {
  var capText = byId("cratescope-cap-gb").value.trim();
  var cap = Number(capText);
  if (capText === "" || !Number.isInteger(cap) || cap < 1) {
    cratescopeMessage(t("cratescope.capInvalid"), "error");
    return Promise.resolve();
  }
  return invoke("cmd_save_cratescope_settings", {
    enabled: byId("cratescope-enabled").checked, sourceType: byId("cratescope-source-type").value,
    device: byId("cratescope-device").value, ringHours: Math.round(Number(byId("cratescope-retention").value)),
    diskCapGb: cap
  }).then(function () {
    cratescopeDirty = false;
    cratescopeMessage(t("cratescope.saved"), "success");
    return refreshCratescope();
  }, function (e) { cratescopeMessage(errText(e), "error"); });
}

export function bindCratescope() {
  ["cratescope-enabled", "cratescope-source-type", "cratescope-device", "cratescope-retention", "cratescope-cap-gb"]
    .forEach(function (id) {
      var field = byId(id);
      field.addEventListener("input", function () { cratescopeDirty = true; drawCratescopeWarnings(); });
      field.addEventListener("change", function () { cratescopeDirty = true; drawCratescopeWarnings(); drawSourceRows(); });
    });
  bind("cratescope-use-rec", function () {
    var st = cratescopeStorage;
    if (!st || !isNum(st.recommendedRingHours)) return;
    setRetention(st.recommendedRingHours);
    cratescopeDirty = true;
    drawCratescopeWarnings();
  });
  bind("cratescope-save", saveCratescope);
  bind("cratescope-rtsp-save", function () {
    var pass = byId("cratescope-rtsp-pass");
    return invoke("cmd_set_cratescope_rtsp_secret", { username: byId("cratescope-rtsp-user").value, password: pass.value })
      .then(function () {
        pass.value = "";
        byId("cratescope-rtsp-state").textContent = t("cratescope.rtspPassSet");
        return refreshCratescope();
      }, function (e) { showToast(errText(e), "error"); });
  });
  bind("cratescope-rtsp-clear", function () {
    return invoke("cmd_clear_cratescope_rtsp_secret").then(function () {
      byId("cratescope-rtsp-user").value = "";
      byId("cratescope-rtsp-pass").value = "";
      return refreshCratescope();
    }, function (e) { showToast(errText(e), "error"); });
  });
  bind("cratescope-open-folder", function () {
    return invoke("cmd_open_cratescope_folder").catch(function (e) { showToast(errText(e), "error"); });
  });
}

export function startCratescope() {
  refreshCratescope();
  setInterval(refreshCratescope, 5000);
}
