/*
 * Settles which set of converter loops runs: the build fixes the candidates, the CPU is asked only
 * about AVX2 with FMA, and kernelsFor() maps a path to its function table.
 */
#include "platform/convert/kernel_path.h"

#include "platform/convert/converter_kernels.h"

namespace {

#if defined(__x86_64__)
bool cpuHasAvx2Fma() {
  // libgcc's check includes the operating system's consent to save the wide registers.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
