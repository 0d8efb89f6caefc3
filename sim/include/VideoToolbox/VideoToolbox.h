// VideoToolbox pixel-transfer and compression sessions.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <macos_sim/availability.h>

// Two independent kinds of session: pixel transfer copies one pixel buffer into another,
// converting as needed, and compression sets up a video encoder. Both are created through an out
// parameter, report failure as a nonzero OSStatus, and are ended by invalidating the session and
// then releasing the reference.
CF_EXTERN_C_BEGIN

typedef struct OpaqueVTPixelTransferSession* VTPixelTransferSessionRef;
typedef struct OpaqueVTCompressionSession* VTCompressionSessionRef;
typedef UInt32 VTEncodeInfoFlags;
// The first argument is the pointer given at session creation, the second the one given with the
// frame. The sample buffer can be null after an error or a dropped frame, so test it along with
// the status.
typedef void (*VTCompressionOutputCallback)(void* output_callback_ref_con,
                                            void* source_frame_ref_con, OSStatus status,
                                            VTEncodeInfoFlags info_flags,
                                            CMSampleBufferRef sample_buffer);

enum {
  kVTPropertyNotSupportedErr = -12900,
  kVTParameterErr = -12902,
  kVTInvalidSessionErr = -12903,
  kVTAllocationFailedErr = -12904,
  kVTPixelTransferNotSupportedErr = -12905,
  kVTCouldNotFindVideoEncoderErr = -12908,
  kVTVideoEncoderMalfunctionErr = -12912,
  kVTVideoEncoderNotAvailableNowErr = -12915,
};

OSStatus VTPixelTransferSessionCreate(CFAllocatorRef allocator,
                                      VTPixelTransferSessionRef* pixel_transfer_session_out)
    MACOS_SIM_AVAILABLE(10.8);
// The destination's own size and pixel format decide the scaling and conversion, so the caller
// allocates it beforehand.
OSStatus VTPixelTransferSessionTransferImage(VTPixelTransferSessionRef session,
                                             CVPixelBufferRef source_buffer,
                                             CVPixelBufferRef destination_buffer)
    MACOS_SIM_AVAILABLE(10.8);
void VTPixelTransferSessionInvalidate(VTPixelTransferSessionRef session) MACOS_SIM_AVAILABLE(10.8);

// With a true value, session creation fails when no hardware encoder can be used, instead of
// falling back to software.
extern const CFStringRef kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder
    MACOS_SIM_AVAILABLE(10.9);

OSStatus VTCompressionSessionCreate(CFAllocatorRef allocator, int32_t width, int32_t height,
                                    CMVideoCodecType codec_type,
                                    CFDictionaryRef encoder_specification,
                                    CFDictionaryRef source_image_buffer_attributes,
                                    CFAllocatorRef compressed_data_allocator,
                                    VTCompressionOutputCallback output_callback,
                                    void* output_callback_ref_con,
                                    VTCompressionSessionRef* compression_session_out)
    MACOS_SIM_AVAILABLE(10.8);
// Lets the encoder allocate its resources before the first frame; without this call that happens
// when the first frame is encoded.
OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session)
    MACOS_SIM_AVAILABLE(10.9);
void VTCompressionSessionInvalidate(VTCompressionSessionRef session) MACOS_SIM_AVAILABLE(10.8);

CF_EXTERN_C_END
