#pragma once
// Whole-file reads and writes that never leave a half-written file behind, and the file test
// of the ffmpeg lookup. Error texts are the OS cause only; callers add their step prefix.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hub::platform {

// The whole content of a file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces the file's content through a sibling temp file renamed over it; on failure the old
// file is left as it was. The new file gets exactly `mode` (umask not applied).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0600);

// write_file_atomic that tells which step failed: writing the temp file or moving it over.
// Unsynced, the new content survives the process being killed but not a power cut (the file
// then holds the old or the new content).
struct ReplaceError {
  enum class Step { Write, Rename } step = Step::Write;
  std::string cause;
};
enum class Sync { Durable, Unsynced };
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode = 0600,
                                               Sync sync = Sync::Durable);

// fsync of the file at `path`; false when it cannot be opened or synced.
bool sync_file(const std::filesystem::path& path);

// Creates the file with `bytes` only if nothing exists at `path` (a dangling link counts as
// something); it appears complete or not at all. False when something was already there.
std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode = 0600);

// Removes what interrupted writes to `path` left: the regular files in its directory named
// like the temp files of write_file_atomic and create_file_exclusive. Links, directories and
// other names stay. The caller makes sure that no such write to `path` is in progress.
// Returns how many were removed; on an error the others are still tried.
std::expected<std::size_t, std::string> remove_stale_temp_files(const std::filesystem::path& path);

// Removes the leftover temp files of interrupted writes to any file of `dir` (names
// ".<name>.tmp-" and six letters or digits, regular files only). The caller makes sure that no
// write in `dir` is in progress. Returns how many were removed.
std::expected<std::size_t, std::string> remove_stale_temp_files_in(
    const std::filesystem::path& dir);

// Appends `bytes` to the file (created 0600 when missing), which must hold exactly
// `expected_size` bytes; `durable` syncs the data (and a new file's directory entry) before
// returning. On failure the file is cut back to `expected_size` as far as it can be.
std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::string_view bytes, std::uint64_t expected_size,
                                                bool durable);

// Creates the directory and its missing parents, each new one with mode 0700.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// Whether `dir` is this user's own directory, not a link, closed to group and others. The mode
// is checked, never changed: a loosened one means someone else has been at it.
std::expected<void, std::string> check_private_directory(const std::filesystem::path& dir);

// True exactly when the path, with links followed, names a regular file. Directories,
// FIFOs, sockets, devices, missing paths and dangling or looping links answer false.
bool is_existing_file(const std::filesystem::path& path);

// Bytes free to this user on the volume holding `path` (statvfs); none when it does not answer.
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);

}  // namespace hub::platform
