/*
 * Hands out equal-sized slots cut from large blocks, with one mutex guarding the shared state.
 * Taking a slot tries the free list first, then the unused rest of the newest block, and only then
 * allocates. Blocks are released only by the destructor, so no slot may be used after it.
 */
#include "core/rt/dense_slots.hpp"

#include <algorithm>
#include <new>

namespace hub::rt {

namespace {

std::size_t rounded_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// Each slot must be able to hold a free-list link, and the stride keeps every slot aligned: size
// 20 with align 8 gives 24.
DenseSlots::DenseSlots(std::size_t size, std::size_t align, std::size_t per_block)
    : stride_(rounded_up(std::max(size, sizeof(Free)), std::max(align, alignof(Free)))),
      align_(std::max(align, alignof(Free))),
      per_block_(std::max<std::size_t>(per_block, 1)) {}

DenseSlots::~DenseSlots() {
  for (std::byte* b : blocks_) ::operator delete(b, std::align_val_t(align_));
}

void* DenseSlots::take() {
  std::lock_guard lk(mu_);
  if (free_ != nullptr) {
    Free* slot = free_;
    free_ = slot->next;
    ++taken_;
    return slot;
  }
  if (fresh_ == 0) {
    // Reserved first: the push cannot throw once the block is made.
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(
        static_cast<std::byte*>(::operator new(stride_* per_block_, std::align_val_t(align_))));
    fresh_ = per_block_;
  }
  --fresh_;
  ++taken_;
  // Slots go out in address order: with 256 per block, the first take leaves fresh_ at 255 and
  // yields index 0.
  return blocks_.back() + (per_block_ - 1 - fresh_) * stride_;
}

void DenseSlots::give(void* slot) {
  if (slot == nullptr) return;
  std::lock_guard lk(mu_);
  // The link overwrites the slot's own memory, so the object in it must already be destroyed. The
  // slot given back last is taken first.
  free_ = ::new (slot) Free{free_};
}

std::size_t DenseSlots::taken() const {
  std::lock_guard lk(mu_);
  return taken_;
}

std::size_t DenseSlots::blocks() const {
  std::lock_guard lk(mu_);
  return blocks_.size();
}

}  // namespace hub::rt
