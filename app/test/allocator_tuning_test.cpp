// The hub's allocator settings, in a program built without the sanitizers (whose allocator
// replaces glibc's): blocks the size of a document's page bitmap go back to the system when
// freed, also after the first one, and busy threads share a few heaps.
#include "app/allocator_tuning.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// RssAnon of this process, KiB.
long anonymous_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The heaps glibc has made so far, as malloc_info lists them.
int heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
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

class AllocatorTuning : public ::testing::Test {
 protected:
  void SetUp() override { hub::app::tune_allocator(); }
};

TEST_F(AllocatorTuning, PageBitmapsGoBackToTheSystemAfterTheFirstOne) {
  const long before = anonymous_kib();
  ASSERT_GT(before, 0);
  // glibc left alone maps the first block, raises its threshold when it is freed, and keeps
  // every later one in its heap.
  for (int page = 0; page < 4; ++page) render_one_page();
  const long after = anonymous_kib();
  EXPECT_LT(after - before, static_cast<long>(kPageBytes / 1024 / 4))
      << "before " << before << " KiB, after " << after << " KiB";
}

TEST_F(AllocatorTuning, ThreadsAllocatingAtOnceShareTheHeaps) {
  constexpr int kThreads = 12;
  std::barrier all_holding(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each holds a block while the others allocate, so none can hand its heap on.
      void* volatile block = std::malloc(4096);
      all_holding.arrive_and_wait();
      std::free(block);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(heaps(), hub::app::kArenas);
}

}  // namespace
