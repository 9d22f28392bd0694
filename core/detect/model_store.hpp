#pragma once
// Where the YOLOX-Nano model lies and its check against the digest the build was made for.
// The store only reads the file; it never writes, downloads or repairs it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hub::vision {

inline constexpr std::string_view kYoloxModelFile = "yolox_nano.onnx";

// VISION_MODEL_DIR when set and not empty, else HOME (else ".") joined with
// .cache/ternvale-vision/models. USERPROFILE is not consulted.
std::filesystem::path vision_model_dir();

// SHA-256 as 64 lower-case hex characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The model file as checked. The loader takes these very bytes, so a file replaced after the
// check is never run unverified.
struct VerifiedModel {
  std::filesystem::path path;
  std::string bytes;
};

// Reads the model file whole and hands it on only when its digest equals `pinned`. A missing or
// unreadable file gives none silently; a digest that differs is refused with a warning.
std::optional<VerifiedModel> verified_yolox_model(std::string_view pinned);

// The digest fixed at build time (HUB_YOLOX_MODEL_SHA256); empty when the build pins none, so
// no file is accepted.
std::string pinned_yolox_digest();
// For tests that make their models at run time: replaces the pinned digest for this process.
void override_pinned_yolox_digest(std::string digest);

}  // namespace hub::vision
