// The views and the setup wizard: discovery, manual and print-queue printers, the summary.

import { byId, show, errText, bridgeError, invoke, showToast, el, clear, asList,
  isWindows } from "../common.js";
import { t } from "../i18n.js";
import { refreshStatus } from "./status.js";
import { kindName } from "./devices.js";

// ---- Views and wizard ----------------------------------------------------------------------
export function showView(which) {
  var wizard = which === "wizard";
  show(byId("view-status"), !wizard);
  show(byId("view-wizard"), wizard);
}

export function wizGo(step) {
  var n = Number(step);
  var steps = document.querySelectorAll(".wiz-step");
  for (var i = 0; i < steps.length; i++) steps[i].hidden = true;
  show(byId("wiz-" + n), true);
  byId("wiz-step-num").textContent = String(n);
  if (n === 2) runDiscover();
  if (n === 3) renderSummary();
}

export function openSetup() {
  showView("wizard");
  wizGo(1);
}

// ---- Setup wizard --------------------------------------------------------------------------
var selected = new Map();
var kindChoices = {};
var discovered = [];
var wizardConfigured = null;
var manualKind = "label";
var IPV4_PART = /^[0-9]{1,3}$/;

function guessKindByName(name) {
  var n = String(name || "").toLowerCase();
  return ["zebra", "label", "thermal", "zpl", "barcode"].some(function (w) { return n.indexOf(w) >= 0; })
    ? "label" : "document";
}

function buildKindPicker(choice, onPick) {
  var box = el("div", "kind-picker");
  [["label", "status.tagLabel", "wiz.kindLabelDesc"], ["document", "status.tagDocument", "wiz.kindDocDesc"]]
    .forEach(function (k) {
      var b = el("button", "kind-opt" + (choice === k[0] ? " selected" : ""));
      b.type = "button";
      b.setAttribute("data-kind", k[0]);
      b.appendChild(el("strong", "", t(k[1])));
      b.appendChild(el("span", "small muted", t(k[2])));
      b.addEventListener("click", function () {
        Array.prototype.forEach.call(box.children, function (c) { c.classList.toggle("selected", c === b); });
        onPick(k[0]);
      });
      box.appendChild(b);
    });
  return box;
}

function rowChoice(rec) {
  var id = rec.device_id;
  if (selected.has(id)) return selected.get(id).kind;
  if (kindChoices[id]) return kindChoices[id];
  return rec.kind === "label" || rec.kind === "document" ? rec.kind : guessKindByName(rec.name);
}

function redrawRadios() {
  Array.prototype.forEach.call(document.querySelectorAll('input[name="default-printer"]'), function (r) {
    var s = selected.get(r.value);
    r.checked = !!(s && s.isDefault);
  });
}

function wizardRow(rec) {
  var id = rec.device_id;
  var row = el("div", "wiz-row");
  var head = el("div", "wiz-row-head");
  var tick = el("input");
  tick.type = "checkbox";
  tick.checked = selected.has(id);
  tick.addEventListener("change", function () {
    if (tick.checked) selected.set(id, { name: rec.name, isDefault: false, kind: rowChoice(rec) });
    else selected.delete(id);
    redrawRadios();
  });
  head.appendChild(tick);
  var who = el("div", "wiz-row-name");
  who.appendChild(el("strong", "", rec.name));
  who.appendChild(el("div", "small muted", [rec.connection, rec.address].filter(function (x) {
    return x !== undefined && x !== null && x !== "";
  }).join(" · ")));
  head.appendChild(who);
  var lab = el("label", "wiz-default small");
  lab.title = t("wiz.setDefault");
  var radio = el("input");
  radio.type = "radio";
  radio.name = "default-printer";
  radio.value = id;
  radio.addEventListener("change", function () {
    if (selected.has(id)) selected.forEach(function (s, k) { s.isDefault = k === id; });
    redrawRadios();
  });
  lab.appendChild(radio);
  lab.appendChild(document.createTextNode(t("wiz.default")));
  head.appendChild(lab);
  row.appendChild(head);
  row.appendChild(buildKindPicker(rowChoice(rec), function (k) {
    kindChoices[id] = k;
    if (selected.has(id)) selected.get(id).kind = k;
  }));
  return row;
}

function drawDiscoverRows() {
  var box = byId("wiz-discover-list");
  clear(box);
  var confIds = {};
  wizardConfigured.forEach(function (p) { confIds[p.device_id] = true; });
  var rows = wizardConfigured.map(function (p) { return { rec: p, known: true }; })
    .concat(discovered.filter(function (d) { return !confIds[d.device_id]; })
      .map(function (d) { return { rec: d, known: false }; }));
  byId("winusb-warn").hidden = !(isWindows() && rows.some(function (r) { return r.rec.connection === "usb"; }));
  if (!rows.length) { box.textContent = t("wiz.noFound"); return; }
  rows.forEach(function (r) {
    var rec = r.rec;
    if (r.known && !selected.has(rec.device_id)) {
      // Its stored default flag never adds a second default to the user's choice.
      var hasDefault = Array.from(selected.values()).some(function (s) { return s.isDefault; });
      selected.set(rec.device_id, { name: rec.name, isDefault: rec.is_default === true && !hasDefault, kind: rowChoice(rec) });
    }
    box.appendChild(wizardRow(rec));
  });
  redrawRadios();
}

