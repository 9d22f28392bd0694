// The PDF of page images: its structure checked byte by byte (offsets, streams, checksums) and
// its pages read back with poppler's tools.
#include "core/platform/page_pdf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/rt/process.hpp"
#include "testing/temp_env.hpp"

namespace hub::platform::print_queue {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An image of `width` × `height` BGRA pixels from a function of (x, y) giving 0xRRGGBB.
struct Image {
  std::vector<std::uint8_t> bytes;
  PageImage view;
  template <typename Colour>
  Image(int width, int height, Colour colour, std::size_t stride = 0) {
    if (stride == 0) stride = static_cast<std::size_t>(width) * 4;
    bytes.assign(stride * height, 0xAB);  // padding and alpha are never read as colour
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t rgb = colour(x, y);
        std::uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = static_cast<std::uint8_t>(rgb);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb >> 16);
      }
    }
    view = {bytes.data(), width, height, stride};
  }
};

// A whole document written by the writer into a string.
struct Written {
  std::string pdf;
  bool ok = true;
};

Written write_pages(const std::vector<std::vector<const PageImage*>>& pages, unsigned threads = 4,
                    double width_pt = 595.276, double height_pt = 841.89) {
  Written w;
  PagePdfWriter writer(
      [&](std::string_view bytes) {
        w.pdf += bytes;
        return true;
      },
      threads);
  for (const auto& images : pages) {
    w.ok = writer.start_page(width_pt, height_pt) && w.ok;
    for (const PageImage* image : images) w.ok = writer.draw_image(*image) && w.ok;
    w.ok = writer.end_page() && w.ok;
  }
  w.ok = writer.finish() && w.ok;
  return w;
}

