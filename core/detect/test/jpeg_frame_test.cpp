/*
 * Tests the path from a raw byte stream to a picture and back: cutting one JPEG out of a growing
 * buffer, decoding it to RGB, and encoding RGB as JPEG. Inputs are mostly built by the encoder
 * under test from a small gradient, then split, cut short or patched to create the awkward cases.
 * TurboJPEG is called directly only to make grey and CMYK images. Since JPEG loses detail, decoded
 * samples are compared within a tolerance, while sizes, times and leftover bytes must match
 * exactly.
 */
#include "core/detect/jpeg_frame.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace hub::vision {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::system_clock;

// A picture with detail in both directions, so subsampling or a swapped channel shows.
AnalysisFrame gradient(std::uint32_t width, std::uint32_t height) {
  AnalysisFrame frame;
  frame.width = width;
  frame.height = height;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Stretches the column range to 0 through 255: at width 16, x = 1 gives 17 and x = 15 gives
      // 255. Width and height must be at least 2, or this divides by zero.
      frame.rgb.push_back(static_cast<std::uint8_t>(x * 255 / (width - 1)));
      frame.rgb.push_back(static_cast<std::uint8_t>(y * 255 / (height - 1)));
      frame.rgb.push_back(128);
    }
  return frame;
}

// Compares only the length both have in common, so a caller must check the sizes first or missing
// samples go unnoticed.
int max_sample_error(const Bytes& a, const Bytes& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

// Encodes samples of another pixel format, to feed the decoder other colour models.
Bytes encode_with(const Bytes& samples, int width, int height, int format, int subsamp) {
  void* handle = tjInitCompress();
  // A null pointer and size 0 make TurboJPEG allocate the output itself, which is why it is copied
  // and then released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(handle, samples.data(), width, 0, height, format, &out, &size, subsamp, 95, 0);
  tjDestroy(handle);
  EXPECT_EQ(rc, 0);
  Bytes bytes(out, out + size);
  tjFree(out);
  return bytes;
}

TEST(TakeJpegFrame, CutsTheFirstImageAndKeepsWhatFollows) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::optional<Bytes> image;
    Bytes rest;
  };
  // Without a start marker nothing is removed, and an end marker on its own means nothing. Once a
  // start is found the bytes before it go, even if the image is still incomplete: 00 FF D8 AA BB
  // leaves FF D8 AA BB to be continued by the next read. A complete image is removed through its
  // end marker, so in "garbage before image" only 22 remains.
  const Case cases[] = {
      {"empty", {}, std::nullopt, {}},
      {"one byte", {0xFF}, std::nullopt, {0xFF}},
      {"no start of image",
       {0x00, 0x11, 0xFF, 0xD9, 0x22},
       std::nullopt,
       {0x00, 0x11, 0xFF, 0xD9, 0x22}},
      {"garbage before image",
       {0x00, 0x11, 0xFF, 0xD8, 0xAA, 0xFF, 0xD9, 0x22},
       Bytes{0xFF, 0xD8, 0xAA, 0xFF, 0xD9},
       {0x22}},
      {"partial image waits",
       {0x00, 0xFF, 0xD8, 0xAA, 0xBB},
       std::nullopt,
       {0xFF, 0xD8, 0xAA, 0xBB}},
      {"start of image only", {0x11, 0xFF, 0xD8, 0xFF}, std::nullopt, {0xFF, 0xD8, 0xFF}},
      {"end right after start",
       {0xFF, 0xD8, 0xFF, 0xD9, 0xFF},
       Bytes{0xFF, 0xD8, 0xFF, 0xD9},
       {0xFF}},
      {"start found after a lone FF",
       {0xFF, 0xFF, 0xD8, 0x01, 0xFF, 0xD9},
       Bytes{0xFF, 0xD8, 0x01, 0xFF, 0xD9},
       {}},
      {"end after a doubled FF",
       {0xFF, 0xD8, 0xFF, 0xFF, 0xD9, 0x07},
       Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xD9},
       {0x07}},
      {"FF as the last byte", {0xFF, 0xD8, 0x01, 0xFF}, std::nullopt, {0xFF, 0xD8, 0x01, 0xFF}},
      {"first of two images",
       {0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0xFF, 0xD8, 0x02, 0xFF, 0xD9},
       Bytes{0xFF, 0xD8, 0x01, 0xFF, 0xD9},
       {0xFF, 0xD8, 0x02, 0xFF, 0xD9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the call edits the buffer in place and the table is const.
    Bytes buffer = c.buffer;
    EXPECT_EQ(take_jpeg_frame(buffer), c.image);
    EXPECT_EQ(buffer, c.rest);
  }
}

