// An autorelease pool for a scope of the probe's own.
#pragma once

// The runtime's autorelease pool entry points: Apple's libobjc exports them, no public header
// declares them.
extern "C" {
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}

namespace kestav_brontal {

// The probe runs on the JavaScript thread, which has no pool of its own: whatever VideoToolbox
// autoreleases while a session is made and torn down is released when this scope ends.
class AutoreleasePool {
 public:
  AutoreleasePool() : token_(objc_autoreleasePoolPush()) {}
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
  ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }

 private:
  void* token_;
};

}  // namespace kestav_brontal