// Every cross-reference entry points at its own "N 0 obj", and startxref at the table.
void expect_sound_xref(const std::string& pdf) {
  const auto start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  const std::size_t xref = std::stoull(pdf.substr(start + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  int first = 0;
  int count = 0;
  ASSERT_EQ(std::sscanf(pdf.c_str() + xref + 5, "%d %d", &first, &count), 2);
  const std::size_t entries = pdf.find('\n', xref + 5) + 1;
  for (int i = 1; i < count; ++i) {
    const std::size_t offset = std::stoull(pdf.substr(entries + i * 20, 10));
    EXPECT_EQ(pdf.compare(offset, std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"), 0)
        << "object " << i;
  }
}

// The decompressed data of every image stream, in the order written; zlib checks each
// stream's own checksum.
std::vector<std::string> image_data(const std::string& pdf) {
  std::vector<std::string> out;
  for (std::size_t at = pdf.find("/Subtype /Image"); at != std::string::npos;
       at = pdf.find("/Subtype /Image", at + 1)) {
    const std::size_t begin = pdf.find("stream\n", at) + 7;
    const std::size_t end = pdf.find("\nendstream", begin);
    std::string data(64 << 20, '\0');
    uLongf size = data.size();
    const int rc = uncompress(reinterpret_cast<Bytef*>(data.data()), &size,
                              reinterpret_cast<const Bytef*>(pdf.data() + begin), end - begin);
    EXPECT_EQ(rc, Z_OK) << "image stream at " << begin;
    data.resize(rc == Z_OK ? size : 0);
    out.push_back(std::move(data));
  }
  return out;
}

TEST(PagePdf, ImagesAreStoredAsTheirColoursNeed) {
  struct Case {
    const char* name;
    std::uint32_t (*colour)(int, int);
    PageImageKind kind;
    const char* dictionary;
    std::string first_row;  // 8 pixels, packed
  };
  const Case cases[] = {
      {"black and white", [](int x, int) { return x % 2 ? 0xFFFFFFu : 0u; },
       PageImageKind::BlackWhite,
       "/ColorSpace /DeviceGray\n   /Interpolate true\n"
       "   /BitsPerComponent 1",
       "\x55"},
      {"grey", [](int x, int) { return x == 3 ? 0x808080u : 0xFFFFFFu; }, PageImageKind::Gray,
       "/ColorSpace /DeviceGray\n   /Interpolate true\n   /BitsPerComponent 8",
       "\xFF\xFF\xFF\x80\xFF\xFF\xFF\xFF"},
      {"colour", [](int x, int) { return x == 7 ? 0x102030u : 0xFFFFFFu; }, PageImageKind::Rgb,
       "/ColorSpace /DeviceRGB\n   /Interpolate true\n   /BitsPerComponent 8",
       std::string(21, '\xFF') + "\x10\x20\x30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image(8, 3, c.colour);
    EXPECT_EQ(page_image_kind(image.view), c.kind);
    const Written w = write_pages({{&image.view}});
    ASSERT_TRUE(w.ok);
    EXPECT_THAT(w.pdf, HasSubstr(c.dictionary));
    const auto data = image_data(w.pdf);
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data[0].size(), c.first_row.size() * 3);
    EXPECT_EQ(data[0].substr(0, c.first_row.size()), c.first_row);
    expect_sound_xref(w.pdf);
  }
}

TEST(PagePdf, AnImageDeflatedOnSeveralThreadsIsTheSameImage) {
  // Tall enough to be split four ways; rows differ so a piece out of order shows.
  const Image image(1200, 1000, [](int x, int y) {
    return static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFF) * 0x010000u + (y & 0xFF);
  });
  // A stride with padding, as a bitmap of a wider buffer has.
  const Image padded(
      1200, 1000, [](int x, int y) { return (x / 50 + y / 50) % 2 ? 0xFFFFFFu : 0u; }, 4816);
  const std::vector<std::vector<const PageImage*>> pages = {{&image.view}, {&padded.view}};
  const Written one = write_pages(pages, 1);
  const Written four = write_pages(pages, 4);
  ASSERT_TRUE(one.ok);
  ASSERT_TRUE(four.ok);
  const auto a = image_data(one.pdf);
  const auto b = image_data(four.pdf);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].size(), 1200u * 1000u * 3u);
  EXPECT_EQ(a[1].size(), 150u * 1000u);  // one bit a pixel
  EXPECT_TRUE(a[0] == b[0]);
  EXPECT_TRUE(a[1] == b[1]);
  expect_sound_xref(four.pdf);
}

TEST(PagePdf, PopplerReadsEveryPageWithItsSheetAndPixels) {
  const Image red(40, 60, [](int, int) { return 0xDC1414u; });
  const Image split(60, 40, [](int x, int) { return x < 30 ? 0u : 0xFFFFFFu; });
  const Image blue_square(10, 10, [](int, int) { return 0x1414DCu; });
  // Dark above, light below: the first row stands at the top of the sheet.
  const Image upright(60, 40, [](int, int y) { return y < 20 ? 0x404040u : 0xE0E0E0u; });
  // A page with no image is a blank sheet; two images on one page lie on top of each other.
  const Written w = write_pages(
      {{&red.view}, {}, {&split.view, &blue_square.view}, {&split.view}, {&upright.view}}, 4, 612,
      792);
  ASSERT_TRUE(w.ok);
  expect_sound_xref(w.pdf);
  hub::testing::TempDir dir;
  const std::string file = (dir.path() / "out.pdf").string();
  std::ofstream(file, std::ios::binary) << w.pdf;

  // Its complaints too: poppler repairs a broken file quietly but for them.
  auto info = rt::run_capture({"sh", "-c", "pdfinfo -f 1 -l 10 \"$0\" 2>&1", file}, 10s);
  ASSERT_TRUE(info && info->status.success());
  EXPECT_THAT(info->out, HasSubstr("Pages:           5"));
  EXPECT_THAT(info->out, HasSubstr("Page    5 size:  612 x 792 pts (letter)"));
  EXPECT_THAT(info->out, ::testing::Not(HasSubstr("Error")));

  auto listing = rt::run_capture({"pdfimages", "-list", file}, 10s);
  ASSERT_TRUE(listing && listing->status.success());
  const std::regex row(R"(\n\s+(\d+)\s+\d+\s+image\s+(\d+)\s+(\d+)\s+(\w+)\s+\d+\s+(\d+))");
  std::vector<std::string> images;
  for (auto it = std::sregex_iterator(listing->out.begin(), listing->out.end(), row);
       it != std::sregex_iterator(); ++it) {
    images.push_back((*it)[1].str() + ":" + (*it)[2].str() + "x" + (*it)[3].str() + " " +
                     (*it)[4].str() + " " + (*it)[5].str());
  }
  EXPECT_THAT(images, ::testing::ElementsAre("1:40x60 rgb 8", "3:60x40 gray 1", "3:10x10 rgb 8",
                                             "4:60x40 gray 1", "5:60x40 gray 8"));

  // At 10 dpi, one pixel in from each edge: top, bottom, left, right.
  const std::string root = (dir.path() / "p").string();
  auto ppm = rt::run_capture({"pdftoppm", "-r", "10", "-f", "3", "-l", "5", file, root}, 10s);
  ASSERT_TRUE(ppm && ppm->status.success());
  struct Sample {
    const char* file;
    std::array<const char*, 4> edges;
  };
  const char* blue = "\x14\x14\xDC";
  const Sample samples[] = {
      // The blue image covers the whole sheet over the black and white one.
      {"p-3.ppm", {blue, blue, blue, blue}},
      {"p-4.ppm", {"\x00\x00\x00", "\x00\x00\x00", "\x00\x00\x00", "\xFF\xFF\xFF"}},
      {"p-5.ppm", {"\x40\x40\x40", "\xE0\xE0\xE0", "\x40\x40\x40", "\x40\x40\x40"}},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.file);
    std::ifstream in((dir.path() / sample.file).string(), std::ios::binary);
    std::string magic;
    int width = 0, height = 0, max = 0;
    ASSERT_TRUE(in >> magic >> width >> height >> max);
    in.get();
    const std::string pixels((std::istreambuf_iterator<char>(in)), {});
    auto at = [&](int x, int y) {
      return pixels.substr((static_cast<std::size_t>(y) * width + x) * 3, 3);
    };
    // Top and bottom a quarter across, in the black half of the split page; left and right a
    // quarter down, in the dark half of the upright one.
    const std::array<std::string, 4> got = {at(width / 4, 1), at(width / 4, height - 2),
                                            at(1, height / 4), at(width - 2, height / 4)};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], std::string(sample.edges[i], 3)) << i;
  }
}

