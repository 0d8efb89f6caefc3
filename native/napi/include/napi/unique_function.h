// A move-only callable: holds any callable object, copyable or not, and calls it through
// operator(). Promise bodies and their settling steps own move-only state (results, held
// references), which std::function cannot hold, and libc++ has no std::move_only_function.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace napi {

namespace detail {
// What a UniqueFunction<R(Args...)> (`Self`) takes in: anything callable as R(Args...) except
// another UniqueFunction, which is moved instead.
template <class F, class Self, class R, class... Args>
concept HoldableAs = !std::is_same_v<std::remove_cvref_t<F>, Self> &&
                     std::is_invocable_r_v<R, std::decay_t<F>&, Args...>;
}  // namespace detail

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;

  template <detail::HoldableAs<UniqueFunction, R, Args...> F>
  UniqueFunction(F&& function)
      : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(function))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  explicit operator bool() const noexcept { return callable_ != nullptr; }

  // Calling an empty UniqueFunction is a broken invariant, as for std::move_only_function.
  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args... args) = 0;
  };

  template <class F>
  struct Holder final : Callable {
    template <class G>
    explicit Holder(G&& function) : function(std::forward<G>(function)) {}
    R call(Args... args) override {
      return std::invoke_r<R>(function, std::forward<Args>(args)...);
    }
    F function;
  };

  std::unique_ptr<Callable> callable_;
};

}  // namespace napi
