#pragma once
// The desktop shell on the main thread: the GLib loop that replaces waiting for a signal, the
// knock of a second launch, and (with a display) the window and the tray.
#include <functional>
#include <memory>
#include <string>

namespace hub::shell {

class InstanceGuard;

struct ShellOptions {
  bool minimized = false;  // "--minimized" on the command line
  bool first_run = false;  // setup_done was false when the configuration was loaded
};

// The parts with a display; absent when the shell runs headless.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Unminimize, show, focus.
  virtual void restore_main_window() = 0;
  // The first-run show (no unminimize).
  virtual void show_main_window() = 0;
};

class Shell {
 public:
  // Opens the display (gtk_init_check); without one it logs one warning and runs headless.
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  bool has_display() const { return display_; }
  const ShellOptions& options() const { return options_; }

  // The window and tray, built by the caller once the display is open.
  void set_desktop(std::unique_ptr<Desktop> desktop);
  Desktop* desktop() { return desktop_.get(); }

  // A later launch's knock on `guard` restores the window (the guard outlives the loop).
  void watch_second_instance(InstanceGuard& guard);

  // Runs until SIGINT, SIGTERM or quit(); returns the exit code (0).
  int run();
  // Ends run() from the loop's thread (the tray's "退出").
  void quit();

 private:
  ShellOptions options_;
  bool display_ = false;
  std::unique_ptr<Desktop> desktop_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Runs `f` on the main loop's thread (GLib's default context), from any thread.
void invoke_on_main(std::function<void()> f);

}  // namespace hub::shell
