#include "fq/platform/profiler/cpu.h"

#include <signal.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <ucontext.h>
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
#include "fq/platform/profiler/symbols.h"

namespace fq::platform::profiler {

namespace {

constexpr int kMaxFrames = 64;
// A frame further than this above the interrupted stack pointer is not on that stack.
constexpr uintptr_t kMaxStackSpan = uintptr_t{64} << 20;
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
std::atomic<bool> g_checked_reads{true};
pid_t g_pid = 0;

// Reads the saved frame pointer and return address at `fp` without faulting on a bad pointer:
// the kernel copies them and refuses an address that is not mapped.
bool ReadFrame(uintptr_t fp, uintptr_t out[2]) {
  iovec local{out, 2 * sizeof(uintptr_t)};
  iovec remote{reinterpret_cast<void*>(fp), 2 * sizeof(uintptr_t)};
  return process_vm_readv(g_pid, &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(2 * sizeof(uintptr_t));
}

void OnSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  Stack* stacks = g_stacks.load();
  if (stacks != nullptr) {
    const size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i < g_capacity.load(std::memory_order_relaxed)) {
      const auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
      Stack& s = stacks[i];
      s.pc[0] = static_cast<uintptr_t>(regs[REG_RIP]);
      uint32_t depth = 1;
      const auto sp = static_cast<uintptr_t>(regs[REG_RSP]);
      auto fp = static_cast<uintptr_t>(regs[REG_RBP]);
      // Without checked reads only the interrupted address is safe to take.
      while (g_checked_reads.load(std::memory_order_relaxed) && depth < kMaxFrames) {
        if (fp < sp || fp - sp > kMaxStackSpan || fp % sizeof(uintptr_t) != 0) break;
        uintptr_t frame[2];
        if (!ReadFrame(fp, frame) || frame[1] == 0) break;
        s.pc[depth++] = frame[1] - 1;  // inside the call, not after it
        if (frame[0] <= fp) break;
        fp = frame[0];
      }
      s.depth = depth;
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

pb::Profile Build(const std::vector<Stack>& stacks, size_t taken, Duration d,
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

  const auto& symbols = Symbolizer::Self();
  auto* mapping = p.add_mapping();
  mapping->set_id(1);
  mapping->set_memory_start(symbols.ExecutableStart());
  mapping->set_memory_limit(symbols.ExecutableEnd());
  mapping->set_filename(b.Str(symbols.ExecutablePath()));
  mapping->set_has_functions(true);

  std::map<std::vector<uintptr_t>, int64_t> counts;
  for (size_t i = 0; i < taken; ++i) {
    const Stack& s = stacks[i];
    ++counts[std::vector<uintptr_t>(s.pc, s.pc + std::min<uint32_t>(s.depth, kMaxFrames))];
  }
  std::map<uintptr_t, uint64_t> locations;
  std::map<std::string, uint64_t> functions;
  auto location = [&](uintptr_t pc) {
    auto [it, added] = locations.try_emplace(pc, locations.size() + 1);
    if (!added) return it->second;
    auto* loc = p.add_location();
    loc->set_id(it->second);
    loc->set_address(pc);
    if (pc >= symbols.ExecutableStart() && pc < symbols.ExecutableEnd()) loc->set_mapping_id(1);
    auto sym = symbols.Lookup(pc);
    const std::string name = sym ? sym->name : Sprintf("0x%x", pc);
    auto [f, new_function] = functions.try_emplace(name, functions.size() + 1);
    if (new_function) {
      auto* fn = p.add_function();
      fn->set_id(f->second);
      fn->set_name(b.Str(name));
      fn->set_system_name(b.Str(name));
      if (sym) fn->set_filename(b.Str(sym->object));
    }
    loc->add_line()->set_function_id(f->second);
    return it->second;
  };
  for (const auto& [pcs, n] : counts) {
    auto* sample = p.add_sample();
    for (uintptr_t pc : pcs) sample->add_location_id(location(pc));
    sample->add_value(n);
    sample->add_value(n * kPeriod);
  }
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

  g_pid = getpid();
  {
    // Checked reads need process_vm_readv, which a sandbox may refuse.
    uintptr_t probe[2] = {1, 2};
    uintptr_t got[2] = {0, 0};
    iovec local{got, sizeof(got)}, remote{probe, sizeof(probe)};
    g_checked_reads.store(process_vm_readv(g_pid, &local, 1, &remote, 1, 0) ==
                          static_cast<ssize_t>(sizeof(got)));
  }
  const auto seconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count() + 1);
  const size_t capacity = static_cast<size_t>(seconds) * kMaxSamplesPerSecond;
  std::vector<Stack> stacks(capacity);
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
  g_stacks.store(stacks.data(), std::memory_order_release);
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
  auto profile = Build(stacks, taken, std::chrono::duration_cast<Duration>(took), started);
  return GzipProfile(profile);
}

}  // namespace fq::platform::profiler
