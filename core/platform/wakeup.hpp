#pragma once
// A flag a blocked reader can wait on beside its device: an eventfd that stays readable once
// raised. Raised from any thread; never lowered.
namespace hub::platform {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void raise();
  // -1 when the system gave no descriptor; waiters then fall back to time-outs.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace hub::platform
