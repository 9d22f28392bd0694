#pragma once
// Fixed-size slots for small records that live long, handed out from large blocks so that they
// sit together: made from the general heap one at a time while many short-lived blocks come and
// go around them, each one would keep a page of freed memory from going back to the system.
#include <cstddef>
#include <mutex>
#include <vector>

namespace hub::rt {

class DenseSlots {
 public:
  // Slots of `size` bytes aligned to `align`, `per_block` of them to a block.
  DenseSlots(std::size_t size, std::size_t align, std::size_t per_block = 256);
  DenseSlots(const DenseSlots&) = delete;
  DenseSlots& operator=(const DenseSlots&) = delete;
  ~DenseSlots();

  // A free slot; a slot given back is taken again before a new block is made. Any thread.
  void* take();
  void give(void* slot);

  // Slots handed out so far (taken again included), and blocks made.
  std::size_t taken() const;
  std::size_t blocks() const;

 private:
  struct Free {
    Free* next;
  };
  const std::size_t stride_;
  const std::size_t align_;
  const std::size_t per_block_;
  mutable std::mutex mu_;
  Free* free_ = nullptr;
  std::vector<std::byte*> blocks_;
  std::size_t fresh_ = 0;  // slots of the newest block not yet handed out
  std::size_t taken_ = 0;
};

// The slots of the reactor's per-descriptor states, shared by every io_context: the reactor
// keeps one state for each descriptor it ever had open at once, for good.
DenseSlots& reactor_descriptor_slots();

}  // namespace hub::rt
