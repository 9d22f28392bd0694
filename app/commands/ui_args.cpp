/*
 * Turns the page's JSON arguments into typed values, one per rule and at the rule's index, so that
 * bodies can fetch them by position. ui_args_from_json parses the text; decode_ui_args then finds
 * each named member, settles absence, converts by kind and checks text lengths, stopping at the
 * first refusal. text_arg and count_arg rely on the caller using an index and type that match the
 * rules.
 */
#include "app/commands/ui_args.hpp"

#include "core/base/json_record.hpp"
#include "core/base/record.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::commands {
namespace {

std::string prefix(std::string_view command, std::string_view name) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: ";
}

// The result points into args and is valid only as long as args is. A value that is not an object
// yields nullptr for each name, so required arguments are reported as missing.
const base::Value* member(const base::Value& args, std::string_view name) {
  if (args.kind != base::Value::Kind::Object) return nullptr;
  const base::Value* found = nullptr;
  for (const auto& m : args.members) {
    if (m.key == name) found = &m.value;  // a repeated key: the later one counts, as JSON.parse
  }
  return found;
}

template <typename T>
std::expected<ArgValue, std::string> read_as(const base::Value& v) {
  T out{};
  auto r = base::record_detail::read_value(v, out, base::json_read_options());
  if (!r) return std::unexpected(r.error().text());
  // T selects the variant alternative, so it must be exactly one of ArgValue's types.
  return ArgValue(std::move(out));
}

std::expected<ArgValue, std::string> read_kind(const base::Value& v, ArgKind kind) {
  using K = base::Value::Kind;
  // Optional kinds share the reader of their required twin, because absence and null were settled
  // before this call.
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
      return read_as<std::string>(v);
    case ArgKind::Boolean:
      return read_as<bool>(v);
    case ArgKind::Float:
    case ArgKind::OptionalFloat:
      return read_as<float>(v);
    case ArgKind::OptionalCount:
    case ArgKind::UnsignedInteger:
      return read_as<std::uint64_t>(v);
    case ArgKind::SignedInteger:
      // A Float value such as 2.5 is refused here as a type error, before the generic reader sees
      // it.
      if (v.kind == K::Float) {
        return std::unexpected(base::record_detail::invalid_type(v, "i64").text());
      }
      return read_as<std::int64_t>(v);
    case ArgKind::TextList:
      return read_as<std::vector<std::string>>(v);
    case ArgKind::ScaleEntry: {
      auto entry = scale::deserialize_scale_entry(v);
      if (!entry) return std::unexpected(std::move(entry.error()));
      return ArgValue(std::move(*entry));
    }
  }
  return std::unexpected("unknown argument kind");
}

// The first text of the value over `max_chars`: its refusal text.
std::optional<std::string> too_long(const ArgRule& rule, const ArgValue& value) {
  const std::size_t max = rule.max_chars;
  if (const auto* text = std::get_if<std::string>(&value)) {
    return base::text_too_long(rule.name, *text, max);
  }
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    for (const std::string& item : *list) {
      if (auto refused = base::text_too_long(rule.name, item, max)) return refused;
    }
  }
  if (const auto* e = std::get_if<base::ScaleEntry>(&value)) {
    // A refusal names the field, such as port, since the caller's prefix already names the
    // argument. An absent unit_hint is a null pointer and is skipped.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"device_id", &e->device_id},
        {"name", &e->name},
        {"port", &e->port},
        {"protocol", &e->protocol},
        {"family", &e->family},
        {"parity", &e->parity},
        {"unit_hint", e->unit_hint ? &*e->unit_hint : nullptr},
    };
    for (const auto& [field, text] : texts) {
      if (text == nullptr) continue;
      if (auto refused = base::text_too_long(field, *text, max)) return refused;
    }
  }
  return std::nullopt;
}

// A new optional kind must be added here too, or leaving it out would be refused as a missing
// required key.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalFloat ||
         kind == ArgKind::OptionalCount;
}

}  // namespace

std::expected<std::vector<ArgValue>, std::string> decode_ui_args(std::string_view command,
                                                                 std::span<const ArgRule> rules,
                                                                 const UiArgs& args) {
  std::vector<ArgValue> out;
  out.reserve(rules.size());
  for (const ArgRule& rule : rules) {
    const auto* json = std::get_if<base::Value>(&args);
    // Tested per rule, so a command without arguments accepts a bytes payload.
    if (json == nullptr) {
      return std::unexpected(prefix(command, rule.name) + "command " + std::string(command) +
                             " expected a value for key " + std::string(rule.name) +
                             " but the IPC call used a bytes payload");
    }
    const base::Value* v = member(*json, rule.name);
    if (is_optional(rule.kind) && (v == nullptr || v->kind == base::Value::Kind::Null)) {
      // The placeholder keeps later arguments at their rule's index. Null counts as absent for
      // optional kinds only; for others it goes to the reader.
      out.emplace_back(std::monostate{});
      continue;
    }
    if (v == nullptr) {
      return std::unexpected(prefix(command, rule.name) + "command " + std::string(command) +
                             " missing required key " + std::string(rule.name));
    }
    auto value = read_kind(*v, rule.kind);
    if (!value) return std::unexpected(prefix(command, rule.name) + value.error());
    // Peer text is stored in config.toml and named in hub.log: bounded before either.
    if (auto refused = too_long(rule, *value)) {
      return std::unexpected(prefix(command, rule.name) + *refused);
    }
    out.push_back(std::move(*value));
  }
  return out;
}

const std::string& text_arg(const std::vector<ArgValue>& a, std::size_t i) {
  // Throws on an index out of range or a value that is not text, including an absent optional one.
  // The reference lives as long as the vector.
  return std::get<std::string>(a.at(i));
}

std::optional<std::uint64_t> count_arg(const std::vector<ArgValue>& a, std::size_t i) {
  // An absent count gives nullopt, but so does a value of another type, such as a signed integer.
  if (const auto* n = std::get_if<std::uint64_t>(&a.at(i))) return *n;
  return std::nullopt;
}

}  // namespace hub::commands

namespace hub::commands {

UiArgs ui_args_from_json(std::string_view text) {
  auto tree = base::parse_json(text, base::json_record_parse_options());
  // The parse error is dropped here: it surfaces later as a missing key, or not at all if no
  // argument is required.
  if (!tree) return base::Value{};
  return std::move(*tree);
}

}  // namespace hub::commands
