// CoreMedia internals shared with the fixtures: sample buffers, audio format descriptions
// and the block buffers that hand out audio bytes.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace macos_sim {

using AudioBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The audio of a sample buffer: one block of bytes cut into AudioBuffers, and what the
// scenario makes the buffer list call answer.
struct SampleAudio {
  struct Slice {
    size_t offset = 0;
    size_t size = 0;
    uint32_t channels = 0;
  };
  AudioBytes bytes;
  std::vector<Slice> buffers;
  OSStatus list_status = 0;
  std::optional<uint32_t> number_buffers;
};

struct SampleBuffer {
  // Retains `image` and `format` (either may be null) until dealloc.
  SampleBuffer(bool is_ready, CMTime time, CMItemCount samples, CVImageBufferRef image,
               CMFormatDescriptionRef format, std::optional<SampleAudio> sample_audio);
  ~SampleBuffer();
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  const bool ready;
  const CMTime pts;
  const CMItemCount sample_count;
  const CVImageBufferRef image_buffer;
  const CMFormatDescriptionRef format_description;
  const std::optional<SampleAudio> audio;
};

struct FormatDescription {
  AudioStreamBasicDescription stream;
};

struct BlockBuffer {
  AudioBytes bytes;
};

// A new sample buffer (+1).
CMSampleBufferRef create_sample_buffer(bool ready, CMTime pts, CMItemCount samples,
                                       CVImageBufferRef image, CMFormatDescriptionRef format,
                                       std::optional<SampleAudio> audio);
// A new audio format description (+1).
CMFormatDescriptionRef create_audio_format_description(const AudioStreamBasicDescription& stream);

}  // namespace macos_sim
