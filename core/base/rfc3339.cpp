/*
 * Converts between system_clock instants and RFC 3339 text. Both writers split the instant into a
 * UTC day and the time since its midnight; one shortens the fraction where it can and ends in
 * "+00:00", the other gives three digits and "Z". The parser checks fixed positions and ranges
 * first, then the optional fraction and the mandatory offset, and returns the UTC instant together
 * with that offset in seconds.
 */
#include "core/base/rfc3339.hpp"

#include <fmt/format.h>

namespace hub::base {

namespace {

// `v` as exactly `n` decimal digits at `at` (its last n when longer); the end.
char* put_digits(char* at, std::uint64_t v, int n) {
  // Filled from the last digit backwards, which pads with zeros: 7 with n = 2 gives "07".
  for (int i = n - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return at + n;
}

}  // namespace

void write_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor goes to the earlier day also before 1970, so the time of day is never negative: one
  // nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss time{ns - day};
  // Written into one buffer and appended once: an index of thousands of rows writes two each.
  char buf[40];
  // The longest form takes 19 + 1 + 9 + 6 = 35 characters, which the buffer must hold.
  char* p = buf;
  // Nanosecond time points reach the years 1677 to 2262 only: always four digits.
  p = put_digits(p, static_cast<std::uint64_t>(int{date.year()}), 4);
  *p++ = '-';
  p = put_digits(p, unsigned{date.month()}, 2);
  *p++ = '-';
  p = put_digits(p, unsigned{date.day()}, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(time.hours().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(time.minutes().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(time.seconds().count()), 2);
  const auto sub = static_cast<std::uint64_t>(time.subseconds().count());
  // The fraction gets 0, 3, 6 or 9 digits, the fewest that lose nothing: 500000000 gives ".500",
  // 250000 gives ".000250" and 1500 gives ".000001500".
  if (sub % 1'000'000 == 0) {
    if (sub != 0) {
      *p++ = '.';
      p = put_digits(p, sub / 1'000'000, 3);
    }
  } else if (sub % 1'000 == 0) {
    *p++ = '.';
    p = put_digits(p, sub / 1'000, 6);
  } else {
    *p++ = '.';
    p = put_digits(p, sub, 9);
  }
  for (const char c : std::string_view("+00:00")) *p++ = c;
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(32);
  write_rfc3339_utc(out, t);
  return out;
}

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounded down, so .9996 is written as .999 and does not carry into the next second.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int{date.year()},
                     unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

namespace {

// Exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool is_char(std::string_view s, std::size_t pos, char lower) {
  return pos < s.size() && (s[pos] == lower || s[pos] == static_cast<char>(lower - 'a' + 'A'));
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s, bool blank_separator) {
  using namespace std::chrono;
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The digit checks must stay first: seconds at 17 and 18 prove at least 19 characters, which
  // makes the separator indexes valid.
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' ||
      !(is_char(s, 10, 't') || (blank_separator && s[10] == ' ')) || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // ok() refuses days such as 2023-02-29. A leap second written as 60 is refused too.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" arrives with n = 1 and nanos = 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (is_char(s, pos, 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // s[pos + 3] is read only after the minutes were found behind it.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // "+05:30" gives 19800. The offset is subtracted below, so 12:00+05:30 becomes 06:30 UTC.
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds first: years such as 9999 lie beyond what a nanosecond instant holds, and
  // the conversion would overflow.
  const seconds utc = sys_days{date}.time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*sec} -
                      seconds{offset};
  constexpr std::int64_t kLimit = nanoseconds::max().count() / 1'000'000'000;
  // kLimit is 9223372036. Refusing that second itself leaves room to add up to 999999999
  // nanoseconds without overflow.
  if (utc.count() >= kLimit || utc.count() < -kLimit) return std::nullopt;
  return Rfc3339Time{sys_time<nanoseconds>(utc + nanoseconds{nanos}), offset};
}

}  // namespace hub::base
