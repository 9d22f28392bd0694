/*
 * Exercises PDF rendering at two levels: a C++ wrapper that finds, binds, opens, loads and
 * renders, and the C entry points of the engine library beneath it. The wrapper tests write PDF
 * bytes into a temporary folder, take the engine through bound_engine() and probe single pixels of
 * the bitmaps they get back. The binding is shared by the whole process, so cases that need an
 * unbound state run in a fresh process. The C-level tests open the same library with dlopen, look
 * functions up by name and lend it documents held in memory. There a document must be loaded
 * before its page, and the page closed before the document.
 */
#include "core/print/pdf_engine.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/print/engine/fpdf_api.h"
#include "testing/fresh_process.hpp"
#include "testing/temp_env.hpp"
#include "testing/test_pdf.hpp"

namespace hub::print {
namespace {

namespace fs = std::filesystem;
using hub::testing::PdfPageShape;
using hub::testing::TempDir;
using ::testing::HasSubstr;

// The folder is fixed at compile time by a macro, so the tests that bind do not depend on the
// search that the locate tests check.
fs::path engine_library() { return fs::path(HUB_PDF_ENGINE_DIR) / kPdfEngineFile; }

// The assertion is fatal only to this helper: a failed write marks the test as failed, but the
// caller goes on.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  // The length comes from the view, so zero bytes inside the content are written too.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

using hub::testing::in_fresh_process;

// A function that returns a value cannot use ASSERT_*, so a failed bind is recorded here and null
// is returned. That is why callers follow up with ASSERT_NE(engine, nullptr).
PdfEngine* bound_engine() {
  auto engine = bind_pdf_engine(engine_library());
  EXPECT_TRUE(engine.has_value()) << engine.error();
  return engine.value_or(nullptr);
}

// A PDF written into its own temporary folder, opened by the bound engine.
class PdfFile {
 public:
  explicit PdfFile(std::string_view bytes, std::string_view name = "doc.pdf")
      : path_(dir_.path() / name) {
    write_file(path_, bytes);
  }
  const fs::path& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from dir_.path().
  TempDir dir_;
  fs::path path_;
};

// Rows are stride bytes apart, which may be more than width * 4, and each pixel takes 4 bytes.
// With a stride of 48, pixel (8, 2) starts at byte 2 * 48 + 8 * 4 = 128. There is no bounds check,
// so x and y must lie inside the bitmap.
std::array<std::uint8_t, 4> pixel(const PdfPixels& p, int x, int y) {
  const std::uint8_t* at = p.data + static_cast<std::size_t>(y) * p.stride + x * 4;
  return {at[0], at[1], at[2], at[3]};
}

// The limit of 64 tolerates slightly lightened edges, but the alpha must be exactly opaque.
bool dark(const std::array<std::uint8_t, 4>& px) {
  return px[0] < 64 && px[1] < 64 && px[2] < 64 && px[3] == 255;
}
// Values from 64 to 240 are neither dark nor white, so a half-covered pixel fails whichever of the
// two checks is applied to it.
bool white(const std::array<std::uint8_t, 4>& px) {
  return px[0] > 240 && px[1] > 240 && px[2] > 240 && px[3] == 255;
}

// Four hex pairs and three spaces make 11 characters plus the terminator, which fits the 16 bytes.
// Tests also compare this text directly, so that a mismatch prints readable bytes.
std::string show(const std::array<std::uint8_t, 4>& px) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", px[0], px[1], px[2], px[3]);
  return text;
}

// Listed clockwise, the way /Rotate moves the square. Failure messages print the value as a
// number, 0 for TopLeft to 3 for BottomLeft.
enum class Corner { TopLeft, TopRight, BottomRight, BottomLeft };

// Checks that the page's corner square shows in `expected` and in no other corner of a
// rendering of a `page` (as specified, before rotation) at `scale` pixels per point.
void expect_square_in(const PdfPixels& p, const PdfPageShape& page, double scale, Corner expected) {
  // Distance in pixels from a page edge to the middle of the square. With a margin of 20 points, a
  // side of 40 and a scale of 2, it would be (20 + 20) * 2 = 80.
  const double c = (hub::testing::pdf_corner_square_margin(page) +
                    hub::testing::pdf_corner_square_side(page) / 2) *
                   scale;
  const int near_x = static_cast<int>(c);
  const int near_y = static_cast<int>(c);
  // Mirrors the near position from the opposite edge: for a width of 200 and c = 30 the columns
  // are 30 and 169. The square is equally far from both its edges, so the same distance serves
  // after a rotation by a quarter turn.
  const int far_x = p.width - 1 - static_cast<int>(c);
  const int far_y = p.height - 1 - static_cast<int>(c);
  const std::pair<Corner, std::array<int, 2>> corners[] = {
      {Corner::TopLeft, {near_x, near_y}},
      {Corner::TopRight, {far_x, near_y}},
      {Corner::BottomRight, {far_x, far_y}},
      {Corner::BottomLeft, {near_x, far_y}},
  };
  // The other three corners must be white, so a page drawn mirrored, turned wrongly or left blank
  // fails as well.
  for (const auto& [corner, at] : corners) {
    const auto px = pixel(p, at[0], at[1]);
    if (corner == expected) {
      EXPECT_TRUE(dark(px)) << "corner " << static_cast<int>(corner) << ": " << show(px);
    } else {
      EXPECT_TRUE(white(px)) << "corner " << static_cast<int>(corner) << ": " << show(px);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Finding the engine

TEST(PdfEngineLocate, CandidatesBesideThenPdfiumThenResources) {
  // Only the names and their order are compared, so the folder does not need to exist. The order
  // is the order of preference that the next test checks on disk.
  const auto c = pdf_engine_candidates("/opt/hub");
  EXPECT_EQ(c[0], fs::path("/opt/hub/libpdfium.so"));
  EXPECT_EQ(c[1], fs::path("/opt/hub/pdfium/libpdfium.so"));
  EXPECT_EQ(c[2], fs::path("/opt/hub/resources/libpdfium.so"));
}

// Adds the engine in rising order of preference, so each new file has to displace the answer
// before it.
TEST(PdfEngineLocate, BesideWinsOverPdfiumOverResources) {
  TempDir dir;
  const auto& folder = dir.path();
  fs::create_directories(folder / "pdfium");
  fs::create_directories(folder / "resources");
  EXPECT_EQ(locate_pdf_engine(folder), std::nullopt);

  // A symbolic link counts as a find, and the path returned is that of the link, not of its
  // target.
  fs::create_symlink(engine_library(), folder / "resources" / kPdfEngineFile);
  EXPECT_EQ(locate_pdf_engine(folder), folder / "resources" / kPdfEngineFile);
  fs::copy_file(engine_library(), folder / "pdfium" / kPdfEngineFile);
  EXPECT_EQ(locate_pdf_engine(folder), folder / "pdfium" / kPdfEngineFile);
  fs::create_symlink(engine_library(), folder / kPdfEngineFile);
  EXPECT_EQ(locate_pdf_engine(folder), folder / kPdfEngineFile);

  // Searched anew on every call.
  fs::remove(folder / kPdfEngineFile);
  // With the best candidate gone the answer falls back by one step to the pdfium folder, although
  // the copy in resources is still there.
  EXPECT_EQ(locate_pdf_engine(folder), folder / "pdfium" / kPdfEngineFile);
}

TEST(PdfEngineLocate, NothingFoundInAnEmptyOrMissingFolder) {
  TempDir dir;
  EXPECT_EQ(locate_pdf_engine(dir.path()), std::nullopt);
  // A folder that does not exist gives the same empty answer as one without the engine, not an
  // exception.
  EXPECT_EQ(locate_pdf_engine(dir.path() / "absent"), std::nullopt);
}

// Binds first so that the library is already loaded, then checks that the search still answers
// only for the folder it is given.
TEST(PdfEngineLocate, AnEarlierBindDoesNotMakeTheEngineFound) {
  ASSERT_NE(bound_engine(), nullptr);
  TempDir dir;
  EXPECT_EQ(locate_pdf_engine(dir.path()), std::nullopt);
}

TEST(PdfEngineLocate, ExecutableFolderIsThisBinarysFolder) {
  const auto folder = executable_folder();
  ASSERT_TRUE(folder.has_value());
  // On Linux this link names the running binary whatever the working directory or the command
  // line, which makes it an independent reference.
  EXPECT_EQ(*folder, fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_TRUE(fs::is_directory(*folder));
}

// ---------------------------------------------------------------------------------------------
// Binding. A binding lasts for the process, so a failed bind is only meaningful before any
// good one: those cases run in a fresh process of this binary (gtest's threadsafe death-test
// style starts it anew), whatever ran before in this one.

TEST(PdfEngineBind, BindsOnceAndKeepsTheBinding) {
  // An earlier test in the same process may already have bound the engine. The test holds either
  // way, since it only compares pointers from here on.
  PdfEngine* first = bound_engine();
  ASSERT_NE(first, nullptr);
  auto again = bind_pdf_engine(engine_library());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first);
  // Once bound, the library named is left alone.
  auto other = bind_pdf_engine("/nonexistent/libpdfium.so");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, first);
}

TEST(PdfEngineBind, ABrokenLibraryGivesTheLoadersTextAndBindsNothing) {
  // In a process that is already bound, bind returns the existing engine whatever path it gets, so
  // the failure could not be seen there.
  in_fresh_process([] {
    TempDir dir;
    const fs::path broken = dir.path() / kPdfEngineFile;
    // 4096 bytes of the letter Z: the file exists and can be read, but lacks the ELF magic, so the
    // loader turns it down.
    write_file(broken, std::string(4096, '\x5a'));
    // What the dynamic loader says of this file, asked directly.
    ASSERT_EQ(::dlopen(broken.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    // Read straight after the failed dlopen and copied into a string, because the loader owns the
    // text and a later dl call may replace it.
    const std::string loader_text = ::dlerror();

    auto result = bind_pdf_engine(broken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), loader_text);
    EXPECT_THAT(result.error(), HasSubstr(broken.string()));

    // Nothing was installed: the real engine binds after it.
    auto good = bind_pdf_engine(engine_library());
    ASSERT_TRUE(good.has_value()) << good.error();
  });
}

TEST(PdfEngineBind, ALibraryWithoutTheEntryPointsNamesTheFirstMissing) {
  in_fresh_process([] {
    // The C maths library loads without trouble, found by name through the loader's search path,
    // so the bind gets as far as looking up entry points and fails there.
    auto result = bind_pdf_engine("libm.so.6");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "missing entry point FPDF_InitLibrary");
    // The failed attempt must leave the process unbound, or the real library could not be bound
    // after it.
    ASSERT_TRUE(bind_pdf_engine(engine_library()).has_value());
  });
}

TEST(PdfEngineBind, ConcurrentBindsInstallOneEngine) {
  in_fresh_process([] {
    TempDir dir;
    // Two files, so that the racing binds load two libraries and the losers close theirs.
    fs::copy_file(engine_library(), dir.path() / "a.so");
    fs::copy_file(engine_library(), dir.path() / "b.so");
    constexpr int kThreads = 8;
    std::vector<PdfEngine*> engines(kThreads, nullptr);
    // A start gate: the threads spin until it is set, so that their binds begin close together
    // instead of one after another as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Even threads name a.so and odd ones b.so, four of each.
        auto e = bind_pdf_engine(dir.path() / (i % 2 == 0 ? "a.so" : "b.so"));
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed; join() makes the results visible to the main thread.
        engines[i] = e.value_or(nullptr);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Eight failed binds would also agree, all being null, so the next line rules that out.
    for (PdfEngine* e : engines) EXPECT_EQ(e, engines[0]);
    ASSERT_NE(engines[0], nullptr);
    // Goes on to use the winning engine after the race, to show that its entry points still work
    // once the other attempts have finished.
    PdfFile file(hub::testing::make_pdf(1, 100, 100));
    auto doc = engines[0]->open_document(file.path());
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->page_count(), 1);
  });
}

// ---------------------------------------------------------------------------------------------
// Documents, pages and renderings through the real engine

TEST(PdfEngine, PortraitA4At300Dpi) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  // The default shape is an unturned A4 portrait page, as the sizes checked below show.
  const PdfPageShape a4;
  PdfFile file(hub::testing::make_pdf({a4}));
  ::testing::internal::CaptureStderr();
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->page_count(), 1);
  auto page = doc->load_page(0);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_NEAR(page->width_pt(), 595.276, 1e-3);
  EXPECT_NEAR(page->height_pt(), 841.89, 1e-3);
  // 300 dpi, rounded by the caller: 2480 × 3508.
  const int w = static_cast<int>(std::lround(page->width_pt() * 300 / 72));
  const int h = static_cast<int>(std::lround(page->height_pt() * 300 / 72));
  // 595.276 * 300 / 72 is 2480.3 and rounds down; 841.89 * 300 / 72 is 3507.9 and rounds up.
  ASSERT_EQ(w, 2480);
  ASSERT_EQ(h, 3508);
  auto bitmap = page->render(w, h);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  const PdfPixels p = bitmap->pixels();
  // The capture covers opening, loading and rendering, so a warning printed by the engine in any
  // of the three fails the test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(p.data, nullptr);
  EXPECT_EQ(p.width, w);
  EXPECT_EQ(p.height, h);
  // Rows may carry padding, so the stride has only a lower bound, and the length must count whole
  // strides, padding included.
  EXPECT_GE(p.stride, w * 4);
  EXPECT_EQ(p.length, static_cast<std::size_t>(p.stride) * p.height);
  expect_square_in(p, a4, 300.0 / 72, Corner::TopLeft);
  // The frame along the edges; white paper inside it.
  EXPECT_TRUE(dark(pixel(p, 2, h / 3))) << show(pixel(p, 2, h / 3));
  EXPECT_TRUE(dark(pixel(p, w / 3, h - 3))) << show(pixel(p, w / 3, h - 3));
  // Compared as exact bytes, not with white(), so paper that is even slightly tinted fails.
  EXPECT_EQ(show(pixel(p, w / 2, h / 8)), "FF FF FF FF");
}

