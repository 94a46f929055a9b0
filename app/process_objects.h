// The three process-wide objects. Created once by runProgram() on the main thread before
// any other thread of the program exists, never replaced or destroyed; afterwards every
// thread reads them without a lock.
#pragma once

#include "platform/audio_format.h"
#include "platform/file_handle.h"

class Capturer;

extern const AudioFormat* outFormat;     // 16000 Hz, 1 channel, s16, interleaved
extern const FileHandle* stdoutHandle;   // PCM goes here and nowhere else
extern Capturer* cap;                    // the one capture object
