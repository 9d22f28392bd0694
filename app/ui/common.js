// What every view builds on: the bridge to the hub, messages and the confirmation dialog, the
// clipboard, script errors, the theme and small element helpers.

import { t, fmt, hubLang } from "./i18n.js";

export function byId(id) { return document.getElementById(id); }
export function show(el, on) { if (el) el.hidden = !on; }
export function errText(e) {
  if (e && typeof e === "object" && e.message !== undefined) return String(e.message);
  return String(e);
}

// ---- Bridge -------------------------------------------------------------------------------
var BRIDGE_POLL_MS = 100;
var BRIDGE_LIMIT_MS = 5000;
var bridgeCall = null;
export var bridgeError = null;
var bridgeWaiters = [];
var bridgeTimer = null;
var bridgeStarted = 0;

function findBridge() {
  var cands = [window.__HUB_BRIDGE__, window.__HUB_IPC__];
  for (var i = 0; i < cands.length; i++) {
    var c = cands[i];
    if (c && typeof c.invoke === "function") {
      return (function (obj) { return function (cmd, args) { return obj.invoke(cmd, args); }; })(c);
    }
  }
  return null;
}

function settleWaiters() {
  var ws = bridgeWaiters;
  bridgeWaiters = [];
  ws.forEach(function (w) { if (bridgeCall) w.resolve(bridgeCall); else w.reject(bridgeError); });
}

function bridgeTick() {
  bridgeCall = findBridge();
  if (bridgeCall) { bridgeTimer = null; settleWaiters(); return; }
  if (Date.now() - bridgeStarted > BRIDGE_LIMIT_MS) {
    bridgeTimer = null;
    bridgeError = new Error(t("sys.bridgeMissing"));
    settleWaiters();
    return;
  }
  bridgeTimer = setTimeout(bridgeTick, BRIDGE_POLL_MS);
}

function waitForBridge() {
  if (bridgeCall) return Promise.resolve(bridgeCall);
  if (bridgeError) return Promise.reject(bridgeError);
  var found = findBridge();
  if (found) { bridgeCall = found; return Promise.resolve(found); }
  return new Promise(function (resolve, reject) {
    bridgeWaiters.push({ resolve: resolve, reject: reject });
    if (bridgeTimer === null) {
      bridgeStarted = Date.now();
      bridgeTimer = setTimeout(bridgeTick, BRIDGE_POLL_MS);
    }
  });
}

export function invoke(cmd, args) {
  return waitForBridge().then(function (call) { return call(cmd, args || {}); });
}

export function listenEvent(name, handler) {
  var b = window.__HUB_BRIDGE__ || window.__HUB_IPC__;
  if (!b || typeof b.listen !== "function") return;
  try {
    var p = b.listen(name, function (payload) {
      try { handler(payload === undefined || payload === null ? {} : payload); } catch (e) { /* swallowed */ }
    });
    if (p && typeof p.catch === "function") p.catch(function () {});
  } catch (e) {
    // Not retried.
  }
}

// ---- Messages, confirmation, clipboard ---------------------------------------------------
export function showToast(message, kind) {
  var wrap = byId("toast-wrap");
  if (!wrap) return;
  var el = document.createElement("div");
  var isErr = kind === "error";
  el.className = "toast " + (isErr ? "error" : "success");
  el.textContent = message === undefined || message === null ? "" : String(message);
  var gone = false;
  function remove() { if (!gone) { gone = true; if (el.parentNode) el.parentNode.removeChild(el); } }
  el.addEventListener("click", remove);
  wrap.appendChild(el);
  setTimeout(remove, isErr ? 6000 : 3500);
  return el;
}

// The hub's own words (Chinese) beside the page's translation of a state: the element's tooltip
// always, and the detail line only on the Chinese page, where they read as the page does.
export function hubDetail(el, hubText, detailLine) {
  var s = hubText === undefined || hubText === null ? "" : String(hubText);
  if (el) {
    if (s) el.title = s;
    else el.removeAttribute("title");
  }
  if (detailLine) {
    detailLine.textContent = hubLang === "zh" ? s : "";
    detailLine.hidden = !detailLine.textContent;
  }
}

export function paren(textValue) { return fmt(t("common.paren"), { text: textValue }); }

