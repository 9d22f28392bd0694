// The hub's allocator setting, in a program built without the sanitizers (whose allocator
// replaces glibc's): blocks the size of a document's page bitmap go back to the system when
// freed, also after the first one.
#include "app/allocator_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// RssAnon of this process, KiB.
long anonymous_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// One 4x6 in page at 300 dpi, BGRA.
constexpr std::size_t kPageBytes = std::size_t{1200} * 1800 * 4;

// Allocates, touches and frees one page bitmap on a thread of its own, as the blocking pool
// renders pages; volatile keeps the compiler from dropping the pair.
void render_one_page() {
  std::thread([] {
    void* volatile block = std::malloc(kPageBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, kPageBytes);
    std::free(block);
  }).join();
}

TEST(AllocatorTuning, PageBitmapsGoBackToTheSystemAfterTheFirstOne) {
  hub::app::keep_big_blocks_mapped();
  const long before = anonymous_kib();
  ASSERT_GT(before, 0);
  // glibc left alone maps the first block, raises its threshold when it is freed, and keeps
  // every later one in its heap.
  for (int page = 0; page < 4; ++page) render_one_page();
  const long after = anonymous_kib();
  EXPECT_LT(after - before, static_cast<long>(kPageBytes / 1024 / 4))
      << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
