#pragma once
// Line speeds by number through the kernel's termios2 interface, so a port runs at any rate its
// driver takes, not only at the fixed B-constant rates of <termios.h>.
#include <cstdint>
#include <optional>

namespace hub::platform::serial::detail {

// Sets both directions of the open terminal `fd` to `baud`; 0 on success, else the errno.
int set_speed(int fd, std::uint32_t baud);

// The output speed in force on `fd`, in baud; none when it cannot be read.
std::optional<std::uint32_t> speed_of(int fd);

}  // namespace hub::platform::serial::detail
