#pragma once
// Change notices of watched directories, read without blocking: which names of a directory were
// made, written, renamed or removed since the last read, or that a directory itself changed.
// Backed by inotify; a notice is queued by the call that made the change, so a read after that
// call returns sees it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace hub::platform {

class DirChanges {
 public:
  // One notice. `watch` is the directory's watch, or none when notices were lost and every
  // watched directory must be read again in full. An empty `name` is the directory itself:
  // it changed, moved or went, and its watch may be gone.
  struct Notice {
    std::optional<int> watch;
    std::string_view name;
    bool watch_gone = false;
  };

  // None when the system gives no change notices.
  static std::unique_ptr<DirChanges> open();
  ~DirChanges();
  DirChanges(const DirChanges&) = delete;
  DirChanges& operator=(const DirChanges&) = delete;

  // A watch on `dir`, the same one for the same directory however it is named; none when the
  // directory cannot be watched (missing, not a directory, or the system's limit reached).
  std::optional<int> watch(const std::filesystem::path& dir);
  void unwatch(int watch);
  // Every notice queued since the last read, in order.
  void read(const std::function<void(const Notice&)>& each);

 private:
  explicit DirChanges(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hub::platform
