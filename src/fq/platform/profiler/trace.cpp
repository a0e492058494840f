/*
 * Samples the state of the process's threads at a fixed period and writes the result as
 * trace-event JSON. Each pass lists the thread ids, reads two /proc files per thread and compares
 * them with the thread's previous reading to choose a state. An unchanged state extends the
 * thread's open span; a changed one closes it and opens another. The timelines stay in a map local
 * to the capture until sampling ends, then each gives a name event followed by its spans. A
 * process-wide flag admits one capture at a time.
 */
#include "fq/platform/profiler/trace.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "fq/platform/profiler/profiles.h"

namespace fq::platform::profiler {

namespace {

std::atomic<bool> g_tracing{false};

// A file that cannot be opened gives an empty string, which Read takes to mean that the thread is
// gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Reading {
  char state = '?';
  uint64_t on_cpu_ns = 0;
  uint64_t waiting_ns = 0;  // ready to run, waiting for a core
};

// The state letter of a stat line: the field after the name, which may hold spaces and ")".
char StateOf(const std::string& stat) {
  // Searching from the right skips any ")" in the name: in "7 (a) b) S 1" the last one is followed
  // by a space and then S.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

std::optional<Reading> Read(long tid) {
  const std::string dir = Sprintf("/proc/self/task/%d/", tid);
  const std::string stat = ReadFile(dir + "stat");
  if (stat.empty()) return std::nullopt;
  Reading r;
  r.state = StateOf(stat);
  std::istringstream sched(ReadFile(dir + "schedstat"));
  // If schedstat is unavailable both counters stay 0, and a ready thread is then reported as
  // running.
  sched >> r.on_cpu_ns >> r.waiting_ns;
  return r;
}

// Between two readings: a ready thread that got more time waiting for a core than on one is
// runnable rather than running.
std::string_view StateName(const Reading& now, const Reading* before) {
  switch (now.state) {
    case 'R':
      // The counters are running totals, so only their growth matters: 6 ms more waiting against 4
      // ms more on a core is runnable. A tie, or a first reading with nothing before it, is
      // running.
      if (before != nullptr &&
          now.waiting_ns - before->waiting_ns > now.on_cpu_ns - before->on_cpu_ns) {
        return "runnable";
      }
      return "running";
    case 'S':
    case 'I':
      return "sleeping";
    case 'D':
      return "blocked";
    // Takes every other letter, including the '?' of a line that could not be parsed.
    default:
      return "stopped";
  }
}

// One thread's history. An empty state means that no span is open.
struct Timeline {
  std::string name;
  std::optional<Reading> last;
  std::string state;  // of the open span
  int64_t since_us = 0;
  int64_t last_seen_us = 0;
  std::vector<Value> spans;
};

}  // namespace

const Error& ErrTraceRunning() {
  static const Error e = Error::Sentinel("a trace is already running");
  return e;
}

Result<std::string> CaptureTrace(const Context& ctx, Duration d) {
  // exchange tests and sets the flag in one step. A refused call returns before Release exists, so
  // it does not clear the flag of the capture in progress.
  if (g_tracing.exchange(true)) return std::unexpected(ErrTraceRunning());
  struct Release {
    ~Release() { g_tracing.store(false); }
  } release;

  const auto pid = static_cast<int64_t>(getpid());
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + d;
  auto micros = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - started).count();
  };
  std::map<long, Timeline> threads;
  auto close_span = [&](long tid, Timeline& t) {
    if (t.state.empty()) return;
    ValueMap span;
    span.Set("name", Value(t.state));
    span.Set("cat", Value(std::string("state")));
    span.Set("ph", Value(std::string("X")));
    span.Set("ts", Value::Int64(t.since_us));
    // A thread seen in a single pass would have a span of length 0; it gets 1 microsecond instead.
    span.Set("dur", Value::Int64(std::max<int64_t>(1, t.last_seen_us - t.since_us)));
    span.Set("pid", Value::Int64(pid));
    span.Set("tid", Value::Int64(tid));
    t.spans.push_back(Value(std::move(span)));
    t.state.clear();
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t at = micros(now);
    std::map<long, std::string> names;
    for (const auto& task : RunningTasks()) names[task.thread_id] = task.name;
    for (long tid : internal::ThreadIds()) {
      auto reading = Read(tid);
      // The thread ended after it was listed. Its timeline stays, and its span ends where it was
      // last seen.
      if (!reading) continue;
      auto& t = threads[tid];
      if (auto it = names.find(tid); it != names.end()) {
        t.name = it->second;
      } else if (t.name.empty()) {
        // The kernel's name is read only while the thread has none; a task name replaces it
        // whenever one is found.
        t.name = internal::KernelThreadName(tid);
      }
      const std::string state(StateName(*reading, t.last ? &*t.last : nullptr));
      if (state != t.state) {
        // The old span reaches up to this pass, leaving no gap: running at 0 and 10 ms, then
        // sleeping at 20 ms, gives a running span of 20000 microseconds and a sleeping one that
        // starts at 20000.
        if (!t.state.empty()) t.last_seen_us = at;
        close_span(tid, t);
        t.state = state;
        t.since_us = at;
      }
      t.last_seen_us = at;
      t.last = *reading;
    }
    // Tested after sampling, so even a zero duration yields one pass.
    if (now >= until || ctx.Done().WaitFor(kTraceSamplePeriod)) break;
  }
  ValueList events;
  for (auto& [tid, t] : threads) {
    close_span(tid, t);
    ValueMap args;
    args.Set("name", Value(t.name));
    ValueMap meta;
    meta.Set("name", Value(std::string("thread_name")));
    meta.Set("ph", Value(std::string("M")));
    meta.Set("pid", Value::Int64(pid));
    meta.Set("tid", Value::Int64(tid));
    meta.Set("args", Value(std::move(args)));
    events.push_back(Value(std::move(meta)));
    for (auto& s : t.spans) events.push_back(std::move(s));
  }
  ValueMap other;
  other.Set("source", Value(Sprintf("thread states read every %v", kTraceSamplePeriod)));
  // The time really spent, which can exceed the requested duration.
  other.Set("duration_us", Value::Int64(micros(std::chrono::steady_clock::now())));
  ValueMap doc;
  doc.Set("traceEvents", Value(std::move(events)));
  doc.Set("displayTimeUnit", Value(std::string("ms")));
  doc.Set("otherData", Value(std::move(other)));
  return codec::ToJson(Value(std::move(doc)));
}

}  // namespace fq::platform::profiler
