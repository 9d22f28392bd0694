/*
 * Finds an ffmpeg that really runs, and runs tools under a time limit. ffmpeg_candidates lists
 * existing files in order of preference, and a lookup takes the first that answers "-version".
 * find_kept_working_ffmpeg remembers that answer in a process-wide slot until a probed file
 * changes or distrust_kept_ffmpeg raises the trust generation, which callers do when a start or
 * run went badly. Probes go through run_tool_within, which tells a timeout from a failure to
 * start.
 */
#include "core/recording/ffmpeg_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdint>

#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/process.hpp"
#include "core/rt/rwlock.hpp"
#include "core/rt/timeout.hpp"

namespace hub::recording {

namespace fs = std::filesystem;

ToolLookupEnv system_tool_env() {
  ToolLookupEnv e;
  e.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  e.is_file = [](const fs::path& p) { return platform::is_existing_file(p); };
  std::error_code ec;
  // If the link cannot be read, program_dir stays unset and the bundled paths are left out.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) e.program_dir = exe.parent_path();
  e.fixed_paths = {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
  return e;
}

std::vector<fs::path> local_ffmpeg_paths(const ToolLookupEnv& env) {
  if (!env.program_dir) return {};
  return {*env.program_dir / "resources" / "ffmpeg", *env.program_dir / "ffmpeg"};
}

std::vector<std::string> split_search_path(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    const auto colon = path.find(':');
    out.emplace_back(path.substr(0, colon));
    // Must return before the prefix is removed: npos + 1 wraps to 0 and the loop would never end.
    // The path /a::/b gives /a, an empty entry and /b.
    if (colon == std::string_view::npos) return out;
    path.remove_prefix(colon + 1);
  }
}

// Quotes are dropped and shield the semicolons between them: "C:\a;b";D:\c gives C:\a;b and D:\c.
std::vector<std::string> split_windows_search_path(std::string_view path) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::vector<fs::path> ffmpeg_candidates(const ToolLookupEnv& env) {
  if (auto forced = env.env("TERNVALE_FFMPEG")) {
    // An override that exists is the sole candidate, so nothing else is tried if it does not run;
    // one that does not exist is ignored.
    if (env.is_file(*forced)) return {fs::path(*forced)};
  }
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    // A path reached twice, such as /usr/bin/ffmpeg through PATH and the fixed paths, keeps its
    // first place and is probed once.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const fs::path& p : local_ffmpeg_paths(env)) {
    if (env.is_file(p)) add(p);
  }
  for (const std::string& dir : split_search_path(env.env("PATH").value_or(""))) {
    // An empty entry is the working folder; "./" keeps the spawn from searching PATH again.
    const fs::path p = fs::path(dir.empty() ? "." : dir) / "ffmpeg";
    if (env.is_file(p)) {
      add(p);
      // Only the first match on PATH counts, as in a shell.
      break;
    }
  }
  for (const fs::path& p : env.fixed_paths) {
    if (env.is_file(p)) add(p);
  }
  return out;
}

std::string format_candidate_paths(std::span<const fs::path> paths, const ToolLookupEnv& env) {
  std::string out;
  for (const fs::path& p : paths) {
    if (!out.empty()) out += ',';
    out += p.string() + (env.is_file(p) ? ":hit" : ":miss");
  }
  return out;
}

std::string describe_ffmpeg_candidates(const ToolLookupEnv& env) {
  const auto local = local_ffmpeg_paths(env);
  std::string candidates;
  for (const fs::path& p : ffmpeg_candidates(env)) {
    if (!candidates.empty()) candidates += ',';
    candidates += p.string();
  }
  if (candidates.empty()) candidates = "none";
  return "bundled[" + format_candidate_paths(local, env) + "] candidates[" + candidates + "]";
}

namespace {
boost::asio::awaitable<bool> answers_version(fs::path candidate) {
  std::vector<std::string> argv = {candidate.string(), "-version"};
  auto run = co_await run_tool_within(std::move(argv), kProbeLimit);
  co_return run && run->success();
}
}  // namespace

