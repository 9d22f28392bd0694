#include "core/detect/jpeg_frame.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace hub::vision {
namespace {

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjCloser>;

struct TjFree {
  void operator()(unsigned char* bytes) const { tjFree(bytes); }
};

std::string tj_error(void* handle) { return tjGetErrorStr2(handle); }

// CMYK images come out of libjpeg inverted (Adobe style), so ink is 255 minus the sample.
void cmyk_to_rgb(const std::vector<std::uint8_t>& cmyk, std::vector<std::uint8_t>& rgb) {
  const std::size_t pixels = cmyk.size() / 4;
  rgb.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned k = cmyk[i * 4 + 3];
    for (std::size_t c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((cmyk[i * 4 + c] * k + 127) / 255);
  }
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The largest frame decoded: 8K on either side and no more samples than 8K UHD. A header is
// a few bytes; the buffer it asks for is checked before it is made.
constexpr int kMaxFrameSide = 8192;
constexpr std::size_t kMaxFramePixels = std::size_t{7680} * 4320;

// The first pair FF `second` at or after `from`. memchr, because the pump rescans a buffer of
// up to 4 MiB on every read while an image is incomplete.
std::size_t find_marker(const std::vector<std::uint8_t>& buffer, std::size_t from,
                        std::uint8_t second) {
  const std::uint8_t* data = buffer.data();
  const std::size_t size = buffer.size();
  while (from + 1 < size) {
    const void* ff = std::memchr(data + from, 0xFF, size - from - 1);
    if (ff == nullptr) return kNone;
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - data);
    if (data[at + 1] == second) return at;
    from = at + 1;
  }
  return kNone;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> take_jpeg_frame(std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < 2) return std::nullopt;
  const std::size_t start = find_marker(buffer, 0, 0xD8);
  if (start == kNone) return std::nullopt;
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(start));
  if (buffer.size() < 4) return std::nullopt;
  const std::size_t end = find_marker(buffer, 2, 0xD9);
  if (end == kNone) return std::nullopt;
  const auto after = buffer.begin() + static_cast<long>(end + 2);
  std::vector<std::uint8_t> image(buffer.begin(), after);
  buffer.erase(buffer.begin(), after);
  return image;
}

std::expected<AnalysisFrame, std::string> decode_jpeg_frame(
    const std::vector<std::uint8_t>& bytes, std::chrono::system_clock::time_point captured_at) {
  const std::string prefix = "JPEG 解码失败：";
  TjHandle handle(tjInitDecompress());
  if (!handle) return std::unexpected(prefix + tjGetErrorStr2(nullptr));
  if (bytes.size() > ULONG_MAX) return std::unexpected(prefix + "image too large");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                          &width, &height, &subsamp, &colorspace) != 0)
    return std::unexpected(prefix + tj_error(handle.get()));
  if (width <= 0 || height <= 0) return std::unexpected(prefix + "empty image");
  if (width > kMaxFrameSide || height > kMaxFrameSide ||
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > kMaxFramePixels)
    return std::unexpected(prefix + "image too large");

  // libjpeg cannot convert CMYK/YCCK to RGB itself; take CMYK and convert here.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = cmyk ? TJPF_CMYK : TJPF_RGB;
  const std::size_t channels = cmyk ? 4 : 3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                   static_cast<std::size_t>(height) * channels);
  // Warnings (a truncated or damaged stream) fail too: a half-grey frame would mislead the
  // detectors.
  if (tjDecompress2(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                    pixels.data(), width, 0, height, format, TJFLAG_STOPONWARNING) != 0)
    return std::unexpected(prefix + tj_error(handle.get()));

  AnalysisFrame frame;
  if (cmyk)
    cmyk_to_rgb(pixels, frame.rgb);
  else
    frame.rgb = std::move(pixels);
  frame.captured_at = captured_at;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(height);
  return frame;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg_frame(const AnalysisFrame& frame) {
  if (frame.width == 0 || frame.height == 0 || frame.width > INT_MAX || frame.height > INT_MAX)
    return std::nullopt;
  std::size_t need = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(frame.width),
                             static_cast<std::size_t>(frame.height), &need) ||
      __builtin_mul_overflow(need, std::size_t{3}, &need) || frame.rgb.size() < need)
    return std::nullopt;
  TjHandle handle(tjInitCompress());
  if (!handle) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc =
      tjCompress2(handle.get(), frame.rgb.data(), static_cast<int>(frame.width), 0,
                  static_cast<int>(frame.height), TJPF_RGB, &out, &out_size, TJSAMP_420, 75, 0);
  std::unique_ptr<unsigned char, TjFree> owned(out);
  if (rc != 0 || out == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(out, out + out_size);
}

}  // namespace hub::vision
