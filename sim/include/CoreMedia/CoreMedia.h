// CoreMedia sample buffers, times, format descriptions and block buffers.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <macos_sim/availability.h>

// Read access to captured media samples: a sample buffer yields its readiness, timestamp and
// sample count, then an image buffer for video, or a format description and a buffer list for
// audio. The handles are opaque, and the Get calls return references the caller does not own.
CF_EXTERN_C_BEGIN

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;
typedef CFIndex CMItemCount;

enum {
  kCMTimeFlags_Valid = 1u << 0,
};

// Seconds are value / timescale, so value 3 at timescale 60 is 0.05 s. Without the valid flag the
// numbers mean nothing, so a zero-filled CMTime is invalid, not time zero.
typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;

typedef FourCharCode CMVideoCodecType;
enum {
  kCMVideoCodecType_H264 = 0x61766331,  // 'avc1'
  kCMVideoCodecType_HEVC = 0x68766331,  // 'hvc1'
};

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf) MACOS_SIM_AVAILABLE(10.7);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) MACOS_SIM_AVAILABLE(10.7);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) MACOS_SIM_AVAILABLE(10.7);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) MACOS_SIM_AVAILABLE(10.7);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf)
    MACOS_SIM_AVAILABLE(10.7);
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc) MACOS_SIM_AVAILABLE(10.7);
// The block buffer comes back retained and keeps the listed sample memory alive, so release it
// only after the last read.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sbuf, size_t* buffer_list_size_needed_out, AudioBufferList* buffer_list_out,
    size_t buffer_list_size, CFAllocatorRef block_buffer_structure_allocator,
    CFAllocatorRef block_buffer_block_allocator, uint32_t flags, CMBlockBufferRef* block_buffer_out)
    MACOS_SIM_AVAILABLE(10.7);

CF_EXTERN_C_END
