#include "core/base/rfc3339.hpp"

#include <fmt/format.h>

namespace hub::base {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss time{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{date.year()},
                                unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  const auto sub = time.subseconds().count();
  if (sub % 1'000'000 == 0) {
    if (sub != 0) out += fmt::format(".{:03}", sub / 1'000'000);
  } else if (sub % 1'000 == 0) {
    out += fmt::format(".{:06}", sub / 1'000);
  } else {
    out += fmt::format(".{:09}", sub);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int{date.year()},
                     unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace hub::base
