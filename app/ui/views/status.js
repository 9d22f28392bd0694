// The status view: the hub's state and its banner, the pairing card, the diagnostics consent
// and the edge computer card.

import { byId, errText, invoke, showToast, copyTextToClipboard, el, isNum,
  noop } from "../common.js";
import { t, fmt } from "../i18n.js";
import { renderPrinterList, reloadScales } from "./devices.js";
import { fmtBytes } from "./recording.js";
import { showView } from "./wizard.js";

// ---- Status refresh ------------------------------------------------------------------------
var lastPairCode = "";

function groupCode(code) {
  var s = String(code);
  return /^[0-9]{6}$/.test(s) ? s.slice(0, 3) + " " + s.slice(3) : s;
}

function showPairCode(code) {
  lastPairCode = String(code);
  var shown = groupCode(code);
  ["pairing-code", "wiz-pairing-code"].forEach(function (id) {
    var el = byId(id);
    el.textContent = shown;
    el.removeAttribute("title");
  });
}

function drawWsBanner(state) {
  var key = { port_in_use_own: "ws.alreadyRunning", port_in_use_other: "ws.portBusy", failed: "ws.failed" }[state];
  var banner = byId("ws-banner");
  var dot = byId("status-dot");
  if (key) {
    banner.textContent = t(key);
    banner.hidden = false;
    dot.classList.add("red");
  } else {
    banner.textContent = "";
    banner.hidden = true;
    dot.classList.remove("red");
  }
}

function refreshFailed(e) {
  var msg = errText(e);
  ["pairing-code", "wiz-pairing-code"].forEach(function (id) {
    var el = byId(id);
    el.textContent = t("status.loadFail");
    el.title = msg;
  });
  byId("printer-list").textContent = t("status.loadFailPrefix") + msg;
}

export function refreshStatus() {
  var info;
  return invoke("cmd_get_pairing_code").then(function (code) {
    showPairCode(code);
    return invoke("cmd_get_hub_info");
  }).then(function (i) {
    info = i || {};
    drawWsBanner(info.ws_state);
    return invoke("cmd_get_ws_status").then(function (s) {
      if (s && s.state !== undefined) drawWsBanner(s.state);
    }, function () {});
  }).then(function () {
    byId("hub-version").textContent = "v" + info.version;
    byId("paired-state").textContent = t(info.paired === true ? "status.paired" : "status.unpaired");
    return invoke("cmd_list_configured_printers");
  }).then(function (list) {
    renderPrinterList(list);
    return reloadScales().catch(noop);
  }).then(function () {
    return invoke("cmd_get_setup_done");
  }).then(function (done) {
    showView(done === true ? "status" : "wizard");
  }).catch(refreshFailed);
}

// ---- Pairing card --------------------------------------------------------------------------
export function copyPairCode() {
  var code = lastPairCode || byId("pairing-code").textContent.replace(/\s+/g, "");
  return copyTextToClipboard(code).then(function (ok) {
    showToast(t(ok ? "pair.copied" : "pair.copyFail"), ok ? "success" : "error");
  });
}

export function regenPairCode() {
  var btn = byId("btn-regen");
  var label = btn.textContent;
  btn.disabled = true;
  btn.textContent = t("status.regenerating");
  return invoke("cmd_regenerate_pairing_code").then(function (code) {
    showPairCode(code);
    showToast(t("wiz.regenAlert"), "success");
  }, function (e) {
    showToast(t("status.regenFail") + errText(e), "error");
  }).then(function () {
    btn.disabled = false;
    btn.textContent = label;
  });
}

// ---- Diagnostics consent -------------------------------------------------------------------
function diagCard(req) {
  var card = document.createElement("div");
  card.className = "diag-card";
  var h = document.createElement("strong");
  h.textContent = t("diag.title");
  card.appendChild(h);
  var p = document.createElement("p");
  var hours = req.hours === null || req.hours === undefined ? 24 : req.hours;
  p.textContent = fmt(t("diag.desc"), { hours: hours });
  card.appendChild(p);
  if (req.note) {
    var note = document.createElement("p");
    note.className = "diag-note";
    note.textContent = t("diag.notePrefix") + req.note;
    card.appendChild(note);
  }
  var row = document.createElement("div");
  row.className = "row-actions";
  [["diag.decline", false, ""], ["diag.approve", true, "primary"]].forEach(function (b) {
    var btn = document.createElement("button");
    btn.type = "button";
    btn.className = b[2];
    btn.textContent = t(b[0]);
    btn.addEventListener("click", function () {
      btn.disabled = true;
      invoke("cmd_respond_diag_bundle", { requestId: req.id, approved: b[1] }).then(function () {
        showToast(t(b[1] ? "diag.approved" : "diag.declined"), "success");
      }, function (e) {
        showToast(t("diag.fail") + errText(e), "error");
      }).then(function () {
        btn.disabled = false;
        pollDiagBundle();
      });
    });
    row.appendChild(btn);
  });
  card.appendChild(row);
  return card;
}

export function pollDiagBundle() {
  return invoke("cmd_get_diag_bundle_pending").then(function (list) {
    var reqs = Array.isArray(list) ? list : [];
    var area = byId("diag-bundle-area");
    while (area.firstChild) area.removeChild(area.firstChild);
    reqs.forEach(function (r) { area.appendChild(diagCard(r || {})); });
    area.hidden = reqs.length === 0;
  }, function () {});
}

// ---- Edge computer -------------------------------------------------------------------------
var hostInfoInFlight = false;

function refreshHostInfo() {
  if (document.hidden || hostInfoInFlight) return Promise.resolve();
  hostInfoInFlight = true;
  return invoke("cmd_get_host_info").then(function (h) {
    if (!h || typeof h !== "object" || !Object.keys(h).length) throw new Error("empty");
    byId("edge-hostname").textContent = h.hostname ? h.hostname : "—";
    byId("edge-os").textContent = h.os ? (h.os_version ? h.os + " " + h.os_version : h.os) : "—";
    byId("edge-cpu").textContent = isNum(h.cpu_percent) ? Math.round(h.cpu_percent) + "%" : "—";
    byId("edge-mem").textContent = isNum(h.mem_used_bytes) && isNum(h.mem_total_bytes)
      ? fmtBytes(h.mem_used_bytes) + " / " + fmtBytes(h.mem_total_bytes) : "—";
    var parts = [h.hostname, h.os].filter(function (x) { return !!x; });
    byId("sum-edge").textContent = parts.length ? "· " + parts.join(" · ") : "";
    byId("edge-unavailable").hidden = true;
  }).catch(function () {
    byId("edge-unavailable").hidden = false;
  }).then(function () { hostInfoInFlight = false; });
}

export function startHostInfo() {
  refreshHostInfo();
  setInterval(refreshHostInfo, 5000);
}