TEST(TakeJpegFrame, ImageSplitOverTwoReadsIsCutOnceComplete) {
  const auto jpeg = encode_jpeg_frame(gradient(16, 8));
  ASSERT_TRUE(jpeg);
  // The first half holds the start marker but not the end marker, so the first call must return
  // nothing and keep these bytes.
  Bytes buffer(jpeg->begin(), jpeg->begin() + static_cast<long>(jpeg->size() / 2));
  EXPECT_FALSE(take_jpeg_frame(buffer));
  buffer.insert(buffer.end(), jpeg->begin() + static_cast<long>(jpeg->size() / 2), jpeg->end());
  EXPECT_EQ(take_jpeg_frame(buffer), jpeg);
  EXPECT_TRUE(buffer.empty());
}

TEST(DecodeJpegFrame, RoundTripKeepsSizeColoursAndTime) {
  const auto frame = gradient(32, 16);
  const auto jpeg = encode_jpeg_frame(frame);
  ASSERT_TRUE(jpeg);
  // The odd 123 ms would expose a time cut to whole seconds.
  const auto at = system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'123);
  const auto decoded = decode_jpeg_frame(*jpeg, at);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 32u);
  EXPECT_EQ(decoded->height, 16u);
  EXPECT_EQ(decoded->captured_at, at);
  ASSERT_EQ(decoded->rgb.size(), frame.rgb.size());
  // Allows for lossy coding yet still catches swapped channels: red is 0 in the first column where
  // blue is 128.
  EXPECT_LE(max_sample_error(decoded->rgb, frame.rgb), 24);
}

// A header names the size: one that claims a huge frame is refused before its buffer is made.
TEST(DecodeJpegFrame, RefusesFramesLargerThanTheCapFromTheHeaderAlone) {
  const auto jpeg = encode_jpeg_frame(gradient(16, 8));
  ASSERT_TRUE(jpeg);
  // The baseline frame header: FF C0, length, precision, height, width (big-endian).
  std::size_t sof = 0;
  while (sof + 1 < jpeg->size() && !((*jpeg)[sof] == 0xFF && (*jpeg)[sof + 1] == 0xC0)) ++sof;
  // Ensures the marker was found and that the size bytes patched below, up to sof + 8, exist.
  ASSERT_LT(sof + 9, jpeg->size());
  struct Case {
    std::uint16_t width, height;
    bool refused;
  };
  // A side may be 8192 but not 8193. 8000 x 8000 keeps both sides within that and is still
  // refused, so the total of 64,000,000 pixels is limited as well.
  const Case cases[] = {{8193, 8, true}, {8, 8193, true}, {8000, 8000, true}, {8192, 8, false}};
  for (const Case& c : cases) {
    Bytes patched = *jpeg;
    // The high byte goes first: 8193 is 0x2001 and is stored as 20 01.
    patched[sof + 5] = static_cast<std::uint8_t>(c.height >> 8);
    patched[sof + 6] = static_cast<std::uint8_t>(c.height & 0xFF);
    patched[sof + 7] = static_cast<std::uint8_t>(c.width >> 8);
    patched[sof + 8] = static_cast<std::uint8_t>(c.width & 0xFF);
    const auto decoded = decode_jpeg_frame(patched, {});
    ASSERT_FALSE(decoded) << c.width << "x" << c.height;  // the data does not fill the frame
    // All four cases fail to decode, so only the error text shows whether the cap refused the
    // frame or the decoder ran out of data, as for 8192 x 8.
    EXPECT_EQ(decoded.error().ends_with("image too large"), c.refused) << decoded.error();
  }
}