TEST(PdfEngine, LandscapePage) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  // Landscape by its own size and without /Rotate, so the square stays at the top left; a page
  // turned by 90 degrees would show it at the top right.
  const PdfPageShape page_shape{841.89, 595.276, 0};
  PdfFile file(hub::testing::make_pdf({page_shape}));
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto page = doc->load_page(0);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_GT(page->width_pt(), page->height_pt());
  EXPECT_NEAR(page->width_pt(), 841.89, 1e-3);
  // Pixels per point at 100 dpi: the page becomes 1169 by 827 pixels.
  const double scale = 100.0 / 72;
  auto bitmap = page->render(static_cast<int>(std::lround(page->width_pt() * scale)),
                             static_cast<int>(std::lround(page->height_pt() * scale)));
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  const PdfPixels p = bitmap->pixels();
  EXPECT_GT(p.width, p.height);
  expect_square_in(p, page_shape, scale, Corner::TopLeft);
}

TEST(PdfEngine, RotatedPagesShowAsAViewerShowsThem) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  // /Rotate turns the page clockwise for display: the top-left square moves round.
  const std::pair<int, Corner> cases[] = {
      {0, Corner::TopLeft},
      {90, Corner::TopRight},
      {180, Corner::BottomRight},
      {270, Corner::BottomLeft},
  };
  std::vector<PdfPageShape> shapes;
  // Page i carries the rotation of cases[i]; the loop below relies on this matching order.
  for (const auto& c : cases) shapes.push_back({595.276, 841.89, c.first});
  PdfFile file(hub::testing::make_pdf(shapes));
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->page_count(), 4);
  // One pixel per point, so page sizes in points are also bitmap sizes once rounded.
  const double scale = 72.0 / 72;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].first);
    auto page = doc->load_page(i);
    ASSERT_TRUE(page.has_value()) << page.error();
    // Width and height trade places at 90 and 270 but not at 0 and 180: 270 % 180 is 90, while 180
    // % 180 is 0.
    const bool turned = cases[i].first % 180 != 0;
    EXPECT_NEAR(page->width_pt(), turned ? 841.89 : 595.276, 1e-3);
    EXPECT_NEAR(page->height_pt(), turned ? 595.276 : 841.89, 1e-3);
    auto bitmap = page->render(static_cast<int>(std::lround(page->width_pt() * scale)),
                               static_cast<int>(std::lround(page->height_pt() * scale)));
    ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
    // The shape is passed as specified in the file, and the corner alone expresses the rotation.
    expect_square_in(bitmap->pixels(), shapes[i], scale, cases[i].second);
  }
}

