#include "core/camera/camera_rows.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "core/base/api_base.hpp"

namespace hub::vision {
namespace {

using base::trim_white_space;
using nlohmann::json;

const json* member(const json& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& row, const char* name) {
  const json* v = member(row, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The id trimmed, or none when the row has no usable one.
std::optional<std::string> row_id(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto id = string_member(row, "id");
  if (!id) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The `ref` text of a stream object, kept untrimmed, when it is not blank.
std::optional<std::string> stream_ref(const json& row, const char* name) {
  const json* v = member(row, name);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto ref = string_member(*v, "ref");
  if (!ref || trim_white_space(*ref).empty()) return std::nullopt;
  return ref;
}

std::optional<std::int32_t> int32_member(const json& row, const char* name) {
  const json* v = member(row, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

bool carries_account(std::string_view address) {
  std::string_view rest = trim_white_space(address);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  return rest.substr(0, rest.find('/')).find('@') != std::string_view::npos;
}

template <typename List, typename Parse>
List parse_rows(const json& reply, Parse parse) {
  List out;
  if (!reply.is_array()) return out;
  for (const json& element : reply) {
    if (auto row = parse(element)) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

std::optional<std::string> credential_refusal(const VisionCameraRow& row) {
  std::vector<std::string_view> candidates;
  if (row.source_ref && !trim_white_space(*row.source_ref).empty()) {
    candidates.push_back(*row.source_ref);
  }
  if (row.stream_sub) candidates.push_back(*row.stream_sub);
  if (row.stream_main) candidates.push_back(*row.stream_main);
  for (std::string_view c : candidates) {
    if (carries_account(c)) return std::string(kCredentialInAddressText);
  }
  return std::nullopt;
}

std::optional<VisionCameraRow> parse_vision_camera_row(const json& row) {
  auto id = row_id(row);
  if (!id) return std::nullopt;
  VisionCameraRow r;
  r.id = std::move(*id);
  if (auto v = string_member(row, "source_type")) r.source_type = std::move(*v);
  if (auto v = string_member(row, "adapter_code")) r.adapter_code = std::move(*v);
  r.nvr_host = string_member(row, "nvr_host");
  r.channel_no = int32_member(row, "channel_no");
  r.source_ref = string_member(row, "source_ref");
  r.stream_sub = stream_ref(row, "stream_sub");
  r.stream_main = stream_ref(row, "stream_main");
  if (auto v = string_member(row, "status")) r.status = std::move(*v);
  const json* set = member(row, "credential_set");
  r.credential_set = set != nullptr && set->is_boolean() && set->get<bool>();
  r.refusal = credential_refusal(r);
  return r;
}

std::optional<PackCameraRow> parse_pack_camera_row(const json& row) {
  auto id = row_id(row);
  if (!id) return std::nullopt;
  PackCameraRow r;
  r.id = std::move(*id);
  r.name = string_member(row, "name").value_or("");
  if (auto v = string_member(row, "source_type")) r.source_type = std::move(*v);
  r.source_ref = string_member(row, "source_ref");
  const json* enabled = member(row, "enabled");
  r.enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  return r;
}

std::vector<VisionCameraRow> parse_vision_camera_rows(const json& reply) {
  return parse_rows<std::vector<VisionCameraRow>>(reply, parse_vision_camera_row);
}

std::vector<PackCameraRow> parse_pack_camera_rows(const json& reply) {
  return parse_rows<std::vector<PackCameraRow>>(reply, parse_pack_camera_row);
}

std::string fnv1a_fingerprint(const std::vector<std::string>& texts) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::string& text : texts) {
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
    h = (h ^ 0xFFu) * kPrime;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace hub::vision
