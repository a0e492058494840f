// Raw call stacks for the agent's own profiles: the calling thread's return addresses, walked
// along the frame pointers that every project target keeps (no unwinding tables, no allocation
// after a thread's first walk), and a bounded table that counts them by stack.
//
//   StackTrace here;
//   CaptureStack(here, 0);                 // the caller of CaptureStack first
//   table.Add(here, 1, 0);
//   for (const auto& r : table.Records()) Symbolize(r.stack);
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fq {

inline constexpr int kMaxStackDepth = 32;

struct StackTrace {
  uint32_t depth = 0;
  // Each an address inside its call (a return address minus one), innermost first.
  uintptr_t pc[kMaxStackDepth];
};

// The calling thread's stack from the caller of CaptureStack outward, `skip` frames left out.
// The walk ends at the first frame that is not on this thread's stack, so a library frame
// without a frame pointer ends it early rather than badly.
void CaptureStack(StackTrace& out, int skip);

struct StackRecord {
  std::vector<uintptr_t> stack;  // empty for what came after the table was full
  int64_t count = 0;
  int64_t delay_ns = 0;
};

// Counts by stack. At most kMaxStacks distinct stacks are kept; later new stacks are added up
// in one record without a stack, so memory stays bounded however long the agent runs.
class StackTable {
 public:
  static constexpr size_t kMaxStacks = 4096;

  void Add(const StackTrace& stack, int64_t count, int64_t delay_ns);
  std::vector<StackRecord> Records() const;

 private:
  struct Hash {
    size_t operator()(const std::vector<uintptr_t>& s) const noexcept;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::vector<uintptr_t>, StackRecord, Hash> records_;
  StackRecord overflow_;
};

}  // namespace fq
