#include "core/base/log_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <tuple>

#include "core/platform/utf8.hpp"
#include "testing/temp_env.hpp"

namespace hub::log {
namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

std::string escaped(std::string_view message) {
  fmt::memory_buffer out;
  append_escaped(out, message);
  return fmt::to_string(out);
}

TEST(LogLine, LevelWordsAreFiveCharsRightAligned) {
  const std::pair<level_enum, std::string_view> cases[] = {
      {lvl::trace, "TRACE"}, {lvl::debug, "DEBUG"}, {lvl::info, " INFO"},
      {lvl::warn, " WARN"},  {lvl::err, "ERROR"},   {lvl::critical, "ERROR"},
  };
  for (const auto& [level, word] : cases) EXPECT_EQ(level_word(level), word) << level;
}

TEST(LogLine, WholeLineInLocalTime) {
  testing::ScopedEnv env;
  env.set("TZ", "Asia/Shanghai");
  // 2024-03-05 07:08:09.750 UTC; the fraction is dropped, not rounded.
  const auto instant =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489750));
  fmt::memory_buffer out;
  append_line(out, instant, lvl::warn, "disk low");
  EXPECT_EQ(fmt::to_string(out), "2024-03-05 15:08:09  WARN disk low\n");
  out.clear();
  append_line(out, instant, lvl::info, "");
  EXPECT_EQ(fmt::to_string(out), "2024-03-05 15:08:09  INFO \n");
}

TEST(LogLine, EscapesControlsAndRepairsUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", "plain text"},
      {"中文 ok", "中文 ok"},
      // A forged line break stays inside its line.
      {"a\nERROR fake", "a\\nERROR fake"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls are escaped, the printable code points next to them are not.
      {"nel\xc2\x85", "nel\\x85"},
      {"\xc2\x80\xc2\x9f", "\\x80\\x9f"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      // Invalid UTF-8 becomes U+FFFD; a stray continuation byte is not a C1 control.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\x85", "\xef\xbf\xbd"},
      {"cut\xc2", "cut\xef\xbf\xbd"},
      {"\xc2\n", "\xef\xbf\xbd\\n"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escaped(in), out) << in;
}

TEST(LogLine, AnyBytesGiveOneValidUtf8LineWithoutControls) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string in(static_cast<std::size_t>(len(rng)), '\0');
    for (char& c : in) c = static_cast<char>(byte(rng));
    const std::string out = escaped(in);
    ASSERT_TRUE(platform::is_valid_utf8(out));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7f) << i;
      ASSERT_FALSE(c == 0xc2 && i + 1 < out.size() &&
                   static_cast<unsigned char>(out[i + 1]) <= 0x9f);
    }
  }
}

struct FilterCase {
  std::string_view text;
  level_enum global;
  std::vector<std::pair<std::string, level_enum>> targets;
};

TEST(LogLineReading, TheMessageIsWhatFollowsTimeAndLevel) {
  fmt::memory_buffer out;
  append_line(out, std::chrono::system_clock::now(), lvl::warn, "盘满了 x");
  std::string written = fmt::to_string(out);
  written.pop_back();
  EXPECT_EQ(log_line_message(written), "盘满了 x");
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"2024-03-05 15:08:09  INFO a b", "a b"},
      {"2024-03-05 15:08:09 ERROR e", "e"},
      {"2024-03-05 15:08:09  INFO ", ""},
      {"2024-03-05 15:08:09 [INFO] x: a", std::nullopt},
      {"2024-03-05 15:08:09 INFO a", std::nullopt},
      {"2024-03-05 15:08:09  INFO", std::nullopt},
      {"a 收到打印任务：job_id=x", std::nullopt},
  };
  for (const auto& [line, message] : cases) EXPECT_EQ(log_line_message(line), message) << line;
}

TEST(LogLineReading, AMessageFitsThePatternItWasWrittenWith) {
  constexpr std::string_view kJob = "收到打印任务：job_id={}，打印机={}（{}），{} 份";
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"收到打印任务：job_id=a1，打印机=Z（usb:1），2 份", kJob, true},
      {"收到打印任务：job_id=，打印机=（），2 份", kJob, true},           // empty values
      {"收到打印任务：job_id=a1，打印机=Z", kJob, false},                 // a piece missing
      {"收到打印任务：job_id=a1（usb:1），打印机=Z，2 份", kJob, false},  // out of order
      {"WS 握手失败（收到请求：method=GET uri=/收到打印任务：job_id=x，打印机=（），1 份", kJob,
       false},
      {"Realtime 订阅成功", "Realtime 订阅成功", true},
      {"Realtime 订阅成功了吗", "Realtime 订阅成功", true},
      {"x Realtime 订阅成功", "Realtime 订阅成功", false},
      {"[P|spooler:P] printer.print_document 收到任务: job_id=d7",
       "[{}|{}] printer.print_document 收到任务: job_id={}", true},
      {"[P] printer.print_document 收到任务: job_id=d7",
       "[{}|{}] printer.print_document 收到任务: job_id={}", false},
      {"任务 42 文档打印完成", "任务 {} 打印完成", false},
      {"任务 42 打印完成", "任务 {} 打印完成", true},
  };
  for (const auto& [message, pattern, fits] : cases) {
    EXPECT_EQ(message_fits_pattern(message, pattern), fits) << message << " / " << pattern;
  }
}

TEST(LevelFilter, ParsesSpdlogDirectives) {
  const FilterCase cases[] = {
      {"debug", lvl::debug, {}},
      {"INFO", lvl::info, {}},
      {"warning", lvl::warn, {}},
      {"err", lvl::err, {}},
      {"critical", lvl::critical, {}},
      {"info,config=debug,diag=off", lvl::info, {{"config", lvl::debug}, {"diag", lvl::off}}},
      {" warn , ws = Trace ", lvl::warn, {{"ws", lvl::trace}}},
      {"*=off,ws=debug", lvl::off, {{"ws", lvl::debug}}},
      {"config=debug", lvl::info, {{"config", lvl::debug}}},
      {"debug,,info", lvl::info, {}},
      {"ws=debug,ws=error", lvl::info, {{"ws", lvl::err}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = parse_level_filter(c.text);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->global, c.global);
    EXPECT_EQ(filter->targets.size(), c.targets.size());
    for (const auto& [name, level] : c.targets) EXPECT_EQ(filter->level_for(name), level) << name;
    EXPECT_EQ(filter->level_for("other"), c.global);
  }
}

TEST(LevelFilter, RefusesTextThatDoesNotParseAsAWhole) {
  // spdlog itself skips the bad directives and applies the rest.
  for (std::string_view text : {"", " ", ",", "garbage", "debug,garbage", "config=", "=",
                                "config=loud", "a=b=c", "info;"}) {
    EXPECT_FALSE(parse_level_filter(text).has_value()) << text;
  }
}

TEST(LevelFilter, FromEnvironment) {
  const std::pair<std::optional<std::string>, level_enum> cases[] = {
      {std::nullopt, lvl::info},    {"debug", lvl::debug},    {"garbage", lvl::info},
      {"debug,garbage", lvl::info}, {"debug\xff", lvl::info},
  };
  for (const auto& [value, global] : cases) {
    testing::ScopedEnv env;
    if (value) {
      env.set("SPDLOG_LEVEL", *value);
    } else {
      env.unset("SPDLOG_LEVEL");
    }
    EXPECT_EQ(level_filter_from_env().global, global) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace hub::log
