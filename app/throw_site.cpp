/*
 * Turns the stack of a terminating thread into one location string. prepare_throw_sites creates
 * the shared g_state that uncaught_throw_site depends on; while it is null the answer is kUnknown.
 * The walk fills a fixed array of frames through callbacks, and the search then starts at the
 * thrower's frame. Without HUB_HAVE_BACKTRACE the pair does no work and the answer is constant.
 */
#include "app/throw_site.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifdef HUB_HAVE_BACKTRACE
#include <backtrace.h>
#endif

namespace hub::app {

#ifdef HUB_HAVE_BACKTRACE
namespace {

constexpr std::string_view kUnknown = "未知";

struct Frame {
  std::string file;
  int line = 0;
  std::string symbol;
};

struct Walk {
  std::array<Frame, 64> frames;
  std::size_t count = 0;
};

backtrace_state* g_state = nullptr;

// Errors are dropped: a frame that cannot be resolved just keeps its empty file or symbol.
void ignore_error(void*, const char*, int) {}

void take_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) static_cast<Frame*>(data)->symbol = name;
}

int take_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* walk = static_cast<Walk*>(data);
  // A non-zero return ends the walk, so a stack deeper than 64 frames keeps its innermost ones.
  if (walk->count == walk->frames.size()) return 1;
  Frame& f = walk->frames[walk->count++];
  if (file != nullptr) f.file = std::filesystem::path(file).lexically_normal().string();
  f.line = line;
  if (function != nullptr) {
    f.symbol = function;
  } else {
    // No function name came with the frame, so the symbol table is asked, and take_symbol writes
    // the answer into this same frame.
    backtrace_syminfo(g_state, pc, &take_symbol, &ignore_error, &f);
  }
  return 0;
}

bool names(const Frame& f, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (f.symbol.find(p) != std::string::npos) return true;
  }
  return false;
}

// The first frame below the throw; without one (terminate from a noexcept frame), the first
// below the runtime's terminate.
std::size_t first_frame_of_thrower(const Walk& w) {
  for (std::size_t i = 0; i < w.count; ++i) {
    if (names(w.frames[i], {"__cxa_throw", "__cxa_rethrow", "rethrow_exception"})) return i + 1;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < w.count && i < 16; ++i) {
    // The last match wins: hits at 3 and 4 give 5. With no hit the search begins at frame 0.
    if (names(w.frames[i], {"_ZSt9terminatev", "__cxa_call_terminate"})) start = i + 1;
  }
  return start;
}

std::string demangled(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (text == nullptr) return symbol;
  std::string out(text);
  // __cxa_demangle allocates its result with malloc, so it is released with free once copied.
  std::free(text);
  return out;
}

}  // namespace

void prepare_throw_sites() {
  if (g_state == nullptr) g_state = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
}

std::string uncaught_throw_site() {
  if (g_state == nullptr) return std::string(kUnknown);
  Walk walk;
  backtrace_full(g_state, 0, &take_frame, &ignore_error, &walk);
  const std::size_t start = first_frame_of_thrower(walk);
  const Frame* any_file = nullptr;
  for (std::size_t i = start; i < walk.count; ++i) {
    const Frame& f = walk.frames[i];
    if (f.file.empty()) continue;
    // The library's own headers (an at() that threw) name no place of ours.
    if (!f.file.starts_with("/usr/")) return f.file + ":" + std::to_string(f.line) + ":0";
    // Keeps the innermost library frame as the fallback when no frame has a file outside /usr/.
    if (any_file == nullptr) any_file = &f;
  }
  if (any_file != nullptr) return any_file->file + ":" + std::to_string(any_file->line) + ":0";
  for (std::size_t i = start; i < walk.count; ++i) {
    if (!walk.frames[i].symbol.empty()) return demangled(walk.frames[i].symbol);
  }
  return std::string(kUnknown);
}

#else

void prepare_throw_sites() {}
std::string uncaught_throw_site() { return "未知"; }

#endif

}  // namespace hub::app
