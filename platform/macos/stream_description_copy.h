// AudioStreamBasicDescription → StreamDescription, field by field. A template over the
// record's type, so the macOS backend instantiates it with CoreAudio's struct and the tests
// on every platform with a record of the same fields: the one place the mapping is written.
#pragma once

#include "platform/stream_description.h"

namespace macos {

// Every field of StreamDescription from its namesake; mReserved (always 0) has none.
template <typename BasicDescription>
StreamDescription streamDescriptionFrom(const BasicDescription& basic) {
  StreamDescription description;
  description.mSampleRate = basic.mSampleRate;
  description.mFormatID = basic.mFormatID;
  description.mFormatFlags = basic.mFormatFlags;
  description.mBytesPerPacket = basic.mBytesPerPacket;
  description.mFramesPerPacket = basic.mFramesPerPacket;
  description.mBytesPerFrame = basic.mBytesPerFrame;
  description.mChannelsPerFrame = basic.mChannelsPerFrame;
  description.mBitsPerChannel = basic.mBitsPerChannel;
  return description;
}

}  // namespace macos
