// The stack of every thread of the process ("goroutine"): each thread is sent SIGURG, whose
// handler unwinds its stack into a slot made before the signals go out (the handler neither
// allocates nor locks; most threads wait inside the C library, which keeps no frame pointers).
// SIGURG is ignored by default, so a signal that arrives after the dump finds no slot and does
// nothing. A thread that blocks signals (some libraries start theirs so) or does not answer in time
// keeps its name without a stack.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/stack.h"
#include "fq/base/task.h"
#include "fq/platform/profiler/pprof.h"
#include "fq/platform/profiler/profiles.h"
#include "fq/platform/profiler/signal_stack.h"

namespace fq::platform::profiler {

namespace {

constexpr int kDumpSignal = SIGURG;
constexpr int kMaxThreadFrames = 64;
constexpr auto kAnswerWait = std::chrono::milliseconds(500);

// One thread's answer. The handler running on that thread fills depth and pc and only then sets
// state, so a reader that sees 1 may read the first depth entries of pc.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{0};  // 0 asked, 1 answered, 2 gone
  uint32_t depth = 0;
  uintptr_t pc[kMaxThreadFrames];
};

// Null except while a dump collects answers. The count is stored before the pointer, so a handler
// that sees the pointer also sees the matching count.
std::atomic<Slot*> g_slots{nullptr};
std::atomic<size_t> g_slot_count{0};
std::atomic<int> g_in_dump_handler{0};

void OnDumpSignal(int, siginfo_t*, void* context) {
  // The system call and the unwinder may change errno, and the interrupted code may be about to
  // read its own value.
  const int saved_errno = errno;
  g_in_dump_handler.fetch_add(1);
  Slot* slots = g_slots.load(std::memory_order_acquire);
  if (slots != nullptr) {
    // tgkill names one thread, so the handler runs on the thread whose slot it looks for.
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    const size_t n = g_slot_count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      if (slots[i].tid.load(std::memory_order_relaxed) != self) continue;
      int asked = 0;
      // A further SIGURG to a thread that has already answered leaves its recorded stack alone.
      if (slots[i].state.load(std::memory_order_relaxed) == asked) {
        slots[i].depth = UnwoundStack(context, slots[i].pc, kMaxThreadFrames);
        // Release pairs with the collector's acquire load and makes depth and pc visible with the
        // new state.
        slots[i].state.store(1, std::memory_order_release);
      }
      break;
    }
  }
  g_in_dump_handler.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved_errno;
}

std::mutex g_dump_mu;      // one dump at a time
bool g_installed = false;  // under g_dump_mu

// The caller holds g_dump_mu. sigaction reports the old handler only while replacing it, so the
// new one goes in first and is taken out again if the signal was in use. g_installed then stays
// false and the next dump tries again.
Result<void> InstallDumpHandler() {
  if (g_installed) return Ok();
  struct sigaction sa {};
  sa.sa_sigaction = OnDumpSignal;
  // SA_SIGINFO passes the interrupted context that the unwinding needs; SA_RESTART lets many
  // interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous {};
  if (sigaction(kDumpSignal, &sa, &previous) != 0) {
    return Errorf("cannot install the stack signal handler: %s", std::strerror(errno));
  }
  // The flag tells which of the two handler fields the previous owner set.
  const bool had_handler = (previous.sa_flags & SA_SIGINFO) != 0
                               ? previous.sa_sigaction != nullptr
                               : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  if (had_handler) {
    // Someone else's: theirs stays.
    sigaction(kDumpSignal, &previous, nullptr);
    return Errorf("the stack signal (SIGURG) has another handler in this process");
  }
  // Runs before the first dump publishes slots; a stray signal until then finds none and does not
  // unwind.
  PrepareSignalStacks();
  g_installed = true;
  return Ok();
}

}  // namespace

