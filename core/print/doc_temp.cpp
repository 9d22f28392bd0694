/*
 * Keeps short-lived PDFs in one private per-user directory whose path is worked out afresh from
 * the environment on each call. Writing creates and checks that directory first; deleting
 * recomputes the path and compares it with the file's parent, so a file written under one
 * XDG_RUNTIME_DIR is refused after the variable changes. Delayed deletion is a sleep followed by
 * the same guarded delete.
 */
#include "core/print/doc_temp.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/base/tokens.hpp"
#include "core/platform/fs.hpp"

namespace hub::print {
namespace {

namespace fs = std::filesystem;

std::string os_cause(int err) { return std::generic_category().message(err); }

// Where the private directory is, without touching it.
fs::path private_dir_path() {
  // Unset, empty and relative values all fall through to the temp directory.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    return (fs::path(runtime) / "ternvale-hub").lexically_normal();
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // The user id keeps users of a shared temp directory apart. Normalising matters because deletion
  // compares paths as text.
  return fs::absolute(base / fmt::format("ternvale-hub-{}", ::geteuid()), ec).lexically_normal();
}

// Whole nanoseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t epoch_nanoseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(ns, 0);
}

std::string uuid_hex() {
  std::string id = base::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

boost::asio::awaitable<void> remove_after(fs::path path, rt::Clock& clock,
                                          rt::Clock::duration delay) {
  // A cancelled sleep arrives as system_error and must not escape the task.
  try {
    co_await clock.sleep(delay);
  } catch (const boost::system::system_error&) {
    // Cancelled (shutdown): the file stays, as it would after a crash.
    co_return;
  }
  remove_temp_document(path);
}

}  // namespace

std::expected<fs::path, std::string> document_temp_dir() {
  // An existing name is no failure here; the check below decides whether it may be used.
  const fs::path dir = private_dir_path();
  // mkdir first and check after: whatever won a race for the name must pass the same test.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_cause(errno));
  auto ok = platform::check_private_directory(dir);
  if (!ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<fs::path, std::string> write_temp_document(std::string_view bytes,
                                                         std::string_view name_prefix) {
  auto dir = document_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path =
      *dir / fmt::format("{}-{}-{}.pdf", name_prefix, epoch_nanoseconds(), uuid_hex());
  auto created = platform::create_file_exclusive(path, bytes, 0600);
  if (!created) return std::unexpected(created.error());
  // A false value without an error means the name was already taken, so it is reported as EEXIST.
  if (!*created) return std::unexpected(os_cause(EEXIST));
  return path;
}

bool remove_temp_document(const fs::path& path) {
  std::error_code ec;
  // Dots are resolved before the comparison: "<dir>/../x.pdf" loses the directory and is refused.
  // A trailing slash leaves no filename and is refused too.
  const fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec || !full.has_filename()) return false;
  const fs::path dir = private_dir_path();
  if (full.parent_path() != dir || !platform::check_private_directory(dir)) return false;
  // unlink removes a link itself, not its target; a file already gone gives false.
  return ::unlink(full.c_str()) == 0;
}

rt::Task remove_temp_document_later(const boost::asio::any_io_executor& ex, fs::path path,
                                    rt::Clock& clock, rt::Clock::duration delay) {
  return rt::spawn(rt::runtime_executor(ex), remove_after(std::move(path), clock, delay));
}

}  // namespace hub::print
