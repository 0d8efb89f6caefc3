// CoreAudio's stream description and buffer lists.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// Plain C structs that describe an audio stream and point at its sample bytes; they own no memory
// themselves.
CF_EXTERN_C_BEGIN

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

typedef struct {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

typedef struct {
  UInt32 mNumberBuffers;
  // Variable-length tail: mNumberBuffers may exceed 1, so n buffers need offsetof(AudioBufferList,
  // mBuffers) + n * sizeof(AudioBuffer) bytes, and sizeof(AudioBufferList) has room for just one.
  AudioBuffer mBuffers[1];
} AudioBufferList;

enum {
  kAudioFormatLinearPCM = 0x6c70636d,  // 'lpcm'
};

enum {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsAlignedHigh = 1u << 4,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

CF_EXTERN_C_END
