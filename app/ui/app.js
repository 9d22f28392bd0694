// Page logic: waits for the bridge, reads the status, then signals that the page came up.
(function () {
  "use strict";
  function byId(id) { return document.getElementById(id); }

  // The policy blocks inline handlers, so the logo's fallback is bound here.
  byId("brandLogo").addEventListener("error", function () { this.hidden = true; });

  function applyBrand() {
    var b = window.__HUB_BRAND__;
    if (!b || !b.id) return;
    document.documentElement.style.setProperty("--teal", b.accent);
    document.documentElement.style.setProperty("--teal-dark", b.accentDark);
    byId("brandName").textContent = b.name;
    document.title = b.name;
  }

  function invoke(cmd, args) { return window.__HUB_BRIDGE__.invoke(cmd, args || {}); }

  function waitForBridge(done) {
    if (window.__HUB_BRIDGE__) return done();
    setTimeout(function () { waitForBridge(done); }, 50);
  }

  var announced = false;
  function refreshStatus() {
    return invoke("cmd_get_pairing_code").then(function (code) {
      byId("pairingCode").textContent = code;
      return invoke("cmd_get_hub_info");
    }).then(function (info) {
      byId("hubVersion").textContent = info.version;
      var banner = byId("wsBanner");
      banner.hidden = info.ws_state === "running" || info.ws_state === "starting";
      banner.textContent = info.ws_state;
    }).catch(function (e) {
      byId("bridgeWait").textContent = String(e);
    }).then(function () {
      byId("bridgeWait").hidden = true;
      byId("statusView").hidden = false;
      if (!announced) {
        announced = true;
        invoke("cmd_mark_app_ready").catch(function () {});
      }
    });
  }

  applyBrand();
  waitForBridge(refreshStatus);
})();
