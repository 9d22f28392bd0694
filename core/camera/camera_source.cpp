#include "core/camera/camera_source.hpp"

#include <fmt/format.h>

#include "core/base/api_base.hpp"
#include "core/base/tokens.hpp"
#include "core/camera/siphash.hpp"

namespace hub::vision {

namespace {

using base::trim_white_space;

constexpr std::string_view kReplayNoFileText = "文件回放源还没有指定素材文件路径";
// Only tells a changed credential from an unchanged one.
constexpr std::string_view kCredentialDigestLabel = "vision-ingest-credential";

bool blank(const std::optional<std::string>& text) {
  return !text || trim_white_space(*text).empty();
}

std::string cache_key(std::string_view source_id, bool main) {
  return fmt::format("{}|{}", source_id, main ? "main" : "sub");
}

class GenericRtspAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return "generic_rtsp"; }
  SourceCapabilities capabilities() const override { return {true, true}; }
  InputArgs input_args(const IngestSource& source, bool main) const override {
    return rtsp_input_args(source, main);
  }
};

class HubUvcAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return "hub_uvc"; }
  SourceCapabilities capabilities() const override { return {false, true}; }
  InputArgs input_args(const IngestSource& source, bool) const override {
    recording::SourceSettings s;
    s.device = std::string(trim_white_space(source.source_ref));
    s.width = 1280;
    s.height = 720;
    return recording::uvc_input_args(s);
  }
};

class FileReplayAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return "file_replay"; }
  SourceCapabilities capabilities() const override { return {false, true}; }
  InputArgs input_args(const IngestSource& source, bool) const override {
    const std::string_view file = trim_white_space(source.source_ref);
    if (file.empty()) return std::unexpected(std::string(kReplayNoFileText));
    return std::vector<std::string>{"-re", "-stream_loop", "-1", "-i", std::string(file)};
  }
};

// A text item: its bytes and one 0xFF.
void hash_text(SipHasher& h, std::string_view text) {
  h.write(text);
  h.write_u8(0xff);
}

void hash_optional_text(SipHasher& h, const std::optional<std::string>& text) {
  h.write_u64_le(text ? 1 : 0);
  if (text) hash_text(h, *text);
}

}  // namespace

InputArgs OnvifRtspAdapter::input_args(const IngestSource& source, bool main) const {
  return rtsp_input_args(source, main, cache_get(source.id, main));
}

