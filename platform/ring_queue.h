// A first-in, first-out queue over one growing array: once it has held as many items as it
// ever will at a time, pushing and popping never touch the heap again (a deque gives back
// and asks for a block every few dozen items). Not thread-safe; its owner locks.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  T& front() { return slots_[head_]; }

  // May throw std::bad_alloc when the array must grow; the queue is then unchanged.
  void push_back(T item) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }

  // Moves the oldest item out; the queue must not be empty.
  T pop_front() {
    T item = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }

 private:
  void grow() {
    std::vector<T> larger(slots_.empty() ? 16 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};
