/*
 * Waits on several sources by polling each case in turn and parking the thread only while none is
 * ready. Both Select and SelectFor end in SelectImpl, where a null deadline means waiting without
 * limit; the function pointers in a case let channels and contexts mix in one call.
 */
#include "fq/base/channel.h"

namespace fq {

const Error& ErrChannelClosed() {
  static const Error err = Error::Sentinel("channel closed");
  return err;
}

SelectCase DoneCase(const Context& ctx) {
  return SelectCase{
      [](void* s, void*) { return static_cast<const Context*>(s)->IsDone(); },
      [](void* s, internal::Wakeable* w) { static_cast<const Context*>(s)->AddWaiter(w); },
      [](void* s, internal::Wakeable* w) { static_cast<const Context*>(s)->RemoveWaiter(w); },
      const_cast<Context*>(&ctx), nullptr};
}

namespace {

int TryCases(std::span<const SelectCase> cases, size_t start) {
  const size_t n = cases.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases[i].try_fire(cases[i].source, cases[i].out)) return static_cast<int>(i);
  }
  return -1;
}

int SelectImpl(std::span<const SelectCase> cases,
               const std::chrono::steady_clock::time_point* deadline) {
  if (cases.empty()) return -1;
  thread_local size_t rotation = 0;
  // Each thread has its own counter: with 3 cases and start 4, the order tried is 1, 2, 0.
  const size_t start = rotation++;
  if (int fired = TryCases(cases, start); fired >= 0) return fired;
  internal::WaitTimer timer;
  internal::Parker parker;
  // Registered before polling again, so an event arriving after the first poll is either seen by
  // the next one or wakes the parker.
  for (const auto& c : cases) c.add(c.source, &parker);
  int fired = -1;
  while ((fired = TryCases(cases, start)) < 0) {
    if (deadline == nullptr) {
      parker.Wait();
    } else if (!parker.WaitUntil(*deadline)) {
      fired = TryCases(cases, start);
      break;
    }
  }
  // The parker lives on this stack, so no source may keep a pointer to it after the return.
  for (const auto& c : cases) c.remove(c.source, &parker);
  return fired;
}

}  // namespace

int Select(std::span<const SelectCase> cases) { return SelectImpl(cases, nullptr); }
int Select(std::initializer_list<SelectCase> cases) {
  return SelectImpl(std::span<const SelectCase>(cases.begin(), cases.size()), nullptr);
}
int SelectFor(Duration timeout, std::span<const SelectCase> cases) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return SelectImpl(cases, &deadline);
}
int SelectFor(Duration timeout, std::initializer_list<SelectCase> cases) {
  return SelectFor(timeout, std::span<const SelectCase>(cases.begin(), cases.size()));
}

}  // namespace fq
