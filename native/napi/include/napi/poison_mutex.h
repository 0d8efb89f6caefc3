// A mutex over a value that records poisoning: a guard destroyed while a fault unwinds through
// it (inside a promise body) marks the mutex poisoned for good. Later lockers are told, and may
// still reach the value when they choose to ignore the mark.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace napi {

template <class T>
class PoisonMutex;

// Holds the lock of a PoisonMutex; movable, unlocks when destroyed.
template <class T>
class [[nodiscard]] PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), unwinding_(other.unwinding_) {}
  PoisonGuard& operator=(PoisonGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
      unwinding_ = other.unwinding_;
    }
    return *this;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() { unlock(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  // Lets go of the lock early; the guard is empty afterwards.
  void unlock() {
    if (mutex_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_) mutex_->poisoned_.store(true);
    std::exchange(mutex_, nullptr)->mutex_.unlock();
  }

 private:
  friend class PoisonMutex<T>;
  explicit PoisonGuard(PoisonMutex<T>& mutex)
      : mutex_(&mutex), unwinding_(std::uncaught_exceptions()) {}

  PoisonMutex<T>* mutex_;
  int unwinding_;  // exceptions in flight when the lock was taken
};

// lock()'s answer: the guard, or, for a poisoned mutex, the guard as the error.
template <class T>
using LockResult = std::expected<PoisonGuard<T>, PoisonGuard<T>>;

template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until locked. A poisoned mutex is locked all the same; the guard then comes back as
  // the error, so a user that ignores poisoning can go on with *result.error().
  LockResult<T> lock() {
    mutex_.lock();
    PoisonGuard<T> guard(*this);
    if (poisoned_.load()) return std::unexpected(std::move(guard));
    return guard;
  }

  // For users that ignore the mark (completion cells).
  PoisonGuard<T> lock_ignoring_poison() {
    mutex_.lock();
    return PoisonGuard<T>(*this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

  // Marks the mutex as a fault would (tests).
  void poison() { poisoned_.store(true); }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

}  // namespace napi
