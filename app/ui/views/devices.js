// The devices block: printer rows with their menus and detail dialog, and the scales.

import { byId, errText, invoke, showToast, paren, showConfirmDialog, el, clear, button, asList,
  isNum, noop, storageGet, storageSet, isWindows } from "../common.js";
import { t, fmt } from "../i18n.js";
import { refreshStatus } from "./status.js";

// ---- Printers block ------------------------------------------------------------------------
var DRIVER_DOWNLOAD_URL = "https://zadig.akeo.ie/";
var DRIVER_HINT_KEY = "ternvale.hub.driverHint.";
var PAPER_PRESETS = { label: ["4x6", "4x3", "3x2", "2x1"], document: ["8.5x11", "8.27x11.69"] };
var TEST_WAIT_LABEL_MS = 30000;
var TEST_WAIT_DOCUMENT_MS = 125000;
var PAPER_ANSWER = /^[0-9]+(\.[0-9]+)?x[0-9]+(\.[0-9]+)?$/;
var currentPrinters = [];
var detailDeviceId = null;

function isDocument(p) { return p.kind === "document"; }
export function kindName(kind) { return t(kind === "document" ? "status.tagDocument" : "status.tagLabel"); }
function inchText(n) { return Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100); }
function paperValue(p) {
  var pa = p.paper;
  if (!pa || !isNum(pa.w_in) || !isNum(pa.h_in)) return "";
  return inchText(pa.w_in) + "x" + inchText(pa.h_in);
}
function hintApplies(p) {
  return p.connection === "usb" && isWindows() && storageGet(DRIVER_HINT_KEY + p.device_id) === "1";
}
function driverHint() {
  var line = el("div", "driver-hint small", t("driver.hint"));
  var a = el("a", "", t("driver.hintLink"));
  a.href = DRIVER_DOWNLOAD_URL;
  a.target = "_blank";
  a.rel = "noopener noreferrer";
  a.addEventListener("click", function (ev) { ev.stopPropagation(); });
  line.appendChild(a);
  line.appendChild(document.createTextNode(t("driver.hintAfter")));
  return line;
}

function closeMenus() {
  Array.prototype.forEach.call(document.querySelectorAll(".action-menu"), function (m) { m.hidden = true; });
}
function openMenu(btn, menu) {
  var wasOpen = !menu.hidden;
  closeMenus();
  if (wasOpen) return;
  var r = btn.getBoundingClientRect();
  menu.style.top = (r.bottom + 4) + "px";
  menu.style.right = Math.max(4, document.documentElement.clientWidth - r.right) + "px";
  menu.hidden = false;
}

function paperControl(p) {
  var wrap = el("label", "paper-ctl small");
  wrap.appendChild(el("span", "muted", t("status.paperLabel")));
  var sel = el("select", "paper-select");
  var cur = paperValue(p);
  var presets = PAPER_PRESETS[isDocument(p) ? "document" : "label"];
  var opts = [["", t("status.paperUndeclared")]];
  if (cur !== "" && presets.indexOf(cur) < 0) opts.push([cur, cur]);
  presets.forEach(function (v) { opts.push([v, v]); });
  opts.push(["__custom__", t("status.paperCustom")]);
  opts.forEach(function (o) {
    var op = el("option", "", o[1]);
    op.value = o[0];
    sel.appendChild(op);
  });
  sel.value = cur;
  wrap.addEventListener("click", function (ev) { ev.stopPropagation(); });
  sel.addEventListener("change", function () { onPaperSelect(p, sel); });
  wrap.appendChild(sel);
  return wrap;
}

function onPaperSelect(p, sel) {
  var cur = paperValue(p);
  var v = sel.value;
  if (v === "__custom__") {
    var answer = window.prompt(t("status.paperCustomPrompt"), cur);
    if (answer === null || answer === undefined) { sel.value = cur; return Promise.resolve(); }
    v = String(answer).trim().replace("×", "x").replace(/\s+/g, "");
    if (!PAPER_ANSWER.test(v)) {
      showToast(t("status.paperCustomInvalid"), "error");
      sel.value = cur;
      return Promise.resolve();
    }
  }
  if (v === cur) { sel.value = cur; return Promise.resolve(); }
  return changePrinterPaper(p, sel, v);
}

