// All page logic. Shares the global scope with brand.js and i18n.js.
(function () {
  "use strict";

  function byId(id) { return document.getElementById(id); }
  function show(el, on) { if (el) el.hidden = !on; }
  function errText(e) {
    if (e && typeof e === "object" && e.message !== undefined) return String(e.message);
    return String(e);
  }

  // ---- Bridge -------------------------------------------------------------------------------
  var BRIDGE_POLL_MS = 100;
  var BRIDGE_LIMIT_MS = 5000;
  var bridgeCall = null;
  var bridgeError = null;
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

  function invoke(cmd, args) {
    return waitForBridge().then(function (call) { return call(cmd, args || {}); });
  }

  function listenEvent(name, handler) {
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
  function showToast(message, kind) {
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
  function hubDetail(el, hubText, detailLine) {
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

  function paren(textValue) { return fmt(t("common.paren"), { text: textValue }); }

  function showConfirmDialog(message) {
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

  function copyTextToClipboard(text) {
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
  function storedTheme() {
    try { return window.localStorage.getItem(THEME_KEY) === "dark" ? "dark" : "light"; } catch (e) { return "light"; }
  }
  var theme = "light";
  function applyTheme(which) {
    theme = which === "dark" ? "dark" : "light";
    if (theme === "dark") document.documentElement.setAttribute("data-theme", "dark");
    else document.documentElement.removeAttribute("data-theme");
    var btn = byId("btn-theme");
    if (btn) btn.textContent = theme === "dark" ? "☀" : "☾";
  }
  function toggleTheme() {
    var next = theme === "dark" ? "light" : "dark";
    try { window.localStorage.setItem(THEME_KEY, next); } catch (e) { /* lasts until reload */ }
    applyTheme(next);
  }

  // ---- Views and wizard ----------------------------------------------------------------------
  function showView(which) {
    var wizard = which === "wizard";
    show(byId("view-status"), !wizard);
    show(byId("view-wizard"), wizard);
  }

  function wizGo(step) {
    var n = Number(step);
    var steps = document.querySelectorAll(".wiz-step");
    for (var i = 0; i < steps.length; i++) steps[i].hidden = true;
    show(byId("wiz-" + n), true);
    byId("wiz-step-num").textContent = String(n);
    if (n === 2) runDiscover();
    if (n === 3) renderSummary();
  }

  function openSetup() {
    showView("wizard");
    wizGo(1);
  }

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

  function refreshStatus() {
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
  function copyPairCode() {
    var code = lastPairCode || byId("pairing-code").textContent.replace(/\s+/g, "");
    return copyTextToClipboard(code).then(function (ok) {
      showToast(t(ok ? "pair.copied" : "pair.copyFail"), ok ? "success" : "error");
    });
  }

  function regenPairCode() {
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

  function pollDiagBundle() {
    return invoke("cmd_get_diag_bundle_pending").then(function (list) {
      var reqs = Array.isArray(list) ? list : [];
      var area = byId("diag-bundle-area");
      while (area.firstChild) area.removeChild(area.firstChild);
      reqs.forEach(function (r) { area.appendChild(diagCard(r || {})); });
      area.hidden = reqs.length === 0;
    }, function () {});
  }

  // ---- Logs dialog ---------------------------------------------------------------------------
  var logAllLines = [];

  function lineLevel(line) {
    var head = String(line).slice(0, 40).toUpperCase();
    if (head.indexOf("ERROR") >= 0) return "error";
    if (head.indexOf("WARN") >= 0) return "warning";
    return "info";
  }

  // Builds nodes, never markup: the line's text stays text whatever it holds.
  function appendHighlighted(parent, line, keyword) {
    var lower = line.toLowerCase();
    var at = 0;
    for (;;) {
      var hit = lower.indexOf(keyword, at);
      if (hit < 0) break;
      if (hit > at) parent.appendChild(document.createTextNode(line.slice(at, hit)));
      var mark = document.createElement("mark");
      mark.textContent = line.slice(hit, hit + keyword.length);
      parent.appendChild(mark);
      at = hit + keyword.length;
    }
    if (at < line.length) parent.appendChild(document.createTextNode(line.slice(at)));
  }

  function drawLog() {
    var content = byId("log-content");
    var keyword = byId("log-search").value.trim().toLowerCase();
    var level = byId("log-level").value;
    var shown = logAllLines.filter(function (l) {
      var s = String(l);
      return (level === "all" || level === lineLevel(s)) && (!keyword || s.toLowerCase().indexOf(keyword) >= 0);
    });
    byId("log-match-count").textContent = fmt(t("log.matchCount"), { hit: shown.length, total: logAllLines.length });
    while (content.firstChild) content.removeChild(content.firstChild);
    if (shown.length === 0) {
      content.textContent = t(logAllLines.length ? "log.noMatch" : "log.empty");
      return;
    }
    if (!keyword) { content.textContent = shown.join("\n"); return; }
    shown.forEach(function (l, i) {
      if (i > 0) content.appendChild(document.createTextNode("\n"));
      appendHighlighted(content, String(l), keyword);
    });
  }

  function loadLog() {
    var content = byId("log-content");
    content.textContent = t("status.loading");
    return Promise.all([invoke("cmd_get_log_tail", { lines: 200 }), invoke("cmd_get_log_path")]).then(function (r) {
      byId("log-path").textContent = t("log.pathPrefix") + r[1];
      logAllLines = Array.isArray(r[0]) ? r[0].map(String) : [];
      drawLog();
    }, function (e) {
      logAllLines = [];
      content.textContent = t("log.readFail") + errText(e);
    });
  }

  function copyLog() {
    return copyTextToClipboard(logAllLines.join("\n")).then(function (ok) {
      showToast(t(ok ? "log.copied" : "log.copyFail"), ok ? "success" : "error");
    });
  }

  function two(n) { return (n < 10 ? "0" : "") + n; }
  // The hub writes the file into the user's download folder and names where; a failure is
  // shown as one, and the text goes to the clipboard instead.
  function downloadLog() {
    var text = logAllLines.join("\n");
    return invoke("cmd_save_log_to_downloads", { text: text }).then(function (path) {
      showToast(fmt(t("log.downloaded"), { path: String(path) }), "success");
    }, function (e) {
      showToast(t("log.downloadFail") + errText(e), "error");
      return copyTextToClipboard(text);
    });
  }

  // ---- Release notes -------------------------------------------------------------------------
  var RELEASES = ["0.1.14", "0.1.13", "0.1.12", "0.1.11", "0.1.10"];
  function openReleaseNotes() {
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

  // ---- Small helpers for the blocks ----------------------------------------------------------
  function el(tagName, cls, textValue) {
    var e = document.createElement(tagName);
    if (cls) e.className = cls;
    if (textValue !== undefined && textValue !== null) e.textContent = String(textValue);
    return e;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function button(textValue, cls, onClick) {
    var b = el("button", cls, textValue);
    b.type = "button";
    b.addEventListener("click", function (ev) { ev.stopPropagation(); onClick(b, ev); });
    return b;
  }
  function asList(v) { return Array.isArray(v) ? v : []; }
  function isNum(v) { return typeof v === "number" && isFinite(v); }
  function noop() {}
  function storageGet(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } }
  function storageSet(key, value) {
    try {
      if (value === null) window.localStorage.removeItem(key); else window.localStorage.setItem(key, value);
    } catch (e) { /* the hint only misses this time */ }
  }
  function isWindows() {
    return String(navigator.userAgent || "").indexOf("Windows") >= 0 ||
      String(navigator.platform || "").indexOf("Win") >= 0;
  }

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
  function kindName(kind) { return t(kind === "document" ? "status.tagDocument" : "status.tagLabel"); }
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

  function changePrinterKind(p, btn) {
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

  function testPrint(p, btn) {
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

  function renderPrinterList(list) {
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
  function fitPrinterList() {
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
  function watchPrinterList() {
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

  function closeDeviceDetail() {
    byId("device-modal").hidden = true;
    detailDeviceId = null;
  }

  // The printer the dialog shows, or none when another action removed it meanwhile.
  function detailPrinter() {
    var p = findPrinter(detailDeviceId);
    if (p) return p;
    showToast(t("test.deviceGone"), "error");
    closeDeviceDetail();
    refreshStatus();
    return null;
  }

  function removeDetailPrinter() {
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

  function rescan() {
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

  function addManualPrinter() {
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
  function addQueuePrinter() {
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

  function finishWizard() {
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
  function fmtWeight(grams, stable) {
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

  function reloadScales() {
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

  function onScalePreview(p) {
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

  // ---- Packing video block -------------------------------------------------------------------
  var RETENTION_CHOICES = ["24", "72", "168", "336", "720"];
  var GIB = 1073741824;
  var cratescopeDirty = false;
  var cratescopeStorage = null;

  function fmtBytes(n) {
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

  function bindCratescope() {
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

  function startCratescope() {
    refreshCratescope();
    setInterval(refreshCratescope, 5000);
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

  function startHostInfo() {
    refreshHostInfo();
    setInterval(refreshHostInfo, 5000);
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

  function pollUpdateStatus() {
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

  function bindUpdateCard() {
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

  function initUpdateCard() {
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

  // ---- Bindings ------------------------------------------------------------------------------
  function bind(id, fn) { var el = byId(id); if (el) el.addEventListener("click", fn); }

  function bindAll() {
    // The policy blocks inline handlers, so the logo's fallback is bound here.
    Array.prototype.forEach.call(document.querySelectorAll(".brand-logo"), function (img) {
      img.addEventListener("error", function () { img.hidden = true; });
      if (img.complete && img.naturalWidth === 0 && img.getAttribute("src")) img.hidden = true;
    });
    listenEvent("scale-preview", onScalePreview);
    watchPrinterList();

    bind("btn-theme", toggleTheme);
    bind("btn-copy-pair", copyPairCode);
    bind("btn-regen", regenPairCode);
    bind("btn-wizard", openSetup);
    Array.prototype.forEach.call(document.querySelectorAll(".dev-add"), function (b) {
      b.addEventListener("click", openSetup);
    });
    Array.prototype.forEach.call(document.querySelectorAll(".dev-toggle"), function (b) {
      b.addEventListener("click", function () {
        var body = byId(b.getAttribute("data-target"));
        var open = body.hidden;
        body.hidden = !open;
        b.classList.toggle("open", open);
        b.setAttribute("aria-expanded", open ? "true" : "false");
        if (open && body.id === "body-printers") requestAnimationFrame(fitPrinterList);
      });
    });
    Array.prototype.forEach.call(document.querySelectorAll("[data-next]"), function (b) {
      b.addEventListener("click", function () { wizGo(b.getAttribute("data-next")); });
    });
    Array.prototype.forEach.call(document.querySelectorAll("[data-prev]"), function (b) {
      b.addEventListener("click", function () {
        var v = b.getAttribute("data-prev");
        if (v === "close") { showView("status"); refreshStatus(); } else wizGo(v);
      });
    });
    bind("btn-open-log", function () { byId("log-modal").hidden = false; loadLog(); });
    bind("btn-log-refresh", loadLog);
    bind("btn-log-close", function () { byId("log-modal").hidden = true; });
    bind("btn-log-copy", copyLog);
    bind("btn-log-download", downloadLog);
    byId("log-search").addEventListener("input", drawLog);
    byId("log-level").addEventListener("change", drawLog);
    bind("btn-device-close", closeDeviceDetail);
    bind("btn-device-remove", removeDetailPrinter);
    bind("btn-device-kind", function () {
      var p = detailPrinter();
      if (p) changePrinterKind(p, byId("btn-device-kind"));
    });
    bind("btn-device-test", function () {
      var p = detailPrinter();
      if (p) testPrint(p, byId("btn-device-test"));
    });
    drawManualPicker();
    bind("btn-manual-add", addManualPrinter);
    bind("btn-queue-add", addQueuePrinter);
    bind("btn-rescan", rescan);
    bind("btn-zadig", function () { showToast(t("wiz.zadigAlert"), "success"); });
    bind("btn-finish", finishWizard);
    bindCratescope();
    bindUpdateCard();
    bind("btn-release-notes", openReleaseNotes);
    bind("btn-release-close", function () { byId("release-modal").hidden = true; });
  }

  function drawManualPicker() {
    var slot = byId("manual-kind-picker");
    clear(slot);
    slot.appendChild(buildKindPicker(manualKind, function (k) { manualKind = k; }));
  }

  function onLangChange() {
    drawManualPicker();
    refreshStatus();
    if (!byId("log-modal").hidden || logAllLines.length) drawLog();
    pollUpdateStatus();
  }

  // What the blocks of other files build on.
  window.hubPage = {
    invoke: invoke, listenEvent: listenEvent, showToast: showToast, showConfirmDialog: showConfirmDialog,
    copyTextToClipboard: copyTextToClipboard, refreshStatus: refreshStatus, showView: showView,
    wizGo: wizGo, openSetup: openSetup, errText: errText, fmtWeight: fmtWeight
  };

  // ---- Start-up ------------------------------------------------------------------------------
  applyTheme(storedTheme());
  bindAll();
  applyBrand();
  applyI18n();
  initLangSelect(onLangChange);
  refreshStatus().then(function () {
    invoke("cmd_mark_app_ready").catch(function () {});
  });
  initUpdateCard();
  pollDiagBundle();
  setInterval(pollDiagBundle, 15000);
  startCratescope();
  applyTheme(storedTheme());
  startHostInfo();
})();
