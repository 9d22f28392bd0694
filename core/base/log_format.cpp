/*
 * Turns one log event into one line of text and reads such lines back, and decides which level
 * each target logs at. append_line builds a line from the cached local time, a five-character
 * level word and the escaped message; log_line_message relies on exactly those widths to cut the
 * message out again, so the two must change together. message_fits_pattern then tells which format
 * string a message could have come from. The level filter is separate: it parses comma-separated
 * directives, and one bad directive rejects the whole text.
 */
#include "core/base/log_format.hpp"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/platform/dirs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::log {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists at this point, so find_last_not_of cannot return npos.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  static constexpr std::array<Name, 9> kNames{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"err", spdlog::level::err},
      {"error", spdlog::level::err},
      {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  }};
  // Only ASCII letters are folded, so the match does not depend on the locale: "WARNING" becomes
  // "warning" and gives warn.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& n : kNames) {
    if (n.name == lower) return n.level;
  }
  return std::nullopt;
}

void append_escape(fmt::memory_buffer& out, unsigned char c) {
  if (c == '\r') {
    out.append(std::string_view("\\r"));
  } else if (c == '\n') {
    out.append(std::string_view("\\n"));
  } else {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
  }
}

}  // namespace

// Every word is padded to five characters, because log_line_message cuts the word out by width and
// compares it with these same strings.
std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

void append_local_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point instant) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
  // Lines come many to a second: the text of the last second is kept per thread, with the TZ it
  // was made under, since the zone lookup checks /etc/localtime with a system call each time.
  struct Second {
    std::time_t at = -1;
    std::string tz;
    bool tz_set = false;
    fmt::memory_buffer text;
  };
  thread_local Second last;
  const char* tz = std::getenv("TZ");
  // The text is rebuilt when the second changes, or when TZ is set, unset or given another value.
  // The separate flag keeps an unset TZ apart from an empty one.
  if (t != last.at || (tz != nullptr) != last.tz_set || (tz != nullptr && last.tz != tz)) {
    // localtime_r alone keeps the zone it first saw; tzset picks up a changed TZ.
    ::tzset();
    std::tm tm{};
    ::localtime_r(&t, &tm);
    last.text.clear();
    fmt::format_to(std::back_inserter(last.text), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last.at = t;
    last.tz_set = tz != nullptr;
    last.tz = tz != nullptr ? tz : "";
  }
  out.append(last.text);
}

void append_escaped(fmt::memory_buffer& out, std::string_view message) {
  // Declared outside the branch because message becomes a view into it and is read until the end
  // of the function.
  std::string repaired;
  if (!platform::is_valid_utf8(message)) {
    repaired = platform::to_valid_utf8(message);
    message = repaired;
  }
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    const bool c0 = c < 0x20 || c == 0x7f;
    // C1 controls U+0080..U+009F are C2 80..C2 9F in (now valid) UTF-8.
    const bool c1 =
        c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) <= 0x9f;
    if (!c0 && !c1) continue;
    // Unescaped text is copied in whole runs, so a message without control characters costs a
    // single append after the loop.
    out.append(message.substr(plain, i - plain));
    // Steps to the second byte, whose value equals the code point: C2 85 is U+0085 and comes out
    // as \x85. The lead byte is dropped.
    if (c1) ++i;
    append_escape(out, static_cast<unsigned char>(message[i]));
    plain = i + 1;
  }
  out.append(message.substr(plain));
}

void append_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point instant,
                 spdlog::level::level_enum level, std::string_view message) {
  append_local_time(out, instant);
  out.push_back(' ');
  out.append(level_word(level));
  out.push_back(' ');
  append_escaped(out, message);
  out.push_back('\n');
}

std::optional<std::string_view> log_line_message(std::string_view line) {
  // "%Y-%m-%d %H:%M:%S", a blank, a level word of five characters, a blank.
  constexpr std::size_t kTime = 19;
  constexpr std::size_t kHead = kTime + 1 + 5 + 1;
  // The length test comes first, since it makes the reads at 19 and 25 valid. A line of exactly 26
  // characters passes and gives an empty message, not nullopt. The digits of the time are not
  // checked.
  if (line.size() < kHead || line[kTime] != ' ' || line[kHead - 1] != ' ') return std::nullopt;
  constexpr std::array<spdlog::level::level_enum, 5> kLevels = {
      spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
      spdlog::level::err};
  const std::string_view word = line.substr(kTime + 1, 5);
  for (const auto level : kLevels) {
    if (level_word(level) == word) return line.substr(kHead);
  }
  return std::nullopt;
}

bool message_fits_pattern(std::string_view message, std::string_view pattern) {
  constexpr std::string_view kSlot = "{}";
  // Without a placeholder slot is npos, so head is the whole pattern and the loop is skipped: the
  // test is then a plain prefix match.
  auto slot = pattern.find(kSlot);
  const std::string_view head = pattern.substr(0, slot);
  if (!message.starts_with(head)) return false;
  std::size_t at = head.size();
  while (slot != std::string_view::npos) {
    pattern.remove_prefix(slot + kSlot.size());
    slot = pattern.find(kSlot);
    const std::string_view piece = pattern.substr(0, slot);
    // Adjacent placeholders, or one at the end, leave no fixed text to look for.
    if (piece.empty()) continue;
    const auto found = message.find(piece, at);
    if (found == std::string_view::npos) return false;
    // The next search starts behind this piece, so no text is matched twice. With "peer {} closed:
    // {}" and "peer a closed: b", at goes from 5 to 15, and the empty last piece ends the loop
    // with true.
    at = found + piece.size();
  }
  return true;
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
  // The map's std::less<> lets a string_view be looked up without building a string.
  auto it = targets.find(target);
  return it == targets.end() ? global : it->second;
}

// For "info,config=debug" the first token has no '=' and sets global to info, and the second adds
// config at debug. Blank tokens are skipped, so a trailing comma does no harm, while "config="
// fails because its level is empty.
std::optional<LevelFilter> parse_level_filter(std::string_view directives) {
  LevelFilter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const auto token = trim(directives.substr(0, comma));
    if (!token.empty()) {
      const auto eq = token.find('=');
      const auto name =
          eq == std::string_view::npos ? std::string_view() : trim(token.substr(0, eq));
      const auto level =
          parse_level(eq == std::string_view::npos ? token : trim(token.substr(eq + 1)));
      if (!level) return std::nullopt;
      if (name.empty() || name == "*") {
        filter.global = *level;
      } else {
        // A target named twice keeps its last level.
        filter.targets.insert_or_assign(std::string(name), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

LevelFilter level_filter_from_env() {
  if (auto text = platform::env_text("SPDLOG_LEVEL")) {
    if (auto filter = parse_level_filter(*text)) return *std::move(filter);
  }
  return LevelFilter{};
}

}  // namespace hub::log
