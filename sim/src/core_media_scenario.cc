/*
 * Keeps the injected failures and compression answers that simulated media calls consult, along
 * with a log of compression requests. All of it sits in one process-wide object created on first
 * use. The countdown, the compression scenario and the log share a mutex, while the single status
 * codes are atomics that can be read without it. A reset hook added during static initialization
 * returns everything to the state where nothing fails.
 */
#include "core_media_scenario.h"

#include <atomic>
#include <mutex>

#include <macos_sim/control.h>

namespace macos_sim {
namespace {

struct MediaScenario {
  std::mutex lock;
  uint32_t surface_create_countdown = 0;  // guarded by lock; 0: no creation fails
  // Zero is the success value of each of these status types, so it doubles as "nothing injected".
  std::atomic<kern_return_t> surface_lock{0};
  std::atomic<kern_return_t> surface_unlock{0};
  std::atomic<OSStatus> transfer_session_create{0};
  std::atomic<OSStatus> transfer{0};
  std::atomic<CVReturn> create_with_iosurface{0};
  CompressionScenario compression;           // guarded by lock
  std::vector<CompressionRequest> requests;  // guarded by lock
};

MediaScenario& media_scenario() {
  static MediaScenario* instance = new MediaScenario;  // used by threads that outlive exit
  return *instance;
}

OSStatus status_for(const std::map<CMVideoCodecType, OSStatus>& statuses, CMVideoCodecType codec) {
  auto it = statuses.find(codec);
  // A codec with no entry succeeds, so a scenario lists just the codecs that should fail.
  return it == statuses.end() ? 0 : it->second;
}

}  // namespace

// Every reset of the simulated machine clears the media scenario too.
[[maybe_unused]] const bool MEDIA_RESET_HOOKED = (add_reset_hook(media_reset), true);

bool surface_create_fails() {
  auto& s = media_scenario();
  std::lock_guard guard(s.lock);
  if (s.surface_create_countdown == 0) return false;
  // Fails one call and then disarms itself. Set to 3, the first two calls count down to 2 and 1
  // and pass, the third reaches 0 and fails, and later calls stop at the check above.
  return --s.surface_create_countdown == 0;
}

kern_return_t injected_surface_lock() {
  return media_scenario().surface_lock.load();
}

kern_return_t injected_surface_unlock() {
  return media_scenario().surface_unlock.load();
}

OSStatus injected_transfer_session_create() {
  return media_scenario().transfer_session_create.load();
}

OSStatus injected_transfer() {
  return media_scenario().transfer.load();
}

CVReturn injected_create_with_iosurface() {
  return media_scenario().create_with_iosurface.load();
}

CompressionAnswer compression_answer(CMVideoCodecType codec) {
  auto& s = media_scenario();
  std::lock_guard guard(s.lock);
  // All three parts are read under one lock, so an answer cannot mix two scenarios.
  return CompressionAnswer{status_for(s.compression.create, codec),
                           status_for(s.compression.prepare, codec),
                           s.compression.no_session.contains(codec)};
}

void record_compression_request(const CompressionRequest& request) {
  auto& s = media_scenario();
  std::lock_guard guard(s.lock);
  s.requests.push_back(request);
}

// Only fields that are set take effect, so repeated calls add up. An earlier injection stays until
// it is overwritten, with 0 to clear it, or until a reset.
void inject_failures(const MediaFailures& failures) {
  auto& s = media_scenario();
  if (failures.surface_create_nth) {
    std::lock_guard guard(s.lock);
    s.surface_create_countdown = *failures.surface_create_nth;
  }
  if (failures.surface_lock) s.surface_lock = *failures.surface_lock;
  if (failures.surface_unlock) s.surface_unlock = *failures.surface_unlock;
  if (failures.transfer_session_create) {
    s.transfer_session_create = *failures.transfer_session_create;
  }
  if (failures.transfer) s.transfer = *failures.transfer;
  if (failures.create_with_iosurface) s.create_with_iosurface = *failures.create_with_iosurface;
}

void set_compression(const CompressionScenario& scenario) {
  auto& s = media_scenario();
  std::lock_guard guard(s.lock);
  s.compression = scenario;
}

std::vector<CompressionRequest> compression_requests() {
  auto& s = media_scenario();
  std::lock_guard guard(s.lock);
  // Returns a copy made under the lock and leaves the log in place, so later calls still see the
  // old requests.
  return s.requests;
}

void media_reset() {
  auto& s = media_scenario();
  {
    std::lock_guard guard(s.lock);
    s.surface_create_countdown = 0;
    s.compression = CompressionScenario{};
    s.requests.clear();
  }
  // These codes are cleared one by one outside the lock, so a call running at the same time may
  // see some cleared and others not.
  s.surface_lock = 0;
  s.surface_unlock = 0;
  s.transfer_session_create = 0;
  s.transfer = 0;
  s.create_with_iosurface = 0;
}

}  // namespace macos_sim
