// The log dialog: the hub's log tail, filtered and highlighted, copied or saved.

import { byId, errText, invoke, showToast, copyTextToClipboard, two } from "../common.js";
import { t, fmt } from "../i18n.js";

// ---- Logs dialog ---------------------------------------------------------------------------
export var logAllLines = [];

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

export function drawLog() {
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

export function loadLog() {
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

export function copyLog() {
  return copyTextToClipboard(logAllLines.join("\n")).then(function (ok) {
    showToast(t(ok ? "log.copied" : "log.copyFail"), ok ? "success" : "error");
  });
}

// The hub writes the file into the user's download folder and names where; a failure is
// shown as one, and the text goes to the clipboard instead.
export function downloadLog() {
  var text = logAllLines.join("\n");
  return invoke("cmd_save_log_to_downloads", { text: text }).then(function (path) {
    showToast(fmt(t("log.downloaded"), { path: String(path) }), "success");
  }, function (e) {
    showToast(t("log.downloadFail") + errText(e), "error");
    return copyTextToClipboard(text);
  });
}
