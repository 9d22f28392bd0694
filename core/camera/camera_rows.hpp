#pragma once
// The camera registrations the cloud keeps for a hub (`vision_cameras`, `pack_cameras`) read
// into records, and the fingerprint over lists of texts that the cloud feeds compare by.
// Readers are total: a row without a usable id gives nothing, any other member falls back.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/camera/camera_source.hpp"

namespace hub::vision {

// One registration of a packing-video camera.
struct PackCameraRow {
  std::string id;
  std::string name;
  std::string source_type = "uvc";
  std::optional<std::string> source_ref;
  bool enabled = false;
  friend bool operator==(const PackCameraRow&, const PackCameraRow&) = default;
};

std::optional<VisionCameraRow> parse_vision_camera_row(const nlohmann::json& row);
std::optional<PackCameraRow> parse_pack_camera_row(const nlohmann::json& row);

// Each element of an array in order, the rows refused left out; anything else gives none.
std::vector<VisionCameraRow> parse_vision_camera_rows(const nlohmann::json& reply);
std::vector<PackCameraRow> parse_pack_camera_rows(const nlohmann::json& reply);

// The refusal text when a stream address (source_ref, then the sub and main streams) holds
// an account before its host.
std::optional<std::string> credential_refusal(const VisionCameraRow& row);

// 64-bit FNV-1a over the UTF-8 bytes of every text, each followed by a 0xFF byte, as 16
// lower-case hex digits.
std::string fnv1a_fingerprint(const std::vector<std::string>& texts);

}  // namespace hub::vision
