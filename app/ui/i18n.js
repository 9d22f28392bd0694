// The page's dictionary in six languages and the functions that apply it; English until one is
// picked. Texts only ever reach the page as text, never as markup.

import zh from "./i18n/zh.js";
import en from "./i18n/en.js";
import es from "./i18n/es.js";
import pt from "./i18n/pt.js";
import fr from "./i18n/fr.js";
import ja from "./i18n/ja.js";

export var HUB_LANGS = ["zh", "en", "es", "pt", "fr", "ja"];
export var HUB_LANG_NAMES = {
  zh: "中文",
  en: "English",
  es: "Español",
  pt: "Português",
  fr: "Français",
  ja: "日本語"
};
var HUB_LANG_KEY = "ternvale-hub-lang";

export var HUB_I18N = { zh: zh, en: en, es: es, pt: pt, fr: fr, ja: ja };

function readStoredLang() {
  try {
    var v = window.localStorage.getItem(HUB_LANG_KEY);
    return HUB_LANGS.indexOf(v) >= 0 ? v : "en";
  } catch (e) {
    return "en";
  }
}

export var hubLang = readStoredLang();

export function t(key) {
  var own = HUB_I18N[hubLang];
  if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
  if (Object.prototype.hasOwnProperty.call(HUB_I18N.en, key)) return HUB_I18N.en[key];
  if (Object.prototype.hasOwnProperty.call(HUB_I18N.zh, key)) return HUB_I18N.zh[key];
  return key;
}

// One pass over the text, so a value that itself holds "{name}" is never expanded again.
export function fmt(text, values) {
  return String(text).replace(/\{(\w+)\}/g, function (whole, name) {
    return values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
  });
}

export function applyI18n() {
  var i, els;
  els = document.querySelectorAll("[data-i18n]");
  for (i = 0; i < els.length; i++) els[i].textContent = t(els[i].getAttribute("data-i18n"));
  els = document.querySelectorAll("[data-i18n-ph]");
  for (i = 0; i < els.length; i++) els[i].placeholder = t(els[i].getAttribute("data-i18n-ph"));
  els = document.querySelectorAll("[data-i18n-title]");
  for (i = 0; i < els.length; i++) els[i].title = t(els[i].getAttribute("data-i18n-title"));
  document.documentElement.lang = hubLang;
  var sel = document.getElementById("lang-select");
  if (sel) sel.value = hubLang;
}

export function setHubLang(code) {
  if (HUB_LANGS.indexOf(code) < 0) return;
  hubLang = code;
  try {
    window.localStorage.setItem(HUB_LANG_KEY, code);
  } catch (e) {
    // Without storage the choice lasts until the page loads again.
  }
  applyI18n();
}

export function initLangSelect(onChange) {
  var sel = document.getElementById("lang-select");
  if (!sel) return;
  while (sel.firstChild) sel.removeChild(sel.firstChild);
  HUB_LANGS.forEach(function (code) {
    var o = document.createElement("option");
    o.value = code;
    o.textContent = HUB_LANG_NAMES[code];
    sel.appendChild(o);
  });
  sel.value = hubLang;
  sel.addEventListener("change", function () {
    setHubLang(sel.value);
    if (onChange) onChange();
  });
}

export function applyBrand() {
  var b = window.__HUB_BRAND__;
  if (!b || !b.id) return;
  try {
    document.title = b.name;
    var heading = document.getElementById("brand-short");
    if (heading) heading.textContent = b.short;
    Array.prototype.forEach.call(document.querySelectorAll(".brand-logo"), function (logo) {
      logo.alt = b.name;
    });
    var root = document.documentElement.style;
    if (b.accent) root.setProperty("--teal", b.accent);
    if (b.accentDark) root.setProperty("--teal-dark", b.accentDark);
    if (b.id !== "ternvale") {
      HUB_LANGS.forEach(function (code) {
        var dict = HUB_I18N[code];
        Object.keys(dict).forEach(function (k) {
          dict[k] = dict[k].split("Ternvale Lumarok").join(b.name).split("Lumarok").join(b.short);
        });
      });
    }
  } catch (e) {
    // A broken record leaves the texts as they were.
  }
}

// The page's tests and the console look words up from the window, as they always could.
window.HUB_LANGS = HUB_LANGS;
window.HUB_I18N = HUB_I18N;
window.t = t;
