// Media fixtures of the simulated macOS for native tests: pixel buffers, surfaces and sample
// buffers made directly, their pixels read back, failures injected into IOSurface, CoreVideo
// and VideoToolbox, and the compression-session scenario.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <VideoToolbox/VideoToolbox.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace macos_sim {

// A four-character code as written: fourcc("420v") ==
// kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange.
constexpr uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// CoreMedia's statuses of the audio buffer list call.
constexpr OSStatus SAMPLE_BUFFER_REQUIRED_PARAMETER_MISSING = -12731;
constexpr OSStatus SAMPLE_BUFFER_NOT_READY = -12733;
constexpr OSStatus SAMPLE_BUFFER_ARRAY_TOO_SMALL = -12737;
constexpr OSStatus SAMPLE_BUFFER_INVALID_MEDIA_TYPE = -12741;

struct PixelBufferSpec {
  OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  size_t width = 0;
  size_t height = 0;
  bool iosurface = true;    // backed by an IOSurface (else by memory of its own)
  bool lock_fails = false;  // CVPixelBufferLockBaseAddress answers kCVReturnError
  // What CVPixelBufferGetPlaneCount answers; absent: 2 for the 4:2:0 formats, 0 otherwise.
  std::optional<size_t> plane_count{};
  // The rows of each region (Y and CbCr, or the one packed region), tightly packed; empty:
  // the test pattern for `pattern_phase`.
  std::vector<std::vector<uint8_t>> planes{};
  uint32_t pattern_phase = 0;
};

// A new pixel buffer (+1), or null when the format and size cannot be laid out or `planes`
// does not match the layout. Fixture surfaces never count toward injected creation failures.
CVPixelBufferRef make_pixel_buffer(const PixelBufferSpec& spec);

// A new surface (+1) of `format` at the given size, made as CoreVideo makes one: with the plane
// info of that format (two planes for '420v' and '420f', none for the packed formats). Never
// subject to injected failures; null when the layout is refused.
IOSurfaceRef make_surface(OSType format, size_t width, size_t height);

enum class RenderRefusal { NoLiveStream, NoFreeSurface, LayoutRefused };

// A frame as the live stream `stream_id` renders it: a new pixel buffer (+1) like
// make_pixel_buffer's, over a free surface of the stream's pool (spec.iosurface is not read).
// The buffer holds an IOSurface use count of its surface while it lives; the surface is free
// again once nobody else retains it or holds a use count on it. NoFreeSurface while every
// surface of the pool is held.
std::expected<CVPixelBufferRef, RenderRefusal> render_stream_frame(int64_t stream_id,
                                                                   const PixelBufferSpec& spec);

// The rows of region `plane` (see PixelBufferSpec::planes), tightly packed, read without
// locking; empty when the buffer or the region does not exist.
std::vector<uint8_t> read_plane(CVPixelBufferRef buffer, size_t plane);
std::vector<uint8_t> read_surface_plane(IOSurfaceRef surface, size_t plane);

// The test pattern's bytes of each region for a format and size (what make_pixel_buffer
// writes when no planes are given).
std::vector<std::vector<uint8_t>> test_pattern(OSType format, size_t width, size_t height,
                                               uint32_t phase);

// How deeply a surface is locked right now (IOSurfaceLock minus IOSurfaceUnlock).
uint32_t surface_lock_depth(IOSurfaceRef surface);

struct VideoSampleSpec {
  CVPixelBufferRef image = nullptr;  // retained by the sample buffer; null: no image buffer
  CMTime pts{0, 60, kCMTimeFlags_Valid, 0};
  bool ready = true;
};

// A new video sample buffer (+1) holding one sample.
CMSampleBufferRef make_video_sample_buffer(const VideoSampleSpec& spec);

struct AudioSampleSpec {
  uint32_t frames = 1024;
  double sample_rate = 48000;
  uint32_t channels = 2;
  AudioFormatID format_id = kAudioFormatLinearPCM;
  AudioFormatFlags flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
  uint32_t bits_per_channel = 32;
  bool description = true;  // false: no format description at all
  // The bytes of each AudioBuffer; absent: default_audio_buffers(spec).
  std::optional<std::vector<std::vector<uint8_t>>> buffers{};
  OSStatus list_status = 0;                  // what the audio buffer list call answers
  std::optional<uint32_t> number_buffers{};  // reported mNumberBuffers, when not the real count
  CMTime pts{0, 48000, kCMTimeFlags_Valid, 0};
  bool ready = true;
};

// One buffer per channel when non-interleaved, else one; frames x (bits / 8) bytes per channel
// each, filled with a pattern.
std::vector<std::vector<uint8_t>> default_audio_buffers(const AudioSampleSpec& spec);

// A new audio sample buffer (+1) of spec.frames samples.
CMSampleBufferRef make_audio_sample_buffer(const AudioSampleSpec& spec);

// Failures injected into the platform calls; a field left empty keeps its current setting,
// and a status of 0 (or surface_create_nth 0) switches that failure off.
struct MediaFailures {
  std::optional<uint32_t> surface_create_nth{};   // the n-th IOSurfaceCreate from now answers null
  std::optional<kern_return_t> surface_lock{};    // every IOSurfaceLock answers this
  std::optional<kern_return_t> surface_unlock{};  // every IOSurfaceUnlock answers this
  std::optional<OSStatus> transfer_session_create{};
  std::optional<OSStatus> transfer{};
  std::optional<CVReturn> create_with_iosurface{};
};
void inject_failures(const MediaFailures& failures);

// Compression sessions: statuses per codec (absent: 0), and codecs whose creation answers 0
// without delivering a session.
struct CompressionScenario {
  std::map<CMVideoCodecType, OSStatus> create{};
  std::map<CMVideoCodecType, OSStatus> prepare{};
  std::set<CMVideoCodecType> no_session{};
};
void set_compression(const CompressionScenario& scenario);

struct CompressionRequest {
  CMVideoCodecType codec = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::optional<bool> require_hardware{};  // absent: the encoder specification had no such key
};
// Every VTCompressionSessionCreate since the last media_reset, in call order.
std::vector<CompressionRequest> compression_requests();

// Clears injected failures, the compression scenario and the recorded requests.
void media_reset();

}  // namespace macos_sim
