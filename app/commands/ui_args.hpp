#pragma once
// Decoding the named arguments of a UI command from the page's JSON object.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/ui_call.hpp"
#include "core/base/text_bounds.hpp"

namespace hub::commands {

enum class ArgKind {
  Text,
  Boolean,
  OptionalText,
  Float,
  OptionalFloat,
  OptionalCount,
  SignedInteger,
  UnsignedInteger,
  TextList,
  ScaleEntry,
};

struct ArgRule {
  std::string_view name;
  ArgKind kind;
  // The longest text the argument (each item of a list, each text of a scale entry) may be.
  std::size_t max_chars = base::kMaxNameChars;
};

// monostate: an optional argument that is absent.
using ArgValue = std::variant<std::monostate, std::string, bool, float, std::int64_t, std::uint64_t,
                              std::vector<std::string>, base::ScaleEntry>;

// Decodes the arguments in order; the first that fails gives the bridge's failure text and the
// rest are not looked at.
std::expected<std::vector<ArgValue>, std::string> decode_ui_args(std::string_view command,
                                                                 std::span<const ArgRule> rules,
                                                                 const UiArgs& args);

// Accessors for bodies (the kinds were checked by the decoder).
const std::string& text_arg(const std::vector<ArgValue>& a, std::size_t i);
std::optional<std::uint64_t> count_arg(const std::vector<ArgValue>& a, std::size_t i);

}  // namespace hub::commands

namespace hub::commands {

// The page's JSON text of the arguments; a text that does not parse reads as no object.
UiArgs ui_args_from_json(std::string_view text);

}  // namespace hub::commands
