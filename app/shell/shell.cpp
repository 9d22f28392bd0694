/*
 * Runs the GLib main loop and feeds it three kinds of events: stop signals, knocks from later
 * launches, and functions posted through invoke_on_main. The constructor tries to open the display
 * and installs the signal sources; the desktop and the instance watch are added afterwards, before
 * run() blocks. Callbacks hold raw pointers to the shell and the guard, so teardown order matters.
 */
#include "app/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "app/shell/single_instance.hpp"
#include "core/base/log.hpp"

namespace hub::shell {
namespace {

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

gboolean on_stop_signal(gpointer data) {
  static_cast<Shell*>(data)->quit();
  // The source stays installed, so its id in Loop::sources is still valid when ~Loop removes it.
  return G_SOURCE_CONTINUE;
}

struct WakeWatch {
  Shell* shell;
  InstanceGuard* guard;
};

gboolean on_knock(gint, GIOCondition, gpointer data) {
  auto* w = static_cast<WakeWatch*>(data);
  for (int n = w->guard->take_wakes(); n > 0; --n) {
    lg().info("重复启动：已唤起正在运行的 Lumarok 窗口，本实例退出");
    if (auto* d = w->shell->desktop()) d->restore_main_window();
  }
  return G_SOURCE_CONTINUE;
}

gboolean run_invoked(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  (*f)();
  return G_SOURCE_REMOVE;
}

void delete_invoked(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct Shell::Loop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<guint> sources;
  std::unique_ptr<WakeWatch> wake;
  ~Loop() {
    // The destructor body runs before the members go, so the knock source is removed while the
    // WakeWatch it points to still exists.
    for (guint id : sources) g_source_remove(id);
    g_main_loop_unref(loop);
  }
};

Shell::Shell(ShellOptions options) : options_(options), loop_(std::make_unique<Loop>()) {
  display_ = gtk_init_check(nullptr, nullptr);
  if (!display_) lg().warn("没有可用的图形显示，本实例以无界面方式运行（托盘和窗口不可用）");
  loop_->sources.push_back(g_unix_signal_add(SIGINT, on_stop_signal, this));
  loop_->sources.push_back(g_unix_signal_add(SIGTERM, on_stop_signal, this));
}

Shell::~Shell() {
  desktop_.reset();
  loop_.reset();
}

void Shell::set_desktop(std::unique_ptr<Desktop> desktop) { desktop_ = std::move(desktop); }

void Shell::watch_second_instance(InstanceGuard& guard) {
  // Without a listening socket there is nothing to watch, and the shell runs on without wake-ups.
  if (guard.wake_fd() < 0) return;
  loop_->wake = std::make_unique<WakeWatch>(WakeWatch{this, &guard});
  loop_->sources.push_back(g_unix_fd_add(guard.wake_fd(), G_IO_IN, on_knock, loop_->wake.get()));
}

int Shell::run() {
  g_main_loop_run(loop_->loop);
  return 0;
}

void Shell::quit() { g_main_loop_quit(loop_->loop); }

void invoke_on_main(std::function<void()> f) {
  // GLib may call f before this returns if the calling thread already owns the context. The heap
  // copy is freed by delete_invoked, not by run_invoked.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_invoked,
                             new std::function<void()>(std::move(f)), delete_invoked);
}

}  // namespace hub::shell
