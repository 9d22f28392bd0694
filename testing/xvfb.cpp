/*
 * Runs a private X server as a child process and inspects or closes windows on an X display from
 * outside the program that owns them. Starting the server yields an object that owns the child's
 * pid, and its destructor ends and reaps that child. The window probes share no connection with
 * it: each takes a display string such as ":99", opens its own short-lived connection and matches
 * windows by exact title among the root's direct children.
 */
#include "testing/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace hub::testing {

std::expected<Xvfb, std::string> Xvfb::start() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    // The server goes with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number can arrive in pieces, so only the newline marks it complete: "9" then "9\n" gives
  // 99. Polling in 200 ms slices lets the deadline be checked while the server is silent.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero is end of file: the parent has closed its own write end, so a child that exits early
    // ends the wait here instead of after 20 seconds.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that already exited keeps its status despite the SIGKILL, so the 127 from a failed
    // exec can still be told from a server that hung.
    return std::unexpected(WIFEXITED(status) && WEXITSTATUS(status) == 127
                               ? "Xvfb is not installed (scripts/deps.sh installs it)"
                               : "Xvfb did not come up");
  }
  number.erase(number.find('\n'));
  return Xvfb(pid, ":" + number);
}

Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) {
  // Leaves one owner of the child; the moved-from destructor sees -1 and returns, where kill with
  // -1 would signal every process it may.
  other.pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

namespace {

// A window can go away between listing it and reading it; Xlib's default handler would end the
// whole test program on that BadWindow, so errors only fail the one request.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct Connection {
  explicit Connection(const std::string& display) : d(XOpenDisplay(display.c_str())) {
    // The handler is process-wide and stays installed after this connection closes.
    XSetErrorHandler(ignore_x_error);
  }
  ~Connection() {
    if (d != nullptr) XCloseDisplay(d);
  }
  Display* d;
};

std::string title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so at most 4096 bytes of title are read. A missing property
  // gives an empty title.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

Window find(Display* d, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
  // Stops at the first match; 0 means no window has the title.
  for (unsigned i = 0; i < n && found == 0; ++i) {
    if (title_of(d, children[i]) == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::vector<XTopLevel> x_top_levels(const std::string& display) {
  Connection c(display);
  std::vector<XTopLevel> out;
  if (c.d == nullptr) return out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(c.d, DefaultRootWindow(c.d), &root, &parent, &children, &n) == 0) return out;
  for (unsigned i = 0; i < n; ++i) {
    XTopLevel t{children[i], title_of(c.d, children[i]), false};
    if (t.title.empty()) continue;
    XWindowAttributes a;
    if (XGetWindowAttributes(c.d, children[i], &a) != 0) t.viewable = a.map_state == IsViewable;
    out.push_back(std::move(t));
  }
  if (children != nullptr) XFree(children);
  return out;
}

bool x_window_viewable(const std::string& display, const std::string& title) {
  for (const auto& t : x_top_levels(display)) {
    // A hidden window with the same title doesn't end the search.
    if (t.title == title && t.viewable) return true;
  }
  return false;
}

bool x_request_close(const std::string& display, const std::string& title) {
  Connection c(display);
  if (c.d == nullptr) return false;
  const Window w = find(c.d, title);
  if (w == 0) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(c.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(c.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.d, w, False, NoEventMask, &e);
  XFlush(c.d);
  // True means the request was sent, not that the window has closed.
  return true;
}

}  // namespace hub::testing
