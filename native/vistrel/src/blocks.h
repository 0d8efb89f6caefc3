// Completion blocks around C++ callables, built by hand by the Block ABI (g++ has no ^ syntax).
//
// A block literal is laid out as {isa, flags, reserved, invoke, descriptor, captured data}. Ours
// captures one C++ callable; its descriptor's copy and dispose helpers copy-construct and destroy
// that callable, so _Block_copy / _Block_release manage its lifetime like any captured object.
// Like the compiler's, the descriptor also carries the block's type signature, which the
// frameworks read (Swift's bridging of completion handlers does), and after it the layout word,
// null as the compiler writes it for a block without an extended layout: the blocks runtime
// reads that word whenever the signature flag is set (_Block_layout).
#pragma once

#include <Block.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "objc.h"

extern "C" {
// The isa of block literals that live on the stack (exported by the blocks runtime).
extern void* _NSConcreteStackBlock[32];
}

namespace vistrel::blocks {

// Set when the descriptor carries copy and dispose helpers.
inline constexpr int BLOCK_HAS_COPY_DISPOSE = 1 << 25;
// Set when the descriptor carries a type signature.
inline constexpr int BLOCK_HAS_SIGNATURE = 1 << 30;

// The Objective-C type signature of a block returning void with these arguments, as the
// compiler encodes it (frame size, then each argument's type and offset; the block itself is
// "@?").
template <class... Args>
struct BlockSignature;
template <>
struct BlockSignature<id> {
  static constexpr const char* value = "v16@?0@8";
};
template <>
struct BlockSignature<id, id> {
  static constexpr const char* value = "v24@?0@8@16";
};

// Heap blocks are only ever adopted from _Block_copy, never retained through the holder.
struct BlockTraits {
  static void release(void* block) { _Block_release(block); }
};

// The one owner of a heap block, released with _Block_release. get() is the block to pass as a
// completion handler argument; the callee copies what it keeps.
using HeapBlock = objc::Retained<void*, BlockTraits>;

template <class Signature, class F>
class StackBlock;

// A block literal on the stack holding `F`. It is only ever handed to _Block_copy (copy()); the
// heap copy is independent of it.
template <class... Args, class F>
class StackBlock<void(Args...), F> {
 public:
  explicit StackBlock(F callable)
      : literal_{callable_isa(),
                 BLOCK_HAS_COPY_DISPOSE | BLOCK_HAS_SIGNATURE,
                 0,
                 &invoke,
                 &DESCRIPTOR,
                 std::move(callable)} {}
  StackBlock(const StackBlock&) = delete;
  StackBlock& operator=(const StackBlock&) = delete;

  [[nodiscard]] HeapBlock copy() const { return HeapBlock::adopt(_Block_copy(&literal_)); }

 private:
  struct Literal;
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy_helper)(Literal* destination, const Literal* source);
    void (*dispose_helper)(Literal* block);
    const char* signature;
    const char* layout;
  };
  struct Literal {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(Literal* block, Args...);
    const Descriptor* descriptor;
    F callable;
  };

  static void* callable_isa() { return static_cast<void*>(_NSConcreteStackBlock); }

  static void invoke(Literal* block, Args... args) { block->callable(args...); }

  // _Block_copy has already copied the bytes; the callable in `destination` is raw storage.
  static void copy_helper(Literal* destination, const Literal* source) {
    ::new (static_cast<void*>(std::addressof(destination->callable))) F(source->callable);
  }
  static void dispose_helper(Literal* block) { block->callable.~F(); }

  static constexpr Descriptor DESCRIPTOR{
      0, sizeof(Literal), &copy_helper, &dispose_helper, BlockSignature<Args...>::value, nullptr};

  Literal literal_;
};

// A heap block of signature `Signature` (void(id) or void(id, id) for completion handlers)
// that runs `callable` each time it is invoked.
template <class Signature, class F>
[[nodiscard]] HeapBlock copy_block(F&& callable) {
  using Callable = std::decay_t<F>;
  static_assert(std::is_copy_constructible_v<Callable>, "a block's callable must be copyable");
  StackBlock<Signature, Callable> literal(std::forward<F>(callable));
  return literal.copy();
}

}  // namespace vistrel::blocks