namespace internal {

// A snapshot: threads may start or end right after it. A directory that cannot be opened gives an
// empty list.
std::vector<long> ThreadIds() {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = e.path().filename().string();
    long tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // The whole name must be a number; from_chars alone would accept "12x" as 12.
    if (err == std::errc() && end == name.data() + name.size()) out.push_back(tid);
  }
  return out;
}

// A thread that has already ended gives an empty name.
std::string KernelThreadName(long tid) {
  std::ifstream in(Sprintf("/proc/self/task/%d/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

Result<std::string> CaptureThreadStacks() {
  std::lock_guard lock(g_dump_mu);
  if (auto r = InstallDumpHandler(); !r) return r.error();

  const pid_t pid = getpid();
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  const std::vector<long> tids = ThreadIds();
  std::map<pid_t, std::string> names;
  for (const auto& t : RunningTasks()) names[static_cast<pid_t>(t.thread_id)] = t.name;

  // Sized once and never resized, because handlers hold a raw pointer into it.
  std::vector<Slot> slots(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) slots[i].tid.store(static_cast<pid_t>(tids[i]));
  g_slot_count.store(slots.size());
  g_slots.store(slots.data(), std::memory_order_release);
  size_t asked = 0;
  for (auto& slot : slots) {
    const pid_t tid = slot.tid.load();
    // The calling thread records its own stack directly instead of signalling itself.
    if (tid == self) {
      StackTrace here;
      CaptureStack(here, 0);
      slot.depth = std::min<uint32_t>(here.depth, kMaxThreadFrames);
      std::copy(here.pc, here.pc + slot.depth, slot.pc);
      slot.state.store(1);
    } else if (syscall(SYS_tgkill, pid, tid, kDumpSignal) != 0) {
      slot.state.store(2);  // ended meanwhile
    } else {
      ++asked;
    }
  }
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  // Polls every millisecond until no slot is left at 0 or the wait of 500 ms is over, so one
  // silent thread cannot hold up the dump for longer.
  while (asked > 0 && std::chrono::steady_clock::now() < until) {
    size_t open = 0;
    for (const auto& slot : slots) open += slot.state.load(std::memory_order_acquire) == 0;
    if (open == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_slots.store(nullptr, std::memory_order_release);
  // A handler that found the slots finishes before they are read.
  while (g_in_dump_handler.load() != 0) std::this_thread::yield();
  g_slot_count.store(0);

  ProfileBuilder b;
  b.StampNow();
  b.SampleType("goroutine", "count");
  b.Period("goroutine", "count", 1);
  b.ExecutableMapping();
  // Threads with the same stack and the same name share one sample: three workers waiting at the
  // same place under one name become a count of 3.
  std::map<std::pair<std::vector<uintptr_t>, std::string>, int64_t> counts;
  std::map<std::string, int64_t> unanswered;
  for (const auto& slot : slots) {
    const int state = slot.state.load();
    if (state == 2) continue;
    const pid_t tid = slot.tid.load();
    auto it = names.find(tid);
    // The name of a running task wins over the kernel's thread name.
    std::string name = it != names.end() ? it->second : KernelThreadName(tid);
    if (state == 0) {
      ++unanswered[name];
      continue;
    }
    ++counts[{std::vector<uintptr_t>(slot.pc, slot.pc + slot.depth), std::move(name)}];
  }
  for (const auto& [key, n] : counts) b.StackSample(key.first, {n}, {{"thread", key.second}});
  for (const auto& [name, n] : unanswered) {
    b.Sample("[no stack: the thread blocks signals]", {n}, {{"thread", name}});
  }
  return GzipProfile(b.profile());
}

}  // namespace internal

// Takes the number from the "Threads:" line: "Threads:\t12" loses its 8-character label, then the
// tab, and parses as 12. A result of 0 means the count could not be read, since the caller is
// itself a thread.
int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view v(line);
    v.remove_prefix(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    int64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  }
  return 0;
}

}  // namespace fq::platform::profiler
