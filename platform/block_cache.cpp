#include "platform/block_cache.h"

#include <array>
#include <bit>
#include <cstdlib>

namespace block_cache {
namespace {

constexpr std::size_t kSmallestClassBytes = 16;
constexpr std::size_t kLargestClassBytes = std::size_t{1} << 20;
constexpr std::size_t kClasses = std::bit_width(kLargestClassBytes / kSmallestClassBytes);

// The class a request falls in; kClasses for one too large to cache.
std::size_t classOf(std::size_t bytes) {
  if (bytes > kLargestClassBytes) return kClasses;
  if (bytes <= kSmallestClassBytes) return 0;
  return std::bit_width((bytes - 1) / kSmallestClassBytes);
}

std::size_t classBytes(std::size_t sizeClass) { return kSmallestClassBytes << sizeClass; }

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block goes to the heap, so that a buffer used after its
// release is still caught rather than quietly handed out again.
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif

// False once this thread's cache is gone (static objects released at exit): blocks then
// go straight to the heap. Trivially destructible, so it outlives the cache.
thread_local bool cacheAlive = false;

class ThreadCache {
 public:
  ThreadCache() { cacheAlive = true; }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() {
    cacheAlive = false;
    for (Shelf& shelf : shelves_) {
      for (std::size_t i = 0; i < shelf.count; ++i) std::free(shelf.blocks[i]);
    }
  }

  void* take(std::size_t sizeClass) {
    Shelf& shelf = shelves_[sizeClass];
    if (shelf.count > 0) return shelf.blocks[--shelf.count];
    return std::malloc(classBytes(sizeClass));
  }

  void give(void* block, std::size_t sizeClass) {
    Shelf& shelf = shelves_[sizeClass];
    if (shelf.count < kBlocksPerClass) {
      shelf.blocks[shelf.count++] = block;
      return;
    }
    std::free(block);
  }

 private:
  struct Shelf {
    std::array<void*, kBlocksPerClass> blocks{};
    std::size_t count = 0;
  };
  std::array<Shelf, kClasses> shelves_{};
};

// This thread's cache, made on first use; null once it is gone.
ThreadCache* threadCache() {
  thread_local bool made = false;
  if (made && !cacheAlive) return nullptr;
  made = true;
  thread_local ThreadCache cache;
  return &cache;
}

}  // namespace

void* take(std::size_t bytes) noexcept {
  const std::size_t sizeClass = classOf(bytes);
  if (!kCaching || sizeClass == kClasses) return std::malloc(bytes == 0 ? 1 : bytes);
  // Always a whole class: a block may end up on any thread's shelf for its class.
  ThreadCache* cache = threadCache();
  return cache != nullptr ? cache->take(sizeClass) : std::malloc(classBytes(sizeClass));
}

void give(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  const std::size_t sizeClass = classOf(bytes);
  ThreadCache* cache = kCaching && sizeClass != kClasses ? threadCache() : nullptr;
  if (cache == nullptr) return std::free(block);
  cache->give(block, sizeClass);
}

}  // namespace block_cache
