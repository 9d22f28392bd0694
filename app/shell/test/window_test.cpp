// The window's web view under a private Xvfb: the page's policy header is enforced, the bridge
// answers only the app's own page, navigation stays on the app, new windows go to xdg-open,
// the page's storage outlives the window, and the real page test-prints and shows a live weight.
#include "app/shell/window.hpp"

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands/ui_bridge.hpp"
#include "app/commands/update_commands.hpp"
#include "core/platform/hid.hpp"
#include "core/platform/usb.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/scale/scale_service.hpp"
#include "core/update/test/fake_facility.hpp"
#include "testing/fake_printer.hpp"
#include "testing/hid_fake.hpp"
#include "testing/pty_pair.hpp"
#include "testing/temp_env.hpp"
#include "testing/usb_fake.hpp"
#include "testing/xvfb.hpp"

namespace hub::shell {
namespace {

using namespace std::chrono_literals;

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pages of our own: one inline script (the policy must stop it) beside an external one.
struct TestAssets {
  std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html",
       "<!DOCTYPE html><html><head><title>t</title></head><body>"
       "<a id=\"out\" href=\"https://example.test/help?a=1\" target=\"_blank\">help</a>"
       "<a id=\"self\" href=\"hub://app/second.html\" target=\"_blank\">self</a>"
       "<script>window.inlineRan = true;</script>"
       "<script src=\"probe.js\"></script></body></html>"},
      {"/second.html",
       "<!DOCTYPE html><html><body><script src=\"probe.js\"></script></body></html>"},
      {"/probe.js", "window.externalRan = true;"},
      {"/brand.png", read_file(HUB_BRAND_PNG)},
  };
  std::vector<std::string> compressed;
  std::vector<context::AssetEntry> table;
  TestAssets() {
    compressed.reserve(files.size());
    for (const auto& [key, text] : files) {
      compressed.push_back(brotli(text));
      const auto& c = compressed.back();
      table.push_back({key, {reinterpret_cast<const unsigned char*>(c.data()), c.size()}});
    }
  }
};

// One display and one GTK for the whole program.
struct Display {
  std::optional<testing::Xvfb> xvfb;
  std::string error;
  std::optional<Shell> shell;
  Display() {
    auto x = testing::Xvfb::start();
    if (!x) {
      error = x.error();
      return;
    }
    xvfb.emplace(std::move(*x));
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus here; its bridge keeps a string its stack cannot show to LSan.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    shell.emplace(ShellOptions{});
  }
};
Display& display() {
  static Display d;
  return d;
}

template <typename Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display().shell) << "no display: " << display().error;
    ASSERT_TRUE(display().shell->has_display());
    desktop = build_desktop(*display().shell, services,
                            {.assets = assets.table, .data_dir = home.appdata() / "hub"});
    g_signal_connect(
        desktop->view(), "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
          if (e == WEBKIT_LOAD_COMMITTED) {
            static_cast<WindowTest*>(self)->committed.push_back(webkit_web_view_get_uri(v));
          }
        }),
        this);
    ASSERT_TRUE(loaded("hub://app/index.html"));
  }
  void TearDown() override {
    desktop.reset();
    // The web processes go with their context; let their last events drain.
    spin_until([] { return false; }, 100ms);
  }

  bool loaded(const std::string& uri) {
    return spin_until([&] {
      const char* now = webkit_web_view_get_uri(desktop->view());
      return now != nullptr && now == uri && !webkit_web_view_is_loading(desktop->view()) &&
             js("return window.externalRan === true") == "true";
    });
  }

  // Runs `body` as an async function in the page; its result as JSON, or "error: ...".
  std::string js(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        desktop->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* r, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              r, &error);
          if (v == nullptr) {
            o->text = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            o->text = json ? json : "undefined";
            g_free(json);
            g_object_unref(v);
          }
          o->done = true;
        },
        &out);
    if (!spin_until([&] { return out.done; })) return "error: no answer";
    return out.text;
  }

  testing::TempHome home;
  rt::Runtime runtime{1, 2};
  base::ConfigStore config{base::HubConfig{}, runtime.blocking_pool()};
  std::vector<std::string> panics;
  commands::UiServices services{
      .config = config,
      .ws_status = [] { return ws::WsStatus::Running; },
      .bundle_requests = [] { return std::vector<diag::DiagBundleRequest>{}; },
      .async_executor = runtime.executor(),
      .blocking_pool = runtime.blocking_pool(),
      .report_panic = [this](std::string_view what,
                             std::string_view) { panics.push_back(std::string(what)); },
  };
  TestAssets assets;
  std::unique_ptr<GtkDesktopHandle> desktop;
  std::vector<std::string> committed;
};

