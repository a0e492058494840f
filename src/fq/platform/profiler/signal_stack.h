// The stack of a thread that a signal interrupted, taken from inside the signal handler.
// InterruptedStack walks the frame pointers, each frame read through process_vm_readv so that a
// bad pointer ends the walk instead of the process: cheap enough for 100 samples a second, but
// a thread stopped inside a library built without frame pointers (the C library's waits) shows
// only where it stopped. UnwoundStack follows the unwinding tables instead, through the signal
// frame and the library's frames, for a thread that waits; it is slower. Neither allocates or
// locks (the unwinder finds its tables through the C library's lock-free object look-up).
//
//   PrepareSignalStacks();                                  // once before signals may come
//   void Handler(int, siginfo_t*, void* uc) { n = InterruptedStack(uc, pcs, 64); }
#pragma once

#include <cstdint>

namespace fq::platform::profiler {

// Probes whether checked reads work here (a sandbox may refuse them; then only the interrupted
// address is taken) and notes the process id the reads name.
void PrepareSignalStacks();

// Fills `pc` (innermost first: the interrupted address, then each caller's address inside its
// call) and returns how many were written, at most `max`.
uint32_t InterruptedStack(const void* ucontext, uintptr_t* pc, uint32_t max);

// The same from the unwinding tables, called in the handler itself; the frame-pointer walk when
// the tables do not lead back to the interrupted frame.
uint32_t UnwoundStack(const void* ucontext, uintptr_t* pc, uint32_t max);

}  // namespace fq::platform::profiler