function paperWarnings(r) {
  r = r || {};
  var w = [];
  if (isNum(r.cloud_unfit) && r.cloud_unfit > 0) w.push(fmt(t("status.paperWarnCloud"), { n: r.cloud_unfit }));
  if (isNum(r.spool_pending) && r.spool_pending > 0) w.push(fmt(t("status.paperWarnSpool"), { n: r.spool_pending }));
  if (r.cloud_unfit === null || r.cloud_unfit === undefined || r.spool_pending === null || r.spool_pending === undefined) {
    w.push(t("status.paperWarnUnknown"));
  }
  return w.join(" ");
}

function changePrinterPaper(p, sel, value) {
  var cur = paperValue(p);
  var restore = function () { if (sel) sel.value = cur; };
  var wIn = null;
  var hIn = null;
  var asked;
  if (value === "") {
    asked = Promise.resolve(true);
  } else {
    var parts = String(value).split("x");
    wIn = Number(parts[0]);
    hIn = Number(parts[1]);
    asked = invoke("cmd_get_paper_change_impact", { deviceId: p.device_id, wIn: wIn, hIn: hIn })
      .then(paperWarnings, function () { return t("status.paperWarnUnknown"); })
      .then(function (w) {
        var msg = fmt(t("status.paperConfirm"), { name: p.name, paper: value });
        return showConfirmDialog(w ? msg + " " + w : msg);
      });
  }
  return asked.then(function (ok) {
    if (!ok) { restore(); return; }
    return invoke("cmd_set_printer_paper", { deviceId: p.device_id, wIn: wIn, hIn: hIn }).then(function (list) {
      renderPrinterList(list);
      showToast(fmt(t("status.paperChanged"), { paper: value === "" ? t("status.paperUndeclared") : value }), "success");
    }, function (e) {
      showToast(t("status.paperChangeFail") + errText(e), "error");
      restore();
    });
  });
}

// Redraws the open detail from the list just drawn.
function redrawDetail(deviceId) {
  if (byId("device-modal").hidden || detailDeviceId !== deviceId) return;
  var rec = findPrinter(deviceId);
  if (rec) showDeviceDetail(rec);
}
function findPrinter(deviceId) {
  for (var i = 0; i < currentPrinters.length; i++) {
    if (currentPrinters[i] && currentPrinters[i].device_id === deviceId) return currentPrinters[i];
  }
  return null;
}

function setDefaultPrinter(p, btn, doc) {
  if (btn) btn.disabled = true;
  var cmd = doc ? "cmd_set_default_document_printer" : "cmd_set_default_label_printer";
  return invoke(cmd, { deviceId: p.device_id }).then(function (list) {
    renderPrinterList(list);
    redrawDetail(p.device_id);
    showToast(t(doc ? "status.defaultDocumentSet" : "status.defaultLabelSet"), "success");
  }, function (e) {
    showToast(t(doc ? "status.setDefaultDocumentFail" : "status.setDefaultLabelFail") + errText(e), "error");
  }).then(function () { if (btn) btn.disabled = false; });
}
function setDefaultLabelPrinter(p, btn) { return setDefaultPrinter(p, btn, false); }
function setDefaultDocumentPrinter(p, btn) { return setDefaultPrinter(p, btn, true); }

