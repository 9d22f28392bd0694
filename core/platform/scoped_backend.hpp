#pragma once
// For tests: installs a process-wide device backend for a scope and puts the previous one
// back after.
#include <memory>
#include <utility>

namespace hub::platform {

template <class Backend, std::shared_ptr<Backend> (*Get)(), void (*Set)(std::shared_ptr<Backend>)>
class ScopedBackendOf {
 public:
  explicit ScopedBackendOf(std::shared_ptr<Backend> b) : previous_(Get()) { Set(std::move(b)); }
  ~ScopedBackendOf() { Set(previous_); }
  ScopedBackendOf(const ScopedBackendOf&) = delete;
  ScopedBackendOf& operator=(const ScopedBackendOf&) = delete;

 private:
  std::shared_ptr<Backend> previous_;
};

}  // namespace hub::platform
