#pragma once
// A credential value held in memory. It never prints: formatting gives "***".
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <utility>

namespace hub::base {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The plain value, for the few places that must hand it on (stream URL, request header).
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // A sealed value that could not be opened at load (key lost): kept so a save writes it
  // back unchanged instead of dropping it; the plain value is then empty.
  const std::string& unopened_blob() const { return unopened_blob_; }
  static Secret unopened(std::string blob) {
    Secret s;
    s.unopened_blob_ = std::move(blob);
    return s;
  }

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "***"; }

 private:
  std::string value_;
  std::string unopened_blob_;
};

}  // namespace hub::base

template <>
struct fmt::formatter<hub::base::Secret> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const hub::base::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("***", ctx);
  }
};