export function changePrinterKind(p, btn) {
  var target = isDocument(p) ? "label" : "document";
  var hadDefault = p.is_default === true || p.is_default_document === true;
  if (btn) btn.disabled = true;
  return invoke("cmd_set_printer_kind", { deviceId: p.device_id, kind: target }).then(function (list) {
    renderPrinterList(list);
    redrawDetail(p.device_id);
    showToast(t("status.kindChanged") + (hadDefault ? t("status.kindDefaultCleared") : ""), "success");
  }, function (e) {
    showToast(t("status.kindChangeFail") + errText(e), "error");
  }).then(function () { if (btn) btn.disabled = false; });
}

export function testPrint(p, btn) {
  var doc = isDocument(p);
  return showConfirmDialog(fmt(t(doc ? "test.confirmDocument" : "test.confirm"), { name: p.name })).then(function (ok) {
    if (!ok) return;
    var label = btn ? btn.textContent : "";
    if (btn) { btn.disabled = true; btn.textContent = t("test.sending"); }
    var timer = null;
    // The command goes on after the timer wins; the page only stops waiting.
    var limit = new Promise(function (resolve, reject) {
      timer = setTimeout(function () { reject(new Error(t("test.timeout"))); },
        doc ? TEST_WAIT_DOCUMENT_MS : TEST_WAIT_LABEL_MS);
    });
    return Promise.race([invoke("cmd_test_print", { deviceId: p.device_id }), limit]).then(function () {
      storageSet(DRIVER_HINT_KEY + p.device_id, null);
      renderPrinterList(currentPrinters);
      redrawDetail(p.device_id);
      showToast(t("test.sent"), "success");
    }, function (e) {
      var msg = errText(e);
      if (msg.indexOf("USB_DRIVER_WINUSB_REQUIRED") >= 0) {
        storageSet(DRIVER_HINT_KEY + p.device_id, "1");
        renderPrinterList(currentPrinters);
        redrawDetail(p.device_id);
      }
      showToast(t("test.fail") + msg, "error");
    }).then(function () {
      clearTimeout(timer);
      if (btn) { btn.disabled = false; btn.textContent = label; }
    });
  });
}

function rowActions(p) {
  var doc = isDocument(p);
  var acts = [];
  if (doc ? p.is_default_document !== true : p.is_default !== true) {
    acts.push([doc ? "status.setDefaultDocument" : "status.setDefaultLabel",
      function (b) { return doc ? setDefaultDocumentPrinter(p, b) : setDefaultLabelPrinter(p, b); }]);
  }
  acts.push([doc ? "status.changeToLabel" : "status.changeToDocument", function (b) { return changePrinterKind(p, b); }]);
  acts.push(["status.testPrint", function (b) { return testPrint(p, b); }]);
  return acts;
}

function printerRow(p) {
  var doc = isDocument(p);
  var row = el("div", "printer-row");
  row.title = t("status.clickDetail");
  row.setAttribute("data-device-id", String(p.device_id));
  row.addEventListener("click", function () { showDeviceDetail(p); });
  var line = el("div", "printer-line");
  var main = el("div", "printer-main");
  main.appendChild(el("strong", "p-name", p.name));
  main.appendChild(el("span", "p-conn small muted", [p.connection, p.address].filter(function (x) {
    return x !== undefined && x !== null && x !== "";
  }).join(" · ")));
  main.appendChild(el("span", doc ? "tag gray" : "tag", kindName(p.kind)));
  if (doc ? p.is_default_document === true : p.is_default === true) {
    main.appendChild(el("span", "tag filled", t(doc ? "status.tagDefaultDocument" : "status.tagDefault")));
  }
  line.appendChild(main);

  var acts = rowActions(p);
  var wide = el("div", "printer-actions");
  acts.forEach(function (a, i) {
    // The paper control sits before the type and test buttons.
    if (i === acts.length - 2) wide.appendChild(paperControl(p));
    wide.appendChild(button(t(a[0]), "", a[1]));
  });
  line.appendChild(wide);

  var compact = el("div", "printer-compact");
  compact.appendChild(paperControl(p));
  var menu = el("div", "action-menu");
  menu.hidden = true;
  menu.addEventListener("click", function (ev) { ev.stopPropagation(); });
  acts.forEach(function (a) {
    menu.appendChild(button(t(a[0]), "", function (b) { a[1](b); closeMenus(); }));
  });
  var menuBtn = button(t("status.actions") + " ▾", "menu-btn", function (b) { openMenu(b, menu); });
  compact.appendChild(menuBtn);
  compact.appendChild(menu);
  line.appendChild(compact);
  row.appendChild(line);
  if (hintApplies(p)) row.appendChild(driverHint());
  return row;
}

