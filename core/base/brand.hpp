#pragma once
// The brands that share this hub. Each brand's own domain is its id followed by ".com";
// the cloud address checks accept only these domains.
#include <array>
#include <string_view>

namespace hub::base {

inline constexpr std::string_view kBaseBrandId = "ternvale";
inline constexpr std::string_view kBuildBrandId = "kelvra";

// Lower-case ids, the base brand first. One list for every check that names brands.
inline constexpr std::array<std::string_view, 4> kBrandIds = {kBaseBrandId, kBuildBrandId,
                                                              "ostrafen", "maribeck"};

inline constexpr std::string_view kBrandDomainSuffix = ".com";

}  // namespace hub::base
