// Making the converter on a chosen kernel path, so tests and benchmarks can run every path
// the machine has. The program itself goes through makeResamplingConverter(), which takes
// fastestKernelPath().
#pragma once

#include <memory>

#include "platform/audio_converter.h"
#include "platform/convert/kernel_path.h"

// As makeResamplingConverter(from, to); `path` must be one of runnableKernelPaths().
std::shared_ptr<AudioConverter> makeResamplingConverterOn(KernelPath path, const AudioFormat& from,
                                                          const AudioFormat& to);