export function renderPrinterList(list) {
  currentPrinters = asList(list);
  closeMenus();
  var box = byId("printer-list");
  clear(box);
  var n = currentPrinters.length;
  byId("printer-count").textContent = n ? paren(n) : "";
  renderDeviceSummary();
  if (!n) { box.textContent = t("status.noDevices"); return; }
  [[false, "status.tagLabel", "status.groupEmptyLabel"], [true, "status.tagDocument", "status.groupEmptyDocument"]]
    .forEach(function (g) {
      var rows = currentPrinters.filter(function (p) { return isDocument(p) === g[0]; });
      box.appendChild(el("div", "group-title", t(g[1]) + paren(rows.length)));
      if (!rows.length) box.appendChild(el("div", "group-empty small muted", t(g[2])));
      rows.forEach(function (p) { box.appendChild(printerRow(p)); });
    });
  requestAnimationFrame(fitPrinterList);
}

// Compact when any row's content or name no longer fits; no fixed breakpoint, so each
// language's own widths decide.
export function fitPrinterList() {
  var box = byId("printer-list");
  box.classList.remove("compact");
  var tight = false;
  Array.prototype.forEach.call(box.querySelectorAll(".printer-line"), function (line) {
    if (line.scrollWidth > line.clientWidth + 1) tight = true;
    var name = line.querySelector(".p-name");
    var main = line.querySelector(".printer-main");
    if (!name || !main) return;
    // Only the connection text may shrink; a cut name or tag overflows the main part.
    if (main.scrollWidth > main.clientWidth + 1) tight = true;
    if (name.getBoundingClientRect().right > main.getBoundingClientRect().right + 1) tight = true;
  });
  box.classList.toggle("compact", tight);
}

var printerListWidth = -1;
export function watchPrinterList() {
  var box = byId("printer-list");
  box.addEventListener("scroll", closeMenus);
  document.addEventListener("click", function (ev) {
    var tgt = ev.target;
    if (tgt && tgt.closest && (tgt.closest(".action-menu") || tgt.closest(".menu-btn"))) return;
    closeMenus();
  });
  if (typeof ResizeObserver === "function") {
    new ResizeObserver(function () {
      var w = box.getBoundingClientRect().width;
      if (Math.abs(w - printerListWidth) > 1) { printerListWidth = w; fitPrinterList(); }
    }).observe(box);
  }
}

// ---- Device detail -------------------------------------------------------------------------
function showDeviceDetail(p) {
  detailDeviceId = p.device_id;
  var doc = isDocument(p);
  var box = byId("device-detail");
  clear(box);
  var yes = function (v) { return t(v === true ? "device.yes" : "device.no"); };
  [["device.name", p.name], ["device.model", p.model ? p.model : "—"], ["device.connection", p.connection],
    ["device.address", p.address], ["device.type", kindName(p.kind)],
    doc ? ["device.isDefaultDocument", yes(p.is_default_document)] : ["device.isDefault", yes(p.is_default)],
    ["device.status", t("device.configured")]].forEach(function (r) {
    var kv = el("div", "kv");
    kv.appendChild(el("span", "", t(r[0])));
    kv.appendChild(el("span", "", r[1] === undefined || r[1] === null ? "" : r[1]));
    box.appendChild(kv);
  });
  if (hintApplies(p)) box.appendChild(driverHint());
  byId("btn-device-kind").textContent = t(doc ? "status.changeToLabel" : "status.changeToDocument");
  byId("device-modal").hidden = false;
}

