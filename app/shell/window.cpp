#include "app/shell/window.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/commands/ui_bridge.hpp"
#include "app/context/app_context.hpp"
#include "app/context/app_request.hpp"
#include "app/shell/scheme_response.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/tray_tooltip.hpp"
#include "core/base/log.hpp"

namespace hub::shell {
namespace {

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

// What hub://app serves: set once, by the one desktop of the process.
std::span<const context::AssetEntry> g_assets;

// Injected into app-scheme pages only: the page's one way to the native side.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (location.protocol !== "hub:") return;
  var post = window.webkit.messageHandlers.hub;
  var listeners = {};
  // The native side's events arrive here (scale-preview, the updater's).
  Object.defineProperty(window, "__HUB_EVENT__", { value: function (name, payload) {
    (listeners[name] || []).slice().forEach(function (h) {
      try { h(payload); } catch (e) { /* one listener's failure stays its own */ }
    });
  } });
  window.__HUB_BRIDGE__ = {
    listen: function (name, handler) {
      var list = listeners[name] || (listeners[name] = []);
      list.push(handler);
      return Promise.resolve(function () {
        var i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
    invoke: function (cmd, args) {
      var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      return post.postMessage({ cmd: String(cmd), bytes: bytes,
                                args: bytes ? "" : JSON.stringify(args === undefined ? {} : args) })
        .then(function (r) {
          var reply = JSON.parse(r);
          if (reply.ok) return reply.value;
          throw reply.error;
        });
    }
  };
})();
)JS";

// The icon sizes embedded beside the page (icons/hub-icon-<size>.png).
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// An embedded PNG decoded; null when it is missing or does not decode.
GdkPixbuf* decode_png_asset(const std::string& key) {
  auto png = context::get_asset(key, g_assets);
  if (!png) return nullptr;
  GdkPixbuf* picture = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    if (picture != nullptr) g_object_ref(picture);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return picture;
}

std::string icon_key(int size) { return "/icons/hub-icon-" + std::to_string(size) + ".png"; }

// The window's icons at every embedded size, so the desktop picks a sharp one for the title
// bar, the task switcher and the dock.
void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    if (GdkPixbuf* icon = decode_png_asset(icon_key(size))) icons = g_list_append(icons, icon);
  }
  if (icons == nullptr) {
    if (GdkPixbuf* logo = decode_png_asset("/brand.png")) icons = g_list_append(icons, logo);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

bool is_app_uri(const char* uri) {
  return uri != nullptr &&
         std::string_view(uri).starts_with(std::string(context::kAppOrigin) + "/");
}

// True when a StatusNotifier host is on the session bus; without a bus there is none.
bool tray_host_present() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

// The indicator's title as the tray tooltip. A refresh may come from any thread; the title is
// set on the main thread, and not at all once the desktop has dropped the adapter.
class IndicatorTitle final : public TrayTitle, public std::enable_shared_from_this<IndicatorTitle> {
 public:
  explicit IndicatorTitle(AppIndicator* indicator) : indicator_(indicator) {}
  std::expected<void, std::string> set_title(std::string_view title) override {
    invoke_on_main([weak = weak_from_this(), text = std::string(title)] {
      if (auto self = weak.lock()) app_indicator_set_title(self->indicator_, text.c_str());
    });
    return {};
  }

 private:
  AppIndicator* indicator_;
};

class GtkDesktop : public GtkDesktopHandle {
 public:
  GtkDesktop(Shell& shell, commands::UiServices& services, DesktopOptions options)
      : shell_(shell), services_(services), options_(std::move(options)) {
    g_assets = options_.assets;
    const auto& ctx = context::app_context();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(ctx.window.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), ctx.window.width, ctx.window.height);
    GdkGeometry min{};
    min.min_width = ctx.window.min_width;
    min.min_height = ctx.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
    set_window_icons(GTK_WINDOW(window_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                       gtk_widget_hide(w);  // closing only hides
                       return TRUE;
                     }),
                     nullptr);

    // Website data in the hub's data directory: the page's language and theme outlive a restart.
    const auto web_dir = options_.data_dir / "webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (web_dir / "data").c_str(), "base-cache-directory",
        (web_dir / "cache").c_str(), nullptr);
    web_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitWebContext* web = web_;
    webkit_web_context_register_uri_scheme(web, "hub", &GtkDesktop::serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web), "hub");

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        ucm, webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    g_signal_connect(ucm, "script-message-with-reply-received::hub",
                     G_CALLBACK(&GtkDesktop::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "hub", nullptr);
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                    "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktop::on_policy), this);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show(view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_),
                             (std::string(context::kAppOrigin) + options_.start_path).c_str());
    build_tray();
    if (shell.options().first_run && !shell.options().minimized) show_main_window();
    // Built before the loop runs, so no command reads it meanwhile.
    services_.emit_event = [alive = alive_, self = this](std::string_view name,
                                                         const nlohmann::json& payload) {
      if (!*alive) return false;
      std::string script =
          "window.__HUB_EVENT__ && window.__HUB_EVENT__(" + nlohmann::json(name).dump() + ", " +
          payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
      invoke_on_main([alive, self, script = std::move(script)] {
        if (!*alive) return;  // the desktop went while this waited
        WebKitWebView* view = WEBKIT_WEB_VIEW(self->view_);
        if (!is_app_uri(webkit_web_view_get_uri(view))) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      });
      return true;
    };
  }

  ~GtkDesktop() override {
    set_tray_update_tooltip(nullptr);
    *alive_ = false;
    // The indicator holds the menu and takes it along.
    if (indicator_ != nullptr) g_object_unref(indicator_);
    gtk_widget_destroy(window_);
    g_object_unref(web_);
  }

  GtkWindow* window() override { return GTK_WINDOW(window_); }
  WebKitWebView* view() override { return WEBKIT_WEB_VIEW(view_); }

  void restore_main_window() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void show_main_window() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer) {
    auto r = context::serve_app_request(webkit_uri_scheme_request_get_path(request), g_assets);
    finish_scheme_request(request, r);
  }

  // Navigation stays on the app's own pages; new windows go to the desktop's browser.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer) {
    if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (uri != nullptr &&
          (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
        const char* argv[] = {"xdg-open", uri, nullptr};
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, nullptr);
      }
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (!is_app_uri(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    // Only the app's own page in the main frame reaches the commands.
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->view_));
    // Replies are made in the page's own script context (a context of our own would start a
    // second script engine per reply).
    JSCContext* page_ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    auto finish =
        [reply = static_cast<WebKitScriptMessageReply*>(webkit_script_message_reply_ref(reply)),
         page_ctx](commands::UiReply r) {
          std::string text = commands::page_reply_text(r);
          invoke_on_main([reply, page_ctx, text] {
            JSCValue* v = jsc_value_new_string(page_ctx, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            g_object_unref(page_ctx);
            webkit_script_message_reply_unref(reply);
          });
        };
    if (!is_app_uri(uri) || !jsc_value_is_object(message)) {
      finish(std::unexpected(std::string("bridge refused")));
      return TRUE;
    }
    auto text_of = [&](const char* name) {
      JSCValue* v = jsc_value_object_get_property(message, name);
      char* s = jsc_value_to_string(v);
      std::string out = s ? s : "";
      g_free(s);
      g_object_unref(v);
      return out;
    };
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    const bool is_bytes = jsc_value_to_boolean(bytes);
    g_object_unref(bytes);
    commands::UiCall call{text_of("cmd"),
                          is_bytes ? commands::UiArgs(commands::BytesPayload{})
                                   : commands::ui_args_from_json(text_of("args")),
                          finish};
    commands::route_ui_call(self->services_, std::move(call));
    return TRUE;
  }

  void build_tray() {
    menu_ = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
    GtkWidget* quit = gtk_menu_item_new_with_label("退出");
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                       static_cast<GtkDesktop*>(p)->restore_main_window();
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                       static_cast<GtkDesktop*>(p)->shell_.quit();
                     }),
                     this);
    // Ayatana's secondary activation (a middle click) arrives as the target's mnemonic
    // activation: the toggle. A chosen menu item arrives as "activate".
    g_signal_connect(show, "mnemonic-activate",
                     G_CALLBACK(+[](GtkWidget*, gboolean, gpointer p) -> gboolean {
                       static_cast<GtkDesktop*>(p)->toggle_from_tray();
                       return TRUE;
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_widget_show_all(menu_);
    const std::string id(context::app_context().identifier);
    const auto icon = tray_icon_file(id + "-tray");
    // An absolute path as the icon's name: no theme search path to hand over.
    indicator_ = app_indicator_new(id.c_str(), icon ? icon->c_str() : "applications-system",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    std::string_view product = context::app_context().product_name;
    if (product.empty()) product = context::kFallbackProductName;
    // The title is what a tray host shows as the icon's tooltip.
    app_indicator_set_title(indicator_, std::string(product).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicator_, show);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    set_tray_update_tooltip(std::make_shared<IndicatorTitle>(indicator_));
    if (!tray_host_present()) {
      lg().warn("没有可用的系统托盘，托盘图标不会显示；再次启动程序可打开主窗口");
    }
  }

  // The icon set's 32 px picture (else the page's logo scaled to it), written once to a
  // private file the tray host can read. A picture that does not decode is fatal, as the tray
  // cannot be built without it.
  std::optional<std::filesystem::path> tray_icon_file(const std::string& name) {
    GdkPixbuf* picture = decode_png_asset(icon_key(32));
    if (picture == nullptr) {
      if (GdkPixbuf* full = decode_png_asset("/brand.png")) {
        picture = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
        g_object_unref(full);
      }
    }
    if (picture == nullptr) {
      services_.report_panic("托盘图标解码失败", "app/shell/window.cpp");
      std::exit(101);
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool encoded =
        gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(picture);
    if (!encoded) return std::nullopt;
    auto written =
        write_tray_icon(options_.data_dir / "tray", name, std::string_view(buffer, size));
    g_free(buffer);
    if (!written) {
      lg().warn("{}", written.error());
      return std::nullopt;
    }
    return *written;
  }

  void toggle_from_tray() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const bool visible = gtk_widget_get_visible(window_);
    const bool minimized =
        gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    switch (tray_toggle(minimized, visible)) {
      case TrayToggle::Restore:
        restore_main_window();
        break;
      case TrayToggle::Hide:
        gtk_widget_hide(window_);
        break;
      case TrayToggle::ShowFocus:
        show_main_window();
        break;
    }
  }

  // Read and cleared on the main thread only; events posted after the desktop went are dropped.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  Shell& shell_;
  commands::UiServices& services_;
  DesktopOptions options_;
  WebKitWebContext* web_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<GtkDesktopHandle> build_desktop(Shell& shell, commands::UiServices& services,
                                                DesktopOptions options) {
  return std::make_unique<GtkDesktop>(shell, services, std::move(options));
}

}  // namespace hub::shell
