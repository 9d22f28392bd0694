/*
 * Decides what a click on the tray icon does to the window, and keeps the icon's picture in a
 * file. The writer first compares the file with the wanted bytes; only when they differ does it go
 * through a temporary file and a rename. Failures come back as text.
 */
#include "app/shell/tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hub::shell {

TrayToggle tray_toggle(std::optional<bool> minimized, std::optional<bool> visible) {
  // Tested first because a minimized window can still count as visible: (true, true) gives
  // Restore, not Hide.
  if (minimized.value_or(false)) return TrayToggle::Restore;
  if (visible.value_or(false)) return TrayToggle::Hide;
  return TrayToggle::ShowFocus;
}

std::expected<std::filesystem::path, std::string> write_tray_icon(const std::filesystem::path& dir,
                                                                  std::string_view name,
                                                                  std::string_view png) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("创建托盘图标目录失败 " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  const auto path = dir / (std::string(name) + ".png");
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream have;
    have << in.rdbuf();
    // A missing file leaves `in` failed; without that test it would compare equal to an empty
    // `png`.
    if (in && have.str() == png) return path;
  }
  // Written beside and renamed over, so the tray never reads half a picture.
  const auto tmp = dir / (std::string(name) + ".png.tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected("写入托盘图标失败 " + tmp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close and unlink, which may overwrite errno.
      const std::string cause = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("写入托盘图标失败 " + tmp.string() + ": " + cause);
    }
    // write may take less than asked: after 600 of 1000 bytes, the next call sends 400 from offset
    // 600.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string cause = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected("写入托盘图标失败 " + path.string() + ": " + cause);
  }
  return path;
}

}  // namespace hub::shell
