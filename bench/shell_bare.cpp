// The bare WebKitGTK program bench_shell compares the hub's window with: a hidden window on a
// web view that loads the same page (app/ui's files, served by the same pure request handler
// on the same secure scheme) and answers its bridge calls with canned values over the same
// script message channel. No tray, no policy handler, no hub services, the default web
// context. Prints "ready_ms <ms>" once the page's first refresh ends (its call of
// cmd_mark_app_ready), counted from just before the window is created; runs until SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/context/app_context.hpp"
#include "app/context/app_request.hpp"
#include "app/context/assets.hpp"
#include "app/shell/scheme_response.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point g_start;
bool g_ready = false;

constexpr const char* kBridgeScript = R"JS(
(function () {
  var post = window.webkit.messageHandlers.hub;
  window.__HUB_BRIDGE__ = {
    invoke: function (cmd, args) {
      return post.postMessage({ cmd: String(cmd) }).then(function (r) {
        var reply = JSON.parse(r);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    }
  };
})();
)JS";

// The values a fresh, unpaired hub gives.
const char* canned(const std::string& cmd) {
  if (cmd == "cmd_get_pairing_code") return R"({"ok":true,"value":"482913"})";
  if (cmd == "cmd_get_hub_info") {
    return R"({"ok":true,"value":{"version":"0.1.14","paired":false,"printer_count":0,"ws_state":"running"}})";
  }
  if (cmd == "cmd_get_ws_status") return R"({"ok":true,"value":{"state":"running"}})";
  if (cmd == "cmd_list_configured_printers") return R"({"ok":true,"value":[]})";
  if (cmd == "cmd_get_setup_done") return R"({"ok":true,"value":false})";
  if (cmd == "cmd_get_diag_bundle_pending") return R"({"ok":true,"value":[]})";
  if (cmd == "cmd_mark_app_ready") return R"({"ok":true,"value":null})";
  return R"({"ok":false,"error":"not available"})";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::span<const hub::context::AssetEntry> assets{hub::context::kAssetTable,
                                                         hub::context::kAssetCount};
  auto r = hub::context::serve_app_request(webkit_uri_scheme_request_get_path(request), assets);
  hub::shell::finish_scheme_request(request, r);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* v = jsc_value_object_get_property(message, "cmd");
  char* s = jsc_value_to_string(v);
  const std::string cmd = s ? s : "";
  g_free(s);
  g_object_unref(v);
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(message), canned(cmd));
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  if (cmd == "cmd_mark_app_ready" && !g_ready) {
    g_ready = true;
    const double ms =
        std::chrono::duration<double, std::milli>(SteadyClock::now() - g_start).count();
    std::printf("ready_ms %.3f\n", ms);
    std::fflush(stdout);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  g_start = SteadyClock::now();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), hub::context::app_context().window.width,
                              hub::context::app_context().window.height);
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "hub", &serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "hub");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      ucm, webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  g_signal_connect(ucm, "script-message-with-reply-received::hub", G_CALLBACK(&on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "hub", nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           (std::string(hub::context::kAppOrigin) + "/index.html").c_str());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  gtk_widget_destroy(window);
  g_main_loop_unref(loop);
  return 0;
}
