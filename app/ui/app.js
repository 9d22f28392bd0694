// All page logic. Shares the global scope with brand.js and i18n.js.
(function () {
  "use strict";

  function byId(id) { return document.getElementById(id); }
  function show(el, on) { if (el) el.hidden = !on; }
  function errText(e) {
    if (e && typeof e === "object" && e.message !== undefined) return String(e.message);
    return String(e);
  }

  // The device blocks, the version card and the recording block come with their own code; until
  // then these stand in, so the refresh and the start-up order stay as they will be.
  var blocks = window.hubBlocks = window.hubBlocks || {};
  function seam(name, fallback) { if (typeof blocks[name] !== "function") blocks[name] = fallback; }
  seam("drawPrinters", function () {});
  seam("reloadScales", function () { return Promise.resolve(); });
  seam("startUpdateCard", function () {});
  seam("pollUpdateStatus", function () {});
  seam("startCratescope", function () {});
  seam("startHostInfo", function () {});
  seam("onScalePreview", function () {});
  seam("startDiscovery", function () {});
  seam("drawWizardSummary", function () {});
  seam("watchPrinterList", function () {});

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
  }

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
    if (n === 2) blocks.startDiscovery();
    if (n === 3) blocks.drawWizardSummary();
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
      blocks.drawPrinters(Array.isArray(list) ? list : []);
      return Promise.resolve(blocks.reloadScales()).catch(function () {});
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
  function downloadLog() {
    var text = logAllLines.join("\n");
    try {
      var d = new Date();
      var name = "lumarok-log-" + d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + "-" +
        two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds()) + ".log";
      var url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
      var a = document.createElement("a");
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      document.body.removeChild(a);
      setTimeout(function () { URL.revokeObjectURL(url); }, 4000);
      showToast(t("log.downloaded"), "success");
    } catch (e) {
      copyLog();
    }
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

  // ---- Bindings ------------------------------------------------------------------------------
  function bind(id, fn) { var el = byId(id); if (el) el.addEventListener("click", fn); }

  function bindAll() {
    // The policy blocks inline handlers, so the logo's fallback is bound here.
    Array.prototype.forEach.call(document.querySelectorAll(".brand-logo"), function (img) {
      img.addEventListener("error", function () { img.hidden = true; });
      if (img.complete && img.naturalWidth === 0 && img.getAttribute("src")) img.hidden = true;
    });
    listenEvent("scale-preview", function (p) { blocks.onScalePreview(p); });
    blocks.watchPrinterList();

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
    bind("btn-release-notes", openReleaseNotes);
    bind("btn-release-close", function () { byId("release-modal").hidden = true; });
  }

  function onLangChange() {
    refreshStatus();
    if (!byId("log-modal").hidden || logAllLines.length) drawLog();
    blocks.pollUpdateStatus();
  }

  // What the blocks of other files build on.
  window.hubPage = {
    invoke: invoke, listenEvent: listenEvent, showToast: showToast, showConfirmDialog: showConfirmDialog,
    copyTextToClipboard: copyTextToClipboard, refreshStatus: refreshStatus, showView: showView,
    wizGo: wizGo, openSetup: openSetup, errText: errText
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
  blocks.startUpdateCard();
  pollDiagBundle();
  setInterval(pollDiagBundle, 15000);
  blocks.startCratescope();
  applyTheme(storedTheme());
  blocks.startHostInfo();
})();
