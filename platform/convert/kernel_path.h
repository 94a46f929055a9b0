// The instruction sets the converter's inner loops come in. Every build has the portable
// loops; x86-64 builds add SSE2 (always runnable there) and AVX2 with FMA, taken only when
// the CPU reports both at run time, so one binary runs on any x86-64; arm64 builds add
// NEON, which every arm64 processor has.
#pragma once

#include <vector>

enum class KernelPath { kPortable, kSse2, kAvx2Fma, kNeon };

// The paths this build has and this CPU can run, slowest first; never empty.
std::vector<KernelPath> runnableKernelPaths();
// The last of runnableKernelPaths(): what the program uses.
KernelPath fastestKernelPath();
const char* kernelPathName(KernelPath path);
