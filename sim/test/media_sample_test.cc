/*
 * Exercises the simulator's CoreMedia samples and VideoToolbox sessions through the system's own C
 * calls. The sample tests build a buffer from a spec, read it back through CMSampleBuffer getters
 * and release it, while live_count tells whether references were kept and dropped as expected. The
 * session tests script results per codec, make the calls and then read the recorded requests. The
 * scripts, the request log and the live counts are shared state, so the fixture resets around its
 * tests. Session calls also need an autorelease pool in place; the death tests manage their own.
 */
#include <CoreMedia/CoreMedia.h>
#include <VideoToolbox/VideoToolbox.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <macos_sim/control.h>
#include <macos_sim/media.h>

#include "sim_test.h"

namespace macos_sim {
namespace {

// Room for eight buffers: what the capture addon hands to CoreMedia.
struct ListWithRoom {
  // On a 64-bit target the list header takes 8 bytes and an AudioBuffer 16, so eight buffers need
  // 8 + 8 * 16 = 136 bytes. These 144 bytes hold them, but not a ninth, which would need 152.
  static constexpr size_t SIZE = 144;
  alignas(AudioBufferList) unsigned char bytes[SIZE] = {};
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(bytes); }
};

// Resets on both sides of a test, so that neither a script left by earlier code nor one set here
// reaches another test. The pool is a member: it is in place before SetUp and goes away after
// TearDown, so the whole body can make session calls.
class MediaSampleTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  testing::ScopedPool pool_;
};

TEST_F(MediaSampleTest, VideoSampleRetainsItsImageBuffer) {
  CVPixelBufferRef image = make_pixel_buffer({.width = 64, .height = 32});
  // The time is 90000 ticks at 90000 per second, that is one second, with flags 1 marking it
  // valid. The last field makes the sample report that its data is not ready.
  CMSampleBufferRef sample = make_video_sample_buffer({image, CMTime{90000, 90000, 1, 0}, false});
  // Drops the test's own reference, so the count of 1 below can come only from the sample's. The
  // pointer stays usable for comparison until the sample is released.
  CVPixelBufferRelease(image);
  EXPECT_EQ(live_count("CVPixelBuffer"), 1);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), image);
  EXPECT_FALSE(CMSampleBufferDataIsReady(sample));
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 90000);
  EXPECT_EQ(CMSampleBufferGetNumSamples(sample), 1);
  EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), nullptr);
  ListWithRoom room;
  CMBlockBufferRef block = nullptr;
  // A sample that carries an image has no audio to list, so the call fails by media type even
  // though the room given is ample.
  EXPECT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
                sample, nullptr, room.list(), ListWithRoom::SIZE, nullptr, nullptr, 0, &block),
            SAMPLE_BUFFER_INVALID_MEDIA_TYPE);
  CFRelease(sample);
  EXPECT_EQ(live_count("CVPixelBuffer"), 0);
  EXPECT_EQ(live_count("CMSampleBuffer"), 0);

  // An empty spec gives a sample with no image that still counts as ready: readiness comes from
  // the spec, not from having an image.
  CMSampleBufferRef without_image = make_video_sample_buffer({});
  EXPECT_EQ(CMSampleBufferGetImageBuffer(without_image), nullptr);
  EXPECT_TRUE(CMSampleBufferDataIsReady(without_image));
  CFRelease(without_image);
}