TEST_F(WindowTest, PolicyHeaderStopsInlineScriptAndTheBridgeAnswersTheAppPage) {
  EXPECT_EQ(js("return typeof window.inlineRan"), "\"undefined\"");
  EXPECT_EQ(js("return await window.__HUB_BRIDGE__.invoke('cmd_get_setup_done')"), "false");
  EXPECT_EQ(js("try { await window.__HUB_BRIDGE__.invoke('cmd_nope'); return 'ok'; }"
               " catch (e) { return String(e); }"),
            "\"Command cmd_nope not found\"");
  // Created hidden; the page still runs.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(desktop->window())));
}

// The event channel: what the native side emits reaches the page's listeners of that name, and
// nothing is sent once the desktop is gone.
TEST_F(WindowTest, NativeEventsReachThePageListeners) {
  EXPECT_EQ(js("window.got = []; await window.__HUB_BRIDGE__.listen('scale-preview', "
               "function (p) { window.got.push(p); }); return true"),
            "true");
  ASSERT_TRUE(services.emit_event);
  EXPECT_TRUE(services.emit_event("other", {{"x", 1}}));
  EXPECT_TRUE(services.emit_event("scale-preview", {{"device_id", "s1"}, {"weight_g", 1.5}}));
  ASSERT_TRUE(spin_until([&] { return js("return window.got.length") == "1"; }));
  EXPECT_EQ(nlohmann::json::parse(js("return window.got[0]")),
            (nlohmann::json{{"device_id", "s1"}, {"weight_g", 1.5}}));
  EXPECT_EQ(js("window.__HUB_EVENT__ = null; return typeof window.__HUB_EVENT__"), "\"function\"")
      << "the page cannot replace the entry point";

  auto emit = services.emit_event;
  desktop.reset();
  EXPECT_FALSE(emit("scale-preview", {{"device_id", "s1"}}));
}

TEST_F(WindowTest, NavigationAwayFromTheAppIsRefused) {
  for (const char* target :
       {"http://127.0.0.1:9/x", "https://example.test/", "file:///etc/hosts", "about:blank"}) {
    SCOPED_TRACE(target);
    js(std::string("location.href = '") + target + "'; return 1");
    // A later navigation inside the app goes through; the refused one never committed.
    js("location.href = 'hub://app/second.html'; return 1");
    ASSERT_TRUE(loaded("hub://app/second.html"));
    js("location.href = 'hub://app/index.html'; return 1");
    ASSERT_TRUE(loaded("hub://app/index.html"));
  }
  for (const auto& uri : committed) EXPECT_TRUE(uri.starts_with("hub://app/")) << uri;
}

TEST_F(WindowTest, AForeignPageGetsNoBridge) {
  // Past our navigation policy, as a page that slipped by it would be.
  // (The desktop's one handler on its view.)
  ASSERT_EQ(g_signal_handlers_block_matched(desktop->view(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                            nullptr, desktop.get()),
            1u);
  webkit_web_view_load_html(desktop->view(), "<p>foreign</p>", "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(desktop->view());
    return uri != nullptr && std::string_view(uri) == "http://127.0.0.1:9/" &&
           !webkit_web_view_is_loading(desktop->view());
  })) << webkit_web_view_get_uri(desktop->view());
  EXPECT_EQ(js("return typeof window.__HUB_BRIDGE__"), "\"undefined\"");
  // The raw handler is there in every page; the native side refuses it.
  EXPECT_EQ(js("return await window.webkit.messageHandlers.hub.postMessage("
               "{cmd: 'cmd_get_pairing_code', bytes: false, args: '{}'})"),
            R"("{\"ok\":false,\"error\":\"bridge refused\"}")");
}

