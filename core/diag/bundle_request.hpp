#pragma once
// A pending diagnostics bundle request, as the page lists it.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/record.hpp"

namespace hub::diag {

// Written directly (base::to_json_text): `note` and `requested_at` left out when absent.
struct DiagBundleRequest {
  std::string id;
  std::uint32_t hours = 24;
  std::optional<std::string> note;
  std::optional<std::string> requested_at;
  friend bool operator==(const DiagBundleRequest&, const DiagBundleRequest&) = default;
};

const base::RecordDesc& describe(std::type_identity<DiagBundleRequest>);

}  // namespace hub::diag