std::optional<std::string> OnvifRtspAdapter::cache_get(std::string_view source_id,
                                                       bool main) const {
  const std::string key = cache_key(source_id, main);
  const std::lock_guard lock(mu_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void OnvifRtspAdapter::cache_put(std::string_view source_id, bool main, std::string address) {
  std::string key = cache_key(source_id, main);
  const std::lock_guard lock(mu_);
  cache_.insert_or_assign(std::move(key), std::move(address));
}

IngestSource ingest_source_from_camera(const VisionCameraRow& row,
                                       std::optional<CameraCredential> credential) {
  IngestSource s;
  s.id = row.id;
  s.source_type = row.source_type;
  s.adapter_code =
      trim_white_space(row.adapter_code).empty() ? "generic_onvif_rtsp" : row.adapter_code;
  s.source_ref = row.source_ref.value_or("");
  s.nvr_host = row.nvr_host;
  s.stream_sub = row.stream_sub;
  s.stream_main = row.stream_main;
  s.credential = std::move(credential);
  s.channel_no = row.channel_no;
  return s;
}

std::unique_ptr<SourceAdapter> source_adapter_for(std::string_view code, bool dev_sources_enabled) {
  const std::string_view c = trim_white_space(code);
  if (c == "generic_rtsp") return std::make_unique<GenericRtspAdapter>();
  if (c == "generic_onvif_rtsp") return std::make_unique<OnvifRtspAdapter>();
  if (c == "hub_uvc") return std::make_unique<HubUvcAdapter>();
  if (c == "file_replay" && dev_sources_enabled) return std::make_unique<FileReplayAdapter>();
  return nullptr;
}

std::optional<std::string> onvif_stream_cache_get(const SourceAdapter& method,
                                                  std::string_view source_id, bool main) {
  const auto* onvif = dynamic_cast<const OnvifRtspAdapter*>(&method);
  return onvif ? onvif->cache_get(source_id, main) : std::nullopt;
}

void onvif_stream_cache_put(SourceAdapter& method, std::string_view source_id, bool main,
                            std::string address) {
  if (auto* onvif = dynamic_cast<OnvifRtspAdapter*>(&method)) {
    onvif->cache_put(source_id, main, std::move(address));
  }
}

std::string camera_stream_ref(const IngestSource& source, bool main) {
  const std::optional<std::string>& explicit_ref = main ? source.stream_main : source.stream_sub;
  if (!blank(explicit_ref)) return std::string(trim_white_space(*explicit_ref));
  return std::string(trim_white_space(source.source_ref));
}

bool lacks_sub_stream(const IngestSource& source) { return blank(source.stream_sub); }

bool uvc_device_available(const IngestSource& source) {
  recording::SourceSettings s;
  s.device = source.source_ref;
  return recording::effective_camera_device(s).has_value();
}

InputArgs rtsp_input_args(const IngestSource& source, bool main,
                          const std::optional<std::string>& override_address) {
  std::string address = !blank(override_address) ? std::string(trim_white_space(*override_address))
                                                 : camera_stream_ref(source, main);
  auto url = recording::rtsp_input_url(address, source.credential);
  if (!url) return std::unexpected(std::move(url.error()));
  return std::vector<std::string>{"-rtsp_transport", "tcp", "-i", std::move(*url)};
}

std::optional<std::string> validate_camera_source(const IngestSource& source,
                                                  bool dev_sources_enabled) {
  const std::string_view code = trim_white_space(source.adapter_code);
  if (code == "file_replay" && !dev_sources_enabled) {
    return "文件回放源只供开发自测使用，生产环境不能选——请改用真实相机源";
  }
  if (code.empty()) return "这台相机还没有指定接入方式（adapter_code 为空），请重新登记";
  if (!source_adapter_for(code, dev_sources_enabled)) {
    std::string known = "generic_rtsp、generic_onvif_rtsp、hub_uvc";
    if (dev_sources_enabled) known += "、file_replay";
    return fmt::format("不认识的接入方式「{}」，已支持的接入方式：{}", code, known);
  }
  if (code == "generic_onvif_rtsp" && blank(source.nvr_host) &&
      camera_stream_ref(source, true).empty()) {
    return "这台相机既没有填 NVR 地址、也没有填相机地址，无法连接，请补上其中一个";
  }
  if ((code == "generic_rtsp" || code == "file_replay") && blank(source.stream_main) &&
      trim_white_space(source.source_ref).empty()) {
    return "这台相机还没有填写地址（source_ref 为空），请补上相机地址";
  }
  return std::nullopt;
}

std::string ingest_config_fingerprint(const IngestSource& source,
                                      const std::filesystem::path& ring_dir,
                                      std::int64_t ring_seconds, std::uint32_t segment_seconds) {
  SipHasher h = siphash13();
  hash_text(h, source.id);
  hash_text(h, source.source_type);
  hash_text(h, source.adapter_code);
  hash_optional_text(h, source.nvr_host);
  h.write_u64_le(source.channel_no ? 1 : 0);
  if (source.channel_no) h.write_u32_le(static_cast<std::uint32_t>(*source.channel_no));
  hash_text(h, source.source_ref);
  hash_optional_text(h, source.stream_sub);
  hash_optional_text(h, source.stream_main);
  if (source.credential) {
    std::string pair = source.credential->username;
    pair += '\0';
    pair += source.credential->password.reveal();
    hash_text(h, base::salted_token_hash(kCredentialDigestLabel, pair));
  } else {
    hash_text(h, "none");
  }
  h.write_u32_le(segment_seconds);
  h.write_u64_le(static_cast<std::uint64_t>(ring_seconds));
  for (const auto& component : ring_dir) hash_text(h, component.native());
  return fmt::format("{:016x}", h.finish());
}

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    out += '_';
    // One "_" for the whole encoded character.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    std::size_t n = 1;
    while (n < len && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    i += n;
  }
  return out;
}

}  // namespace hub::vision