TEST(PdfEngine, PixelBytesAreRedGreenBlueAlpha) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  // Red top left, blue top right, green bottom left, white paper bottom right.
  PdfFile file(hub::testing::make_pdf_with_content(
      {200, 200, 0},
      "1 0 0 rg 0 100 100 100 re f 0 0 1 rg 100 100 100 100 re f 0 1 0 rg 0 0 100 100 re f"));
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto page = doc->load_page(0);
  ASSERT_TRUE(page.has_value()) << page.error();
  auto bitmap = page->render(200, 200);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  const PdfPixels p = bitmap->pixels();
  // PDF coordinates run upwards from the bottom left, while bitmap rows run downwards. The
  // rectangle at y = 100 is therefore the upper half, and its red shows in row 50.
  EXPECT_EQ(show(pixel(p, 50, 50)), "FF 00 00 FF");
  // Pure blue next to pure red makes swapped channels visible: in BGR order these two results
  // would change places.
  EXPECT_EQ(show(pixel(p, 150, 50)), "00 00 FF FF");
  EXPECT_EQ(show(pixel(p, 50, 150)), "00 FF 00 FF");
  EXPECT_EQ(show(pixel(p, 150, 150)), "FF FF FF FF");
}

TEST(PdfEngine, ShippingDocumentRendersQuietly) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  PdfFile file(hub::testing::make_document_pdf(3));
  ::testing::internal::CaptureStderr();
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->page_count(), 3);
  std::size_t dark_pixels = 0;
  for (int i = 0; i < 3; ++i) {
    auto page = doc->load_page(i);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_NEAR(page->width_pt(), 595.276, 1e-2);
    EXPECT_NEAR(page->height_pt(), 841.89, 1e-2);
    // A4 at 100 dpi: 595.276 points give 826.8 pixels and 841.89 give 1169.3.
    auto bitmap = page->render(827, 1169);
    ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
    const PdfPixels p = bitmap->pixels();
    // Looks at every third pixel in both directions: 276 columns by 390 rows, or 107640 samples a
    // page.
    for (int y = 0; y < p.height; y += 3) {
      for (int x = 0; x < p.width; x += 3) dark_pixels += dark(pixel(p, x, y)) ? 1 : 0;
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Text, rules and bars, on mostly white paper.
  EXPECT_GT(dark_pixels, 3000u);
  // The bound is a quarter of the samples of all three pages, 80730 of 322920. The lower bound of
  // 3000 is just under one percent, so blank pages fail too.
  EXPECT_LT(dark_pixels, 3u * 276 * 390 / 4);
}

TEST(PdfEngine, PasswordDocumentAsksForThePassword) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  PdfFile file(hub::testing::make_password_pdf());
  auto doc = engine->open_document(file.path());
  ASSERT_FALSE(doc.has_value());
  // The text says that the document is protected by a password; it has to differ from the format
  // error, since the file itself is well formed.
  EXPECT_EQ(doc.error(), "文档有密码保护");
}