export function closeDeviceDetail() {
  byId("device-modal").hidden = true;
  detailDeviceId = null;
}

// The printer the dialog shows, or none when another action removed it meanwhile.
export function detailPrinter() {
  var p = findPrinter(detailDeviceId);
  if (p) return p;
  showToast(t("test.deviceGone"), "error");
  closeDeviceDetail();
  refreshStatus();
  return null;
}

export function removeDetailPrinter() {
  var p = detailPrinter();
  if (!p) return Promise.resolve();
  var btn = byId("btn-device-remove");
  return showConfirmDialog(fmt(t("device.removeConfirm"), { name: p.name })).then(function (ok) {
    if (!ok) return;
    btn.disabled = true;
    return invoke("cmd_remove_printer", { deviceId: p.device_id }).then(function (list) {
      renderPrinterList(list);
      closeDeviceDetail();
      showToast(fmt(t("device.removed"), { name: p.name }), "success");
    }, function (e) {
      showToast(t("device.removeFail") + errText(e), "error");
    }).then(function () { btn.disabled = false; });
  });
}

// ---- Scales block --------------------------------------------------------------------------
var BUILTIN_SCALE_PRESETS = [
  ["generic_ascii", 9600, 8, "none", 1], ["toledo_continuous", 9600, 7, "even", 1], ["nci", 9600, 8, "none", 1],
  ["cas", 9600, 8, "none", 1], ["and_stream", 9600, 7, "even", 1], ["custom_ascii", 9600, 8, "none", 1]
].map(function (r) { return { code: r[0], baud: r[1], data_bits: r[2], parity: r[3], stop_bits: r[4] }; });
var SERIAL_CHOICES = {
  baud: [1200, 2400, 4800, 9600, 19200, 38400], data_bits: [7, 8], stop_bits: [1, 2],
  parity: [["none", "scale.parityNone"], ["even", "scale.parityEven"], ["odd", "scale.parityOdd"]],
  unit: [["", "scale.unitAuto"], ["kg", "kg"], ["lb", "lb"], ["g", "g"]]
};
var configuredScales = [];
var currentScales = [];
var scalePresets = BUILTIN_SCALE_PRESETS;
var scalePreviewOn = new Set();
var scaleLiveEls = {};
var scaleLabelSeq = 0;
var scaleSummaryLive = "";

// Decides on the rounded value, so 999.96 g reads 1.00 kg and never 1000.0 g.
export function fmtWeight(grams, stable) {
  var g = Number(grams);
  var r = Math.round(g * 10) / 10;
  var s = r >= 1000 ? (g / 1000).toFixed(2) + " kg" : r.toFixed(1) + " g";
  return s + t(stable === true ? "status.weightStable" : "status.weighing");
}

function presetName(code) {
  var pr = null;
  scalePresets.forEach(function (x) { if (x && x.code === code) pr = x; });
  return t(pr && pr.name_key ? pr.name_key : "scale.proto." + code);
}
function findPreset(code) {
  for (var i = 0; i < scalePresets.length; i++) if (scalePresets[i] && scalePresets[i].code === code) return scalePresets[i];
  return null;
}
function defaultScale() {
  for (var i = 0; i < configuredScales.length; i++) if (configuredScales[i].is_default === true) return configuredScales[i];
  return configuredScales[0] || null;
}

function renderDeviceSummary() {
  var printers = currentPrinters;
  var mainPrinter = printers.filter(function (p) { return p.is_default === true; })[0] || printers[0];
  byId("sum-printers").textContent = mainPrinter ? "· " + mainPrinter.name : "";
  var def = defaultScale();
  var parts = [];
  if (def) {
    parts.push(def.name);
    if (scaleSummaryLive) parts.push(scaleSummaryLive);
  }
  byId("sum-scales").textContent = parts.length ? "· " + parts.join(" · ") : "";
  byId("device-summary").textContent = fmt(t("status.devicesSummary"),
    { total: printers.length + configuredScales.length, p: printers.length, s: configuredScales.length });
}

