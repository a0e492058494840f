#include "fq/base/stack_room.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define FQ_STACK_ROOM_ASAN 1
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace fq {
namespace stack_room_internal {
namespace {

// One segment: a guard page at its low end, then the stack proper, used from its high end down.
struct Segment {
  void* map = nullptr;
  size_t size = 0;
  uintptr_t low() const { return reinterpret_cast<uintptr_t>(map) + GuardBytes(); }
  uintptr_t high() const { return reinterpret_cast<uintptr_t>(map) + size; }
  static size_t GuardBytes() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
};

// A thread's segments, one per level of nesting in use or used before; given back when the
// thread ends.
struct Segments {
  std::vector<Segment> held;
  size_t in_use = 0;
  ~Segments() {
    for (const Segment& s : held) ::munmap(s.map, s.size);
  }
};
thread_local Segments segments;

// A segment's address space is taken without committing it: only the pages a deep call touches
// cost memory. Fails (no segment) when the address space is refused.
bool MapSegment(Segment& out) {
  void* map = ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return false;
  // A call that overruns the segment after all faults on the guard instead of writing over
  // whatever lies below.
  if (::mprotect(map, Segment::GuardBytes(), PROT_NONE) != 0) {
    ::munmap(map, kSegmentBytes);
    return false;
  }
  out = Segment{map, kSegmentBytes};
  return true;
}

// The calling thread's own stack: from its lowest address plus the reserve (a quarter of a
// small stack) to its highest. A thread whose stack cannot be learnt gets none: its nested calls
// go on on segments.
Bounds ThreadBounds() {
  pthread_attr_t attr;
  Bounds b;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* base = nullptr;
    size_t size = 0;
    if (::pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
      b.floor = reinterpret_cast<uintptr_t>(base) + std::min(kReserveBytes, size / 4);
      b.span = reinterpret_cast<uintptr_t>(base) + size - b.floor;
    }
    ::pthread_attr_destroy(&attr);
  }
  return b;
}

// Whether the thread has looked for its own stack's bounds yet (its first look may come on a
// segment only if it came from a stack it does not know).
thread_local bool bounds_known = false;

// The call that goes on on a segment, and what it threw.
struct Pending {
  void (*call)(void*);
  void* fn;
  std::exception_ptr failure;
#if defined(FQ_STACK_ROOM_ASAN)
  // The address sanitizer is told of each change of stack, so that it knows the frames below
  // (a throw clears the stack's marks up to its top, which must be the segment's).
  void* fake_stack = nullptr;
  const void* from_bottom = nullptr;
  size_t from_size = 0;
#endif
};

// The first frame on a segment. The sanitizer's notes sit at the stack changes, so this frame
// keeps no marked locals of its own.
__attribute__((no_sanitize("address"))) void OnSegment(void* arg) {
  auto* p = static_cast<Pending*>(arg);
#if defined(FQ_STACK_ROOM_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &p->from_bottom, &p->from_size);
#endif
  try {
    p->call(p->fn);
  } catch (...) {
    p->failure = std::current_exception();
  }
#if defined(FQ_STACK_ROOM_ASAN)
  __sanitizer_start_switch_fiber(nullptr, p->from_bottom, p->from_size);
#endif
}

#if defined(__x86_64__)
// Calls entry(arg) with the stack pointer at `top` (16-byte aligned) and returns on the old
// stack. The frame pointer keeps the old stack's address, so unwinders (by tables or by frame
// pointers) walk from the segment's frames on into the caller's.
extern "C" void fq_call_on_stack(void* arg, void (*entry)(void*), void* top);
asm(R"(
  .text
  .p2align 4
  .type fq_call_on_stack, @function
fq_call_on_stack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdx, %rsp
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  retq
  .cfi_endproc
  .size fq_call_on_stack, .-fq_call_on_stack
)");

void CallOn(const Segment& seg, Pending& p) {
  fq_call_on_stack(&p, &OnSegment, reinterpret_cast<void*>(seg.high() & ~uintptr_t{15}));
}
#else
// Elsewhere through the C library's contexts.
thread_local Pending* entering = nullptr;
void Enter() { OnSegment(entering); }

void CallOn(const Segment& seg, Pending& p) {
  ucontext_t caller, callee;
  ::getcontext(&callee);
  callee.uc_stack.ss_sp = reinterpret_cast<void*>(seg.low());
  callee.uc_stack.ss_size = seg.high() - seg.low();
  callee.uc_link = &caller;
  ::makecontext(&callee, &Enter, 0);
  entering = &p;
  ::swapcontext(&caller, &callee);
}
#endif

}  // namespace

void CallWithRoom(void (*call)(void*), void* fn) {
  Bounds& b = bounds;
  if (!bounds_known) {
    bounds_known = true;
    b = ThreadBounds();
  }
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here - b.floor < b.span) return call(fn);
  Segments& s = segments;
  if (s.in_use == s.held.size()) {
    Segment fresh;
    // Without address space for a segment the call goes on where it is, as it would without
    // segments at all.
    if (!MapSegment(fresh)) return call(fn);
    s.held.push_back(fresh);
  }
  const Segment seg = s.held[s.in_use++];
  const Bounds outer = b;
  b.floor = seg.low() + kReserveBytes;
  b.span = seg.high() - b.floor;
  Pending p{call, fn, nullptr};
#if defined(FQ_STACK_ROOM_ASAN)
  __sanitizer_start_switch_fiber(&p.fake_stack, reinterpret_cast<const void*>(seg.low()),
                                 seg.high() - seg.low());
#endif
  CallOn(seg, p);
#if defined(FQ_STACK_ROOM_ASAN)
  __sanitizer_finish_switch_fiber(p.fake_stack, nullptr, nullptr);
#endif
  b = outer;
  --s.in_use;
  if (p.failure) std::rethrow_exception(p.failure);
}

}  // namespace stack_room_internal

size_t StackSegmentsHeld() { return stack_room_internal::segments.held.size(); }

}  // namespace fq
