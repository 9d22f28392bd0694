/*
 * Finds the model file, hashes it and releases its bytes only when the hash matches the digest the
 * caller passes. pinned_yolox_digest supplies that digest, from the override once one is set and
 * from the build otherwise; the override is one per process and is read and written under its
 * mutex.
 */
#include "core/detect/model_store.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "core/base/log.hpp"
#include "core/base/tokens.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"

#ifndef HUB_YOLOX_MODEL_SHA256
#define HUB_YOLOX_MODEL_SHA256 ""
#endif

namespace hub::vision {

namespace {

spdlog::logger& lg() { return log::get("vision_model_store"); }

struct PinOverride {
  std::mutex mu;
  std::optional<std::string> digest;
};
PinOverride& pin_override() {
  static PinOverride p;
  return p;
}

}  // namespace

std::filesystem::path vision_model_dir() {
  if (auto dir = platform::env_text("VISION_MODEL_DIR"); dir && !dir->empty()) return *dir;
  std::filesystem::path base = platform::env_text("HOME").value_or(".");
  return base / ".cache" / "ternvale-vision" / "models";
}

std::string sha256_hex(std::string_view bytes) { return base::salted_token_hash("", bytes); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<VerifiedModel> verified_yolox_model(std::string_view pinned) {
  std::filesystem::path path = vision_model_dir() / kYoloxModelFile;
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  std::string digest = sha256_hex(*bytes);
  // The length test comes on top of the comparison so that an empty digest could not match an
  // empty pin.
  if (digest.size() != 64 || digest != pinned) {
    lg().warn("vision: yolox_nano.onnx 哈希与钉版不符，拒载（路径 {}）", path.string());
    return std::nullopt;
  }
  return VerifiedModel{std::move(path), std::move(*bytes)};
}

std::string pinned_yolox_digest() {
  PinOverride& p = pin_override();
  std::lock_guard lock(p.mu);
  // An override set to the empty text still replaces the build's digest; only an override that was
  // never set falls back.
  return p.digest.value_or(HUB_YOLOX_MODEL_SHA256);
}

void override_pinned_yolox_digest(std::string digest) {
  PinOverride& p = pin_override();
  std::lock_guard lock(p.mu);
  p.digest = std::move(digest);
}

}  // namespace hub::vision
