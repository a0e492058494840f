// The recorder behind the block and mutex profiles: a Mutex stays a mutex while it records,
// the stack table stays bounded, and recording is counted per asker.
#include "fq/base/contention.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fq/base/task.h"

namespace fq {
namespace {

TEST(Contention, AMutexExcludesWhetherOrNotItRecords) {
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording);
    if (recording) StartRecording(ContentionKind::kMutex);
    Mutex mu;
    int64_t counter = 0;
    std::vector<Task> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(StartNamedTask("mutex-count", [&] {
        for (int i = 0; i < 20000; ++i) {
          std::lock_guard lock(mu);
          ++counter;
        }
      }));
    }
    for (auto& t : tasks) t.Join();
    EXPECT_EQ(counter, 80000);
    if (recording) StopRecording(ContentionKind::kMutex);
  }
  EXPECT_FALSE(Recording(ContentionKind::kMutex));
}

TEST(Contention, RecordingIsCountedAndNeverBelowOff) {
  StopRecording(ContentionKind::kBlock);  // nobody asked: stays off
  EXPECT_FALSE(Recording(ContentionKind::kBlock));
  StartRecording(ContentionKind::kBlock);
  StartRecording(ContentionKind::kBlock);
  StopRecording(ContentionKind::kBlock);
  EXPECT_TRUE(Recording(ContentionKind::kBlock)) << "one asker is left";
  StopRecording(ContentionKind::kBlock);
  EXPECT_FALSE(Recording(ContentionKind::kBlock));
}

TEST(StackTable, KeepsAtMostItsStacksAndAddsUpTheRest) {
  StackTable table;
  StackTrace s;
  s.depth = 2;
  s.pc[1] = 0x1000;
  for (size_t i = 0; i < StackTable::kMaxStacks + 10; ++i) {
    s.pc[0] = 0x2000 + i;
    table.Add(s, 2, 5);
  }
  s.pc[0] = 0x2000;
  table.Add(s, 1, 1);  // a kept stack still counts
  auto records = table.Records();
  ASSERT_EQ(records.size(), StackTable::kMaxStacks + 1);
  int64_t overflow = 0, first = 0;
  for (const auto& r : records) {
    if (r.stack.empty()) overflow = r.count;
    if (!r.stack.empty() && r.stack[0] == 0x2000) first = r.count;
  }
  EXPECT_EQ(overflow, 20);
  EXPECT_EQ(first, 3);
}

__attribute__((noinline)) void CaptureHere(StackTrace& out) { CaptureStack(out, 0); }

TEST(StackTable, ACapturedStackStartsInItsCaller) {
  StackTrace s;
  CaptureHere(s);
  ASSERT_GE(s.depth, 2u);
  const auto here = reinterpret_cast<uintptr_t>(&CaptureHere);
  EXPECT_GT(s.pc[0], here);
  EXPECT_LT(s.pc[0], here + 256) << "inside CaptureHere";
}

}  // namespace
}  // namespace fq