function selectOf(options, value) {
  var sel = el("select");
  options.forEach(function (o) {
    var op = el("option", "", o[1]);
    op.value = String(o[0]);
    sel.appendChild(op);
  });
  if (value !== undefined && value !== null) {
    var v = String(value);
    if (!options.some(function (o) { return String(o[0]) === v; })) {
      var extra = el("option", "", v);
      extra.value = v;
      sel.appendChild(extra);
    }
    sel.value = v;
  }
  return sel;
}

function buildSerialForm(init, onSave) {
  var form = el("div", "serial-form");
  form.addEventListener("click", function (ev) { ev.stopPropagation(); });
  var field = function (key, control) {
    var f = el("label", "sf-field");
    f.appendChild(el("span", "small muted", t(key)));
    f.appendChild(control);
    form.appendChild(f);
    return control;
  };
  var nums = function (list) { return list.map(function (n) { return [n, String(n)]; }); };
  var proto = field("scale.fProtocol", selectOf(scalePresets.map(function (p) { return [p.code, presetName(p.code)]; }),
    init.protocol));
  var name = field("scale.fName", el("input"));
  name.type = "text";
  name.value = init.name || "";
  name.placeholder = t("scale.namePlaceholder");
  var baud = field("scale.fBaud", selectOf(nums(SERIAL_CHOICES.baud), init.baud));
  var bits = field("scale.fDataBits", selectOf(nums(SERIAL_CHOICES.data_bits), init.data_bits));
  var parity = field("scale.fParity", selectOf(SERIAL_CHOICES.parity.map(function (p) { return [p[0], t(p[1])]; }),
    init.parity));
  var stop = field("scale.fStopBits", selectOf(nums(SERIAL_CHOICES.stop_bits), init.stop_bits));
  var unit = field("scale.fUnit", selectOf(SERIAL_CHOICES.unit.map(function (u) {
    return [u[0], u[0] === "" ? t(u[1]) : u[1]];
  }), init.unit_hint === null || init.unit_hint === undefined ? "" : init.unit_hint));
  proto.addEventListener("change", function () {
    var pr = findPreset(proto.value);
    if (!pr) return;
    baud.value = String(pr.baud);
    bits.value = String(pr.data_bits);
    parity.value = String(pr.parity);
    stop.value = String(pr.stop_bits);
  });
  var entry = function () {
    return {
      device_id: init.device_id, name: name.value.trim() || init.name, family: "serial", protocol: proto.value,
      port: init.port, baud: Number(baud.value), data_bits: Number(bits.value), parity: parity.value,
      stop_bits: Number(stop.value), is_default: init.is_default, unit_hint: unit.value === "" ? null : unit.value
    };
  };
  var acts = el("div", "row-actions");
  var readOut = el("span", "sf-weight small");
  acts.appendChild(button(t("scale.testRead"), "sf-test", function (b) {
    var label = b.textContent;
    b.disabled = true;
    b.textContent = t("status.readingWeight");
    return invoke("cmd_scale_probe_read", { entry: entry() }).then(function (r) {
      r = r || {};
      readOut.textContent = fmtWeight(r.weight_g, r.stable);
    }, function (e) {
      readOut.textContent = "";
      showToast(t("status.weightFail") + errText(e), "error");
    }).then(function () { b.disabled = false; b.textContent = label; });
  }));
  acts.appendChild(readOut);
  acts.appendChild(button(t("scale.save"), "primary sf-save", function () { return onSave(entry()); }));
  acts.appendChild(button(t("scale.cancel"), "sf-cancel", function () {
    if (form.parentNode) form.parentNode.removeChild(form);
  }));
  form.appendChild(acts);
  return form;
}