TEST_F(WindowTest, NewWindowsGoToXdgOpenAndNeverToAWebView) {
  // A fake xdg-open first on PATH records what it was asked to open.
  const auto bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = home.root() / "opened.txt";
  {
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  home.env().set("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  bool created = false;
  g_signal_connect(desktop->view(), "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                     return static_cast<GtkWidget*>(nullptr);
                   }),
                   &created);

  // An app page asked for in a new window goes nowhere; the web link goes to the browser.
  js("document.getElementById('self').click(); document.getElementById('out').click(); return 1");
  ASSERT_TRUE(spin_until([&] { return !read_file(record).empty(); })) << "xdg-open not run";
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(read_file(record), "https://example.test/help?a=1\n");
  EXPECT_FALSE(created);
  EXPECT_STREQ(webkit_web_view_get_uri(desktop->view()), "hub://app/index.html");
}

TEST_F(WindowTest, PageStorageOutlivesTheWindow) {
  EXPECT_EQ(js("localStorage.setItem('ternvale-hub-lang', 'fr');"
               "localStorage.setItem('hub-theme', 'dark'); return 1"),
            "1");
  // The storage reaches its database on a timer of about a second (longer on a busy machine):
  // wait until some file of the data directory holds the theme's value, in the UTF-16 the
  // values are kept in.
  const std::string dark_utf16("d\0a\0r\0k\0", 8);
  const auto data_dir = home.appdata() / "hub";
  ASSERT_TRUE(spin_until([&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().find(dark_utf16) != std::string::npos) return true;
    }
    return false;
  }));
  desktop.reset();
  spin_until([] { return false; }, 200ms);
  desktop = build_desktop(*display().shell, services,
                          {.assets = assets.table, .data_dir = home.appdata() / "hub"});
  ASSERT_TRUE(loaded("hub://app/index.html"));
  EXPECT_EQ(js("return [localStorage.getItem('ternvale-hub-lang'), "
               "localStorage.getItem('hub-theme')]"),
            R"(["fr","dark"])");
}

TEST_F(WindowTest, TrayIconIsThePageLogoAt32PixelsInAPrivateFile) {
  const auto dir = home.appdata() / "hub" / "tray";
  const auto file = dir / "com.kelvra.lumarok-tray.png";
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat(dir.c_str(), &d), 0);
  ASSERT_EQ(::stat(file.c_str(), &f), 0);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_EQ(f.st_mode & 0777, 0600u);
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  g_object_unref(icon);
  EXPECT_TRUE(panics.empty());
}

}  // namespace
}  // namespace hub::shell

namespace hub::shell {
namespace {

// The real page in the real window over the real command bodies: a loopback label printer and
// a serial scale on a pseudo-terminal.
class DeviceWindowTest : public WindowTest {
 protected:
  DeviceWindowTest() {
    services.print_env = [this] {
      print::PrintTaskEnv env{runtime.blocking_pool(),
                              std::make_shared<platform::usb::FakeBackend>()};
      return env;
    };
    services.scales = &scales;
    base::PrinterEntry p;
    p.device_id = "net:zebra";
    p.name = "Zebra Pack";
    p.connection = "network";
    p.address = printer.address();
    p.kind = "label";
    base::ScaleEntry s;
    s.device_id = "scale:bench";
    s.name = "Bench";
    s.port = pty.slave_path();
    s.protocol = "generic_ascii";
    auto c = config.write_blocking();
    c->printers = {p};
    c->scales = {s};
  }
  void SetUp() override {
    ASSERT_TRUE(display().shell) << "no display: " << display().error;
    ASSERT_TRUE(pty.ok());
    desktop = build_desktop(*display().shell, services, {.data_dir = home.appdata() / "hub"});
    ASSERT_TRUE(spin_until([&] {
      return !webkit_web_view_is_loading(desktop->view()) &&
             js("return !!document.querySelector('.printer-row')") == "true";
    })) << js("return document.body.innerText");
  }
  // Clicks the first element matching `selector`; false when there is none.
  bool click(const std::string& selector) {
    return js("const e = document.querySelector(" + nlohmann::json(selector).dump() +
              "); if (!e) return false; e.click(); return true;") == "true";
  }

