/*
 * Implements pixel transfer and compression sessions behind VideoToolbox's C functions, with
 * libyuv doing the pixel work on the CPU. Each call turns the opaque handle back into its payload,
 * takes that payload's lock and tests the invalidated flag before going on. A transfer then picks
 * a BGRA or an NV12 path by the source's format and planes, and both paths write NV12. Compression
 * sessions encode nothing here: creation records what was asked for, and the results of creating
 * and preparing come from a scenario looked up by codec. The scenario can also make transfer calls
 * fail.
 */
#include "video_toolbox.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>

#include <cstdio>
#include <cstdlib>

#include "core_foundation.h"
#include "core_media_object.h"
#include "core_media_scenario.h"
#include "core_video.h"

namespace macos_sim {
namespace {

constexpr libyuv::FilterMode TRANSFER_FILTER = libyuv::kFilterBilinear;

// The static is initialised once, on the first call, even with several threads. Creation and every
// later handle lookup go through this function, so both use the same Class value.
Class transfer_session_class() {
  static const Class cls = sim_class<TransferSession>("VTPixelTransferSession");
  return cls;
}

Class compression_session_class() {
  static const Class cls = sim_class<CompressionSession>("VTCompressionSession");
  return cls;
}

int dimension(size_t value) {
  return static_cast<int>(value);
}

// Region 0 is the luma plane of an NV12 buffer or the pixels of a BGRA one, and region 1 is the
// interleaved chroma. Rows must be stepped by this stride and not by the width, since they may
// carry padding.
int stride(const PixelBuffer& buffer, size_t region) {
  return static_cast<int>(buffer.layout.planes[region].bytes_per_row);
}

// Whether the buffer's memory holds the planes its format needs: the transfer works from the
// planes a buffer has (over a surface, those its plane info described), never from its format.
bool has_nv12_planes(const PixelBuffer& buffer) {
  const ImageLayout& layout = buffer.layout;
  const PlaneLayout& luma = layout.planes[0];
  const PlaneLayout& chroma = layout.planes[1];
  // Chroma sizes round up, so that an odd last column or row still has a sample: a 5x3 image needs
  // at least 3x2 chroma elements of two bytes each.
  return layout.plane_count >= 2 && luma.bytes_per_element == 1 && luma.width >= layout.width &&
         luma.height >= layout.height && chroma.bytes_per_element == 2 &&
         chroma.width >= (layout.width + 1) / 2 && chroma.height >= (layout.height + 1) / 2;
}

bool has_bgra_pixels(const PixelBuffer& buffer) {
  const ImageLayout& layout = buffer.layout;
  const PlaneLayout& pixels = layout.planes[0];
  // A plane count of 0 marks a non-planar buffer, whose pixels are still described by planes[0].
  return layout.plane_count == 0 && pixels.bytes_per_element == 4 && pixels.width >= layout.width &&
         pixels.height >= layout.height;
}

// BGRA into NV12; a different size is scaled in BGRA first, into the session's scratch
// memory, so that the colour conversion runs once at the destination size.
OSStatus bgra_to_nv12(TransferSession& session, const PixelBuffer& from, const PixelBuffer& to) {
  const uint8_t* source = from.region(0);
  int source_stride = stride(from, 0);
  if (from.layout.width != to.layout.width || from.layout.height != to.layout.height) {
    // Scratch rows are packed at four bytes a pixel: a 640x360 destination gives a stride of 2560
    // and 921600 bytes. The resize must come before data() is read, as it can move the memory. The
    // scratch belongs to the session, so the caller has to hold the session's lock.
    const size_t scaled_stride = to.layout.width * 4;
    session.scratch.resize(scaled_stride * to.layout.height);
    if (libyuv::ARGBScale(source, source_stride, dimension(from.layout.width),
                          dimension(from.layout.height), session.scratch.data(),
                          static_cast<int>(scaled_stride), dimension(to.layout.width),
                          dimension(to.layout.height), TRANSFER_FILTER) != 0) {
      return kVTParameterErr;
    }
    source = session.scratch.data();
    source_stride = static_cast<int>(scaled_stride);
  }
  // libyuv names ARGB by its little-endian word, which lies in memory as B, G, R, A, so BGRA
  // buffers go in without swapping. By now the source has the destination's size, whichever branch
  // was taken.
  if (libyuv::ARGBToNV12(source, source_stride, to.region(0), stride(to, 0), to.region(1),
                         stride(to, 1), dimension(to.layout.width),
                         dimension(to.layout.height)) != 0) {
    return kVTParameterErr;
  }
  return noErr;
}

// The pixels of a 4:2:0 image: its luma size and its chroma size in CbCr pairs. A plane may
// be larger than the image (padding a surface's plane info allows); only the image is read.
struct Nv12Size {
  int width, height, chroma_width, chroma_height;
};

Nv12Size nv12_size(const ImageLayout& layout) {
  return {dimension(layout.width), dimension(layout.height), dimension((layout.width + 1) / 2),
          dimension((layout.height + 1) / 2)};
}

OSStatus nv12_to_nv12(const PixelBuffer& from, const PixelBuffer& to) {
  const Nv12Size source = nv12_size(from.layout);
  const Nv12Size target = nv12_size(to.layout);
  if (source.width == target.width && source.height == target.height) {
    // CopyPlane counts its width in bytes, hence the doubled chroma width below: a 5-pixel row has
    // 3 CbCr pairs, so 6 bytes. UVScale counts pairs and takes the chroma width as it is.
    libyuv::CopyPlane(from.region(0), stride(from, 0), to.region(0), stride(to, 0), target.width,
                      target.height);
    libyuv::CopyPlane(from.region(1), stride(from, 1), to.region(1), stride(to, 1),
                      target.chroma_width * 2, target.chroma_height);
    return noErr;
  }
  libyuv::ScalePlane(from.region(0), stride(from, 0), source.width, source.height, to.region(0),
                     stride(to, 0), target.width, target.height, TRANSFER_FILTER);
  if (libyuv::UVScale(from.region(1), stride(from, 1), source.chroma_width, source.chroma_height,
                      to.region(1), stride(to, 1), target.chroma_width, target.chroma_height,
                      TRANSFER_FILTER) != 0) {
    return kVTParameterErr;
  }
  return noErr;
}

// Has three outcomes: no value when there is no dictionary or the key is absent, true for
// kCFBooleanTrue, and false for any other value. This keeps "not asked" apart from "asked for
// false".
std::optional<bool> require_hardware(CFDictionaryRef encoder_specification) {
  if (encoder_specification == nullptr) return std::nullopt;
  // VideoToolbox keeps and merges the encoder's options as a dictionary of CF objects, retaining
  // and comparing its entries; one made without the CF type callbacks breaks that contract.
  if (!has_cf_type_callbacks(encoder_specification)) {
    std::fprintf(stderr,
                 "macos_sim: VTCompressionSessionCreate: the encoder specification must be made "
                 "with kCFTypeDictionaryKeyCallBacks and kCFTypeDictionaryValueCallBacks\n");
    std::abort();
  }
  const void* value = CFDictionaryGetValue(
      encoder_specification, kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
  if (value == nullptr) return std::nullopt;
  // Comparing pointers is enough because Core Foundation has a single true object.
  return value == kCFBooleanTrue;
}

}  // namespace

}  // namespace macos_sim

using macos_sim::CompressionSession;
using macos_sim::TransferSession;

// Built at run time during static initialisation, so another file's static initialiser cannot
// count on it being set yet.
const CFStringRef kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder =
    reinterpret_cast<CFStringRef>(macos_sim::immortal(CFStringCreateWithCString(
        kCFAllocatorDefault, "RequireHardwareAcceleratedVideoEncoder", kCFStringEncodingUTF8)));

// The session calls below leave a temporary in the caller's pool, as VideoToolbox's commonly
// do; the per-frame transfer does not, so the frame path pays nothing for it.
extern "C" {

OSStatus VTPixelTransferSessionCreate(CFAllocatorRef,
                                      VTPixelTransferSessionRef* pixel_transfer_session_out) {
  macos_sim::autorelease_temporary("VTPixelTransferSessionCreate");
  if (pixel_transfer_session_out == nullptr) return kVTParameterErr;
  *pixel_transfer_session_out = nullptr;
  // The output is already null here, so a caller that gets an injected error never sees a stale
  // handle.
  if (OSStatus injected = macos_sim::injected_transfer_session_create(); injected != noErr) {
    return injected;
  }
  id object = macos_sim::make<TransferSession>(macos_sim::transfer_session_class());
  *pixel_transfer_session_out = reinterpret_cast<VTPixelTransferSessionRef>(object);
  return noErr;
}

// Converts and scales straight between the two buffers' memory: neither buffer's lock state
// nor its surface's seed changes, as nothing of the caller's is locked on its behalf.
OSStatus VTPixelTransferSessionTransferImage(VTPixelTransferSessionRef session,
                                             CVPixelBufferRef source_buffer,
                                             CVPixelBufferRef destination_buffer) {
  auto* transfer =
      macos_sim::payload_if<TransferSession>(session, macos_sim::transfer_session_class());
  macos_sim::PixelBuffer* from = macos_sim::pixel_buffer_of(source_buffer);
  macos_sim::PixelBuffer* to = macos_sim::pixel_buffer_of(destination_buffer);
  // All three handles are checked before locking, because the lock lives inside the session's
  // payload.
  if (transfer == nullptr || from == nullptr || to == nullptr) return kVTParameterErr;
  // Held until the conversion returns: transfers on one session run one at a time, and an
  // invalidation waits instead of emptying the scratch while libyuv is using it.
  std::lock_guard guard(transfer->lock);
  // Tested ahead of the injected result, so an invalidated session reports kVTInvalidSessionErr
  // whatever the scenario says.
  if (transfer->invalidated) return kVTInvalidSessionErr;
  if (OSStatus injected = macos_sim::injected_transfer(); injected != noErr) return injected;
  // The destination must be NV12 in both format name and actual planes, because the conversions
  // write to regions 0 and 1 without checking again.
  if (!macos_sim::is_nv12(to->layout.pixel_format) || !macos_sim::has_nv12_planes(*to)) {
    return kVTPixelTransferNotSupportedErr;
  }
  if (from->layout.pixel_format == kCVPixelFormatType_32BGRA && macos_sim::has_bgra_pixels(*from)) {
    return macos_sim::bgra_to_nv12(*transfer, *from, *to);
  }
  if (macos_sim::is_nv12(from->layout.pixel_format) && macos_sim::has_nv12_planes(*from)) {
    return macos_sim::nv12_to_nv12(*from, *to);
  }
  return kVTPixelTransferNotSupportedErr;
}

void VTPixelTransferSessionInvalidate(VTPixelTransferSessionRef session) {
  macos_sim::autorelease_temporary("VTPixelTransferSessionInvalidate");
  auto* transfer =
      macos_sim::payload_if<TransferSession>(session, macos_sim::transfer_session_class());
  if (transfer == nullptr) return;
  std::lock_guard guard(transfer->lock);
  // The flag stays set for good, and the session object itself is not released here. Later
  // transfers find the flag under the same lock.
  transfer->invalidated = true;
  transfer->scratch = {};
}

OSStatus VTCompressionSessionCreate(CFAllocatorRef, int32_t width, int32_t height,
                                    CMVideoCodecType codec_type,
                                    CFDictionaryRef encoder_specification, CFDictionaryRef,
                                    CFAllocatorRef, VTCompressionOutputCallback, void*,
                                    VTCompressionSessionRef* compression_session_out) {
  macos_sim::autorelease_temporary("VTCompressionSessionCreate");
  // Recorded before the arguments are checked, so a request refused for its size, codec or null
  // output is still on record. require_hardware runs first, as part of building the record, and a
  // dictionary without the CF callbacks aborts there.
  macos_sim::record_compression_request(macos_sim::CompressionRequest{
      codec_type, width, height, macos_sim::require_hardware(encoder_specification)});
  if (compression_session_out == nullptr) return kVTParameterErr;
  *compression_session_out = nullptr;
  if (width <= 0 || height <= 0) return kVTParameterErr;
  if (codec_type != kCMVideoCodecType_H264 && codec_type != kCMVideoCodecType_HEVC) {
    return kVTCouldNotFindVideoEncoderErr;
  }
  const macos_sim::CompressionAnswer answer = macos_sim::compression_answer(codec_type);
  if (answer.create != noErr) return answer.create;
  // Here the call succeeds but the output stays null, so callers have to check the handle as well
  // as the status.
  if (answer.no_session) return noErr;
  // The codec is kept in the session so that preparing can look up the answer for it.
  id object =
      macos_sim::make<CompressionSession>(macos_sim::compression_session_class(), codec_type);
  *compression_session_out = reinterpret_cast<VTCompressionSessionRef>(object);
  return noErr;
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session) {
  macos_sim::autorelease_temporary("VTCompressionSessionPrepareToEncodeFrames");
  auto* compression =
      macos_sim::payload_if<CompressionSession>(session, macos_sim::compression_session_class());
  if (compression == nullptr) return kVTParameterErr;
  std::lock_guard guard(compression->lock);
  if (compression->invalidated) return kVTInvalidSessionErr;
  // The answer is looked up again on each call, not remembered from creation.
  return macos_sim::compression_answer(compression->codec).prepare;
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
  macos_sim::autorelease_temporary("VTCompressionSessionInvalidate");
  auto* compression =
      macos_sim::payload_if<CompressionSession>(session, macos_sim::compression_session_class());
  if (compression == nullptr) return;
  std::lock_guard guard(compression->lock);
  // Preparing this session from now on returns kVTInvalidSessionErr.
  compression->invalidated = true;
}

}  // extern "C"
