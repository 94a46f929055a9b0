// A small cache of freed memory blocks, one per thread, in front of the heap.
//
// The capture queue makes and releases the same few buffers for every fragment of audio
// the backend delivers: an input buffer with its format, an output buffer, their
// bookkeeping. Asking the heap for them each time costs a lock-free but branchy trip
// through malloc, and now and then a trim or a page fault; handing the last freed block of
// the same size class straight back costs a few instructions. A block may be freed on
// another thread than the one that took it: it then simply joins that thread's cache.
//
// Blocks are grouped in power-of-two size classes from 16 bytes to 1 MiB; larger requests
// go straight to the heap. Each class keeps at most kBlocksPerClass blocks, so what a
// thread holds stays bounded however its buffer sizes change. Each thread's cache is its
// own: no locks; it is emptied when the thread ends.
#pragma once

#include <cstddef>
#include <new>

namespace block_cache {

inline constexpr std::size_t kBlocksPerClass = 4;

// Memory for `bytes` bytes (any count, 0 included), aligned for any ordinary type, or null
// when the heap has none. Not zeroed.
void* take(std::size_t bytes) noexcept;
// Gives back a block from take() with the same `bytes`. Null is ignored.
void give(void* block, std::size_t bytes) noexcept;

// A standard allocator over the cache, for the containers and shared objects that a
// buffer is made of.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* block = take(count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t count) noexcept { give(block, count * sizeof(T)); }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
};

}  // namespace block_cache
