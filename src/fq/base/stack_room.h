// Calls that may nest deeper than a thread's stack holds. A graph hands an item from node to node
// by direct calls, one nested in the other, on the thread of the input that read it: a chain of
// thousands of nodes nests thousands of calls, more than any thread's stack has room for. Each
// node hands on through WithStackRoom, which calls on at once while the stack has room and
// otherwise goes on with the same call on a fresh stack segment of the same thread, returning to
// the old stack when the call returns. So the calls keep their order and their results exactly
// (it is the same call, on other memory), and a chain is as long as the memory allows. On the hot
// way the check comes first, inline, and the call out of line only where it fails:
//
//   if (HasStackRoom()) [[likely]] {
//     handler->Add(ctx, item, path);
//   } else {
//     WithStackRoom([&] { handler->Add(ctx, item, path); });
//   }
//
// The check is one comparison of the frame address with bounds kept per thread. A segment
// (kSegmentBytes of address space, a guard page below it) is taken only once the stack in use is
// within kReserveBytes (a quarter of a thread's stack, for a small one) of its end, or where the
// call runs on a stack the thread does not know (a fiber's), and is kept by its thread for its
// next deep call until the thread ends. An exception thrown on a segment is carried back and
// thrown again on the stack the call came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace fq {

// The room a nested call must find below its caller's frame: what one step of a deep nesting (a
// node and its processor) may use before the next step looks again.
inline constexpr size_t kReserveBytes = size_t{256} << 10;
// The address space of one fresh stack segment.
inline constexpr size_t kSegmentBytes = size_t{8} << 20;

namespace stack_room_internal {

// Where a frame has the reserve below it on the stack the calling thread is on (its own, or the
// segment it is on): from `floor` (the stack's lowest address plus the reserve) up to `span`
// bytes above it. A frame outside that range is on a stack this thread does not know (a fiber's,
// say), or in the reserve. Empty until the thread first looks, so that its first look takes the
// slow way and learns the bounds.
struct Bounds {
  uintptr_t floor = 0;
  uintptr_t span = 0;
};
inline thread_local Bounds bounds;

// Calls `call(fn)` on the current stack where it has the reserve, else on a fresh segment.
void CallWithRoom(void (*call)(void*), void* fn);

template <class Fn>
void Invoke(void* fn) {
  (*static_cast<Fn*>(fn))();
}

}  // namespace stack_room_internal

// Whether the stack has the reserve below the caller's frame. One comparison of the frame
// address (with frame pointers, a register) with the thread's bounds.
[[gnu::always_inline]] inline bool HasStackRoom() {
  const stack_room_internal::Bounds& b = stack_room_internal::bounds;
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - b.floor < b.span;
}

// Calls `fn()` (returning nothing) on this thread: here where the stack has the reserve, else
// on a fresh stack segment (see above).
template <class Fn>
[[gnu::noinline]] void WithStackRoom(Fn&& fn) {
  using Call = std::remove_reference_t<Fn>;
  stack_room_internal::CallWithRoom(&stack_room_internal::Invoke<Call>, &fn);
}

// How many segments the calling thread holds (kept for its next deep call); for tests.
size_t StackSegmentsHeld();

}  // namespace fq
