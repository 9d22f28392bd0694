#pragma once
// Temporary PDFs of document jobs: written whole, exclusively and 0600, into a private 0700
// directory of this user, and deleted only from there. Error texts are the OS cause only;
// callers add their step prefix.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"

namespace hub::print {

// "$XDG_RUNTIME_DIR/ternvale-hub" when that variable is an absolute path, else
// "<system temp dir>/ternvale-hub-<uid>"; created 0700 when missing. An existing one must be
// a real directory (no link) of this user, closed to group and others; it is never repaired.
std::expected<std::filesystem::path, std::string> document_temp_dir();

// A new file "{name_prefix}-{ns since the epoch}-{32 hex digits of a UUID v4}.pdf" in that
// directory holding `bytes`; it appears complete or not at all.
std::expected<std::filesystem::path, std::string> write_temp_document(
    std::string_view bytes, std::string_view name_prefix = "ternvale-hub-doc");

// Deletes the file when it sits directly in the private directory; anything else is left
// alone. True when a file was deleted.
bool remove_temp_document(const std::filesystem::path& path);

// remove_temp_document after `delay` on `clock`, as a task of its own on `ex`; the handle may be
// dropped. `clock` must outlive the task. Failures are ignored.
rt::Task remove_temp_document_later(const boost::asio::any_io_executor& ex,
                                    std::filesystem::path path, rt::Clock& clock,
                                    rt::Clock::duration delay = std::chrono::seconds(300));

}  // namespace hub::print
