#include "fq/platform/profiler/cpu.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/platform/profiler/pprof.h"
#include "fq/platform/profiler/signal_stack.h"
#include "fq/platform/profiler/symbols.h"

namespace fq::platform::profiler {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxSamplesPerSecond = 1000;  // 100 Hz on up to 10 busy threads; more are dropped

struct Stack {
  uint32_t depth;
  uintptr_t pc[kMaxFrames];
};

// What the handler sees. The buffer is set before the timer starts and cleared after it stops
// and every running handler has returned.
std::atomic<Stack*> g_stacks{nullptr};
std::atomic<size_t> g_capacity{0};
std::atomic<size_t> g_next{0};
std::atomic<int> g_in_handler{0};

void OnSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  Stack* stacks = g_stacks.load();
  if (stacks != nullptr) {
    const size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i < g_capacity.load(std::memory_order_relaxed)) {
      stacks[i].depth = InterruptedStack(context, stacks[i].pc, kMaxFrames);
    }
  }
  g_in_handler.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved_errno;
}

bool SetTimer(int hz) {
  itimerval t{};
  if (hz > 0) {
    t.it_interval.tv_usec = 1000000 / hz;
    t.it_value = t.it_interval;
  }
  return setitimer(ITIMER_PROF, &t, nullptr) == 0;
}

std::atomic<bool> g_running{false};

pb::Profile Build(const Stack* stacks, size_t taken, Duration d,
                  std::chrono::system_clock::time_point started) {
  constexpr int64_t kPeriod = 1'000'000'000 / kSamplesPerSecond;
  ProfileBuilder b;
  b.SampleType("samples", "count");
  b.SampleType("cpu", "nanoseconds");
  b.Period("cpu", "nanoseconds", kPeriod);
  auto& p = b.profile();
  p.set_time_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
  p.set_duration_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  b.ExecutableMapping();

  std::map<std::vector<uintptr_t>, int64_t> counts;
  for (size_t i = 0; i < taken; ++i) {
    const Stack& s = stacks[i];
    ++counts[std::vector<uintptr_t>(s.pc, s.pc + std::min<uint32_t>(s.depth, kMaxFrames))];
  }
  for (const auto& [pcs, n] : counts) b.StackSample(pcs, {n, n * kPeriod});
  return p;
}

}  // namespace

const Error& ErrProfileRunning() {
  static const Error e = Error::Sentinel("a CPU profile is already running");
  return e;
}

Result<std::string> CaptureCpuProfile(const Context& ctx, Duration d) {
  if (g_running.exchange(true)) return std::unexpected(ErrProfileRunning());
  struct Release {
    ~Release() { g_running.store(false); }
  } release;

  PrepareSignalStacks();
  const auto seconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count() + 1);
  const size_t capacity = static_cast<size_t>(seconds) * kMaxSamplesPerSecond;
  // Left uninitialised: only the pages that samples fill are ever touched.
  std::unique_ptr<Stack[]> stacks(new Stack[capacity]);
  // The symbol table is read now, not while the stacks wait.
  (void)Symbolizer::Self();

  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous {};
  if (sigaction(SIGPROF, &sa, &previous) != 0) {
    return Errorf("cannot install the profiling signal handler: %s", std::strerror(errno));
  }
  g_next.store(0);
  g_capacity.store(capacity);
  g_stacks.store(stacks.get(), std::memory_order_release);
  const auto started = std::chrono::system_clock::now();
  if (!SetTimer(kSamplesPerSecond)) {
    g_stacks.store(nullptr);
    sigaction(SIGPROF, &previous, nullptr);
    return Errorf("cannot start the profiling timer: %s", std::strerror(errno));
  }
  (void)ctx.Done().WaitFor(d);
  SetTimer(0);
  const auto took = std::chrono::system_clock::now() - started;
  g_stacks.store(nullptr);
  // A handler that saw the buffer finishes its stack before the buffer is read.
  while (g_in_handler.load() != 0) std::this_thread::yield();
  // A signal still pending finds no buffer; the default action (ending the process) must not
  // meet it, so the handler stays installed.
  const size_t taken = std::min(g_next.load(), capacity);
  auto profile = Build(stacks.get(), taken, std::chrono::duration_cast<Duration>(took), started);
  return GzipProfile(profile);
}

}  // namespace fq::platform::profiler
