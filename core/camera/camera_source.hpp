#pragma once
// Vision camera sources: the registration a source is built from, the access methods that turn
// a source into ffmpeg input, the checks with their messages, and the configuration fingerprint
// that tells whether a running ingest can go on unchanged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/recording/video_source.hpp"

namespace hub::vision {

using recording::CameraCredential;
using recording::InputArgs;

inline constexpr std::string_view kCredentialInAddressText =
    "云端登记的流地址带了账号密码，已拒绝使用，请改登记不带凭证的地址";

// One camera registration as the cloud gives it.
struct VisionCameraRow {
  std::string id;
  std::string source_type = "direct_rtsp";
  std::string adapter_code = "generic_onvif_rtsp";
  std::optional<std::string> source_ref;
  std::optional<std::string> nvr_host;
  std::optional<std::string> stream_sub;
  std::optional<std::string> stream_main;
  std::optional<std::int32_t> channel_no;
  std::string status = "registered";
  bool credential_set = false;
  // Set when a registered stream address carried an account and password.
  std::optional<std::string> refusal;
  friend bool operator==(const VisionCameraRow&, const VisionCameraRow&) = default;
};

struct IngestSource {
  std::string id;
  std::string source_type;
  // Untrimmed; the method is chosen on the trimmed text, per-method steps compare it exactly.
  std::string adapter_code;
  std::string source_ref;
  std::optional<std::string> nvr_host;
  std::optional<std::string> stream_sub;
  std::optional<std::string> stream_main;
  std::optional<CameraCredential> credential;
  std::optional<std::int32_t> channel_no;
  friend bool operator==(const IngestSource&, const IngestSource&) = default;
};

struct SourceCapabilities {
  bool sub_stream = false;
  bool main_stream = false;
};

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;
  virtual std::string_view code() const = 0;
  virtual SourceCapabilities capabilities() const = 0;
  virtual InputArgs input_args(const IngestSource& source, bool main) const = 0;
};

// "generic_onvif_rtsp": RTSP input from the stream addresses found over ONVIF, kept per source.
class OnvifRtspAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return "generic_onvif_rtsp"; }
  SourceCapabilities capabilities() const override { return {true, true}; }
  InputArgs input_args(const IngestSource& source, bool main) const override;

  std::optional<std::string> cache_get(std::string_view source_id, bool main) const;
  void cache_put(std::string_view source_id, bool main, std::string address);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_;
};

// The "vision_rtsp_secrets" entry of a camera is joined in by the caller.
IngestSource ingest_source_from_camera(const VisionCameraRow& row,
                                       std::optional<CameraCredential> credential);

// A new method for the trimmed code (case-sensitive); "file_replay" only in development.
std::unique_ptr<SourceAdapter> source_adapter_for(std::string_view code, bool dev_sources_enabled);

// Nothing for a method other than the ONVIF one.
std::optional<std::string> onvif_stream_cache_get(const SourceAdapter& method,
                                                  std::string_view source_id, bool main);
void onvif_stream_cache_put(SourceAdapter& method, std::string_view source_id, bool main,
                            std::string address);

// The trimmed explicit stream address when not blank, else the trimmed source_ref.
std::string camera_stream_ref(const IngestSource& source, bool main);
bool lacks_sub_stream(const IngestSource& source);
bool uvc_device_available(const IngestSource& source);

// "-rtsp_transport", "tcp", "-i", URL (credential written in), or the blank-address message.
InputArgs rtsp_input_args(const IngestSource& source, bool main,
                          const std::optional<std::string>& override_address = std::nullopt);

// The first message that applies, or none for a usable registration.
std::optional<std::string> validate_camera_source(const IngestSource& source,
                                                  bool dev_sources_enabled);

// 16 lower-case hex digits; only the credential's digest enters it.
std::string ingest_config_fingerprint(const IngestSource& source,
                                      const std::filesystem::path& ring_dir,
                                      std::int64_t ring_seconds, std::uint32_t segment_seconds);

// Every character other than A-Z, a-z, 0-9 and "-" as one "_".
std::string sanitize_path_component(std::string_view text);

}  // namespace hub::vision
