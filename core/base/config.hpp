#pragma once
// The hub configuration (config.toml) in memory, with its defaults, and its TOML form.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/record.hpp"
#include "core/base/secret.hpp"

namespace hub::base {

std::string default_parity();        // "none"
std::string default_paper_source();  // "manual"
std::string default_printer_kind();  // "label"
std::string default_scale_family();  // "serial"

struct HubSection {
  std::string token_salt;
  std::optional<std::string> token_hash;
  std::string pairing_code;
  bool setup_done = false;
  bool lan_mode = false;
  std::string hub_id;
  bool debug_logging = true;
  std::optional<std::string> brand;
  friend bool operator==(const HubSection&, const HubSection&) = default;
};

struct PaperSize {
  float w_in = 0;
  float h_in = 0;
  std::string source = default_paper_source();
  friend bool operator==(const PaperSize&, const PaperSize&) = default;
};

struct PrinterEntry {
  std::string device_id;
  std::string name;
  std::optional<std::string> model;
  std::string connection;
  std::string address;
  bool is_default = false;
  std::optional<PaperSize> paper;
  bool is_default_document = false;
  std::string kind = default_printer_kind();
  friend bool operator==(const PrinterEntry&, const PrinterEntry&) = default;
};

struct ScaleEntry {
  std::string device_id;
  std::string name;
  std::string port;
  std::uint32_t baud = 9600;
  std::string protocol;
  std::string family = default_scale_family();
  std::uint8_t data_bits = 8;
  std::string parity = default_parity();
  std::uint8_t stop_bits = 1;
  bool is_default = false;
  std::optional<std::string> unit_hint;
  friend bool operator==(const ScaleEntry&, const ScaleEntry&) = default;
};

// Credentials of one camera stream, looked up by camera id.
struct RtspSecretEntry {
  std::string camera_id;
  std::string username;
  Secret password;
  friend bool operator==(const RtspSecretEntry&, const RtspSecretEntry&) = default;
};

struct CloudSection {
  bool enabled = false;
  std::string supabase_url;
  Secret supabase_anon_key;
  std::string organization_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> hub_row_id;
  std::optional<std::string> api_base;
  friend bool operator==(const CloudSection&, const CloudSection&) = default;
};

// Packing video recording.
struct CratescopeSection {
  bool enabled = false;
  std::string source_type = "uvc";
  std::string device;
  std::optional<std::string> camera_id;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::string segments_dir;
  std::uint64_t disk_cap_gb = 100;
  std::int64_t ring_hours = 72;
  std::uint32_t segment_seconds = 60;
  std::string inference_mode = "local";
  std::string inference_endpoint;
  friend bool operator==(const CratescopeSection&, const CratescopeSection&) = default;
};

CratescopeSection default_cratescope_section();

struct VisionSection {
  bool enabled = false;
  std::int64_t ring_seconds = 600;
  std::uint32_t segment_seconds = 60;
  bool dev_sources_enabled = false;
  friend bool operator==(const VisionSection&, const VisionSection&) = default;
};

struct HubConfig {
  HubSection hub;
  std::vector<PrinterEntry> printers;
  std::vector<ScaleEntry> scales;
  CloudSection cloud;
  CratescopeSection cratescope;
  std::vector<RtspSecretEntry> cratescope_rtsp_secrets;
  VisionSection vision;
  std::vector<RtspSecretEntry> vision_rtsp_secrets;
  friend bool operator==(const HubConfig&, const HubConfig&) = default;
};

// What a read saw beyond the values themselves.
struct HubConfigReadNotes {
  // A credential was stored in clear text (files of earlier versions): save once to seal it.
  bool clear_credentials = false;
};

// Reads config.toml text. Sealed credentials are opened; one that cannot be opened keeps its
// blob (Secret::unopened) and is logged by camera id or as "cloud key", without failing.
std::expected<HubConfig, ReadError> parse_hub_config_toml(std::string_view text,
                                                          HubConfigReadNotes* notes = nullptr);

// The TOML text of the file, credentials sealed; the same value always gives the same text.
std::expected<std::string, std::string> serialize_hub_config(const HubConfig& config);

// Field descriptions, for reading and writing these records in any format.
const RecordDesc& describe(std::type_identity<HubConfig>);
const RecordDesc& describe(std::type_identity<HubSection>);
const RecordDesc& describe(std::type_identity<PrinterEntry>);
const RecordDesc& describe(std::type_identity<PaperSize>);
const RecordDesc& describe(std::type_identity<ScaleEntry>);
const RecordDesc& describe(std::type_identity<RtspSecretEntry>);
const RecordDesc& describe(std::type_identity<CloudSection>);
const RecordDesc& describe(std::type_identity<CratescopeSection>);
const RecordDesc& describe(std::type_identity<VisionSection>);

}  // namespace hub::base
