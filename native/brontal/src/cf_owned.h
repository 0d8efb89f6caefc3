// Sole owner of one Core Foundation reference obtained under the create rule.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <utility>

namespace kestav_brontal {

// Adopts the +1 reference a Create call returned and releases it exactly once.
template <class Ref>
class CfOwned {
 public:
  CfOwned() = default;
  explicit CfOwned(Ref ref) : ref_(ref) {}
  CfOwned(CfOwned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CfOwned& operator=(CfOwned&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  ~CfOwned() { reset(); }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

  // For out-parameters of Create calls: the holder must be empty, and adopts what is written.
  Ref* initialize_into() {
    reset();
    return &ref_;
  }

  void reset() {
    if (ref_ != nullptr) CFRelease(std::exchange(ref_, nullptr));
  }

 private:
  Ref ref_ = nullptr;
};

}  // namespace kestav_brontal
