#pragma once
// A private X server (Xvfb) for the tests that need a display, and a small X11 probe of the
// top-level windows a program under test maps.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace hub::testing {

class Xvfb {
 public:
  // Starts Xvfb on a free display number; an error when it is missing or does not come up.
  static std::expected<Xvfb, std::string> start();
  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb();
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

struct XTopLevel {
  unsigned long id = 0;
  std::string title;
  bool viewable = false;
};

// The root window's children that have a title.
std::vector<XTopLevel> x_top_levels(const std::string& display);
// True when a window titled `title` is mapped and viewable.
bool x_window_viewable(const std::string& display, const std::string& title);
// Sends WM_DELETE_WINDOW to the window titled `title`, as a window manager's close button does.
bool x_request_close(const std::string& display, const std::string& title);

}  // namespace hub::testing