TEST(DecodeJpegFrame, OtherColourModelsComeOutAsRgb) {
  // Grey: every pixel's three samples equal the grey level.
  Bytes grey;
  // Levels run from 0 to 252 in steps of 4, covering nearly the whole range.
  for (int i = 0; i < 64; ++i) grey.push_back(static_cast<std::uint8_t>(i * 4));
  const auto grey_frame =
      decode_jpeg_frame(encode_with(grey, 8, 8, TJPF_GRAY, TJSAMP_GRAY), system_clock::now());
  ASSERT_TRUE(grey_frame) << grey_frame.error();
  ASSERT_EQ(grey_frame->rgb.size(), 8u * 8 * 3);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(grey_frame->rgb[i * 3], grey_frame->rgb[i * 3 + 1]);
    EXPECT_EQ(grey_frame->rgb[i * 3], grey_frame->rgb[i * 3 + 2]);
    EXPECT_NEAR(grey_frame->rgb[i * 3], grey[i], 8);
  }

  // CMYK (stored as YCCK): a flat red-ish colour survives.
  Bytes cmyk;
  // Four samples per pixel. With the last at 255 the first three are expected back as red, green
  // and blue, within 6.
  for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {250, 60, 40, 255});
  const auto cmyk_frame =
      decode_jpeg_frame(encode_with(cmyk, 8, 8, TJPF_CMYK, TJSAMP_444), system_clock::now());
  ASSERT_TRUE(cmyk_frame) << cmyk_frame.error();
  ASSERT_EQ(cmyk_frame->rgb.size(), 8u * 8 * 3);
  EXPECT_NEAR(cmyk_frame->rgb[0], 250, 6);
  EXPECT_NEAR(cmyk_frame->rgb[1], 60, 6);
  EXPECT_NEAR(cmyk_frame->rgb[2], 40, 6);
}

TEST(DecodeJpegFrame, RefusesWhatIsNotAWholeJpegWithTheDecodersText) {
  const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                     0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                     0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
                     0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
                     0x00, 0x03, 0x01, 0x01, 0x00, 0xC9, 0xFE, 0x92, 0xEF, 0x00, 0x00, 0x00,
                     0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  const auto jpeg = encode_jpeg_frame(gradient(64, 64));
  ASSERT_TRUE(jpeg);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // "start and end only" is a sequence take_jpeg_frame would hand over as an image, so the decoder
  // has to be the one to refuse it. The halved image must fail as well, not come back partly
  // filled.
  const Case cases[] = {
      {"png", png},
      {"empty", {}},
      {"start and end only", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"cut in half", Bytes(jpeg->begin(), jpeg->begin() + static_cast<long>(jpeg->size() / 2))},
  };
  const std::string prefix = "JPEG 解码失败：";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_jpeg_frame(c.bytes, system_clock::now());
    ASSERT_FALSE(decoded);
    ASSERT_TRUE(decoded.error().starts_with(prefix)) << decoded.error();
    EXPECT_GT(decoded.error().size(), prefix.size()) << "no cause after the prefix";
  }
}

TEST(EncodeJpegFrame, BaselineJpegOrNothingWhenTheSamplesDoNotFit) {
  const auto jpeg = encode_jpeg_frame(gradient(16, 8));
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  // The size cap test searches for this same marker to patch the header, so it relies on baseline
  // output too.
  const Bytes sof0 = {0xFF, 0xC0};
  EXPECT_NE(std::search(jpeg->begin(), jpeg->end(), sof0.begin(), sof0.end()), jpeg->end())
      << "not a baseline frame";

  auto longer = gradient(16, 8);
  // One byte more than the 16 * 8 * 3 = 384 needed is accepted; one byte fewer, further down, is
  // not.
  longer.rgb.push_back(7);
  EXPECT_TRUE(encode_jpeg_frame(longer));

  struct Case {
    const char* name;
    AnalysisFrame frame;
  };
  auto short_by_one = gradient(16, 8);
  short_by_one.rgb.pop_back();
  auto overflowing = gradient(16, 8);
  // In 32-bit arithmetic this product wraps to 1, and three bytes per pixel would make 3, which
  // the 384 bytes present would seem to satisfy. The size check must not wrap like that.
  overflowing.width = 0xFFFFFFFFu;
  overflowing.height = 0xFFFFFFFFu;
  auto empty = gradient(16, 8);
  // Zero width needs zero bytes, so comparing the sample count alone would let this frame through.
  empty.width = 0;
  const Case cases[] = {
      {"one byte short", short_by_one},
      {"size overflows", overflowing},
      {"no pixels", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(encode_jpeg_frame(c.frame));
  }
}

}  // namespace
}  // namespace hub::vision