function openSerialForm(row, init, onSave) {
  var old = row.querySelector(".serial-form");
  if (old) row.removeChild(old);
  row.appendChild(buildSerialForm(init, onSave));
}

function registerScale(entry, savedMessage) {
  return invoke("cmd_register_scale", { entry: entry }).then(function () {
    if (savedMessage) showToast(t("scale.saved"), "success");
    return reloadScales();
  }, function (e) { showToast(errText(e), "error"); });
}

function configuredScaleRow(s) {
  var id = s.device_id;
  var hid = s.family === "hid";
  var row = el("div", "scale-row");
  var line = el("div", "scale-line");
  var main = el("div", "scale-main");
  main.appendChild(el("strong", "", s.name));
  var meta = t(hid ? "scale.familyHid" : "scale.familySerial");
  if (!hid) meta += " · " + presetName(s.protocol);
  meta += " · " + (hid ? (s.port || id) : (s.port || ""));
  if (s.is_default === true) meta += " · " + t("scale.defaultBadge");
  main.appendChild(el("div", "small muted", meta));
  line.appendChild(main);
  var live = el("div", "scale-live");
  var weight = el("span", "scale-weight", "—");
  // Read out as "<scale> <weight>"; not announced at every reading, as a live scale changes
  // several times a second.
  var nameId = "scale-name-" + (++scaleLabelSeq);
  main.firstChild.id = nameId;
  weight.id = nameId + "-w";
  weight.setAttribute("role", "status");
  weight.setAttribute("aria-live", "off");
  weight.setAttribute("aria-labelledby", nameId + " " + weight.id);
  var state = el("span", "scale-state small muted", "");
  live.appendChild(weight);
  live.appendChild(state);
  line.appendChild(live);
  scaleLiveEls[id] = { weight: weight, state: state };
  var btns = el("div", "scale-btns");
  btns.appendChild(button(t("scale.testRead"), "sc-test", function (b) {
    var label = b.textContent;
    b.disabled = true;
    b.textContent = t("status.readingWeight");
    return invoke("cmd_scale_test_read", { deviceId: id }).then(function (r) {
      r = r || {};
      weight.textContent = fmtWeight(r.weight_g, r.stable);
      state.textContent = "";
    }, function (e) {
      showToast(t("status.weightFail") + errText(e), "error");
    }).then(function () { b.disabled = false; b.textContent = label; });
  }));
  btns.appendChild(button(t(scalePreviewOn.has(id) ? "scale.previewOff" : "scale.previewOn"), "sc-preview", function (b) {
    var on = scalePreviewOn.has(id);
    return invoke(on ? "cmd_stop_scale_preview" : "cmd_start_scale_preview", { deviceId: id }).then(function () {
      if (on) scalePreviewOn.delete(id); else scalePreviewOn.add(id);
      b.textContent = t(on ? "scale.previewOn" : "scale.previewOff");
    }, function (e) { showToast(errText(e), "error"); });
  }));
  if (s.is_default !== true) {
    btns.appendChild(button(t("scale.setDefault"), "sc-default", function () {
      return invoke("cmd_set_default_scale", { deviceId: id }).then(reloadScales,
        function (e) { showToast(errText(e), "error"); });
    }));
  }
  if (!hid) {
    btns.appendChild(button(t("scale.settings"), "sc-settings", function () {
      openSerialForm(row, s, function (entry) { return registerScale(entry, true); });
    }));
  }
  btns.appendChild(button(t("scale.remove"), "sc-remove", function () {
    return showConfirmDialog(fmt(t("scale.removeConfirm"), { name: s.name })).then(function (ok) {
      if (!ok) return;
      var stop = scalePreviewOn.has(id)
        ? invoke("cmd_stop_scale_preview", { deviceId: id }).then(function () { scalePreviewOn.delete(id); })
        : Promise.resolve();
      return stop.then(function () { return invoke("cmd_remove_scale", { deviceId: id }); })
        .then(reloadScales, function (e) { showToast(errText(e), "error"); });
    });
  }));
  line.appendChild(btns);
  row.appendChild(line);
  if (hid) row.appendChild(el("div", "scale-note small muted", t("scale.hidUnverified")));
  return row;
}

