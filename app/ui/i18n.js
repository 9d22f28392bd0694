// The page's languages; English until the user picks another.
var HUB_LANG_KEY = "ternvale-hub-lang";
function currentLang() {
  try { return localStorage.getItem(HUB_LANG_KEY) || "en"; } catch (e) { return "en"; }
}