TEST(PagePdf, ASinkThatStopsTakingBytesStopsTheWriter) {
  const Image image(300, 200, [](int x, int) { return x % 3 ? 0xFFFFFFu : 0x336699u; });
  for (const std::size_t limit : {std::size_t{0}, std::size_t{20}, std::size_t{400}}) {
    SCOPED_TRACE(limit);
    std::string taken;
    int refused = 0;
    PagePdfWriter writer(
        [&](std::string_view bytes) {
          if (taken.size() + bytes.size() > limit) {
            ++refused;
            return false;
          }
          taken += bytes;
          return true;
        },
        2);
    bool ok = writer.start_page(100, 100);
    ok = writer.draw_image(image.view) && ok;
    ok = writer.end_page() && ok;
    ok = writer.finish() && ok;
    EXPECT_FALSE(ok);
    EXPECT_EQ(refused, 1);  // nothing is offered after the first refusal
    EXPECT_FALSE(writer.start_page(100, 100));
  }
}

TEST(PagePdf, CallsOutOfOrderAreRefused) {
  const Image image(4, 4, [](int, int) { return 0u; });
  std::string pdf;
  PagePdfWriter writer(
      [&](std::string_view bytes) {
        pdf += bytes;
        return true;
      },
      1);
  EXPECT_FALSE(writer.draw_image(image.view));  // no page started
  EXPECT_FALSE(writer.end_page());
  ASSERT_TRUE(writer.start_page(10, 10));
  EXPECT_FALSE(writer.start_page(10, 10));
  EXPECT_FALSE(writer.draw_image({nullptr, 4, 4, 16}));
  EXPECT_FALSE(writer.finish());  // the page is still open
  EXPECT_TRUE(writer.end_page());
  EXPECT_TRUE(writer.finish());
  EXPECT_EQ(writer.pages(), 1);
  expect_sound_xref(pdf);
}

}  // namespace
}  // namespace hub::platform::print_queue
