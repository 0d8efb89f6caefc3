/*
 * Checks how build_audio_callback_args turns a leased audio frame into six callback arguments,
 * using a fake Node-API table, and that the slot returns to its pool in each case. The fake
 * functions record what they were asked to make in one shared host record, which is reset for each
 * case and read afterwards. With an external buffer the slot stays leased until the test calls the
 * recorded finaliser, as garbage collection would; in the other cases it is back once the call
 * returns.
 */
#include "audio_delivery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "napi/napi.h"

namespace vistrel {
namespace {

// What the fake host was asked to make.
struct FakeHost {
  napi_status external_status = napi_ok;
  napi_finalize finalize = nullptr;
  void* finalize_data = nullptr;
  void* finalize_hint = nullptr;
  std::optional<std::vector<uint8_t>> copied;
  std::vector<int64_t> numbers;
};
// Lives at namespace scope because the table holds plain function pointers, so the lambdas filling
// it cannot capture anything.
FakeHost host;

// The tags are never dereferenced here; they only have to differ so that results can be told
// apart.
napi_value fake_value(uintptr_t tag) {
  return reinterpret_cast<napi_value>(tag);
}
const napi_value EXTERNAL_BUFFER = fake_value(0xE0);
const napi_value COPIED_BUFFER = fake_value(0xC0);

napi::Functions fake_table() {
  napi::Functions table = napi::standby_functions();
  table.napi_create_external_buffer = [](napi_env, size_t, void* data, napi_finalize finalize,
                                         void* hint, napi_value* result) {
    if (host.external_status != napi_ok) return host.external_status;
    host.finalize = finalize;
    host.finalize_data = data;
    host.finalize_hint = hint;
    *result = EXTERNAL_BUFFER;
    return napi_ok;
  };
  table.napi_create_buffer_copy = [](napi_env, size_t length, const void* data, void**,
                                     napi_value* result) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    host.copied = std::vector<uint8_t>(bytes, bytes + length);
    *result = COPIED_BUFFER;
    return napi_ok;
  };
  table.napi_create_uint32 = [](napi_env, uint32_t value, napi_value* result) {
    // Both number functions append to this one list, so the test sees their order across the two
    // types. The returned tags start at 0x101, clear of the two buffer tags.
    host.numbers.push_back(value);
    *result = fake_value(0x100 + host.numbers.size());
    return napi_ok;
  };
  table.napi_create_int64 = [](napi_env, int64_t value, napi_value* result) {
    host.numbers.push_back(value);
    *result = fake_value(0x100 + host.numbers.size());
    return napi_ok;
  };
  return table;
}

AudioFramePayload payload_with(const MacAudioFramePool& pool, std::vector<uint8_t> bytes) {
  // The checks below are EXPECT, not ASSERT, since ASSERT needs a function returning void.
  std::optional<PooledMacAudioFrame> slot = pool.try_acquire();
  EXPECT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->append(bytes).has_value());
  slot->header() = AudioFrameHeader{
      .pts_us = 1234,
      .format = AudioSampleFormat::Float32Interleaved,
      .sample_rate_hz = 48000,
      .channels = 2,
      .frames = 3,
  };
  return AudioFramePayload{std::move(*slot)};
}

TEST(BuildAudioCallbackArgs, BufferOverTheSlotOrACopyAndEverySlotBackOnce) {
  // Only napi_no_external_buffers_allowed leads to a copy; the generic failure becomes an error.
  // The empty frame is copied although the host would accept an external buffer.
  const struct {
    const char* name;
    napi_status external_status;
    std::vector<uint8_t> bytes;
    napi_value buffer;       // the sixth argument, or null for an error
    bool slot_leased_after;  // still leased until the Buffer is collected
  } cases[] = {
      {"external Buffer", napi_ok, {1, 2, 3, 4}, EXTERNAL_BUFFER, true},
      {"host refuses external buffers",
       napi_no_external_buffers_allowed,
       {5, 6, 7},
       COPIED_BUFFER,
       false},
      {"external Buffer fails", napi_generic_failure, {8}, nullptr, false},
      {"empty frame", napi_ok, {}, COPIED_BUFFER, false},
  };
  napi::install_table(fake_table());
  auto pool = MacAudioFramePool::create(MAC_AUDIO_POOL_CAP, MAX_FRAME_BYTES_PER_SLOT);
  ASSERT_TRUE(pool.has_value());
  const auto env = reinterpret_cast<napi_env>(0x1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    host.external_status = c.external_status;
    AudioFramePayload payload = payload_with(*pool, c.bytes);
    napi::Result<napi::CallbackArgs> args = build_audio_callback_args(env, payload);
    // The payload is still in scope here, so a count of 0 shows that the call itself gave the slot
    // back.
    EXPECT_EQ(pool->inner->in_use, c.slot_leased_after ? 1u : 0u);

    if (c.buffer == nullptr) {
      ASSERT_FALSE(args.has_value());
      EXPECT_EQ(args.error().status, napi_generic_failure);
      EXPECT_EQ(args.error().message, "Failed to create buffer slice from data");
      continue;
    }
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ(args->size(), 6u);
    EXPECT_EQ((*args)[5], c.buffer);
    // rate, channels, frames, format as uint32, then the presentation time.
    EXPECT_EQ(host.numbers, (std::vector<int64_t>{48000, 2, 3, 1, 1234}));
    if (c.buffer == COPIED_BUFFER) {
      EXPECT_EQ(host.copied, c.bytes);
    }
    if (c.slot_leased_after) {
      EXPECT_EQ(std::memcmp(host.finalize_data, c.bytes.data(), c.bytes.size()), 0);
      // The pool is shared by the cases, so the slot must return now or the next case's count
      // would be one too high.
      host.finalize(env, host.finalize_data, host.finalize_hint);
      EXPECT_EQ(pool->inner->in_use, 0u);
    }
  }
  // Equal totals over all four cases rule out a slot that was lost or returned twice.
  EXPECT_EQ(pool->inner->acquired_total, pool->inner->released_total);
  napi::install_table(napi::standby_functions());
}

}  // namespace
}  // namespace vistrel