TEST_F(MediaSampleTest, AudioListPointsIntoANewRetainedBlockBuffer) {
  AudioSampleSpec spec;  // 1024 frames of 48 kHz stereo float, one buffer per channel
  const auto buffers = default_audio_buffers(spec);
  ASSERT_EQ(buffers.size(), 2u);
  // 1024 frames of one 4-byte float channel make 4096 bytes in each of the two buffers.
  ASSERT_EQ(buffers[0].size(), 4096u);
  CMSampleBufferRef sample = make_audio_sample_buffer(spec);
  EXPECT_EQ(CMSampleBufferGetNumSamples(sample), 1024);

  const AudioStreamBasicDescription* stream =
      CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sample));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->mSampleRate, 48000);
  EXPECT_EQ(stream->mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(stream->mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved);
  EXPECT_EQ(stream->mChannelsPerFrame, 2u);
  EXPECT_EQ(stream->mBitsPerChannel, 32u);
  // With non-interleaved audio a frame is measured within one channel's buffer: 32 bits are 4
  // bytes, not 8 for the stereo pair.
  EXPECT_EQ(stream->mBytesPerFrame, 4u);

  ListWithRoom room;
  size_t needed = 0;
  CMBlockBufferRef block = nullptr;
  ASSERT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
                sample, &needed, room.list(), ListWithRoom::SIZE, kCFAllocatorDefault,
                kCFAllocatorDefault, 0, &block),
            noErr);
  // The size reported is what this list needs, not the room passed in: 8 + 2 * 16 = 40 bytes on a
  // 64-bit target, against 144 given.
  EXPECT_EQ(needed, offsetof(AudioBufferList, mBuffers) + 2 * sizeof(AudioBuffer));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(live_count("CMBlockBuffer"), 1);
  AudioBufferList* list = room.list();
  ASSERT_EQ(list->mNumberBuffers, 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list->mBuffers[i].mNumberChannels, 1u);
    ASSERT_EQ(list->mBuffers[i].mDataByteSize, 4096u);
    EXPECT_EQ(std::memcmp(list->mBuffers[i].mData, buffers[i].data(), 4096), 0);
  }
  // The bytes stay valid while the caller holds the block buffer, past the sample buffer.
  CFRelease(sample);
  EXPECT_EQ(std::memcmp(list->mBuffers[1].mData, buffers[1].data(), 4096), 0);
  CFRelease(block);
  // The retained block was the caller's to release. The format description was held through the
  // sample and must have gone with it.
  EXPECT_EQ(live_count("CMBlockBuffer"), 0);
  EXPECT_EQ(live_count("CMFormatDescription"), 0);
}

// Runs the same list call over a table of specs. On success the caller gets a block buffer to
// release; on failure block must stay null, whether the error was scripted or came from the sample
// or list size.
TEST_F(MediaSampleTest, AudioListFollowsTheScriptAndRefusesASmallList) {
  struct Case {
    const char* name;
    AudioSampleSpec spec;
    // The size told to the call. The memory behind it is a full ListWithRoom in every case, so the
    // small-list case tests the size check without risking an overrun.
    size_t list_size;
    OSStatus status;
    std::optional<UInt32> number_buffers;
  };
  // Without the non-interleaved flag both channels share one buffer, hence the expected count of 1
  // for a stereo spec.
  AudioSampleSpec interleaved;
  interleaved.flags = kAudioFormatFlagIsFloat;
  AudioSampleSpec scripted_status;
  scripted_status.list_status = -12737;
  // The count is scripted apart from the room: the call succeeds and reports 9 in a list with
  // space for eight. The test therefore reads mNumberBuffers and the first entry at most, and must
  // not walk the list by that count.
  AudioSampleSpec nine_buffers;
  nine_buffers.number_buffers = 9;
  AudioSampleSpec empty_buffers;
  empty_buffers.buffers = std::vector<std::vector<uint8_t>>{{}, {}};
  AudioSampleSpec not_ready;
  not_ready.ready = false;
  // In the last row sizeof(AudioBufferList) has space for one buffer, 24 bytes on a 64-bit target,
  // while the default stereo spec needs 40.
  const std::vector<Case> cases = {
      {"interleaved", interleaved, 144, noErr, 1},
      {"scripted status", scripted_status, 144, -12737, std::nullopt},
      {"scripted count", nine_buffers, 144, noErr, 9},
      {"empty buffers", empty_buffers, 144, noErr, 2},
      {"not ready", not_ready, 144, SAMPLE_BUFFER_NOT_READY, std::nullopt},
      {"list too small", AudioSampleSpec{}, sizeof(AudioBufferList), SAMPLE_BUFFER_ARRAY_TOO_SMALL,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMSampleBufferRef sample = make_audio_sample_buffer(c.spec);
    ListWithRoom room;
    CMBlockBufferRef block = nullptr;
    EXPECT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
                  sample, nullptr, room.list(), c.list_size, nullptr, nullptr, 0, &block),
              c.status);
    EXPECT_EQ(block != nullptr, c.status == noErr);
    if (c.number_buffers) {
      EXPECT_EQ(room.list()->mNumberBuffers, *c.number_buffers);
    }
    if (c.spec.buffers) {
      EXPECT_EQ(room.list()->mBuffers[0].mDataByteSize, 0u);
    }
    if (block != nullptr) CFRelease(block);
    CFRelease(sample);
  }
  EXPECT_EQ(live_count("CMBlockBuffer"), 0);
}

