// Console reporting plus ratios against baselines measured in the same run: each ratio line
// gives the time ratio and, beside it, the ratio of user-space instructions retired in the
// same measured loops, where the machine lets a process count them.
//
//   for (auto _ : fq::bench::Counted(state)) { ... }   // timed and counted alike
//   ...
//   fq::bench::PrintSpeedRatio("label", r.RealPerIteration("BM_A"), r.RealPerIteration("BM_B"));
//   // ratio label      1.52x | instructions 1.61x
//
// Instructions come from a hardware counter (perf_event_open, user space only) opened by the
// thread that runs the loop: work the loop hands to threads that already run is not counted.
// Without counters (perf_event_paranoid above 2, a virtual machine without a PMU) the lines say
// "instructions n/a" and the end of the run says why. Under callgrind (`bench/instructions`)
// each measured loop's costs are zeroed at its start and dumped at its end, and the count is
// read back from the dump, so the lines give the instruction ratios there too: there, the
// instructions of every thread of the process while the loop ran, so work handed to other
// threads counts (the time ratios under valgrind mean nothing).
#pragma once

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fq::bench {

// The physical floor of the line benchmarks: the line feeds in `bytes`, found with memchr.
inline size_t CountNewlines(std::string_view bytes) {
  size_t lines = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

// User-space instructions retired by the calling thread; one counter per thread, opened on
// first use. Available() is false, with Reason() saying why, where the kernel gives none.
class InstructionCounter {
 public:
  static InstructionCounter& ForThread() {
    thread_local InstructionCounter c;
    return c;
  }
  static bool Available() { return Probe().ok; }
  static const std::string& Reason() { return Probe().reason; }

  void Start() {
    if (fd_ < 0) return;
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  // Instructions since Start, or -1 without a counter.
  int64_t Stop() {
    if (fd_ < 0) return -1;
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t n = 0;
    if (read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
    return static_cast<int64_t>(n);
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  struct Probed {
    bool ok = false;
    std::string reason;
  };
  InstructionCounter() {
    if (Available()) fd_ = Open();
  }
  static int Open() {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_HARDWARE;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.disabled = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  static const Probed& Probe() {
    static const Probed p = [] {
      Probed out;
      if (RUNNING_ON_VALGRIND) {
        out.reason = "running under valgrind: callgrind counts the measured loops";
        return out;
      }
      const int fd = Open();
      if (fd >= 0) {
        close(fd);
        out.ok = true;
        return out;
      }
      const int e = errno;
      out.reason = std::string("perf_event_open: ") + std::strerror(e);
      if (e == ENOENT || e == EOPNOTSUPP || e == ENODEV) {
        out.reason += " (no hardware instruction counter: a virtual machine without a PMU?)";
      } else if (e == EACCES || e == EPERM) {
        out.reason += " (see /proc/sys/kernel/perf_event_paranoid)";
      }
      return out;
    }();
    return p;
  }
  int fd_ = -1;
};

// Under callgrind: dumps what every thread did since the costs were last zeroed (at the
// measured loop's start) and reads the instruction total back from the dump file, or -1 where
// the file is not found. Callgrind writes dump k of process p to "<base>.<p>.<k>";
// the base is "callgrind.out" in the working folder unless FQ_CALLGRIND_OUT names the one
// --callgrind-out-file was given (as "<base>.%p").
inline int64_t CallgrindLoopInstructions() {
  static int dumps = 0;
  CALLGRIND_DUMP_STATS_AT("fq-bench measured loop");
  ++dumps;
  const char* base = std::getenv("FQ_CALLGRIND_OUT");
  const std::string path = std::string(base != nullptr && *base ? base : "callgrind.out") + "." +
                           std::to_string(getpid()) + "." + std::to_string(dumps);
  std::ifstream in(path);
  std::string line;
  // "totals:" is what this dump holds; "summary:" would be the whole run's.
  constexpr std::string_view kTotals = "totals: ";
  while (std::getline(in, line)) {
    if (line.starts_with(kTotals)) return std::strtoll(line.c_str() + kTotals.size(), nullptr, 10);
  }
  return -1;
}

// Whether any measured loop of this run was counted under callgrind.
inline bool& CallgrindCounted() {
  static bool counted = false;
  return counted;
}

// The counter a benchmark's loop reports, per iteration (its console column, and the figure
// the ratio lines read).
inline constexpr const char* kInstructionsCounter = "instructions";

// The benchmark loop, counted: `for (auto _ : Counted(state))` runs as `for (auto _ : state)`
// does, and the instructions of the same region (from the timer's start to its stop, paused
// stretches included) become the run's "instructions" counter.
class Counted {
 public:
  explicit Counted(benchmark::State& state) : state_(state) {}

  class Iterator {
   public:
    Iterator(benchmark::State::StateIterator it, Counted* owner) : it_(it), owner_(owner) {}
    auto operator*() const { return *it_; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const Iterator& end) const {
      if (it_ != end.it_) [[likely]]
        return true;
      owner_->Finish();
      return false;
    }

   private:
    benchmark::State::StateIterator it_;
    Counted* owner_;
  };

  Iterator begin() { return Iterator(state_.begin(), this); }
  // The range loop takes end() after begin(): the state starts its timer there.
  Iterator end() {
    auto e = state_.end();
    // Under callgrind the first thread of a multi-threaded benchmark speaks for all of them
    // (every thread's costs are zeroed and dumped together).
    if (RUNNING_ON_VALGRIND && state_.thread_index() == 0) CALLGRIND_ZERO_STATS;
    InstructionCounter::ForThread().Start();
    return Iterator(e, this);
  }

 private:
  void Finish() {
    int64_t n = InstructionCounter::ForThread().Stop();
    if (RUNNING_ON_VALGRIND) {
      n = state_.thread_index() == 0 ? CallgrindLoopInstructions() : -1;
      if (n >= 0) CallgrindCounted() = true;
    }
    if (n >= 0) {
      state_.counters[kInstructionsCounter] =
          benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    }
  }
  benchmark::State& state_;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Finish = std::function<void(const RatioReporter&)>;
  explicit RatioReporter(Finish finish) : finish_(std::move(finish)) {}

  // Seconds per iteration of a benchmark, 0 when it did not run. `name` is the function name
  // of a benchmark registered once, or the full run name ("BM_X/64/1/real_time"). With
  // repetitions, the median of the repetitions.
  double CpuPerIteration(std::string_view function_name) const { return Get(cpu_, function_name); }
  double RealPerIteration(std::string_view function_name) const {
    return Get(real_, function_name);
  }
  // User-space instructions per iteration (the median, as above), 0 when they were not counted.
  double InstructionsPerIteration(std::string_view function_name) const {
    return Get(instructions_, function_name);
  }
  // The benchmark a time handed out above came from, or "" (the ratio lines find the counts
  // of the runs whose times they are given).
  std::string NameOf(double per_iteration) const {
    auto it = names_.find(per_iteration);
    return it == names_.end() ? std::string() : it->second;
  }
  // A time handed out above spread over the `items` of one iteration (a batch's items, say);
  // the ratio lines then spread its instruction count alike.
  double Divided(double per_iteration, double items) const {
    const double per_item = per_iteration / items;
    if (auto it = names_.find(per_iteration); it != names_.end()) {
      names_[per_item] = it->second;
      divisors_[per_item] = items;
    }
    return per_item;
  }
  // What the time `per_item` was divided by (1 for a time as handed out).
  double DivisorOf(double per_item) const {
    auto it = divisors_.find(per_item);
    return it == divisors_.end() ? 1 : it->second;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        // of the aggregates, only the median is shown: the ratios are taken from medians
        if (run.aggregate_name == "median") shown.push_back(run);
        continue;
      }
      if (run.iterations <= 0) continue;
      const auto n = static_cast<double>(run.iterations);
      for (const std::string& key : {run.run_name.function_name, run.run_name.str()}) {
        cpu_[key].push_back(run.cpu_accumulated_time / n);
        real_[key].push_back(run.real_accumulated_time / n);
        if (auto c = run.counters.find(kInstructionsCounter); c != run.counters.end()) {
          instructions_[key].push_back(c->second.value);
          if (key == run.run_name.str() &&
              std::find(counted_runs_.begin(), counted_runs_.end(), key) == counted_runs_.end()) {
            counted_runs_.push_back(key);
          }
        }
        if (run.run_name.str() == run.run_name.function_name) break;
      }
      if (run.repetitions <= 1) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Current() = this;
    finish_(*this);
    Current() = nullptr;
    if (!InstructionCounter::Available() && !CallgrindCounted()) {
      std::printf("instructions n/a: %s\n",
                  RUNNING_ON_VALGRIND
                      ? "callgrind's dumps were not found (FQ_CALLGRIND_OUT must name the base "
                        "of --callgrind-out-file, as bench/instructions sets it)"
                      : InstructionCounter::Reason().c_str());
    } else {
      // For the lines a benchmark prints its own way: every counted run's figure.
      for (const std::string& name : counted_runs_) {
        std::printf("instructions %-36s %12.0f an iteration\n", name.c_str(),
                    Get(instructions_, name));
      }
    }
    std::fflush(stdout);
  }

  // The reporter whose ratios are being printed (set while its finish callback runs).
  static const RatioReporter*& Current() {
    static const RatioReporter* r = nullptr;
    return r;
  }

 private:
  using Samples = std::map<std::string, std::vector<double>, std::less<>>;
  double Get(const Samples& m, std::string_view name) const {
    auto it = m.find(name);
    if (it == m.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    if (&m != &instructions_) names_[median] = std::string(name);
    return median;
  }

  Finish finish_;
  Samples cpu_;
  Samples real_;
  Samples instructions_;
  std::vector<std::string> counted_runs_;  // the full names of the runs counted, in run order
  mutable std::map<double, std::string> names_;
  mutable std::map<double, double> divisors_;
};

// Runs the registered benchmarks and then `finish`, which prints the run's ratios. `defaults`
// are flags applied before the command line's own (which override them), for example
// repetitions in random interleaving, so that a load change during the run falls on the
// subject and its baseline alike.
inline int RunWithRatios(int argc, char** argv, RatioReporter::Finish finish,
                         std::vector<std::string> defaults = {}) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter(std::move(finish));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// The instruction counts per iteration of the runs whose times are `subject` and `baseline`
// (as RatioReporter handed them out), or false when either was not counted.
inline bool InstructionsOf(double subject, double baseline, double& subject_n, double& baseline_n) {
  const RatioReporter* r = RatioReporter::Current();
  if (r == nullptr) return false;
  const std::string s = r->NameOf(subject), b = r->NameOf(baseline);
  if (s.empty() || b.empty()) return false;
  subject_n = r->InstructionsPerIteration(s) / r->DivisorOf(subject);
  baseline_n = r->InstructionsPerIteration(b) / r->DivisorOf(baseline);
  return subject_n > 0 && baseline_n > 0;
}

// " | instructions 0.52x" (the ratio `ratio` gives of the two counts), or " | instructions n/a".
inline std::string InstructionColumn(double subject, double baseline,
                                     double (*ratio)(double subject, double baseline)) {
  double s = 0, b = 0;
  if (!InstructionsOf(subject, baseline, s, b)) return " | instructions n/a";
  char out[48];
  std::snprintf(out, sizeof out, " | instructions %6.2fx", ratio(s, b));
  return out;
}

// Prints one ratio line: how many times faster the subject is than its baseline (above 1
// means faster), and beside it how many times fewer instructions an iteration takes.
inline void PrintSpeedRatio(const char* label, double subject, double baseline) {
  if (subject <= 0 || baseline <= 0) return;
  const std::string counted =
      InstructionColumn(subject, baseline, [](double s, double b) { return b / s; });
  std::printf("ratio %-36s %6.2fx%s\n", label, baseline / subject, counted.c_str());
}
// As PrintSpeedRatio, with the instructions set against another baseline, `counted` (named
// `counted_name` on the line): for a time baseline whose work the counts do not see, such as a
// write(2) whose work is the kernel's.
inline void PrintSpeedRatioCountedAgainst(const char* label, double subject, double baseline,
                                          double counted, const char* counted_name) {
  if (subject <= 0 || baseline <= 0) return;
  std::string column =
      counted > 0 ? InstructionColumn(subject, counted, [](double s, double b) { return b / s; })
                  : std::string(" | instructions n/a");
  if (column != " | instructions n/a") column += std::string(" against ") + counted_name;
  std::printf("ratio %-36s %6.2fx%s\n", label, baseline / subject, column.c_str());
}
// Prints one ratio line: the subject's time per iteration as a multiple of its baseline's,
// and beside it its instructions as a multiple of the baseline's.
inline void PrintTimeRatio(const char* label, double subject, double baseline) {
  if (subject <= 0 || baseline <= 0) return;
  const std::string counted =
      InstructionColumn(subject, baseline, [](double s, double b) { return s / b; });
  std::printf("ratio %-36s %6.2fx the time%s\n", label, subject / baseline, counted.c_str());
}

}  // namespace fq::bench