  hub::testing::FakePrinter printer;
  hub::testing::PtyPair pty;
  ws::EventBus bus;
  scale::ScaleService scales{config, bus, runtime.blocking_pool(),
                             std::make_shared<platform::hid::FakeBackend>()};
};

TEST_F(DeviceWindowTest, TheDeviceDetailTestPrintsALoopbackPrinter) {
  ASSERT_TRUE(click(".dev-toggle[data-target=\"body-printers\"]"));
  ASSERT_TRUE(click(".printer-row[data-device-id=\"net:zebra\"] .p-name"));
  ASSERT_TRUE(spin_until([&] { return click("#btn-device-test"); }));
  ASSERT_TRUE(spin_until([&] { return click("#btn-confirm-ok"); }));
  ASSERT_TRUE(
      spin_until([&] { return printer.total_received() > 0 && !printer.received().empty(); }));
  ASSERT_TRUE(spin_until([&] {
    return js("return !!document.querySelector('.toast.success')") == "true";
  })) << js("return document.body.innerText");
  const std::string label = printer.received().at(0);
  EXPECT_TRUE(label.starts_with("^XA^CI28^")) << label;
  EXPECT_NE(label.find("^FDZebra Pack^FS"), std::string::npos) << label;
}

TEST_F(DeviceWindowTest, AScaleOnAPseudoTerminalShowsItsLiveWeight) {
  ASSERT_TRUE(click(".dev-toggle[data-target=\"body-scales\"]"));
  ASSERT_TRUE(spin_until([&] { return click("#scale-list .scale-row .sc-preview"); }));
  const auto weight = [&] {
    return js(
        "const e = document.querySelector('#scale-list .scale-row .scale-weight');"
        "return e ? e.textContent : ''");
  };
  EXPECT_TRUE(spin_until([&] {
    pty.send("ST,GS,+0003.00kg\r\n");
    return weight().find("3.00 kg") != std::string::npos;
  })) << weight();
}

}  // namespace
}  // namespace hub::shell

namespace hub::shell {
namespace {

// The real page in the real window over the updater: what the updater emits reaches the page
// through the shell's event channel.
class UpdateWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display().shell) << "no display: " << display().error;
    desktop = build_desktop(*display().shell, services, {.data_dir = home.appdata() / "hub"});
    facility->install_answer = std::unexpected(std::string("磁盘已满"));
    update::UpdaterDeps deps;
    deps.facility = std::shared_ptr<update::UpdaterFacility>(facility);
    deps.events = commands::page_update_events(services.emit_event);
    deps.running_version = "0.1.14";
    deps.printing = [] { return false; };
    services.updater = std::make_shared<update::UpdaterService>(std::move(deps));
    // The update card has drawn its first status, so its listeners are in place.
    ASSERT_TRUE(spin_until([&] {
      return js("const e = document.getElementById('update-current-version');"
                "return e ? e.textContent : ''") == "\"v0.1.14\"";
    })) << js("return document.body.innerText");
  }
  std::string error_toasts() {
    return js(
        "return Array.from(document.querySelectorAll('.toast.error'))"
        ".map(function (e) { return e.textContent; }).join('|')");
  }

  std::shared_ptr<update::test::FakeFacility> facility =
      std::make_shared<update::test::FakeFacility>();
};

TEST_F(UpdateWindowTest, AFailedAutomaticInstallShowsItsNotice) {
  update::Release release;
  release.version = "0.1.15";
  auto& service = services.updater;
  rt::Task run = rt::spawn(runtime.executor(),
                           service->run_automatic_update(release, service->take_ticket(), true));
  ASSERT_TRUE(spin_until([&] { return run.is_finished(); }));
  ASSERT_TRUE(spin_until([&] {
    return error_toasts().find("安装失败：磁盘已满") != std::string::npos;
  })) << error_toasts();
  // The page runs in the window's own language here.
  EXPECT_EQ(error_toasts(), "\"Update failed: 安装失败：磁盘已满\"");
}

