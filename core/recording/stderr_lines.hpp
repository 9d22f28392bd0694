#pragma once
// A child's stderr cut into lines for a tail: repaired to UTF-8, without trailing white space,
// and at most kMaxLine bytes each, so a child flooding without line ends costs bounded memory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::recording {

class StderrLines {
 public:
  static constexpr std::size_t kMaxLine = 8192;
  // The lines that `chunk` completes; what it adds to a started line counts towards its bound.
  std::vector<std::string> feed(std::string_view chunk);
  // The started line at the end of the stream, if any.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace hub::recording
