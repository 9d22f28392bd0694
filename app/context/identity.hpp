#pragma once
// Who the program is, as the desktop sees it: taken from the brand record of the build.
#include <string_view>

#include "app/context/brand_record.hpp"
#include "core/base/brand.hpp"

namespace hub::context {

inline constexpr std::string_view kProductName = brand::kName;
// The product name when a context names none.
inline constexpr std::string_view kFallbackProductName = "Ternvale Lumarok";
// Reverse-domain identifier: the autostart entry's file name and the single-instance key.
inline constexpr std::string_view kIdentifier = brand::kIdentifier;

static_assert(brand::kId == base::kBuildBrandId, "brand.json names another brand than the build");

}  // namespace hub::context
