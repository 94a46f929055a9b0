// The three process-wide objects. Created once by runProgram() on the main thread before
// any other thread of the program exists, never replaced or destroyed. Only app/ names
// them: the capture object gets the format and the handle as constructor arguments and
// passes them down to the audio path, so no folder below app/ reads a global. Every
// thread may use what it was handed without a lock, since nothing here changes afterwards.
#pragma once

#include "platform/audio_format.h"
#include "platform/file_handle.h"

class Capturer;

extern const AudioFormat* outFormat;     // 16000 Hz, 1 channel, s16, interleaved
extern const FileHandle* stdoutHandle;   // PCM goes here and nowhere else
extern Capturer* cap;                    // the one capture object