TEST(PdfEngine, NonPdfFileIsAFormatError) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  // Three ways to be no PDF: plain text, a header and end marker with nothing between them, and an
  // empty file. They must share one message, which says the file is not a valid PDF.
  for (std::string_view bytes : {std::string_view("这不是 PDF 文件，只是一行字。\n"),
                                 std::string_view("%PDF-1.7\n%%EOF\n"), std::string_view("")}) {
    PdfFile file(bytes);
    auto doc = engine->open_document(file.path());
    ASSERT_FALSE(doc.has_value()) << bytes;
    EXPECT_EQ(doc.error(), "不是有效的 PDF") << bytes;
  }
}

TEST(PdfEngine, UnopenableFileGivesTheSystemsText) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  TempDir dir;
  auto missing = engine->open_document(dir.path() / "absent.pdf");
  ASSERT_FALSE(missing.has_value());
  // The expected text is taken from the system at run time instead of being written out, so it
  // follows the system's own wording.
  EXPECT_EQ(missing.error(), std::system_category().message(ENOENT));
  auto folder = engine->open_document(dir.path());
  ASSERT_FALSE(folder.has_value());
  // Linux lets a directory be opened for reading and fails only when it is read, so this is a
  // different path to an error than a missing file.
  EXPECT_EQ(folder.error(), std::system_category().message(EISDIR));
}

TEST(PdfEngine, PageOutOfRangeDoesNotLoad) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  PdfFile file(hub::testing::make_pdf(2, 300, 300));
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Indexes start at 0, so 1 is the last page of two.
  EXPECT_TRUE(doc->load_page(1).has_value());
  auto past = doc->load_page(2);
  ASSERT_FALSE(past.has_value());
  // The message counts pages from 1 for the reader: index 2 is reported as page 3 of 2.
  EXPECT_EQ(past.error(), "页面错误：没有第 3 页（共 2 页）");
  EXPECT_FALSE(doc->load_page(-1).has_value());
}

TEST(PdfEngine, HugePageIsRefusedCleanly) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  // 200 × 200 inches: 60000 × 60000 pixels at 300 dpi, 14.4 GB as one bitmap.
  PdfFile file(hub::testing::make_pdf(1, 14400, 14400));
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto page = doc->load_page(0);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_NEAR(page->width_pt(), 14400, 1e-3);
  // 60000 * 60000 * 4 is 14.4 billion bytes, past the range of a 32-bit int, so the size cannot be
  // worked out in one.
  auto huge = page->render(60000, 60000);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "无法创建 60000×60000 的位图");
  // The largest sizes an int can hold must give an error too, as must a zero width and a negative
  // height.
  EXPECT_FALSE(page->render(INT_MAX, INT_MAX).has_value());
  EXPECT_FALSE(page->render(0, 100).has_value());
  EXPECT_FALSE(page->render(100, -1).has_value());
  // A size that fits renders.
  auto small = page->render(400, 400);
  // Rendered from the same page object, which shows that the refusals above leave the page usable.
  ASSERT_TRUE(small.has_value()) << small.error();
  // 14400 points on 400 pixels is one pixel for 36 points.
  expect_square_in(small->pixels(), {14400, 14400, 0}, 400.0 / 14400, Corner::TopLeft);
}

TEST(PdfEngine, TwoThreadsRenderDifferentDocumentsAtOnce) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  const std::vector<PdfPageShape> portrait(4, PdfPageShape{});
  // Sizes are given before rotation, so this landscape page turned by 90 degrees shows as portrait
  // A4. Both documents then give bitmaps of the same size, and only the corner of the square tells
  // them apart if the threads mix up their pages.
  const std::vector<PdfPageShape> turned(4, PdfPageShape{841.89, 595.276, 90});
  PdfFile first(hub::testing::make_pdf(portrait), "first.pdf");
  PdfFile second(hub::testing::make_pdf(turned), "second.pdf");
  std::atomic<bool> go{false};
  // A fatal assertion in here ends only the thread's own job; the other thread and the joins go
  // on.
  auto job = [&](const PdfFile& file, const std::vector<PdfPageShape>& shapes, Corner corner) {
    while (!go.load()) std::this_thread::yield();
    // Opens the document anew in each round, so that opening and closing in one thread can overlap
    // with rendering in the other.
    for (int round = 0; round < 2; ++round) {
      auto doc = engine->open_document(file.path());
      ASSERT_TRUE(doc.has_value()) << doc.error();
      ASSERT_EQ(doc->page_count(), static_cast<int>(shapes.size()));
      for (int i = 0; i < doc->page_count(); ++i) {
        auto page = doc->load_page(i);
        ASSERT_TRUE(page.has_value()) << page.error();
        const double scale = 100.0 / 72;
        auto bitmap = page->render(static_cast<int>(std::lround(page->width_pt() * scale)),
                                   static_cast<int>(std::lround(page->height_pt() * scale)));
        ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
        expect_square_in(bitmap->pixels(), shapes[i], scale, corner);
      }
    }
  };
  // std::thread copies its arguments unless they are wrapped in std::cref. The files and shapes
  // are used by reference and live until after both joins.
  std::thread a(job, std::cref(first), std::cref(portrait), Corner::TopLeft);
  std::thread b(job, std::cref(second), std::cref(turned), Corner::TopRight);
  go = true;
  a.join();
  b.join();
}