boost::asio::awaitable<std::optional<fs::path>> find_working_ffmpeg() {
  for (const fs::path& candidate : ffmpeg_candidates()) {
    if (co_await answers_version(candidate)) co_return candidate;
  }
  co_return std::nullopt;
}

namespace {

// What identifies a candidate's file for the kept lookup.
struct FileId {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  // stat follows symlinks, so a link whose target is replaced counts as changed.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{p.string(),
                static_cast<std::uint64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino)};
}

// The candidates up to the working one, as they were when it was probed: a change of any of
// them (an earlier one may now work) calls for a new probe.
struct KeptLookup {
  std::vector<FileId> probed;
  std::uint64_t trust = 0;  // the trust generation it was found in
};

// Atomic and outside the lock, so distrust_kept_ffmpeg need not wait for a running probe.
std::atomic<std::uint64_t> g_trust{0};

rt::RwLock<std::optional<KeptLookup>>& kept_lookup() {
  // Never destroyed: a lookup may still wait on it while the process exits.
  static auto* lock = new rt::RwLock<std::optional<KeptLookup>>();
  return *lock;
}

bool still_valid(const KeptLookup& kept, const std::vector<fs::path>& candidates) {
  // Only the candidates up to the working one are compared, in order. With A failing and B kept, a
  // changed A or a new file before it ends the match; a new C after B does not.
  if (kept.trust != g_trust.load() || kept.probed.size() > candidates.size()) return false;
  for (std::size_t i = 0; i < kept.probed.size(); ++i) {
    const auto id = file_id(candidates[i]);
    if (!id || *id != kept.probed[i]) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<rt::ExitStatus, ToolRunFailure>> run_to_end(
    std::vector<std::string> argv) {
  rt::ProcessOptions o;
  o.argv = std::move(argv);
  o.err = rt::Stdio::Null;
  o.die_with_parent = true;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto child = rt::Process::spawn(ex, o);
  if (!child) co_return std::unexpected(ToolRunFailure{false, child.error().message});
  // Cancelled at the limit: the handle goes with this frame and kills the child.
  const rt::ExitStatus status = co_await child->wait();
  co_return status;
}
}  // namespace

boost::asio::awaitable<std::optional<fs::path>> find_kept_working_ffmpeg() {
  // Held across the probes, so callers arriving together wait for one round instead of each
  // starting children.
  auto kept = co_await kept_lookup().write();
  const std::vector<fs::path> candidates = ffmpeg_candidates();
  // The last probed entry is the one that worked, and a kept lookup has at least one entry, so the
  // index cannot wrap.
  if (*kept && still_valid(**kept, candidates)) co_return candidates[(*kept)->probed.size() - 1];
  kept->reset();
  // Read before probing: if it is 3 here and a distrust makes it 4 meanwhile, the result is kept
  // under 3 and the next call probes again.
  const std::uint64_t trust = g_trust.load();
  KeptLookup found{{}, trust};
  bool keepable = true;
  for (const fs::path& candidate : candidates) {
    // Taken before the probe: a file replaced while it runs is not taken for the one probed.
    const auto id = file_id(candidate);
    // A candidate that cannot be identified could not be compared later, so the answer is returned
    // but not kept.
    keepable = keepable && id.has_value();
    found.probed.push_back(id.value_or(FileId{}));
    if (co_await answers_version(candidate)) {
      if (keepable) *kept = std::move(found);
      co_return candidate;
    }
  }
  // Failure is not remembered, so an ffmpeg installed later is found by the next call.
  co_return std::nullopt;
}

void distrust_kept_ffmpeg() { g_trust.fetch_add(1); }

boost::asio::awaitable<std::expected<rt::ExitStatus, ToolRunFailure>> run_tool_within(
    std::vector<std::string> argv, rt::Clock::duration limit, rt::Clock& clock) {
  auto op = run_to_end(std::move(argv));
  auto limited = rt::with_timeout(std::move(op), limit, clock);
  auto done = co_await std::move(limited);
  // The outer result is the timeout, the inner one the tool's own; join_and_upload relies on
  // timed_out to tell them apart.
  if (!done) co_return std::unexpected(ToolRunFailure{true, {}});
  co_return std::move(*done);
}

}  // namespace hub::recording