// The log dialog's download in the real window: the file lands in the folder user-dirs.dirs
// names, holds the lines the dialog loaded, and the message names where; a folder that cannot
// be made is told as a failure.
TEST_F(DeviceWindowTest, TheLogDownloadSavesAFileInTheDownloadFolder) {
  const auto log_dir = home.home() / ".ternvale-hub";
  std::filesystem::create_directories(log_dir);
  std::ofstream(log_dir / "hub.log") << "2024-05-01 INFO first\n2024-05-01 WARN 第二行\n";
  const auto xdg_config = home.root() / "xdg-config";
  std::filesystem::create_directories(xdg_config);
  std::ofstream(xdg_config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  const auto downloads = home.home() / "Téléchargements";
  const auto saved_files = [&] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(downloads, ec)) out.push_back(e);
    return out;
  };
  const auto toast = [&](const char* kind) {
    return js(std::string("const e = document.querySelector('.toast.") + kind +
              "'); return e ? e.textContent : ''");
  };

  ASSERT_TRUE(click("#btn-open-log"));
  ASSERT_TRUE(spin_until([&] {
    return js("return document.getElementById('log-content').textContent").find("第二行") !=
           std::string::npos;
  }));
  ASSERT_TRUE(click("#btn-log-download"));
  ASSERT_TRUE(spin_until([&] { return !saved_files().empty(); })) << "nothing downloaded";
  const auto files = saved_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("lumarok-log-")) << files[0];
  EXPECT_EQ(read_file(files[0]), "2024-05-01 INFO first\n2024-05-01 WARN 第二行");
  ASSERT_TRUE(spin_until([&] {
    return toast("success").find(files[0].string()) != std::string::npos;
  })) << toast("success");

  // The folder's place is taken by a file: nothing is saved and the page says so.
  js("document.querySelectorAll('.toast').forEach(function (t) { t.remove(); }); return 1");
  std::filesystem::remove_all(downloads);
  std::ofstream(downloads) << "in the way";
  ASSERT_TRUE(click("#btn-log-download"));
  ASSERT_TRUE(spin_until([&] { return toast("error") != "\"\""; }))
      << js("return document.body.innerText");
  EXPECT_NE(toast("error").find(downloads.string()), std::string::npos) << toast("error");
  EXPECT_EQ(toast("success"), "\"\"");
}

// Distinct colours in a picture: an empty or one-colour square has at most two.
std::size_t colours_of(GdkPixbuf* p) {
  std::set<std::uint32_t> seen;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < gdk_pixbuf_get_height(p); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(p); ++x) {
      const guchar* c = px + y * stride + x * n;
      seen.insert(c[0] << 24 | c[1] << 16 | c[2] << 8 | (n == 4 ? c[3] : 255));
    }
  }
  return seen.size();
}

// The window carries the icon set at every size, the tray shows its 32 px picture, and the
// page's logo is a drawn picture, not a filled square.
TEST_F(DeviceWindowTest, TheWindowTrayAndPageShareOneDrawnIcon) {
  GList* icons = gtk_window_get_icon_list(desktop->window());
  std::vector<int> sizes;
  for (GList* i = icons; i != nullptr; i = i->next) {
    auto* p = GDK_PIXBUF(i->data);
    EXPECT_EQ(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
    EXPECT_GT(colours_of(p), 8u) << gdk_pixbuf_get_width(p);
    sizes.push_back(gdk_pixbuf_get_width(p));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  const auto tray = home.appdata() / "hub" / "tray" / "com.kelvra.lumarok-tray.png";
  GdkPixbuf* tray_icon = gdk_pixbuf_new_from_file(tray.c_str(), nullptr);
  ASSERT_NE(tray_icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(tray_icon), 32);
  EXPECT_GT(colours_of(tray_icon), 8u);
  g_object_unref(tray_icon);

  GdkPixbuf* logo = gdk_pixbuf_new_from_file(HUB_BRAND_PNG, nullptr);
  ASSERT_NE(logo, nullptr);
  EXPECT_GT(colours_of(logo), 8u) << "the page's logo is an empty square";
  g_object_unref(logo);
  // The page shows it, named with the product.
  EXPECT_EQ(js("const l = document.querySelectorAll('.brand-logo'); return Array.prototype.every."
               "call(l, function (i) { return i.complete && i.naturalWidth > 0 && "
               "i.alt === 'Kelvra Lumarok'; }) && l.length > 0"),
            "true");
  EXPECT_EQ(gtk_window_get_title(desktop->window()), std::string("Kelvra Lumarok"));
}

}  // namespace
}  // namespace hub::shell
