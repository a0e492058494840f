#include "fq/platform/profiler/signal_stack.h"

#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

namespace fq::platform::profiler {

namespace {

// A frame further than this above the interrupted stack pointer is not on that stack.
constexpr uintptr_t kMaxStackSpan = uintptr_t{64} << 20;

std::atomic<bool> g_checked_reads{true};
std::atomic<pid_t> g_pid{0};

// Reads the saved frame pointer and return address at `fp` without faulting on a bad pointer:
// the kernel copies them and refuses an address that is not mapped.
bool ReadFrame(uintptr_t fp, uintptr_t out[2]) {
  iovec local{out, 2 * sizeof(uintptr_t)};
  iovec remote{reinterpret_cast<void*>(fp), 2 * sizeof(uintptr_t)};
  return process_vm_readv(g_pid.load(std::memory_order_relaxed), &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(2 * sizeof(uintptr_t));
}

struct Unwinding {
  uintptr_t interrupted = 0;
  bool started = false;
  uintptr_t* pc = nullptr;
  uint32_t depth = 0;
  uint32_t max = 0;
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* ctx, void* arg) {
  auto* u = static_cast<Unwinding*>(arg);
  int before_insn = 0;
  const auto ip = static_cast<uintptr_t>(_Unwind_GetIPInfo(ctx, &before_insn));
  if (ip == 0) return _URC_END_OF_STACK;
  if (!u->started) {
    // The handler's own frames and the signal trampoline come first.
    if (ip != u->interrupted) return _URC_NO_REASON;
    u->started = true;
  }
  // A return address points after its call; the interrupted address is exact.
  const bool exact = before_insn != 0 || u->depth == 0;
  u->pc[u->depth] = exact ? ip : ip - 1;
  ++u->depth;
  return u->depth < u->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

_Unwind_Reason_Code CountFrame(_Unwind_Context*, void*) { return _URC_NO_REASON; }

}  // namespace

void PrepareSignalStacks() {
  // The unwinder sets itself up at its first use, which must not be in a handler.
  _Unwind_Backtrace(CountFrame, nullptr);
  const pid_t pid = getpid();
  g_pid.store(pid);
  uintptr_t probe[2] = {1, 2};
  uintptr_t got[2] = {0, 0};
  iovec local{got, sizeof(got)}, remote{probe, sizeof(probe)};
  g_checked_reads.store(process_vm_readv(pid, &local, 1, &remote, 1, 0) ==
                        static_cast<ssize_t>(sizeof(got)));
}

uint32_t InterruptedStack(const void* ucontext, uintptr_t* pc, uint32_t max) {
  if (max == 0) return 0;
  const auto& regs = static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs;
  pc[0] = static_cast<uintptr_t>(regs[REG_RIP]);
  uint32_t depth = 1;
  const auto sp = static_cast<uintptr_t>(regs[REG_RSP]);
  auto fp = static_cast<uintptr_t>(regs[REG_RBP]);
  // Without checked reads only the interrupted address is safe to take.
  while (g_checked_reads.load(std::memory_order_relaxed) && depth < max) {
    if (fp < sp || fp - sp > kMaxStackSpan || fp % sizeof(uintptr_t) != 0) break;
    uintptr_t frame[2];
    if (!ReadFrame(fp, frame) || frame[1] == 0) break;
    pc[depth++] = frame[1] - 1;  // inside the call, not after it
    if (frame[0] <= fp) break;
    fp = frame[0];
  }
  return depth;
}

uint32_t UnwoundStack(const void* ucontext, uintptr_t* pc, uint32_t max) {
  if (max == 0) return 0;
  Unwinding u;
  u.interrupted =
      static_cast<uintptr_t>(static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
  u.pc = pc;
  u.max = max;
  _Unwind_Backtrace(OnFrame, &u);
  if (u.started && u.depth > 0) return u.depth;
  return InterruptedStack(ucontext, pc, max);
}

}  // namespace fq::platform::profiler