TEST(PdfEngine, DocumentsPagesAndBitmapsMove) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  PdfFile file(hub::testing::make_pdf(3, 144, 144));
  auto opened = engine->open_document(file.path());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  PdfDocument doc = std::move(*opened);
  EXPECT_EQ(doc.page_count(), 3);
  auto page = doc.load_page(2);
  ASSERT_TRUE(page.has_value());
  PdfPage moved_page = std::move(*page);
  // Assigns over a page that is already loaded: the object must let go of page 2 and take over
  // page 1.
  moved_page = *doc.load_page(1);
  EXPECT_NEAR(moved_page.width_pt(), 144, 1e-3);
  auto bitmap = moved_page.render(144, 144);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  PdfBitmap kept = std::move(*bitmap);
  // The bitmap outlives its page and document.
  { PdfPage gone = std::move(moved_page); }
  { PdfDocument gone = std::move(doc); }
  // The blocks above move the page and then the document into locals that end at the closing
  // brace. If the bitmap borrowed memory from either one, this read would find it gone.
  const PdfPixels p = kept.pixels();
  EXPECT_EQ(p.width, 144);
  expect_square_in(p, {144, 144, 0}, 1.0, Corner::TopLeft);
}

TEST(PdfEngine, AThousandPageDocumentIsCountedAndItsLastPageLoads) {
  PdfEngine* engine = bound_engine();
  ASSERT_NE(engine, nullptr);
  const std::string bytes = hub::testing::make_pdf(1000, 200, 300);
  PdfFile file(bytes);
  auto doc = engine->open_document(file.path());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->page_count(), 1000);
  // The last index of 1000 pages. Width and height differ, so swapped sizes would show in the
  // check below.
  auto last = doc->load_page(999);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_NEAR(last->height_pt(), 300, 1e-3);
}

// ---------------------------------------------------------------------------------------------
// The engine's own contract, called directly (these calls touch no document state shared with
// other tests, and nothing else runs meanwhile).

struct Fpdf {
  // Constructors cannot use ASSERT_*, so a failed load is only recorded and each user checks
  // library before going on. The handle is not closed, so function pointers taken from it stay
  // valid.
  Fpdf() {
    library = ::dlopen(engine_library().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << ::dlerror();
  }
  template <typename F>
  F* get(const char* name) const {
    // F is a function type taken from the header with decltype, which does not evaluate the name,
    // so the lookup needs no link-time reference to the entry point. A name that is not found
    // gives null.
    return reinterpret_cast<F*>(::dlsym(library, name));
  }
  void* library = nullptr;
};

// A one-page document loaded from memory through the file-access callback.
struct MemoryDocument {
  static int read(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
    const auto* bytes = static_cast<const std::string*>(param);
    // A block is delivered whole or not at all. With 100 bytes, a request for 20 at position 90
    // fails, while 10 at position 90 ends exactly at the end and succeeds.
    if (position + size > bytes->size()) return 0;
    std::memcpy(buffer, bytes->data() + position, size);
    return 1;
  }
  explicit MemoryDocument(std::string data) : bytes(std::move(data)) {
    // Stores the address of this object's own bytes, so the object must neither move nor go away
    // while a document loaded through it is open.
    access = {static_cast<unsigned long>(bytes.size()), &MemoryDocument::read, &bytes};
  }
  std::string bytes;
  FPDF_FILEACCESS access{};
};

// The names the engine's dynamic symbol table defines, read from the ELF file.
std::set<std::string> defined_dynamic_symbols(const fs::path& library) {
  std::ifstream in(library, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that is too short or not 64-bit ELF gives an empty set, which then shows up as a plain
  // mismatch in the comparison.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  // Copied out instead of cast in place, since the string's storage need not be aligned for the
  // ELF structures.
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    // Section headers lie in a table at e_shoff, spaced by the entry size that the file itself
    // states.
    std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    // The dynamic table is the one the loader resolves names from, and unlike the full symbol
    // table it remains in a stripped library.
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names.
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + symbols.sh_offset + at, sizeof sym);
      // Undefined entries are symbols the library imports, and a name offset of 0 means no name,
      // as in the table's first entry.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      names.insert(file.data() + strings.sh_offset + sym.st_name);
    }
  }
  return names;
}

TEST(FpdfEngine, ExportsExactlyTheFpdfInterface) {
  const std::set<std::string> expected = {
      "FPDF_InitLibrary",     "FPDF_LoadCustomDocument",
      "FPDF_GetLastError",    "FPDF_GetPageCount",
      "FPDF_LoadPage",        "FPDF_GetPageWidthF",
      "FPDF_GetPageHeightF",  "FPDFBitmap_CreateEx",
      "FPDFBitmap_FillRect",  "FPDF_RenderPageBitmapWithMatrix",
      "FPDFBitmap_GetFormat", "FPDFBitmap_GetWidth",
      "FPDFBitmap_GetHeight", "FPDFBitmap_GetBuffer",
      "FPDFBitmap_GetStride", "FPDFBitmap_Destroy",
      "FPDF_ClosePage",       "FPDF_CloseDocument",
  };
  // Compares whole sets, so an extra exported symbol fails just as a missing one does. The list
  // has to change together with the library's exports.
  EXPECT_EQ(defined_dynamic_symbols(engine_library()), expected);
}

