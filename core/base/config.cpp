#include "core/base/config.hpp"

#include <map>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/toml_value.hpp"
#include "core/platform/protect.hpp"

namespace hub::base {

std::string default_parity() { return "none"; }
std::string default_paper_source() { return "manual"; }
std::string default_printer_kind() { return "label"; }
std::string default_scale_family() { return "serial"; }
CratescopeSection default_cratescope_section() { return CratescopeSection{}; }

const RecordDesc& describe(std::type_identity<HubConfig>) {
  using T = HubConfig;
  static constexpr FieldDesc fields[] = {
      field<&T::hub>("hub"),
      field<&T::printers>("printers"),
      field<&T::scales>("scales"),
      field<&T::cloud>("cloud"),
      field<&T::cratescope>("cratescope"),
      field<&T::cratescope_rtsp_secrets>("cratescope_rtsp_secrets", kOmitWhenEmpty),
      field<&T::vision>("vision"),
      field<&T::vision_rtsp_secrets>("vision_rtsp_secrets", kOmitWhenEmpty),
  };
  static constexpr RecordDesc desc{"HubConfig", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<HubSection>) {
  using T = HubSection;
  static constexpr FieldDesc fields[] = {
      field<&T::token_salt>("token_salt"),       field<&T::token_hash>("token_hash"),
      field<&T::pairing_code>("pairing_code"),   field<&T::setup_done>("setup_done"),
      field<&T::lan_mode>("lan_mode"),           field<&T::hub_id>("hub_id"),
      field<&T::debug_logging>("debug_logging"), field<&T::brand>("brand"),
  };
  static constexpr RecordDesc desc{"HubSection", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<PrinterEntry>) {
  using T = PrinterEntry;
  static constexpr FieldDesc fields[] = {
      field<&T::device_id>("device_id", kRequired),
      field<&T::name>("name", kRequired),
      // The page is handed null for a printer without model; TOML leaves the key out.
      field<&T::model>("model", kNullWhenAbsent),
      field<&T::connection>("connection", kRequired),
      field<&T::address>("address", kRequired),
      field<&T::is_default>("is_default"),
      field<&T::paper>("paper"),
      field<&T::is_default_document>("is_default_document"),
      field<&T::kind>("kind"),
  };
  static constexpr RecordDesc desc{"PrinterEntry", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<PaperSize>) {
  using T = PaperSize;
  static constexpr FieldDesc fields[] = {
      field<&T::w_in>("w_in", kRequired),
      field<&T::h_in>("h_in", kRequired),
      field<&T::source>("source"),
  };
  static constexpr RecordDesc desc{"PaperSize", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<ScaleEntry>) {
  using T = ScaleEntry;
  static constexpr FieldDesc fields[] = {
      field<&T::device_id>("device_id", kRequired),
      field<&T::name>("name", kRequired),
      field<&T::port>("port", kRequired),
      field<&T::baud>("baud"),
      field<&T::protocol>("protocol"),
      field<&T::family>("family"),
      field<&T::data_bits>("data_bits"),
      field<&T::parity>("parity"),
      field<&T::stop_bits>("stop_bits"),
      field<&T::is_default>("is_default"),
      field<&T::unit_hint>("unit_hint"),
  };
  static constexpr RecordDesc desc{"ScaleEntry", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<RtspSecretEntry>) {
  using T = RtspSecretEntry;
  static constexpr FieldDesc fields[] = {
      field<&T::camera_id>("camera_id", kRequired),
      field<&T::username>("username"),
      field<&T::password>("password", kRequired),
  };
  static constexpr RecordDesc desc{"RtspSecretEntry", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<CloudSection>) {
  using T = CloudSection;
  static constexpr FieldDesc fields[] = {
      field<&T::enabled>("enabled"),
      field<&T::supabase_url>("supabase_url"),
      field<&T::supabase_anon_key>("supabase_anon_key"),
      field<&T::organization_id>("organization_id"),
      field<&T::warehouse_id>("warehouse_id"),
      field<&T::hub_row_id>("hub_row_id"),
      field<&T::api_base>("api_base"),
  };
  static constexpr RecordDesc desc{"CloudSection", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<CratescopeSection>) {
  using T = CratescopeSection;
  static constexpr FieldDesc fields[] = {
      field<&T::enabled>("enabled"),
      field<&T::source_type>("source_type"),
      field<&T::device>("device"),
      field<&T::camera_id>("camera_id"),
      field<&T::width>("width"),
      field<&T::height>("height"),
      field<&T::fps>("fps"),
      field<&T::segments_dir>("segments_dir"),
      field<&T::disk_cap_gb>("disk_cap_gb"),
      field<&T::ring_hours>("ring_hours"),
      field<&T::segment_seconds>("segment_seconds"),
      field<&T::inference_mode>("inference_mode"),
      field<&T::inference_endpoint>("inference_endpoint"),
  };
  static constexpr RecordDesc desc{"CratescopeSection", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<VisionSection>) {
  using T = VisionSection;
  static constexpr FieldDesc fields[] = {
      field<&T::enabled>("enabled"),
      field<&T::ring_seconds>("ring_seconds"),
      field<&T::segment_seconds>("segment_seconds"),
      field<&T::dev_sources_enabled>("dev_sources_enabled"),
  };
  static constexpr RecordDesc desc{"VisionSection", fields};
  return desc;
}

namespace {

// Opens what the file holds: sealed values through the credential key, clear text (older
// files) as it is. A value that cannot be opened keeps its blob so a save does not lose it.
class CredentialOpener {
 public:
  Secret open(std::string stored) {
    if (stored.empty()) return Secret{};
    if (!platform::is_protected(stored)) {
      clear_seen_ = true;
      return Secret(std::move(stored));
    }
    auto plain = platform::unprotect(stored);
    if (plain) return Secret(std::move(*plain));
    failures_.emplace(stored, std::move(plain.error()));
    return Secret::unopened(std::move(stored));
  }

  bool clear_seen() const { return clear_seen_; }

  // Logs each credential that stayed sealed, by camera id or as the cloud key only.
  void warn_unopened(const HubConfig& config) const {
    auto& log = hub::log::get("config");
    auto cause = [&](const Secret& s) {
      auto it = failures_.find(s.unopened_blob());
      return it == failures_.end() ? std::string() : it->second;
    };
    auto cameras = [&](const std::vector<RtspSecretEntry>& list, std::string_view kind) {
      for (const RtspSecretEntry& e : list) {
        if (e.password.unopened_blob().empty()) continue;
        log.warn("{} camera {} password could not be opened and is kept sealed: {}", kind,
                 e.camera_id, cause(e.password));
      }
    };
    cameras(config.cratescope_rtsp_secrets, "recording");
    cameras(config.vision_rtsp_secrets, "vision");
    if (!config.cloud.supabase_anon_key.unopened_blob().empty()) {
      log.warn("cloud key could not be opened and is kept sealed: {}",
               cause(config.cloud.supabase_anon_key));
    }
  }

 private:
  bool clear_seen_ = false;
  std::map<std::string, std::string> failures_;
};

std::expected<std::string, std::string> seal(const Secret& s) {
  if (!s.unopened_blob().empty()) return s.unopened_blob();
  if (s.empty()) return std::string();
  return platform::protect(s.reveal());
}

}  // namespace

std::expected<HubConfig, ReadError> parse_hub_config_toml(std::string_view text,
                                                          HubConfigReadNotes* notes) {
  auto tree = parse_toml(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  CredentialOpener opener;
  ReadOptions options;
  options.open_secret = [&opener](std::string stored) { return opener.open(std::move(stored)); };
  auto config = read_record<HubConfig>(*tree, options);
  if (!config) return std::unexpected(std::move(config.error()));
  opener.warn_unopened(*config);
  if (notes) notes->clear_credentials = opener.clear_seen();
  return config;
}

std::expected<std::string, std::string> serialize_hub_config(const HubConfig& config) {
  WriteOptions options;
  options.nulls = false;
  options.seal_secret = seal;
  auto tree = write_record(config, options);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return write_toml(*tree);
}

}  // namespace hub::base
