// The shared pointer that threads read and replace: readers see whole values in the order they
// were stored, and compare-and-exchange loses no update (also run under the thread sanitizer,
// which reported GCC 12's std::atomic<std::shared_ptr> here).
#include "fq/base/atomic_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fq {
namespace {

// Writers keep negated equal to -value. A reader that finds otherwise has seen parts of two
// values.
struct Pair {
  int value;
  int negated;
};

TEST(AtomicShared, ReadersSeeWholeValuesInTheOrderTheyWereStored) {
  constexpr int kStores = 20'000;
  AtomicShared<const Pair> current(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<int> torn = 0;
  std::atomic<int> backwards = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      // Readers may skip values but must reach the final one, or the loop would not end.
      while (last < kStores) {
        const auto p = current.load();
        if (p->negated != -p->value) ++torn;
        // Seeing the same value twice is fine; only a smaller one counts as going back.
        if (p->value < last) ++backwards;
        last = p->value;
      }
    });
  }
  for (int i = 1; i <= kStores; ++i) current.store(std::make_shared<const Pair>(Pair{i, -i}));
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(current.load()->value, kStores);
}

TEST(AtomicShared, CompareExchangeLosesNoUpdateAndReportsTheCurrentValue) {
  AtomicShared<const int> n(std::make_shared<const int>(0));
  // Same content in a different object: the comparison goes by pointer, not by the number pointed
  // to.
  auto stale = std::make_shared<const int>(0);
  EXPECT_FALSE(n.compare_exchange_strong(stale, std::make_shared<const int>(5)))
      << "an equal value in another object is not the current one";
  EXPECT_EQ(stale, n.load()) << "a failed exchange hands back the current value";

  constexpr int kThreads = 4;
  constexpr int kAdds = 5'000;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        auto seen = n.load();
        // A failed exchange puts the current pointer into seen, so the next try adds to the fresh
        // value without another load. Four threads with 5'000 adds each must give 20'000.
        while (!n.compare_exchange_strong(seen, std::make_shared<const int>(*seen + 1))) {
        }
      }
    });
  }
  for (auto& t : adders) t.join();
  EXPECT_EQ(*n.load(), kThreads * kAdds);
  // The returned pointer keeps the old value alive for this comparison after the slot has become
  // null.
  EXPECT_EQ(*n.exchange(nullptr), kThreads * kAdds);
  EXPECT_EQ(n.load(), nullptr);
}

}  // namespace
}  // namespace fq
