/*
 * Decides whether printing is under way or has just happened, from the age of the last completed
 * job and from the tail of the log. Log lines are matched against the known patterns of the print
 * paths, then each is reduced to an opening or closing mark and a job key. One pass looks for a
 * fresh print line, a second pairs openings with closings and sees whether a job is left over. The
 * tail must run from oldest to newest, as a closing line only cancels an opening seen before it.
 */
#include "core/update/print_guard.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/base/api_base.hpp"
#include "core/base/log.hpp"
#include "core/base/log_format.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/platform/utf8.hpp"
#include "core/print/print_markers.hpp"
#include "core/print/test_print_markers.hpp"

namespace hub::update {

namespace {

// Words of a recent print among the hub's own print lines (searched lower-cased).
constexpr std::array<std::string_view, 4> kRecentMarkers = {"打印完成", "发送到打印机",
                                                            "发送到文档打印机", "测试打印"};
// The fixed parts of the cloud job lines around their job id.
constexpr std::string_view kCloudJobPrefix = "任务 ";
constexpr std::string_view kFullWidthComma = "，";
constexpr std::string_view kIdeographicSpace = "\u3000";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return contains(s, p); });
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text after the first `marker`, ending at white space (and, with `commas`, at a comma),
// and never past a second `marker`.
std::string_view key_text(std::string_view line, std::string_view marker, bool commas) {
  // With the marker "任务 ", the text "任务 42 x" gives "42". A missing marker, or one followed
  // directly by white space, gives an empty view, which callers treat as no key.
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + marker.size());
  if (const auto again = rest.find(marker); again != std::string_view::npos) {
    rest = rest.substr(0, again);
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    // Stepping byte by byte is fine in UTF-8: a multi-byte separator can only match at the start
    // of a character, so the cut never splits one.
    const std::string_view tail = rest.substr(end);
    if (is_ascii_space(tail[0]) || tail.starts_with(kIdeographicSpace)) break;
    if (commas && (tail[0] == ',' || tail.starts_with(kFullWidthComma))) break;
    ++end;
  }
  return rest.substr(0, end);
}

// Digits only, so signs and spaces are refused. There is no overflow check; the callers pass
// slices of two or four digits. An empty view would give 0.
std::optional<int> number(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// None marks a known print line that neither opens nor closes a job: it can count as recent
// activity but leaves the pairing alone.
enum class Mark { None, Open, Close };
// Selects which function extracts the job key from the message.
enum class Key { Job, TestPrint, Cloud };

// One line that a print path writes: its fmt pattern, and what it says of its job.
struct WriterLine {
  std::string_view pattern;
  Mark mark;
  Key key;
};

// Every print line the guard reads; a line counts only when its message was written with one
// of these patterns, so text that a peer put inside another line (a request target) is no job.
constexpr std::array<WriterLine, 26> kWriterLines = {{
    {print::kLabelJobReceivedLog, Mark::Open, Key::Job},
    {print::kDocumentJobReceivedLog, Mark::Open, Key::Job},
    {print::kLabelJobPrintedLog, Mark::Close, Key::Job},
    {print::kLabelJobSpooledLog, Mark::Close, Key::Job},
    {print::kLabelJobFailedLog, Mark::Close, Key::Job},
    {print::kDocumentJobPrintedLog, Mark::Close, Key::Job},
    {print::kDocumentJobFailedLog, Mark::Close, Key::Job},
    {print::kTestPrintStartLog, Mark::Open, Key::TestPrint},
    {print::kDocumentTestPrintStartLog, Mark::Open, Key::TestPrint},
    {print::kTestPrintSentLog, Mark::Close, Key::TestPrint},
    {print::kTestPrintTimeoutLog, Mark::Close, Key::TestPrint},
    {print::kTestPrintFailedLog, Mark::Close, Key::TestPrint},
    {print::kDocumentTestPrintSentLog, Mark::Close, Key::TestPrint},
    {print::kDocumentTestPrintTimeoutLog, Mark::Close, Key::TestPrint},
    {print::kDocumentTestPrintFailedLog, Mark::Close, Key::TestPrint},
    {cloud::kClaimedLog, Mark::Open, Key::Cloud},
    {cloud::kLabelSendLog, Mark::None, Key::Cloud},
    {cloud::kDocumentSendLog, Mark::None, Key::Cloud},
    {cloud::kLabelPrintedLog, Mark::Close, Key::Cloud},
    {cloud::kLabelPrintFailedLog, Mark::Close, Key::Cloud},
    {cloud::kLabelUnconfirmedLog, Mark::Close, Key::Cloud},
    {cloud::kDocumentPrintedLog, Mark::Close, Key::Cloud},
    {cloud::kDocumentPrintFailedLog, Mark::Close, Key::Cloud},
    {cloud::kClaimFailedLog, Mark::Close, Key::Cloud},
    {cloud::kWriteBackFailedLog, Mark::Close, Key::Cloud},
    {cloud::kJobFailedLog, Mark::Close, Key::Cloud},
}};

// The writer line that `line` is, if it is one.
const WriterLine* writer_line(std::string_view line) {
  const auto message = log::log_line_message(line);
  if (!message) return nullptr;
  // The first fitting pattern wins, so if two patterns can fit one message, their order in the
  // table decides its mark and key.
  for (const WriterLine& w : kWriterLines) {
    if (log::message_fits_pattern(*message, w.pattern)) return &w;
  }
  return nullptr;
}

// An empty key means the line cannot be paired, and the caller skips it even if it has a mark.
struct Classified {
  Mark mark = Mark::None;
  std::optional<std::string> key;
};

Classified classify(std::string_view line) {
  const WriterLine* w = writer_line(line);
  if (w == nullptr || w->mark == Mark::None) return {};
  // Dereferenced without a check because writer_line returns non-null only for a line that has a
  // message. Keys are taken from the message alone, so the text before it cannot supply a marker.
  const std::string_view message = *log::log_line_message(line);
  switch (w->key) {
    case Key::Job:
      return {w->mark, print_job_key(message)};
    case Key::TestPrint:
      return {w->mark, test_print_job_key(message)};
    case Key::Cloud:
      return {w->mark, cloud_job_key(message)};
  }
  return {};
}

}  // namespace

