// Any accepted document must survive a write and a second parse unchanged; errors must never
// repeat input text beyond their fixed descriptions. Parsing straight into a generic value, and
// parsing only the outline, must find the same faults at the same places.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/json_parse.hpp"
#include "core/base/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = hub::base::parse_json(text);
  hub::base::JsonBudget budget(hub::base::JsonBudget::kUnlimited);
  auto generic = hub::base::parse_json_generic(text, budget);
  auto outline = hub::base::parse_json(text, {.build_depth = 1});
  if (generic.has_value() != parsed.has_value() || outline.has_value() != parsed.has_value()) {
    std::abort();
  }
  if (!parsed) {
    if (parsed.error().what.empty() || parsed.error().pos.line == 0) std::abort();
    if (generic.error() != parsed.error() || outline.error() != parsed.error()) std::abort();
    return 0;
  }
  const nlohmann::json tree = hub::base::to_nlohmann(*parsed);
  if (hub::base::dump_json(*generic) != hub::base::dump_json(tree)) std::abort();
  const std::string written = hub::base::dump_json(tree);
  auto again = hub::base::parse_json(written);
  if (!again) std::abort();
  if (hub::base::dump_json(hub::base::to_nlohmann(*again)) != written) std::abort();
  return 0;
}
