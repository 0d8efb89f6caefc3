// The fixtures of macos_sim/media.h: media objects made directly for tests.
#include <cstring>
#include <memory>

#include <macos_sim/media.h>

#include "core_media.h"
#include "core_video.h"
#include "iosurface.h"
#include "object.h"
#include "screen_capture_kit.h"

namespace macos_sim {
namespace {

// Bytes of pixels in one row, without the padding that bytes_per_row may add after them. Plane
// data in a spec or returned to a test uses these tight rows.
size_t row_bytes(const PlaneLayout& plane) {
  return plane.width * plane.bytes_per_element;
}

// Requires one entry per region and an exact byte count for each. write_regions copies without
// checking sizes, so this has to pass before it runs.
bool fits(const ImageLayout& layout, const std::vector<std::vector<uint8_t>>& planes) {
  if (planes.size() != layout.region_count()) return false;
  for (size_t r = 0; r < planes.size(); ++r) {
    const PlaneLayout& plane = layout.planes[r];
    if (planes[r].size() != row_bytes(plane) * plane.height) return false;
  }
  return true;
}

void write_regions(const PixelBuffer& buffer, const std::vector<std::vector<uint8_t>>& planes) {
  for (size_t r = 0; r < planes.size(); ++r) {
    const PlaneLayout& plane = buffer.layout.planes[r];
    const size_t bytes = row_bytes(plane);
    for (size_t y = 0; y < plane.height; ++y) {
      // The source rows lie tight and the destination rows bytes_per_row apart, so one copy of the
      // whole plane would shift each row after the first wherever there is padding.
      std::memcpy(buffer.region(r) + y * plane.bytes_per_row, planes[r].data() + y * bytes, bytes);
    }
  }
}

// The reverse of write_regions: padding is dropped, so the result compares equal to the plane data
// the region was filled with.
std::vector<uint8_t> read_region(const PlaneLayout& plane, const uint8_t* start) {
  const size_t bytes = row_bytes(plane);
  std::vector<uint8_t> rows(bytes * plane.height);
  for (size_t y = 0; y < plane.height; ++y) {
    std::memcpy(rows.data() + y * bytes, start + y * plane.bytes_per_row, bytes);
  }
  return rows;
}

// Keeps the low eight bits, so the patterns wrap instead of overflowing: 300 becomes 44.
uint8_t byte(size_t value) {
  return static_cast<uint8_t>(value & 0xFF);
}

bool non_interleaved(const AudioSampleSpec& spec) {
  return (spec.flags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// Rounds up to whole bytes: 16 bits give 23 / 8 = 2, and 20 bits give 27 / 8 = 3.
size_t bytes_per_sample(const AudioSampleSpec& spec) {
  return (spec.bits_per_channel + 7) / 8;
}

}  // namespace

namespace {

// Writes the test pattern of one region, row by row, `stride` bytes apart.
void write_pattern(const ImageLayout& layout, size_t region, uint8_t* start, size_t stride,
                   uint32_t phase) {
  const PlaneLayout& plane = layout.planes[region];
  for (size_t y = 0; y < plane.height; ++y) {
    uint8_t* row = start + y * stride;
    // First plane of a two-plane image, one byte per pixel: x = 3, y = 2 and phase 1 give 3 + 4 +
    // 1 = 8.
    if (layout.plane_count == 2 && region == 0) {
      for (size_t x = 0; x < plane.width; ++x) row[x] = byte(x + 2 * y + phase);
    } else if (layout.plane_count == 2) {
      // Second plane, where the width counts two-byte elements. At x = 1, y = 2 and phase 3 the
      // pair is 4 + 3 = 7 and 8 + 6 = 14.
      for (size_t x = 0; x < plane.width; ++x) {
        row[2 * x] = byte(4 * x + phase);
        row[2 * x + 1] = byte(4 * y + 2 * phase);
      }
    } else if (layout.pixel_format == kCVPixelFormatType_32BGRA) {
      // Blue follows the column and green the row, both moved by the phase. Red depends on
      // position alone, and alpha stays opaque.
      for (size_t x = 0; x < plane.width; ++x) {
        row[4 * x] = byte(x + phase);
        row[4 * x + 1] = byte(y + phase);
        row[4 * x + 2] = byte(x ^ y);
        row[4 * x + 3] = 0xFF;
      }
    } else {
      for (size_t i = 0; i < row_bytes(plane); ++i) row[i] = byte(i + y + phase);
    }
  }
}

}  // namespace

// Gives the bytes that read_plane returns for a buffer filled with the pattern of the same format,
// size and phase, since both come from write_pattern and neither includes padding. A layout that
// image_layout refuses gives an empty list.
std::vector<std::vector<uint8_t>> test_pattern(OSType format, size_t width, size_t height,
                                               uint32_t phase) {
  auto layout = image_layout(format, width, height);
  if (!layout) return {};
  std::vector<std::vector<uint8_t>> planes(layout->region_count());
  for (size_t r = 0; r < planes.size(); ++r) {
    const size_t bytes = row_bytes(layout->planes[r]);
    planes[r].resize(bytes * layout->planes[r].height);
    write_pattern(*layout, r, planes[r].data(), bytes, phase);
  }
  return planes;
}

namespace {

// Writes the requested bytes, or the test pattern, into a new buffer.
void fill(const PixelBuffer& pixels, const PixelBufferSpec& spec) {
  // Planes given here have already passed fits in both callers; an empty list selects the pattern.
  if (!spec.planes.empty()) {
    write_regions(pixels, spec.planes);
    return;
  }
  // Straight into the buffer: generators make a full frame this way at their frame rate.
  for (size_t r = 0; r < pixels.layout.region_count(); ++r) {
    write_pattern(pixels.layout, r, pixels.region(r), pixels.layout.planes[r].bytes_per_row,
                  spec.pattern_phase);
  }
}

}  // namespace

CVPixelBufferRef make_pixel_buffer(const PixelBufferSpec& spec) {
  auto layout = image_layout(spec.format, spec.width, spec.height);
  if (!layout) return nullptr;
  // Checked before anything is created, so a refusal leaves nothing to release.
  if (!spec.planes.empty() && !fits(*layout, spec.planes)) return nullptr;
  CVPixelBufferRef buffer =
      create_pixel_buffer(*layout, spec.iosurface, spec.plane_count, spec.lock_fails);
  if (buffer == nullptr) return nullptr;
  // The pixels are written through region() without locking the base address, so a buffer set to
  // fail its locks is still filled.
  fill(*pixel_buffer_of(buffer), spec);
  return buffer;
}

// Refusals are decided in order: the stream, then the layout and planes, then a free surface. A
// spec that is wrong in several ways reports the first of these.
std::expected<CVPixelBufferRef, RenderRefusal> render_stream_frame(int64_t stream_id,
                                                                   const PixelBufferSpec& spec) {
  std::shared_ptr<SurfacePool> pool = stream_surfaces(stream_id);
  if (pool == nullptr) return std::unexpected(RenderRefusal::NoLiveStream);
  auto layout = image_layout(spec.format, spec.width, spec.height);
  if (!layout || (!spec.planes.empty() && !fits(*layout, spec.planes))) {
    return std::unexpected(RenderRefusal::LayoutRefused);
  }
  // Taken only after the spec has been accepted, so a refused layout does not use up one of the
  // pool's surfaces.
  IOSurfaceRef surface = pool->take(*layout);
  if (surface == nullptr) return std::unexpected(RenderRefusal::NoFreeSurface);
  CVPixelBufferRef buffer = create_pool_pixel_buffer(surface, spec.plane_count, spec.lock_fails);
  release(surface);  // the pixel buffer holds its own reference
  if (buffer == nullptr) return std::unexpected(RenderRefusal::LayoutRefused);
  fill(*pixel_buffer_of(buffer), spec);
  return buffer;
}

IOSurfaceRef make_surface(OSType format, size_t width, size_t height) {
  auto layout = image_layout(format, width, height);
  return layout ? create_surface(*layout) : nullptr;
}

// Checks the index against the layout's regions and not the reported plane count, so an overridden
// count does not hide data from a test. No lock is needed, unlike with
// CVPixelBufferGetBaseAddress.
std::vector<uint8_t> read_plane(CVPixelBufferRef buffer, size_t plane) {
  PixelBuffer* pixels = pixel_buffer_of(buffer);
  if (pixels == nullptr || plane >= pixels->layout.region_count()) return {};
  return read_region(pixels->layout.planes[plane], pixels->region(plane));
}

std::vector<uint8_t> read_surface_plane(IOSurfaceRef surface, size_t plane) {
  Surface* backing = surface_of(surface);
  if (backing == nullptr || plane >= backing->layout.region_count()) return {};
  return read_region(backing->layout.planes[plane], backing->region(plane));
}

uint32_t surface_lock_depth(IOSurfaceRef surface) {
  Surface* backing = surface_of(surface);
  if (backing == nullptr) return 0;
  // Holding the mutex makes both counters come from the same moment.
  std::lock_guard guard(backing->lock_mutex);
  return backing->read_only_locks + backing->read_write_locks;
}

// One sample with no format description and no audio. The sample buffer retains the image, so the
// caller still owns its own reference.
CMSampleBufferRef make_video_sample_buffer(const VideoSampleSpec& spec) {
  return create_sample_buffer(spec.ready, spec.pts, 1, spec.image, nullptr, std::nullopt);
}

// Interleaved audio shares one buffer; non-interleaved audio has one per channel. For 480 frames
// of 32-bit stereo that is one buffer of 480 * 2 * 4 = 3840 bytes, or two of 1920.
std::vector<std::vector<uint8_t>> default_audio_buffers(const AudioSampleSpec& spec) {
  const size_t buffer_count = non_interleaved(spec) ? spec.channels : 1;
  const size_t channels_per_buffer = non_interleaved(spec) ? 1 : spec.channels;
  const size_t size = size_t{spec.frames} * channels_per_buffer * bytes_per_sample(spec);
  std::vector<std::vector<uint8_t>> buffers(buffer_count, std::vector<uint8_t>(size));
  for (size_t b = 0; b < buffer_count; ++b) {
    // The 31 per buffer sets the channels apart: buffer 0 starts 1, 8, 15 and buffer 1 starts 32,
    // 39, 46.
    for (size_t i = 0; i < size; ++i) buffers[b][i] = byte(i * 7 + b * 31 + 1);
  }
  return buffers;
}

CMSampleBufferRef make_audio_sample_buffer(const AudioSampleSpec& spec) {
  // Buffers named by the spec are used as they are, without comparing their sizes to the frame
  // count, so a test can make the two disagree.
  const auto buffers = spec.buffers ? *spec.buffers : default_audio_buffers(spec);
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  SampleAudio audio;
  for (const auto& buffer : buffers) {
    // The slice is recorded before its bytes are appended, because the block's size at that point
    // is the slice's offset. Two buffers of 1920 bytes get offsets 0 and 1920.
    audio.buffers.push_back(SampleAudio::Slice{bytes->size(), buffer.size(),
                                               non_interleaved(spec) ? 1 : spec.channels});
    bytes->insert(bytes->end(), buffer.begin(), buffer.end());
  }
  audio.bytes = std::move(bytes);
  audio.list_status = spec.list_status;
  audio.number_buffers = spec.number_buffers;

  CMFormatDescriptionRef description = nullptr;
  if (spec.description) {
    // In non-interleaved audio a frame covers one channel of one buffer: 32-bit stereo gives 4
    // bytes, against 8 when interleaved. A packet holds one frame, so the same number serves for
    // both sizes.
    const auto frame_bytes =
        static_cast<UInt32>(bytes_per_sample(spec) * (non_interleaved(spec) ? 1 : spec.channels));
    description = create_audio_format_description(
        AudioStreamBasicDescription{spec.sample_rate, spec.format_id, spec.flags, frame_bytes, 1,
                                    frame_bytes, spec.channels, spec.bits_per_channel, 0});
  }
  CMSampleBufferRef sample = create_sample_buffer(spec.ready, spec.pts, spec.frames, nullptr,
                                                  description, std::move(audio));
  // The sample buffer retained the description, so this drops only the reference from its
  // creation.
  release(description);
  return sample;
}

}  // namespace macos_sim