std::optional<std::string> print_job_key(std::string_view line) {
  const auto key = key_text(line, print::kJobIdMarker, true);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> cloud_job_key(std::string_view line) {
  const auto key = key_text(line, kCloudJobPrefix, false);
  if (key.empty()) return std::nullopt;
  // The prefix keeps cloud jobs apart from other jobs in the shared set of open keys: id 42
  // becomes "cloud:42" here but stays "42" in print_job_key.
  return "cloud:" + std::string(key);
}

// Uses the text between the first 「 and the next 」, so 「A4」 gives "test-print:A4". Without a
// complete, non-empty pair the result is plain "test-print", a key that all such lines share.
std::string test_print_job_key(std::string_view line) {
  constexpr std::string_view open = "「", close = "」";
  const auto a = line.find(open);
  if (a != std::string_view::npos) {
    const auto b = line.find(close, a + open.size());
    if (b != std::string_view::npos && b > a + open.size()) {
      return "test-print:" + std::string(line.substr(a + open.size(), b - a - open.size()));
    }
  }
  return "test-print";
}

std::optional<std::chrono::local_seconds> log_line_time(std::string_view line) {
  using namespace std::chrono;
  // The UTF-8 check also refuses a line in which the 19-byte cut falls inside a character.
  if (line.size() < 19 || !platform::is_valid_utf8(line.substr(0, 19))) return std::nullopt;
  const std::string_view s = line.substr(0, 19);
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto y = number(s.substr(0, 4)), mo = number(s.substr(5, 2)), d = number(s.substr(8, 2));
  const auto h = number(s.substr(11, 2)), mi = number(s.substr(14, 2));
  const auto sec = number(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // date.ok() refuses days that do not exist, such as 30 February. Second 60 is let through for
  // leap seconds and carries over into the next minute in the sum below.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  return local_days{date} + hours{*h} + minutes{*mi} + seconds{*sec};
}

std::chrono::local_seconds local_time_of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const time_t secs = system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, hence the two corrections. The result carries no
  // zone and can be subtracted directly from log_line_time's values.
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  return local_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

bool log_shows_print_activity(std::span<const std::string> tail, std::chrono::local_seconds now) {
  for (const std::string& line : tail) {
    const auto at = log_line_time(line);
    if (!at) continue;
    const auto age = (now - *at).count();
    // Exactly 120 seconds still counts; a line stamped later than `now` does not.
    if (age < 0 || age > kRecentPrintWindow.count()) continue;
    // Both tests are needed: the marker words alone could stand in a line that no print path
    // wrote, and a known pattern alone may be one without these words.
    if (writer_line(line) != nullptr && contains_any(base::ascii_lower(line), kRecentMarkers)) {
      return true;
    }
  }
  // The second pass finds long jobs whose opening is older than the first pass accepts. Repeated
  // openings of one key collapse into one entry, which a single closing line removes.
  std::set<std::string> open;
  for (const std::string& line : tail) {
    Classified c = classify(line);
    if (c.mark == Mark::None || !c.key) continue;
    if (c.mark == Mark::Close) {
      // Erasing an unknown key does nothing, which covers a job whose opening line lies before the
      // start of the tail.
      open.erase(*c.key);
      continue;
    }
    const auto at = log_line_time(line);
    // An opening older than 600 seconds is skipped, so a job that never logged its end does not
    // block for longer than that. An opening whose time cannot be read still counts as open.
    if (at && (now - *at).count() > kOpenJobWindow.count()) continue;
    open.insert(std::move(*c.key));
  }
  return !open.empty();
}

bool detect_print_activity(std::optional<std::chrono::steady_clock::duration> since_last_print,
                           std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Fractions are cut off before the strict comparison: 119.9 seconds becomes 119 and counts, 120
  // falls through to the log.
  if (since_last_print && duration_cast<seconds>(*since_last_print) < kRecentPrintWindow) {
    return true;
  }
  auto tail = log::read_log_tail(kPrintLogTailLines);
  if (!tail) return false;
  return log_shows_print_activity(*tail, local_time_of(now));
}

}  // namespace hub::update
