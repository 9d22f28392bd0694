/*
 * Turns chunks of any size into cleaned lines, carrying the unfinished tail in pending_ from one
 * feed to the next until finish hands it over.
 */
#include "core/recording/stderr_lines.hpp"

#include <algorithm>
#include <utility>

#include "core/platform/utf8.hpp"

namespace hub::recording {
namespace {

std::string clean_line(std::string_view raw) {
  std::string line = platform::to_valid_utf8(raw);
  const auto end = line.find_last_not_of(" \t\r\n\v\f");
  line.erase(end == std::string::npos ? 0 : end + 1);
  return line;
}

}  // namespace

std::vector<std::string> StderrLines::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    // The room left is never zero, because a pending_ that reaches kMaxLine is flushed at once, so
    // each pass consumes at least one byte. 10000 bytes without a line end give one line of 8192
    // and leave 1808 pending.
    const std::size_t take =
        std::min(nl == std::string_view::npos ? chunk.size() : nl + 1, kMaxLine - pending_.size());
    pending_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (pending_.back() == '\n' || pending_.size() >= kMaxLine) {
      lines.push_back(clean_line(pending_));
      pending_.clear();
    }
  }
  return lines;
}

std::optional<std::string> StderrLines::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string line = clean_line(pending_);
  pending_.clear();
  return line;
}

}  // namespace hub::recording
