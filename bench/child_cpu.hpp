#pragma once
// CPU seconds of this process (RUSAGE_SELF) or of its reaped children (RUSAGE_CHILDREN).
#include <sys/resource.h>

namespace hub::bench {

inline double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace hub::bench
