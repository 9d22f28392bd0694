#pragma once
// The device backend a layer uses for the whole process: the one installed last, else the
// layer's own default. Any thread.
#include <memory>
#include <mutex>
#include <utility>

namespace hub::platform {

template <class Backend>
class InstalledBackend {
 public:
  using Fallback = std::shared_ptr<Backend> (*)();
  explicit InstalledBackend(Fallback fallback) : fallback_(fallback) {}

  std::shared_ptr<Backend> get() {
    {
      std::lock_guard lock(mu_);
      if (installed_) return installed_;
    }
    return fallback_();
  }
  // nullptr goes back to the default.
  void set(std::shared_ptr<Backend> b) {
    std::lock_guard lock(mu_);
    installed_ = std::move(b);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Backend> installed_;
  Fallback fallback_;
};

}  // namespace hub::platform