TEST_F(MediaSampleTest, AudioDescriptionCarriesOddValuesAndCanBeAbsent) {
  AudioSampleSpec spec;
  // NaN compares unequal even to itself, which is why the check below uses std::isnan. The other
  // odd values show that the description passes on what the spec says without correcting it.
  spec.sample_rate = NAN;
  spec.channels = 0;
  spec.bits_per_channel = 24;
  spec.flags = kAudioFormatFlagIsSignedInteger;
  spec.format_id = fourcc("aac ");
  CMSampleBufferRef sample = make_audio_sample_buffer(spec);
  const auto* stream =
      CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sample));
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(std::isnan(stream->mSampleRate));
  EXPECT_EQ(stream->mChannelsPerFrame, 0u);
  EXPECT_EQ(stream->mFormatID, fourcc("aac "));
  CFRelease(sample);

  spec.description = false;
  sample = make_audio_sample_buffer(spec);
  EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), nullptr);
  CFRelease(sample);
}

// An encoder specification made as the probe makes it: the exported key, CF type callbacks
// (or none, which VideoToolbox refuses).
CFDictionaryRef hardware_required(bool type_callbacks = true) {
  // CFDictionaryCreate copies the two pointers, so passing addresses of locals is fine. Without
  // callbacks the dictionary retains nothing, which does no harm here because both entries are
  // lasting constants. The caller releases the result.
  const void* key = kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder;
  const void* value = kCFBooleanTrue;
  return CFDictionaryCreate(kCFAllocatorDefault, &key, &value, 1,
                            type_callbacks ? &kCFTypeDictionaryKeyCallBacks : nullptr,
                            type_callbacks ? &kCFTypeDictionaryValueCallBacks : nullptr);
}

TEST(MediaSampleDeathTest, EncoderSpecificationWithoutTypeCallbacksIsRefused) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the setup above that statement must be repeatable. The parent never runs the statement
  // itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedPool pool;
  CFDictionaryRef spec = hardware_required(false);
  VTCompressionSessionRef session = nullptr;
  EXPECT_DEATH(VTCompressionSessionCreate(nullptr, 1280, 720, kCMVideoCodecType_H264, spec, nullptr,
                                          nullptr, nullptr, nullptr, &session),
               "encoder specification must be made with kCFTypeDictionaryKeyCallBacks");
  CFRelease(spec);
}

// VideoToolbox's session calls leave a temporary in the caller's pool; with none in place each
// is reported by name.
TEST(MediaSampleDeathTest, SessionCallsWithoutAPoolAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VTCompressionSessionRef compression = nullptr;
  VTPixelTransferSessionRef transfer = nullptr;
  {
    // The pool lasts just long enough to create the two sessions. They are owned through their
    // create references and outlive it, so the cases below run with no pool in place.
    testing::ScopedPool pool;
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &compression),
              noErr);
    ASSERT_EQ(VTPixelTransferSessionCreate(nullptr, &transfer), noErr);
  }
  const struct {
    const char* call;
    std::function<void()> make;
  } cases[] = {
      {"VTCompressionSessionCreate",
       [] {
         VTCompressionSessionRef session = nullptr;
         (void)VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, &session);
       }},
      {"VTCompressionSessionPrepareToEncodeFrames",
       [&] { (void)VTCompressionSessionPrepareToEncodeFrames(compression); }},
      {"VTCompressionSessionInvalidate", [&] { VTCompressionSessionInvalidate(compression); }},
      {"VTPixelTransferSessionCreate",
       [] {
         VTPixelTransferSessionRef session = nullptr;
         (void)VTPixelTransferSessionCreate(nullptr, &session);
       }},
      {"VTPixelTransferSessionInvalidate", [&] { VTPixelTransferSessionInvalidate(transfer); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(
        c.make(),
        std::string("autorelease with no autorelease pool in place .* of a temporary of ") +
            c.call);
  }
  // The sessions are released without being invalidated: an invalidate call would abort here, now
  // that the pool is gone.
  CFRelease(compression);
  CFRelease(transfer);
}

