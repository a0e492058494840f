// A wait on an outcome another task or process brings about: `done` is asked until it holds or
// the bound of real time passes. The bound only ends a wait that failed, so it is generous for
// a loaded machine; the outcome, never a time, ends a wait that succeeds.
//
//   ASSERT_TRUE(test::Eventually([&] { return receiver.Count() == 3; }));
//   ASSERT_TRUE(test::Eventually(received, 120s, 50ms));  // asks a peer process: every 50 ms
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace fq::test {

inline constexpr std::chrono::milliseconds kEventuallyBound = std::chrono::seconds(60);

// Whether `done` held within `bound`; it is asked once more when the bound has passed. Between
// questions it pauses `pause` (a poll, not a wait for time), which also paces a `done` that
// moves a fake clock on before it looks.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kEventuallyBound,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace fq::test
