// The dictionary: every language holds the same keys, the same placeholders in each text, and
// the prefixes and suffixes that other texts are built from keep their joining form.
"use strict";
const { test, before } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const uiDir = process.env.HUB_UI_DIR || path.join(__dirname, "..", "..", "ui");

// i18n.js and the language modules it imports, evaluated afresh in a sandbox with a storage that
// holds the given language (or throws); the module's exports.
async function loadI18n(stored) {
  const storage = {
    getItem() { if (stored instanceof Error) throw stored; return stored === undefined ? null : stored; },
    setItem() {}
  };
  const ctx = vm.createContext({ window: { localStorage: storage } });
  const modules = new Map();
  const load = (file) => {
    if (!modules.has(file)) {
      modules.set(file, new vm.SourceTextModule(fs.readFileSync(file, "utf8"), { context: ctx, identifier: file }));
    }
    return modules.get(file);
  };
  const root = load(path.join(uiDir, "i18n.js"));
  await root.link((specifier, from) => load(path.resolve(path.dirname(from.identifier), specifier)));
  await root.evaluate();
  return root.namespace;
}

let HUB_LANGS, HUB_LANG_NAMES, HUB_I18N;
before(async () => ({ HUB_LANGS, HUB_LANG_NAMES, HUB_I18N } = await loadI18n()));
const placeholders = (s) => (s.match(/\{\w+\}/g) || []).sort();
const asianLangs = new Set(["zh", "ja"]);

test("six languages in the select's order, each named in itself", () => {
  assert.deepStrictEqual([...HUB_LANGS], ["zh", "en", "es", "pt", "fr", "ja"]);
  assert.deepStrictEqual(Object.keys(HUB_I18N), [...HUB_LANGS]);
  for (const l of HUB_LANGS) assert.ok(HUB_LANG_NAMES[l], l);
});

test("every language holds the same 317 keys in the same order", () => {
  const en = Object.keys(HUB_I18N.en);
  assert.strictEqual(en.length, 317);
  for (const l of HUB_LANGS) assert.deepStrictEqual(Object.keys(HUB_I18N[l]), en, l);
});

test("each key's texts carry the same placeholders, each at most once", () => {
  const bad = [];
  for (const k of Object.keys(HUB_I18N.en)) {
    const want = placeholders(HUB_I18N.en[k]);
    if (new Set(want).size !== want.length) bad.push(`en ${k}: repeated placeholder`);
    for (const l of HUB_LANGS) {
      const v = HUB_I18N[l][k];
      if (typeof v !== "string" || v.trim() === "") bad.push(`${l} ${k}: empty`);
      else if (placeholders(v).join() !== want.join()) bad.push(`${l} ${k}: ${placeholders(v)} vs ${want}`);
    }
  }
  assert.deepStrictEqual(bad, []);
});

test("prefixes end and suffixes begin in each language's joining form", () => {
  const prefixes = ["status.weightFail", "status.setDefaultDocumentFail", "status.setDefaultLabelFail",
    "status.paperChangeFail", "status.kindChangeFail", "status.loadFailPrefix", "status.regenFail",
    "device.removeFail", "log.pathPrefix", "log.readFail", "log.downloadFail", "wiz.finishFail", "wiz.searchFail", "test.fail",
    "update.installFail", "update.checkFail", "update.rollbackFail", "update.postponeFail",
    "update.settingsFail", "update.dismissFail", "diag.notePrefix", "diag.fail", "sys.errorPrefix"];
  const suffixes = ["status.weightStable", "status.weighing", "status.kindDefaultCleared", "driver.hintAfter"];
  const bad = [];
  for (const l of HUB_LANGS) {
    const d = HUB_I18N[l];
    for (const k of prefixes) if (!d[k].endsWith(asianLangs.has(l) ? "：" : ": ")) bad.push(`${l} ${k}`);
    for (const k of suffixes) if (!(asianLangs.has(l) ? /^（/ : /^ /).test(d[k])) bad.push(`${l} ${k}`);
    if (!d["wiz.finishFailHint"].startsWith("\n")) bad.push(`${l} wiz.finishFailHint`);
    if (!d["sys.bridgeMissing"].includes("Lumarok")) bad.push(`${l} sys.bridgeMissing`);
  }
  assert.deepStrictEqual(bad, []);
});

test("initial language: a stored code of the six, else English", async () => {
  const cases = [["zh", "zh"], ["ja", "ja"], ["de", "en"], [undefined, "en"], ["", "en"],
    [new Error("storage off"), "en"]];
  for (const [stored, want] of cases) assert.strictEqual((await loadI18n(stored)).hubLang, want, String(stored));
});

test("lookup falls back to English, then Chinese, then the key", async () => {
  const p = await loadI18n("ja");
  delete p.HUB_I18N.ja["common.copy"];
  assert.strictEqual(p.t("common.copy"), p.HUB_I18N.en["common.copy"]);
  delete p.HUB_I18N.ja["nav.log"];
  delete p.HUB_I18N.en["nav.log"];
  assert.strictEqual(p.t("nav.log"), p.HUB_I18N.zh["nav.log"]);
  assert.strictEqual(p.t("no.such"), "no.such");
  p.HUB_I18N.ja["common.ok"] = "";
  assert.strictEqual(p.t("common.ok"), "");
});

test("placeholder values stay literal, braces and markup included", async () => {
  const p = await loadI18n("en");
  assert.strictEqual(p.fmt("{hit} of {total}", { hit: "{total}", total: "<b>" }), "{total} of <b>");
});
