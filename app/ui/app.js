// The page's entry: binds the controls and starts every view.

import { byId, errText, invoke, listenEvent, showToast, showConfirmDialog, copyTextToClipboard,
  storedTheme, applyTheme, toggleTheme, bind } from "./common.js";
import { t, applyBrand, applyI18n, initLangSelect } from "./i18n.js";
import { refreshStatus, copyPairCode, regenPairCode, pollDiagBundle,
  startHostInfo } from "./views/status.js";
import { logAllLines, drawLog, loadLog, copyLog, downloadLog } from "./views/logs.js";
import { openReleaseNotes, pollUpdateStatus, bindUpdateCard,
  initUpdateCard } from "./views/update.js";
import { changePrinterKind, testPrint, fitPrinterList, watchPrinterList, closeDeviceDetail,
  detailPrinter, removeDetailPrinter, fmtWeight, onScalePreview } from "./views/devices.js";
import { bindCratescope, startCratescope } from "./views/recording.js";
import { showView, wizGo, openSetup, rescan, addManualPrinter, addQueuePrinter, finishWizard,
  drawManualPicker } from "./views/wizard.js";

// ---- Bindings ------------------------------------------------------------------------------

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