TEST_F(MediaSampleTest, CompressionSessionsAnswerFromTheScenarioAndRecordRequests) {
  // Results are scripted per codec and per step: HEVC fails at creation, while H.264 is created
  // and then fails to prepare.
  set_compression({.create = {{kCMVideoCodecType_HEVC, kVTCouldNotFindVideoEncoderErr}},
                   .prepare = {{kCMVideoCodecType_H264, kVTParameterErr}},
                   .no_session = {}});
  CFDictionaryRef spec = hardware_required();
  VTCompressionSessionRef session = nullptr;
  ASSERT_EQ(VTCompressionSessionCreate(nullptr, 1280, 720, kCMVideoCodecType_H264, spec, nullptr,
                                       nullptr, nullptr, nullptr, &session),
            noErr);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(live_count("VTCompressionSession"), 1);
  EXPECT_EQ(VTCompressionSessionPrepareToEncodeFrames(session), kVTParameterErr);
  VTCompressionSessionInvalidate(session);
  // Once invalidated, the session answers with the invalid-session error in place of the scripted
  // one.
  EXPECT_EQ(VTCompressionSessionPrepareToEncodeFrames(session), kVTInvalidSessionErr);
  CFRelease(session);
  EXPECT_EQ(live_count("VTCompressionSession"), 0);

  session = nullptr;
  EXPECT_EQ(VTCompressionSessionCreate(nullptr, 1280, 720, kCMVideoCodecType_HEVC, spec, nullptr,
                                       nullptr, nullptr, nullptr, &session),
            kVTCouldNotFindVideoEncoderErr);
  EXPECT_EQ(session, nullptr);

  // Replaces the earlier scenario as a whole, so HEVC creation no longer returns an error. It now
  // reports noErr but hands back no session, a result that a caller checking the status alone
  // would miss.
  set_compression({.no_session = {kCMVideoCodecType_HEVC}});
  EXPECT_EQ(VTCompressionSessionCreate(nullptr, 640, 480, kCMVideoCodecType_HEVC, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, &session),
            noErr);
  EXPECT_EQ(session, nullptr);
  CFRelease(spec);

  const auto requests = compression_requests();
  // Creation requests are logged whatever their outcome: the success, the scripted error and the
  // noErr without a session make three.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].codec, kCMVideoCodecType_H264);
  EXPECT_EQ(requests[0].width, 1280);
  EXPECT_EQ(requests[0].height, 720);
  EXPECT_EQ(requests[0].require_hardware, true);
  EXPECT_EQ(requests[1].codec, kCMVideoCodecType_HEVC);
  // The third call passed no specification, which is recorded as no answer rather than as false.
  EXPECT_EQ(requests[2].require_hardware, std::nullopt);

  // Clears the log and the script together, so HEVC, refused twice above, is now created and
  // prepared normally.
  reset();
  EXPECT_TRUE(compression_requests().empty());
  ASSERT_EQ(VTCompressionSessionCreate(nullptr, 1280, 720, kCMVideoCodecType_HEVC, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, &session),
            noErr);
  EXPECT_EQ(VTCompressionSessionPrepareToEncodeFrames(session), noErr);
  CFRelease(session);
}

}  // namespace
}  // namespace macos_sim
