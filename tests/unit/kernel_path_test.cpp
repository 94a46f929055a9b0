// The converter's choice of kernels against an independent account of the processor: the
// program asks cpuid itself, so here the compiler's own runtime check is the reference
// (libgcc's or compiler-rt's, which a Linux build links; not one a Mac may lack).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/convert/kernel_path.h"

namespace {

bool offers(KernelPath path) {
  const std::vector<KernelPath> paths = runnableKernelPaths();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TEST(KernelPaths, OfferedExactlyAsTheProcessorAllows) {
  EXPECT_TRUE(offers(KernelPath::kPortable));
#if defined(__x86_64__) && !defined(__APPLE__)
  EXPECT_TRUE(offers(KernelPath::kSse2));
  __builtin_cpu_init();
  const bool avx2Fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(offers(KernelPath::kAvx2Fma), avx2Fma);
  EXPECT_EQ(fastestKernelPath(), avx2Fma ? KernelPath::kAvx2Fma : KernelPath::kSse2);
#elif defined(__aarch64__)
  EXPECT_TRUE(offers(KernelPath::kNeon));
  EXPECT_EQ(fastestKernelPath(), KernelPath::kNeon);
#endif
}

}  // namespace
