// The CoreMedia names platform/macos/ uses: sample buffers, their format descriptions and
// times. Sample buffers are CoreFoundation objects, outside ARC.
// developer.apple.com/documentation/coremedia/cmtime, cmtimeflags, cmtimemake(value:timescale:),
// cmsamplebufferdataisready(_:), cmsamplebuffergetformatdescription(_:),
// cmsamplebuffergetnumsamples(_:), cmsamplebuffergetpresentationtimestamp(_:),
// cmsamplebuffercopypcmdataintoaudiobufferlist(_:at:framecount:into:),
// cmaudioformatdescriptiongetstreambasicdescription(_:)
#pragma once

#include "../shim_base.h"
#include "../CoreAudioTypes/CoreAudioTypes.h"

#pragma clang assume_nonnull begin

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
enum : CMTimeFlags {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
};

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};
typedef struct CMTime CMTime;

typedef CFIndex CMItemCount;
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;

#ifdef __cplusplus
extern "C" {
#endif

CMTime CMTimeMake(int64_t value, int32_t timescale) SHIM_MACOS(10.7);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf) SHIM_MACOS(10.7);
CMFormatDescriptionRef _Nullable CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) SHIM_MACOS(10.7);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) SHIM_MACOS(10.7);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) SHIM_MACOS(10.7);
OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(CMSampleBufferRef sbuf, int32_t frameOffset,
                                                      int32_t numFrames, AudioBufferList* bufferList)
    SHIM_MACOS(10.9);
const AudioStreamBasicDescription* _Nullable CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc) SHIM_MACOS(10.7);

#ifdef __cplusplus
}
#endif

#pragma clang assume_nonnull end
