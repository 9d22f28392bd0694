#include "core/platform/wakeup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace hub::platform {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::raise() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter is still readable: nothing is lost when this write fails.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

}  // namespace hub::platform
