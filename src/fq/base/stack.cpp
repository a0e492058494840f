#include "fq/base/stack.h"

#include <pthread.h>

namespace fq {

namespace {

// The end of the calling thread's stack (its highest address), read once per thread.
uintptr_t ThreadStackEnd() {
  thread_local uintptr_t end = 0;
  if (end == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* base = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        end = reinterpret_cast<uintptr_t>(base) + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return end;
}

}  // namespace

// The frame links read here lie outside every local, but a sanitizer's fake stacks would take
// the reads for stray ones.
__attribute__((noinline, no_sanitize("address"))) void CaptureStack(StackTrace& out, int skip) {
  out.depth = 0;
  const uintptr_t end = ThreadStackEnd();
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Everything between this frame and the stack's end is mapped: a frame pointer outside that
  // range, or one that does not climb, is not a frame of this stack.
  const uintptr_t low = fp;
  while (out.depth < kMaxStackDepth) {
    if (fp < low || fp % sizeof(uintptr_t) != 0 || end < 2 * sizeof(uintptr_t) ||
        fp > end - 2 * sizeof(uintptr_t)) {
      break;
    }
    const auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    const uintptr_t next = frame[0];
    const uintptr_t ret = frame[1];
    if (ret == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      out.pc[out.depth++] = ret - 1;
    }
    if (next <= fp) break;
    fp = next;
  }
}

size_t StackTable::Hash::operator()(const std::vector<uintptr_t>& s) const noexcept {
  size_t h = 1469598103934665603ull;
  for (uintptr_t pc : s) h = (h ^ pc) * 1099511628211ull;
  return h;
}

void StackTable::Add(const StackTrace& stack, int64_t count, int64_t delay_ns) {
  std::vector<uintptr_t> key(stack.pc, stack.pc + stack.depth);
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    if (records_.size() >= kMaxStacks) {
      overflow_.count += count;
      overflow_.delay_ns += delay_ns;
      return;
    }
    it = records_.emplace(key, StackRecord{key, 0, 0}).first;
  }
  it->second.count += count;
  it->second.delay_ns += delay_ns;
}

std::vector<StackRecord> StackTable::Records() const {
  std::lock_guard lock(mu_);
  std::vector<StackRecord> out;
  out.reserve(records_.size() + 1);
  for (const auto& [key, r] : records_) out.push_back(r);
  if (overflow_.count > 0) out.push_back(overflow_);
  return out;
}

}  // namespace fq