function runDiscover() {
  var box = byId("wiz-discover-list");
  box.textContent = t("wiz.searching");
  return invoke("cmd_discover_printers").then(function (found) {
    discovered = asList(found);
    return invoke("cmd_list_configured_printers").then(function (conf) {
      wizardConfigured = asList(conf);
      drawDiscoverRows();
    }, function (e) {
      box.textContent = t("status.loadFailPrefix") + errText(e);
    });
  }, function (e) {
    box.textContent = e === bridgeError ? errText(e) : t("wiz.searchFail") + errText(e);
  });
}

export function rescan() {
  var btn = byId("btn-rescan");
  var label = btn.textContent;
  btn.disabled = true;
  btn.textContent = t("wiz.rescanning");
  return runDiscover().then(function () { btn.disabled = false; btn.textContent = label; });
}

function validManualAddress(v) {
  var c = v.indexOf(":");
  var host = c < 0 ? v : v.slice(0, c);
  var parts = host.split(".");
  if (parts.length !== 4) return false;
  if (!parts.every(function (x) { return IPV4_PART.test(x) && Number(x) <= 255; })) return false;
  return c < 0 || /^[0-9]{1,5}$/.test(v.slice(c + 1));
}

export function addManualPrinter() {
  var input = byId("manual-ip");
  var v = input.value.trim();
  if (!v) return Promise.resolve();
  if (!validManualAddress(v)) { showToast(t("wiz.invalidIp"), "error"); return Promise.resolve(); }
  var id = "net:" + v + (v.indexOf(":") < 0 ? ":9100" : "");
  selected.set(id, { name: t("wiz.netPrinter") + " " + v, isDefault: false, kind: manualKind });
  input.value = "";
  return runDiscover();
}

// A print queue of this computer, by its name: a document printer on the spooler.
export function addQueuePrinter() {
  var input = byId("manual-queue");
  var v = input.value.trim();
  if (!v) return Promise.resolve();
  selected.set("spooler:" + v, { name: t("wiz.queuePrinter") + " " + v, isDefault: false, kind: "document" });
  input.value = "";
  return runDiscover();
}

function renderSummary() {
  var box = byId("wiz-summary");
  clear(box);
  if (!selected.size) box.textContent = t("wiz.noPrinter");
  selected.forEach(function (s) {
    box.appendChild(el("div", "wiz-sum-row",
      s.name + (s.isDefault ? " (" + t("wiz.default") + ")" : "") + " · " + kindName(s.kind)));
  });
  var rem = byId("wiz-removals");
  clear(rem);
  var gone = (wizardConfigured || []).filter(function (p) { return !selected.has(p.device_id); });
  rem.hidden = !gone.length;
  if (gone.length) {
    rem.appendChild(el("strong", "", t("wiz.removeTitle")));
    gone.forEach(function (p) { rem.appendChild(el("div", "", p.name)); });
  }
}

// The ids to keep: the selection, and every configured printer that the last discovery pass did
// not read, so one registered meanwhile (by a browser app, say) is never removed unseen.
function pruneKeepIds() {
  return invoke("cmd_list_configured_printers").then(function (now) {
    var seen = {};
    wizardConfigured.forEach(function (p) { seen[p.device_id] = true; });
    var keep = Array.from(selected.keys());
    asList(now).forEach(function (p) {
      if (!seen[p.device_id] && keep.indexOf(p.device_id) < 0) keep.push(p.device_id);
    });
    return keep;
  });
}

export function finishWizard() {
  var err = byId("wiz-finish-err");
  var btn = byId("btn-finish");
  var label = btn.textContent;
  err.hidden = true;
  err.textContent = "";
  btn.disabled = true;
  btn.textContent = t("wiz.finishing");
  var chain = Promise.resolve();
  selected.forEach(function (s, id) {
    chain = chain.then(function () {
      if (s.kind !== "label" && s.kind !== "document") throw new Error(t("wiz.kindRequired"));
      return invoke("cmd_register_printer", { deviceId: id, name: s.name, isDefault: s.isDefault === true, kind: s.kind });
    });
  });
  return chain.then(function () {
    // Without a read of the configured printers the removal box listed nothing: no prune.
    if (wizardConfigured === null) return;
    return pruneKeepIds().then(function (keep) {
      return invoke("cmd_prune_unselected_printers", { keepIds: keep });
    });
  }).then(function () {
    return invoke("cmd_complete_setup");
  }).then(function () {
    btn.disabled = false;
    btn.textContent = label;
    showView("status");
    refreshStatus();
  }, function (e) {
    var msg = t("wiz.finishFail") + errText(e);
    err.textContent = msg;
    err.hidden = false;
    showToast(msg + t("wiz.finishFailHint"), "error");
    btn.disabled = false;
    btn.textContent = label;
  });
}

export function drawManualPicker() {
  var slot = byId("manual-kind-picker");
  clear(slot);
  slot.appendChild(buildKindPicker(manualKind, function (k) { manualKind = k; }));
}