TEST(FpdfEngine, CreateExRefusesAbsurdSizes) {
  Fpdf f;
  ASSERT_NE(f.library, nullptr);
  auto create = f.get<decltype(FPDFBitmap_CreateEx)>("FPDFBitmap_CreateEx");
  auto destroy = f.get<decltype(FPDFBitmap_Destroy)>("FPDFBitmap_Destroy");
  // A null buffer with stride 0 asks the engine to allocate the pixels itself, so a size beyond
  // reason has to come back as null.
  EXPECT_EQ(create(INT_MAX, INT_MAX, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  EXPECT_EQ(create(60000, 60000, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  EXPECT_EQ(create(INT_MAX, 1, FPDFBitmap_BGRA, nullptr, 0), nullptr);  // row past an int
  // Here a row is only 4 bytes, but the whole bitmap would take about 8.6 GB, so the total has to
  // be checked apart from the row.
  EXPECT_EQ(create(1, INT_MAX, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  EXPECT_EQ(create(0, 10, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  EXPECT_EQ(create(10, -5, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  EXPECT_EQ(create(10, 10, FPDFBitmap_Unknown, nullptr, 0), nullptr);
  EXPECT_EQ(create(10, 10, 9, nullptr, 0), nullptr);
  // A negative stride is refused even when no buffer comes with it.
  EXPECT_EQ(create(10, 10, FPDFBitmap_BGRA, nullptr, -40), nullptr);
  // Ten rows of exactly 10 * 4 bytes: a stride of 40 would fit, and the 39 passed next is one byte
  // short.
  std::vector<std::uint8_t> buffer(10 * 40);
  EXPECT_EQ(create(10, 10, FPDFBitmap_BGRA, buffer.data(), 39), nullptr);  // stride too short
  // The control case: the same call with ordinary values succeeds, so the refusals above come from
  // the values and not from the call itself.
  FPDF_BITMAP fine = create(10, 10, FPDFBitmap_BGRA, nullptr, 0);
  ASSERT_NE(fine, nullptr);
  destroy(fine);
}

TEST(FpdfEngine, BitmapsOnTheirOwnOrTheCallersBuffer) {
  Fpdf f;
  ASSERT_NE(f.library, nullptr);
  auto create = f.get<decltype(FPDFBitmap_CreateEx)>("FPDFBitmap_CreateEx");
  auto fill = f.get<decltype(FPDFBitmap_FillRect)>("FPDFBitmap_FillRect");
  auto buffer_of = f.get<decltype(FPDFBitmap_GetBuffer)>("FPDFBitmap_GetBuffer");
  auto stride_of = f.get<decltype(FPDFBitmap_GetStride)>("FPDFBitmap_GetStride");
  auto format_of = f.get<decltype(FPDFBitmap_GetFormat)>("FPDFBitmap_GetFormat");
  auto width_of = f.get<decltype(FPDFBitmap_GetWidth)>("FPDFBitmap_GetWidth");
  auto height_of = f.get<decltype(FPDFBitmap_GetHeight)>("FPDFBitmap_GetHeight");
  auto destroy = f.get<decltype(FPDFBitmap_Destroy)>("FPDFBitmap_Destroy");

  FPDF_BITMAP own = create(3, 2, FPDFBitmap_BGR, nullptr, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(stride_of(own), 12);  // rows of 9 bytes, aligned to 4
  EXPECT_EQ(format_of(own), FPDFBitmap_BGR);
  EXPECT_EQ(width_of(own), 3);
  EXPECT_EQ(height_of(own), 2);
  destroy(own);

  // Four rows of 48 bytes: 40 for ten pixels and 8 of padding. Starting from zero makes stray
  // writes visible.
  std::vector<std::uint8_t> buffer(4 * 48, 0);
  FPDF_BITMAP theirs = create(10, 4, FPDFBitmap_BGRA, buffer.data(), 48);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(buffer_of(theirs), buffer.data());
  EXPECT_EQ(stride_of(theirs), 48);
  // 0xAARRGGBB, written B, G, R, A; clipped to the bitmap.
  EXPECT_TRUE(fill(theirs, 8, 2, 100, 100, 0x80112233));
  // Lies wholly outside the bitmap. That counts as success and draws nothing.
  EXPECT_TRUE(fill(theirs, -5, -5, 1, 1, 0xFFFFFFFF));
  destroy(theirs);
  // The caller's buffer is read after the bitmap is destroyed, so the pixels must outlive it.
  // Pixel (8, 2) starts at byte 128.
  EXPECT_EQ(buffer[2 * 48 + 8 * 4 + 0], 0x33);
  EXPECT_EQ(buffer[2 * 48 + 8 * 4 + 1], 0x22);
  EXPECT_EQ(buffer[2 * 48 + 8 * 4 + 2], 0x11);
  EXPECT_EQ(buffer[2 * 48 + 8 * 4 + 3], 0x80);
  // Alpha of the last pixel, (9, 3), at byte 183: the 100 by 100 fill was cut at the edge but
  // still reaches the corner.
  EXPECT_EQ(buffer[3 * 48 + 9 * 4 + 3], 0x80);
  EXPECT_EQ(buffer[2 * 48 + 7 * 4 + 3], 0x00);  // left of the rectangle
  EXPECT_EQ(buffer[1 * 48 + 8 * 4 + 3], 0x00);  // above it
  EXPECT_EQ(buffer[2 * 48 + 10 * 4], 0x00);     // the row's padding
}

class FpdfRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // When a fatal assertion fails in SetUp, gtest skips the test body, so no test runs with null
    // function pointers from a library that did not load.
    ASSERT_NE(f.library, nullptr);
    create = f.get<decltype(FPDFBitmap_CreateEx)>("FPDFBitmap_CreateEx");
    fill = f.get<decltype(FPDFBitmap_FillRect)>("FPDFBitmap_FillRect");
    render = f.get<decltype(FPDF_RenderPageBitmapWithMatrix)>("FPDF_RenderPageBitmapWithMatrix");
    destroy = f.get<decltype(FPDFBitmap_Destroy)>("FPDFBitmap_Destroy");
    load = f.get<decltype(FPDF_LoadCustomDocument)>("FPDF_LoadCustomDocument");
    load_page = f.get<decltype(FPDF_LoadPage)>("FPDF_LoadPage");
    close_page = f.get<decltype(FPDF_ClosePage)>("FPDF_ClosePage");
    close = f.get<decltype(FPDF_CloseDocument)>("FPDF_CloseDocument");
    last_error = f.get<decltype(FPDF_GetLastError)>("FPDF_GetLastError");
  }
  void TearDown() override {
    // The page goes before the document it belongs to. Both stay null in tests that never call
    // open().
    if (page != nullptr) close_page(page);
    if (doc != nullptr) close(doc);
  }
  // Loads a one-page document of `width` × `height` points showing `content`.
  void open(double width, double height, std::string_view content) {
    // Kept in a member because the engine reads the file through the callback, also after loading.
    // TearDown closes the document before the members are destroyed.
    memory = std::make_unique<MemoryDocument>(
        hub::testing::make_pdf_with_content({width, height, 0}, content));
    // The null argument is the password: none is given.
    doc = load(&memory->access, nullptr);
    ASSERT_NE(doc, nullptr) << last_error();
    page = load_page(doc, 0);
    ASSERT_NE(page, nullptr);
  }

  Fpdf f;
  decltype(&FPDFBitmap_CreateEx) create = nullptr;
  decltype(&FPDFBitmap_FillRect) fill = nullptr;
  decltype(&FPDF_RenderPageBitmapWithMatrix) render = nullptr;
  decltype(&FPDFBitmap_Destroy) destroy = nullptr;
  decltype(&FPDF_LoadCustomDocument) load = nullptr;
  decltype(&FPDF_LoadPage) load_page = nullptr;
  decltype(&FPDF_ClosePage) close_page = nullptr;
  decltype(&FPDF_CloseDocument) close = nullptr;
  decltype(&FPDF_GetLastError) last_error = nullptr;
  std::unique_ptr<MemoryDocument> memory;
  FPDF_DOCUMENT doc = nullptr;
  FPDF_PAGE page = nullptr;
};

TEST_F(FpdfRender, AFillOfOneRepeatedByteStaysInsideItsRectangle) {
  struct Case {
    int format;
    int bpp;
    FPDF_DWORD colour;
    // The value expected in every byte of a filled pixel. For the three-byte format the colour's
    // alpha is dropped, so 0xFF7F7F7F leaves three bytes of 0x7F.
    std::uint8_t byte;
  };
  // White, and a grey whose every byte is the same; rows padded past the pixels.
  for (const Case c :
       {Case{FPDFBitmap_Gray, 1, 0xFFFFFFFF, 0xFF}, Case{FPDFBitmap_BGR, 3, 0xFF7F7F7F, 0x7F},
        Case{FPDFBitmap_BGRA, 4, 0x7F7F7F7F, 0x7F}}) {
    SCOPED_TRACE(c.format);
    // Eight pixels need 8, 24 or 32 bytes in the three formats, so each row ends in at least 8
    // bytes of padding.
    constexpr int kStride = 40;
    std::vector<std::uint8_t> buffer(kStride * 6, 0);
    FPDF_BITMAP bitmap = create(8, 6, c.format, buffer.data(), kStride);
    ASSERT_NE(bitmap, nullptr);
    // Covers columns 2 to 4 of rows 1 to 4.
    ASSERT_TRUE(fill(bitmap, 2, 1, 3, 4, c.colour));
    ASSERT_TRUE(fill(bitmap, 6, 5, 100, 100, c.colour));  // clipped at the bitmap's edge
    destroy(bitmap);
    for (int y = 0; y < 6; ++y) {
      for (int i = 0; i < kStride; ++i) {
        const int x = i / c.bpp;
        // The test on i keeps the padding out. In the one-byte format, byte 8 of row 5 gives x =
        // 8, which would otherwise count as part of the clipped rectangle.
        const bool inside =
            i < 8 * c.bpp && ((x >= 2 && x < 5 && y >= 1 && y < 5) || (x >= 6 && y == 5));
        ASSERT_EQ(buffer[y * kStride + i], inside ? c.byte : 0) << "row " << y << " byte " << i;
      }
    }
  }
}

// One red rectangle over the whole of a 100 by 100 point page, so every pixel of the scaled page
// should be red.
constexpr std::string_view kRedPage = "1 0 0 rg 0 0 100 100 re f";

TEST_F(FpdfRender, WithoutReverseByteOrderBytesAreBlueGreenRedAlpha) {
  open(100, 100, kRedPage);
  std::vector<std::uint8_t> buffer(10 * 10 * 4);
  FPDF_BITMAP bitmap = create(10, 10, FPDFBitmap_BGRA, buffer.data(), 40);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_TRUE(fill(bitmap, 0, 0, 10, 10, 0xFFFFFFFF));
  // Scales by a tenth in both directions, so 100 points fill the 10 pixels exactly.
  const FS_MATRIX m{0.1f, 0, 0, 0.1f, 0, 0};
  render(bitmap, page, &m, nullptr, FPDF_ANNOT | FPDF_PRINTING);
  destroy(bitmap);
  EXPECT_EQ(buffer[5 * 40 + 5 * 4 + 0], 0x00);
  EXPECT_EQ(buffer[5 * 40 + 5 * 4 + 1], 0x00);
  // Without the flag that reverses the byte order, red is the third byte. Pixel (5, 5) starts at
  // byte 5 * 40 + 5 * 4 = 220.
  EXPECT_EQ(buffer[5 * 40 + 5 * 4 + 2], 0xFF);
  EXPECT_EQ(buffer[5 * 40 + 5 * 4 + 3], 0xFF);
}

TEST_F(FpdfRender, DrawsOnlyInsideTheClip) {
  open(100, 100, kRedPage);
  std::vector<std::uint8_t> buffer(10 * 10 * 4);
  FPDF_BITMAP bitmap = create(10, 10, FPDFBitmap_BGRA, buffer.data(), 40);
  ASSERT_NE(bitmap, nullptr);
  // Paints the paper first: white left outside the clip then shows that the drawing did not reach
  // there.
  ASSERT_TRUE(fill(bitmap, 0, 0, 10, 10, 0xFFFFFFFF));
  const FS_MATRIX m{0.1f, 0, 0, 0.1f, 0, 0};
  // Left, top, right and bottom in bitmap pixels, not page points: 5 is half of the 10 pixel
  // width.
  const FS_RECTF left_half{0, 0, 5, 10};
  render(bitmap, page, &m, &left_half, FPDF_REVERSE_BYTE_ORDER);
  destroy(bitmap);
  for (int x = 0; x < 10; ++x) {
    const std::uint8_t* px = &buffer[3 * 40 + x * 4];
    const std::array<std::uint8_t, 4> got{px[0], px[1], px[2], px[3]};
    // The red rectangle covers the whole page, so only the clip can stop it at column 5. This
    // render sets the reversing flag, hence red in the first byte.
    EXPECT_EQ(show(got), x < 5 ? "FF 00 00 FF" : "FF FF FF FF") << x;
  }
}

TEST_F(FpdfRender, TranslucentPixelsTheDrawingLeavesAloneKeepTheirColour) {
  // Red over the left half only; the right half keeps what the bitmap held before drawing.
  open(100, 100, "1 0 0 rg 0 0 50 100 re f");
  struct Case {
    const char* name;
    bool white_first;  // an opaque fill of the whole bitmap before the translucent one
    bool fill_translucent;
  };
  const Case cases[] = {
      {"translucent fill over opaque white", true, true},
      {"translucent fill alone", false, true},
      {"the caller's translucent pixels, no fill", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(10 * 10 * 4);
    for (std::size_t i = 0; i < buffer.size(); i += 4) {
      // The same pixel that the fill 0x80604020 writes, in B, G, R, A order, so one expectation
      // for the right half serves all three cases.
      buffer[i] = 0x20, buffer[i + 1] = 0x40, buffer[i + 2] = 0x60, buffer[i + 3] = 0x80;
    }
    FPDF_BITMAP bitmap = create(10, 10, FPDFBitmap_BGRA, buffer.data(), 40);
    ASSERT_NE(bitmap, nullptr);
    if (c.white_first) {
      ASSERT_TRUE(fill(bitmap, 0, 0, 10, 10, 0xFFFFFFFF));
    }
    if (c.fill_translucent) {
      // The fill must replace what is there. Blended over the opaque white of the first case, it
      // would leave an alpha of 0xFF instead of 0x80.
      ASSERT_TRUE(fill(bitmap, 5, 0, 5, 10, 0x80604020));
    }
    const FS_MATRIX m{0.1f, 0, 0, 0.1f, 0, 0};
    render(bitmap, page, &m, nullptr, FPDF_ANNOT | FPDF_PRINTING);
    destroy(bitmap);
    // Column 1 lies in the half drawn red, column 8 in the half the page leaves empty.
    for (const int x : {1, 8}) {
      const std::uint8_t* px = &buffer[5 * 40 + x * 4];
      const int expected[4] = {x < 5 ? 0x00 : 0x20, x < 5 ? 0x00 : 0x40, x < 5 ? 0xFF : 0x60,
                               x < 5 ? 0xFF : 0x80};
      // One step either way is allowed for rounding of the colour values.
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], expected[i], 1) << "x " << x << " byte " << i;
    }
  }
}

TEST_F(FpdfRender, GrayAndThreeByteAndUnusedAlphaFormats) {
  open(100, 100, kRedPage);
  struct Case {
    int format;
    int bpp;
    // The bytes expected for pure red. The four-byte format lists only three, so its unused fourth
    // byte is not checked. The grey value 76 is about 30 percent of 255, the share red has in the
    // brightness.
    std::vector<std::uint8_t> red;
  };
  const Case cases[] = {
      {FPDFBitmap_Gray, 1, {76}},
      {FPDFBitmap_BGR, 3, {0x00, 0x00, 0xFF}},
      {FPDFBitmap_BGRx, 4, {0x00, 0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    FPDF_BITMAP bitmap = create(7, 5, c.format, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(fill(bitmap, 0, 0, 7, 5, 0xFFFFFFFF));
    // Different scales across and down stretch the square page over all 7 by 5 pixels.
    const FS_MATRIX m{0.07f, 0, 0, 0.05f, 0, 0};
    render(bitmap, page, &m, nullptr, 0);
    auto stride = f.get<decltype(FPDFBitmap_GetStride)>("FPDFBitmap_GetStride")(bitmap);
    auto* data = static_cast<std::uint8_t*>(
        f.get<decltype(FPDFBitmap_GetBuffer)>("FPDFBitmap_GetBuffer")(bitmap));
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 7; ++x) {
        // The stride comes from the engine, which allocated these rows and may pad them, as it
        // does for the 3-pixel BGR bitmap in an earlier test.
        const std::uint8_t* px = data + y * stride + x * c.bpp;
        for (std::size_t i = 0; i < c.red.size(); ++i) {
          EXPECT_NEAR(px[i], c.red[i], 1) << x << "," << y << " byte " << i;
        }
      }
    }
    // Only now, since data points into the memory the bitmap owns.
    destroy(bitmap);
  }
}

TEST_F(FpdfRender, BitmapsTallerThanOneCairoSurface) {
  // 40000 rows: past cairo's 32767, drawn in slices of the same buffer.
  open(10, 5000, "0 g 0 0 10 100 re f");
  FPDF_BITMAP bitmap = create(8, 40000, FPDFBitmap_BGRA, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_TRUE(fill(bitmap, 0, 0, 8, 40000, 0xFFFFFFFF));
  // 10 points become 8 columns and 5000 points become 40000 rows.
  const FS_MATRIX m{0.8f, 0, 0, 8.0f, 0, 0};
  render(bitmap, page, &m, nullptr, FPDF_PRINTING);
  auto* data = static_cast<std::uint8_t*>(
      f.get<decltype(FPDFBitmap_GetBuffer)>("FPDFBitmap_GetBuffer")(bitmap));
  const int stride = f.get<decltype(FPDFBitmap_GetStride)>("FPDFBitmap_GetStride")(bitmap);
  // The black bar is the bottom 100 points: the last 800 rows, in the second slice.
  EXPECT_EQ(data[100 * stride], 0xFF);
  // Just past row 32767, where the second slice takes over: the paper must still be white there.
  EXPECT_EQ(data[32800 * stride], 0xFF);
  EXPECT_EQ(data[39150 * stride], 0xFF);
  // The bar begins at row 40000 - 800 = 39200, so row 39150 is still paper and row 39250 is black.
  // A slice drawn at the wrong offset would move this edge.
  EXPECT_EQ(data[39250 * stride], 0x00);
  EXPECT_EQ(data[39999 * stride + 4], 0x00);
  // Byte 3 is the alpha of the first pixel, which stays opaque although the colour is black.
  EXPECT_EQ(data[39999 * stride + 3], 0xFF);
  destroy(bitmap);
}

TEST_F(FpdfRender, LoadErrors) {
  std::string garbage = "not a pdf at all, just words\n";
  MemoryDocument text(garbage);
  EXPECT_EQ(load(&text.access, nullptr), nullptr);
  // Asked for straight after the failed load, since each load in this test is meant to leave a
  // different code.
  EXPECT_EQ(last_error(), static_cast<unsigned long>(FPDF_ERR_FORMAT));

  MemoryDocument pdf(hub::testing::make_pdf(1, 100, 100));
  // The bytes are a good PDF and the length is right, but each read now reports failure. The error
  // must therefore blame the file access and not the format.
  pdf.access.m_GetBlock = [](void*, unsigned long, unsigned char*, unsigned long) { return 0; };
  EXPECT_EQ(load(&pdf.access, nullptr), nullptr);
  EXPECT_EQ(last_error(), static_cast<unsigned long>(FPDF_ERR_FILE));

  MemoryDocument locked(hub::testing::make_password_pdf());
  // A load without a password gets its own code. These loads return null, so there is no document
  // to close.
  EXPECT_EQ(load(&locked.access, nullptr), nullptr);
  EXPECT_EQ(last_error(), static_cast<unsigned long>(FPDF_ERR_PASSWORD));
}

}  // namespace
}  // namespace hub::print
