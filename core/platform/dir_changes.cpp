#include "core/platform/dir_changes.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace hub::platform {

std::unique_ptr<DirChanges> DirChanges::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DirChanges>(new DirChanges(fd));
}

DirChanges::~DirChanges() { ::close(fd_); }

std::optional<int> DirChanges::watch(const std::filesystem::path& dir) {
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return std::nullopt;
  return wd;
}

void DirChanges::unwatch(int watch) { ::inotify_rm_watch(fd_, watch); }

void DirChanges::read(const std::function<void(const Notice&)>& each) {
  alignas(inotify_event) std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buf.data() + at, sizeof e);
      const char* name = buf.data() + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
      Notice notice;
      if ((e.mask & IN_Q_OVERFLOW) == 0) notice.watch = e.wd;
      if (e.len > 0) notice.name = std::string_view(name, ::strnlen(name, e.len));
      notice.watch_gone = (e.mask & IN_IGNORED) != 0;
      each(notice);
    }
  }
}

}  // namespace hub::platform
