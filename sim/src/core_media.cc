/*
 * Builds sample buffer and audio format description objects and answers the CoreMedia C calls made
 * on them. The create functions wrap a C++ payload in a simulated object, and each C call turns
 * its reference back into that payload through a check of the exact class. A null reference or one
 * of another class therefore gets a neutral value or an error status. The getters return stored
 * values and borrowed pointers, while the audio buffer list call makes a new block buffer that its
 * caller has to release.
 */
#include "core_media.h"

#include <algorithm>
#include <cstddef>

#include <macos_sim/media.h>

#include "core_media_object.h"

namespace macos_sim {
namespace {

// The static obtains the class once, on first use. Creation and lookup share that one pointer,
// which is what lets payload_if compare classes for equality.
Class sample_buffer_class() {
  static const Class cls = sim_class<SampleBuffer>("CMSampleBuffer");
  return cls;
}

Class format_description_class() {
  static const Class cls = sim_class<FormatDescription>("CMFormatDescription");
  return cls;
}

Class block_buffer_class() {
  static const Class cls = sim_class<BlockBuffer>("CMBlockBuffer");
  return cls;
}

SampleBuffer* sample_buffer_of(CMSampleBufferRef buffer) {
  return payload_if<SampleBuffer>(buffer, sample_buffer_class());
}

// Bytes of an AudioBufferList with room for `buffers` entries (it always has room for one).
size_t buffer_list_size(size_t buffers) {
  // The header is measured by offsetof because sizeof(AudioBufferList) already includes one entry.
  // With 8-byte pointers the offset is 8 and an entry 16, so two buffers need 40 bytes, and zero
  // buffers need 24, the same as one.
  return offsetof(AudioBufferList, mBuffers) + std::max<size_t>(buffers, 1) * sizeof(AudioBuffer);
}

}  // namespace

SampleBuffer::SampleBuffer(bool is_ready, CMTime time, CMItemCount samples, CVImageBufferRef image,
                           CMFormatDescriptionRef format, std::optional<SampleAudio> sample_audio)
    : ready(is_ready),
      pts(time),
      sample_count(samples),
      image_buffer(reinterpret_cast<CVImageBufferRef>(retain(image))),
      format_description(reinterpret_cast<CMFormatDescriptionRef>(retain(format))),
      audio(std::move(sample_audio)) {}

// Balances the two retains of the constructor. The audio bytes have shared owners, so a block
// buffer handed out earlier keeps them alive after the sample is gone.
SampleBuffer::~SampleBuffer() {
  release(image_buffer);
  release(format_description);
}

CMSampleBufferRef create_sample_buffer(bool ready, CMTime pts, CMItemCount samples,
                                       CVImageBufferRef image, CMFormatDescriptionRef format,
                                       std::optional<SampleAudio> audio) {
  id object = make<SampleBuffer>(sample_buffer_class(), ready, pts, samples, image, format,
                                 std::move(audio));
  return reinterpret_cast<CMSampleBufferRef>(object);
}

// The description is copied into the payload, so the argument may be a temporary.
CMFormatDescriptionRef create_audio_format_description(const AudioStreamBasicDescription& stream) {
  id object = make<FormatDescription>(format_description_class(), stream);
  return reinterpret_cast<CMFormatDescriptionRef>(object);
}

}  // namespace macos_sim

using macos_sim::sample_buffer_of;
using macos_sim::SampleBuffer;

extern "C" {

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf) {
  SampleBuffer* sample = sample_buffer_of(sbuf);
  return sample != nullptr && sample->ready;
}

// The reference is borrowed: a caller that needs the image after the sample buffer is gone has to
// retain it.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) {
  SampleBuffer* sample = sample_buffer_of(sbuf);
  return sample == nullptr ? nullptr : sample->image_buffer;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
  SampleBuffer* sample = sample_buffer_of(sbuf);
  // The zero flags lack the valid bit, so a wrong reference reads as an invalid time rather than
  // as time zero.
  return sample == nullptr ? CMTime{0, 0, 0, 0} : sample->pts;
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) {
  SampleBuffer* sample = sample_buffer_of(sbuf);
  return sample == nullptr ? 0 : sample->sample_count;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
  SampleBuffer* sample = sample_buffer_of(sbuf);
  return sample == nullptr ? nullptr : sample->format_description;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc) {
  auto* description = macos_sim::payload_if<macos_sim::FormatDescription>(
      desc, macos_sim::format_description_class());
  // Points into the payload, so it lives only as long as the format description.
  return description == nullptr ? nullptr : &description->stream;
}

OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sbuf, size_t* buffer_list_size_needed_out, AudioBufferList* buffer_list_out,
    size_t buffer_list_size, CFAllocatorRef, CFAllocatorRef, uint32_t,
    CMBlockBufferRef* block_buffer_out) {
  // Cleared before any check, so an error return leaves no stale reference for the caller to
  // release.
  if (block_buffer_out != nullptr) *block_buffer_out = nullptr;
  SampleBuffer* sample = sample_buffer_of(sbuf);
  if (sample == nullptr) return macos_sim::SAMPLE_BUFFER_REQUIRED_PARAMETER_MISSING;
  if (!sample->audio) return macos_sim::SAMPLE_BUFFER_INVALID_MEDIA_TYPE;
  const macos_sim::SampleAudio& audio = *sample->audio;
  const size_t needed = macos_sim::buffer_list_size(audio.buffers.size());
  // Written ahead of the later checks, so a caller whose list is too small still learns the size
  // to allocate.
  if (buffer_list_size_needed_out != nullptr) *buffer_list_size_needed_out = needed;
  // A null list is a size query and ends here. It succeeds even for a sample that is not ready or
  // has an injected status, so such a failure shows up on the call that asks for the data.
  if (buffer_list_out == nullptr) {
    return buffer_list_size_needed_out != nullptr
               ? noErr
               : macos_sim::SAMPLE_BUFFER_REQUIRED_PARAMETER_MISSING;
  }
  if (audio.list_status != noErr) return audio.list_status;
  if (!sample->ready) return macos_sim::SAMPLE_BUFFER_NOT_READY;
  if (block_buffer_out == nullptr) return macos_sim::SAMPLE_BUFFER_REQUIRED_PARAMETER_MISSING;
  if (buffer_list_size < needed) return macos_sim::SAMPLE_BUFFER_ARRAY_TOO_SMALL;

  // The list points into a new block buffer that shares the sample's bytes, so the caller's
  // release of it is what keeps the live counts balanced.
  id block = macos_sim::make<macos_sim::BlockBuffer>(macos_sim::block_buffer_class(), audio.bytes);
  // No bytes are copied: lists taken from the same sample point at the same storage. The cast is
  // needed because mData is a plain void pointer.
  auto* base = const_cast<uint8_t*>(audio.bytes->data());
  for (size_t i = 0; i < audio.buffers.size(); ++i) {
    const auto& slice = audio.buffers[i];
    buffer_list_out->mBuffers[i].mNumberChannels = slice.channels;
    buffer_list_out->mBuffers[i].mDataByteSize = static_cast<UInt32>(slice.size);
    // An empty buffer gets null, since its offset is where the next slice or the end of the block
    // lies.
    buffer_list_out->mBuffers[i].mData = slice.size == 0 ? nullptr : base + slice.offset;
  }
  // The override changes only the reported count. The entries written and the size demanded follow
  // the real buffers.
  buffer_list_out->mNumberBuffers =
      audio.number_buffers.value_or(static_cast<UInt32>(audio.buffers.size()));
  *block_buffer_out = reinterpret_cast<CMBlockBufferRef>(block);
  return noErr;
}

}  // extern "C"
