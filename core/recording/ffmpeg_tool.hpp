#pragma once
// Which ffmpeg executable every ffmpeg run uses: TERNVALE_FFMPEG, beside the program, the first
// PATH hit, then the fixed install folders; each candidate probed with "-version".
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/clock.hpp"
#include "core/rt/process.hpp"

namespace hub::recording {

// What the lookup reads of the machine; tests inject their own.
struct ToolLookupEnv {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<bool(const std::filesystem::path&)> is_file;
  // The folder of the running executable; none when it cannot be found.
  std::optional<std::filesystem::path> program_dir;
  std::vector<std::filesystem::path> fixed_paths;
};

// The environment, the file system and /proc/self/exe of this process.
ToolLookupEnv system_tool_env();

// "resources/ffmpeg" and "ffmpeg" in the program folder, not tested for existence.
std::vector<std::filesystem::path> local_ffmpeg_paths(const ToolLookupEnv& env);

// Existing candidate files in search order, without repeats.
std::vector<std::filesystem::path> ffmpeg_candidates(const ToolLookupEnv& env = system_tool_env());

// PATH entries split at ":" (empty entries kept).
std::vector<std::string> split_search_path(std::string_view path);
// The Windows rules: ";" separates, double quotes toggle a stretch where ";" belongs to the
// entry and are dropped; empty entries kept.
std::vector<std::string> split_windows_search_path(std::string_view path);

// Each path as "path:hit" or "path:miss", joined with ",".
std::string format_candidate_paths(std::span<const std::filesystem::path> paths,
                                   const ToolLookupEnv& env);

// "bundled[<local paths marked>] candidates[<candidates or none>]".
std::string describe_ffmpeg_candidates(const ToolLookupEnv& env = system_tool_env());

// How long a "-version" probe may take before the candidate counts as not working.
inline constexpr std::chrono::seconds kProbeLimit{10};

// The first candidate whose "-version" run exits with 0 within kProbeLimit.
boost::asio::awaitable<std::optional<std::filesystem::path>> find_working_ffmpeg();

// The same lookup for supervised runs, which start ffmpeg again after every end: what one
// probe found is kept, process-wide, while the candidates stay the same files (path, size,
// modification time, inode), so that a restart costs a few stats rather than a "-version" run;
// lookups that meet a probe under way wait for its answer. A failed lookup is not kept.
boost::asio::awaitable<std::optional<std::filesystem::path>> find_kept_working_ffmpeg();
// A run of the kept ffmpeg failed to start (it could not be spawned, or ended at once): the
// next kept lookup probes again.
void distrust_kept_ffmpeg();

// Why a tool run gave no exit status.
struct ToolRunFailure {
  bool timed_out = false;  // killed at the limit
  std::string text;        // the cause when it could not be started
};

// Runs argv (stdin, stdout and stderr to /dev/null) and waits for it, at most `limit`: then the
// child is killed, so one hung ffmpeg cannot stall the work queued behind it.
boost::asio::awaitable<std::expected<rt::ExitStatus, ToolRunFailure>> run_tool_within(
    std::vector<std::string> argv, rt::Clock::duration limit,
    rt::Clock& clock = rt::system_clock());

}  // namespace hub::recording