function newScaleRow(s) {
  var serial = s.family !== "hid";
  var row = el("div", "scale-row scale-new");
  var line = el("div", "scale-line");
  var main = el("div", "scale-main");
  main.appendChild(el("strong", "", s.name));
  main.appendChild(el("div", "small muted",
    t(serial ? "scale.familySerial" : "scale.familyHid") + " · " + (s.address === undefined || s.address === null ? "" : s.address)));
  line.appendChild(main);
  var firstScale = configuredScales.length === 0;
  var btns = el("div", "scale-btns");
  btns.appendChild(button(t("scale.add"), "sc-add", function () {
    if (!serial) {
      return registerScale({
        device_id: s.device_id, name: s.name, family: "hid", protocol: "hid", port: s.address || "", baud: 9600,
        data_bits: 8, parity: "none", stop_bits: 1, is_default: firstScale, unit_hint: null
      }, false);
    }
    openSerialForm(row, {
      device_id: s.device_id, name: s.name, family: "serial", protocol: "generic_ascii", port: s.address, baud: 9600,
      data_bits: 8, parity: "none", stop_bits: 1, is_default: firstScale, unit_hint: null
    }, function (entry) { return registerScale(entry, false); });
  }));
  line.appendChild(btns);
  row.appendChild(line);
  // An id with one ":" is made from the port name: it follows the port, not the scale.
  if (serial && String(s.device_id).split(":").length === 2) {
    row.appendChild(el("div", "scale-note small muted", t("scale.portDriftHint")));
  }
  return row;
}

function drawScales() {
  var box = byId("scale-list");
  clear(box);
  scaleLiveEls = {};
  var conf = {};
  configuredScales.forEach(function (s) { conf[s.device_id] = true; });
  var fresh = currentScales.filter(function (s) { return !conf[s.device_id]; });
  var n = configuredScales.length + fresh.length;
  byId("scale-count").textContent = n ? paren(n) : "";
  if (!n) {
    box.appendChild(button(t("status.noScales"), "link", reloadScales));
  } else {
    configuredScales.forEach(function (s) { box.appendChild(configuredScaleRow(s)); });
    if (fresh.length) {
      box.appendChild(el("div", "group-title", t("scale.discoveredTitle")));
      fresh.forEach(function (s) { box.appendChild(newScaleRow(s)); });
    }
    box.appendChild(button(t("scale.rescan"), "link", reloadScales));
  }
  renderDeviceSummary();
}

export function reloadScales() {
  return invoke("cmd_list_scale_presets").then(function (list) {
    if (Array.isArray(list) && list.length) scalePresets = list;
  }, noop).then(function () {
    return Promise.all([invoke("cmd_list_configured_scales"), invoke("cmd_discover_scales")]);
  }).then(function (r) {
    configuredScales = asList(r[0]);
    currentScales = asList(r[1]);
    drawScales();
  }, function (e) {
    configuredScales = [];
    currentScales = [];
    scaleLiveEls = {};
    byId("scale-count").textContent = "";
    byId("scale-list").textContent = t("status.loadFailPrefix") + errText(e);
    renderDeviceSummary();
  });
}

export function onScalePreview(p) {
  var hasWeight = isNum(p.weight_g);
  var def = defaultScale();
  if (def && def.device_id === p.device_id && hasWeight) {
    scaleSummaryLive = fmtWeight(p.weight_g, p.stable);
    renderDeviceSummary();
  }
  var els = scaleLiveEls[p.device_id];
  if (!els) return;
  if (hasWeight) els.weight.textContent = fmtWeight(p.weight_g, p.stable);
  els.state.textContent = p.state === "overload" ? t("scale.stateOverload") : p.state === "error" ? t("scale.stateError") : "";
}
