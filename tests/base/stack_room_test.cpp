#include "fq/base/stack_room.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fq/base/stack.h"
#include "fq/base/task.h"
#include "support/small_stack.h"

namespace fq {
namespace {

// One level of a deep nesting, as a graph node is: a frame of about a kilobyte, the next level
// called through the room check, work before and after it. Records the levels on the way in and
// on the way out, and at the first level on the second segment what walks of the stack find
// there.
struct Nesting {
  int depth = 0;
  int throw_at = -1;
  int probe = -1;  // where the stack is walked
  std::vector<int> order;
  StackTrace walked;
  std::string trace;

  [[gnu::noinline]] int64_t Level(int level) {
    volatile char frame[1024];
    std::memset(const_cast<char*>(frame), level & 0x7f, sizeof frame);
    order.push_back(level);
    if (level == probe) {
      CaptureStack(walked, 0);
      trace = CurrentStackTrace(0);
    }
    if (level == throw_at) throw std::runtime_error("thrown at " + std::to_string(level));
    int64_t below = 0;
    if (level + 1 < depth) {
      if (HasStackRoom()) [[likely]] {
        below = Level(level + 1);
      } else {
        WithStackRoom([&] {
          // The first level on the second segment: the walks from there cross from a segment
          // into one full of the nesting's frames (a thread's own stack may hold few of them: a
          // sanitizer's thread state takes much of a small one).
          if (probe < 0 && StackSegmentsHeld() > 1) probe = level + 1;
          below = Level(level + 1);
        });
      }
    }
    order.push_back(-level);
    return below + level + frame[level % sizeof frame];
  }
};

// What the nesting gives for levels 0 to depth-1: each level adds itself and its frame's byte.
int64_t Expected(int depth) {
  int64_t sum = 0;
  for (int level = 0; level < depth; ++level) sum += level + (level & 0x7f);
  return sum;
}

TEST(StackRoom, ANestingFarDeeperThanTheThreadsStackKeepsItsOrderAndResult) {
  constexpr int kDepth = 20'000;  // about 20 MB of frames
  Nesting n;
  n.depth = kDepth;
  int64_t got = 0;
  size_t held = 0;
  test::OnThreadWithStack(size_t{256} << 10, [&] {
    got = n.Level(0);
    held = StackSegmentsHeld();
  });
  EXPECT_EQ(got, Expected(kDepth));
  ASSERT_EQ(n.order.size(), size_t{2} * kDepth);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(n.order[static_cast<size_t>(i)], i) << "on the way in";
    ASSERT_EQ(n.order[static_cast<size_t>(2 * kDepth - 1 - i)], -i) << "on the way out";
  }
  EXPECT_GE(held, 2u) << "the nesting went on on segments";
  // Walks of the stack (by frame pointers, by the unwinding tables) go on from a segment into
  // the stack it came from.
  EXPECT_GT(n.probe, 0);
  EXPECT_EQ(n.walked.depth, static_cast<uint32_t>(kMaxStackDepth));
  EXPECT_GE(std::count(n.trace.begin(), n.trace.end(), '\n'), 60) << n.trace;
}

TEST(StackRoom, AThrowOnASegmentReachesTheCallerAndTheSegmentsServeAgain) {
  constexpr int kDepth = 5'000;
  test::OnThreadWithStack(size_t{128} << 10, [&] {
    Nesting deep;
    deep.depth = kDepth;
    deep.throw_at = kDepth - 1;
    try {
      deep.Level(0);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "thrown at 4999");
    }
    const size_t held = StackSegmentsHeld();
    EXPECT_GE(held, 1u);
    Nesting again;
    again.depth = kDepth;
    EXPECT_EQ(again.Level(0), Expected(kDepth));
    EXPECT_EQ(StackSegmentsHeld(), held) << "the segments of the first nesting serve the second";
  });
}

// A nesting that starts on a stack the thread does not know (a fiber's, here a context of the C
// library on a small stack of its own) goes on on segments from its first look: the room check
// takes a frame outside the thread's stack for one without room.
TEST(StackRoom, ANestingOnAStackTheThreadDoesNotKnowGoesOnOnSegments) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer warns of the C library's contexts";
#else
  constexpr int kDepth = 2'000;  // about 2 MB of frames, far more than the small stack holds
  test::OnThreadWithStack(size_t{1} << 20, [&] {
    static Nesting n;
    static int64_t got;
    static ucontext_t caller, fiber;
    // The small stack lies above the thread's own, where a check of the floor alone would take
    // any frame for one with room.
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstack(&attr, &base, &size), 0);
    pthread_attr_destroy(&attr);
    constexpr size_t kSmall = size_t{64} << 10;
    void* hint = static_cast<char*>(base) + size + (size_t{256} << 20);
    void* stack = mmap(hint, kSmall, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    if (stack < static_cast<char*>(base) + size) {
      munmap(stack, kSmall);
      GTEST_SKIP() << "no room above the thread's stack for the small one";
    }
    n = Nesting{};
    n.depth = kDepth;
    ASSERT_EQ(getcontext(&fiber), 0);
    fiber.uc_stack.ss_sp = stack;
    fiber.uc_stack.ss_size = kSmall;
    fiber.uc_link = &caller;
    makecontext(
        &fiber, [] { got = n.Level(0); }, 0);
    ASSERT_EQ(swapcontext(&caller, &fiber), 0);
    munmap(stack, kSmall);
    EXPECT_EQ(got, Expected(kDepth));
    EXPECT_GE(StackSegmentsHeld(), 1u);
  });
#endif
}

TEST(StackRoom, ANestingWithRoomTakesNoSegment) {
  test::OnThreadWithStack(size_t{8} << 20, [&] {
    Nesting shallow;
    shallow.depth = 100;
    EXPECT_EQ(shallow.Level(0), Expected(100));
    bool called = false;
    WithStackRoom([&] { called = true; });
    EXPECT_TRUE(called);
    EXPECT_EQ(StackSegmentsHeld(), 0u);
  });
}

}  // namespace
}  // namespace fq
