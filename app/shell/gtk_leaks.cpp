// Under LeakSanitizer: the desktop libraries keep caches and bus connections for the life of
// the process (fonts, accessibility bus, the script engine); those are not the hub's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libpango\n";
}