export function showConfirmDialog(message) {
  var modal = byId("confirm-modal");
  if (!modal) return Promise.resolve(false);
  byId("confirm-message").textContent = String(message);
  modal.hidden = false;
  return new Promise(function (resolve) {
    var ok = byId("btn-confirm-ok");
    var cancel = byId("btn-confirm-cancel");
    function done(v) {
      modal.hidden = true;
      ok.removeEventListener("click", onOk);
      cancel.removeEventListener("click", onCancel);
      modal.removeEventListener("click", onBackdrop);
      resolve(v);
    }
    function onOk() { done(true); }
    function onCancel() { done(false); }
    function onBackdrop(ev) { if (ev.target === modal) done(false); }
    ok.addEventListener("click", onOk);
    cancel.addEventListener("click", onCancel);
    modal.addEventListener("click", onBackdrop);
  });
}

function copyByTextArea(text) {
  try {
    var ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.top = "0";
    ta.style.left = "0";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    var ok = document.execCommand("copy");
    document.body.removeChild(ta);
    return !!ok;
  } catch (e) {
    return false;
  }
}

export function copyTextToClipboard(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    return navigator.clipboard.writeText(text).then(function () { return true; },
      function () { return copyByTextArea(text); });
  }
  return Promise.resolve(copyByTextArea(text));
}

// ---- Script errors -----------------------------------------------------------------------
var lastGlobalErrorMsg = "";
var lastGlobalErrorAt = 0;
function reportScriptError(value) {
  var msg;
  if (value && typeof value === "object" && value.message) msg = String(value.message);
  else if (value !== undefined && value !== null && String(value) !== "") msg = String(value);
  else msg = "unknown error";
  var now = Date.now();
  if (msg === lastGlobalErrorMsg && now - lastGlobalErrorAt < 3000) return;
  lastGlobalErrorMsg = msg;
  lastGlobalErrorAt = now;
  showToast(t("sys.errorPrefix") + msg, "error");
}
window.addEventListener("error", function (ev) { reportScriptError(ev.error || ev.message); });
window.addEventListener("unhandledrejection", function (ev) { reportScriptError(ev.reason); });

// ---- Theme ---------------------------------------------------------------------------------
var THEME_KEY = "hub-theme";
export function storedTheme() {
  try { return window.localStorage.getItem(THEME_KEY) === "dark" ? "dark" : "light"; } catch (e) { return "light"; }
}
var theme = "light";
export function applyTheme(which) {
  theme = which === "dark" ? "dark" : "light";
  if (theme === "dark") document.documentElement.setAttribute("data-theme", "dark");
  else document.documentElement.removeAttribute("data-theme");
  var btn = byId("btn-theme");
  if (btn) btn.textContent = theme === "dark" ? "☀" : "☾";
}
export function toggleTheme() {
  var next = theme === "dark" ? "light" : "dark";
  try { window.localStorage.setItem(THEME_KEY, next); } catch (e) { /* lasts until reload */ }
  applyTheme(next);
}

// ---- Small helpers for the blocks ----------------------------------------------------------
export function el(tagName, cls, textValue) {
  var e = document.createElement(tagName);
  if (cls) e.className = cls;
  if (textValue !== undefined && textValue !== null) e.textContent = String(textValue);
  return e;
}
export function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
export function button(textValue, cls, onClick) {
  var b = el("button", cls, textValue);
  b.type = "button";
  b.addEventListener("click", function (ev) { ev.stopPropagation(); onClick(b, ev); });
  return b;
}
export function asList(v) { return Array.isArray(v) ? v : []; }
export function isNum(v) { return typeof v === "number" && isFinite(v); }
export function noop() {}
export function storageGet(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } }
export function storageSet(key, value) {
  try {
    if (value === null) window.localStorage.removeItem(key); else window.localStorage.setItem(key, value);
  } catch (e) { /* the hint only misses this time */ }
}
export function isWindows() {
  return String(navigator.userAgent || "").indexOf("Windows") >= 0 ||
    String(navigator.platform || "").indexOf("Win") >= 0;
}
// A click handler on the element of that id, when there is one.
export function bind(id, fn) { var el = byId(id); if (el) el.addEventListener("click", fn); }
// Two digits, for times.
export function two(n) { return (n < 10 ? "0" : "") + n; }
