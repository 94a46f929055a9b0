#include "platform/convert/kernel_path.h"

#include "platform/convert/converter_kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
// Asked of the processor itself (cpuid, xgetbv) rather than through
// __builtin_cpu_supports, whose table lives in the compiler's runtime (libgcc's or
// compiler-rt's __cpu_model), which Apple's toolchain does not promise to link.
bool cpuHasAvx2Fma() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kFma = 1u << 12, kOsSavesState = 1u << 27, kAvx = 1u << 28;
  if ((ecx & (kFma | kOsSavesState | kAvx)) != (kFma | kOsSavesState | kAvx)) return false;
  // The operating system must save the wide registers on a switch: XCR0's SSE and AVX bits.
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  static_cast<void>(xcr0High);
  if ((xcr0Low & 0x6u) != 0x6u) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
}
#endif

}  // namespace

std::vector<KernelPath> runnableKernelPaths() {
  std::vector<KernelPath> paths{KernelPath::kPortable};
#if defined(__x86_64__)
  paths.push_back(KernelPath::kSse2);  // part of every x86-64
  // Pushed after SSE2 because fastestKernelPath() takes the last element.
  if (cpuHasAvx2Fma()) paths.push_back(KernelPath::kAvx2Fma);
#endif
#if defined(__aarch64__)
  paths.push_back(KernelPath::kNeon);  // part of every arm64
#endif
  return paths;
}

KernelPath fastestKernelPath() {
  // Detected once, on the first call; back() is valid because the portable path is in every list.
  static const KernelPath fastest = runnableKernelPaths().back();
  return fastest;
}

const char* kernelPathName(KernelPath path) {
  switch (path) {
    case KernelPath::kPortable: return "portable";
    case KernelPath::kSse2: return "sse2";
    case KernelPath::kAvx2Fma: return "avx2+fma";
    case KernelPath::kNeon: return "neon";
  }
  return "?";
}

const ConverterKernels& kernelsFor(KernelPath path) {
#if defined(__x86_64__)
  if (path == KernelPath::kSse2) return kSse2Kernels;
  if (path == KernelPath::kAvx2Fma) return kAvx2FmaKernels;
#endif
#if defined(__aarch64__)
  if (path == KernelPath::kNeon) return kNeonKernels;
#endif
  (void)path;
  // A path this build lacks, such as kNeon on x86-64, also ends up here.
  return kPortableKernels;
}
