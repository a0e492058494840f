#include "fq/base/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/stack.h"

namespace fq {

namespace {

struct TaskTable {
  std::mutex mu;
  std::list<RunningTask> tasks;
};

TaskTable& TaskRegistry() {
  static TaskTable* registry = new TaskTable();  // tasks may outlive static destruction
  return *registry;
}

StackTable& CreationStacks() {
  static StackTable* const table = new StackTable();
  return *table;
}

void DefaultFailure(std::string_view name, std::string_view failure, std::string_view stack) {
  std::string line = Sprintf("%s panicked with err: %v, stack trace:\n%s", name, failure, stack);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// Thread names are limited to 15 bytes; cut on a character boundary.
std::string KernelName(const std::string& name) {
  if (name.size() <= 15) return name;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

}  // namespace

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.join();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

Task StartNamedTask(std::string name, std::function<void()> fn, TaskFailureHandler on_failure) {
  StackTrace creator;
  CaptureStack(creator, 0);
  CreationStacks().Add(creator, 1, 0);
  Task task;
  task.name_ = name;
  task.thread_ = std::thread(
      [name = std::move(name), fn = std::move(fn), on_failure = std::move(on_failure)]() mutable {
        pthread_setname_np(pthread_self(), KernelName(name).c_str());
        TaskTable& registry = TaskRegistry();
        std::list<RunningTask>::iterator self;
        {
          std::lock_guard lock(registry.mu);
          self = registry.tasks.insert(
              registry.tasks.end(),
              RunningTask{name, static_cast<long>(gettid()), std::chrono::system_clock::now()});
        }
        try {
          fn();
        } catch (...) {
          std::string failure = DescribeCurrentException();
          std::string stack = CurrentStackTrace(1);
          {
            std::lock_guard lock(registry.mu);
            registry.tasks.erase(self);
          }
          if (on_failure) {
            on_failure(name, failure, stack);
          } else {
            DefaultFailure(name, failure, stack);
          }
          return;
        }
        std::lock_guard lock(registry.mu);
        registry.tasks.erase(self);
      });
  return task;
}

std::vector<RunningTask> RunningTasks() {
  TaskTable& registry = TaskRegistry();
  std::lock_guard lock(registry.mu);
  return {registry.tasks.begin(), registry.tasks.end()};
}

std::vector<StackRecord> TaskCreationStacks() { return CreationStacks().Records(); }

std::string DescribeRunningTasks() {
  std::string out;
  for (const auto& t : RunningTasks()) AppendF(out, "%s (tid %d)\n", t.name, t.thread_id);
  return out;
}

std::string CurrentStackTrace(int skip_frames) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + skip_frames; i < n; ++i) {
    std::string_view line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the function name where there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(line.substr(open + 1, plus - open - 1));
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) {
        out.append(line.substr(0, open + 1)).append(name.get()).append(line.substr(plus));
        out.push_back('\n');
        continue;
      }
    }
    out.append(line).push_back('\n');
  }
  return out;
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace fq

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer of GCC 12 does not intercept C11 thrd_create, and a thread it has not
// seen start crashes at its first allocation. librdkafka starts its threads that way, so a
// thread-sanitizer build starts them through pthread_create, which it follows (glibc's thrd_t
// is a pthread_t).
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

struct C11Start {
  thrd_start_t func;
  void* arg;
};

void* RunC11Thread(void* p) {
  std::unique_ptr<C11Start> start(static_cast<C11Start*>(p));
  return reinterpret_cast<void*>(static_cast<intptr_t>(start->func(start->arg)));
}

}  // namespace

extern "C" int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* start = new (std::nothrow) C11Start{func, arg};
  if (start == nullptr) return thrd_nomem;
  const int err = pthread_create(thr, nullptr, RunC11Thread, start);
  if (err == 0) return thrd_success;
  delete start;
  return err == ENOMEM || err == EAGAIN ? thrd_nomem : thrd_error;
}

// Joined and detached the same way, or the sanitizer takes every such thread for leaked.
extern "C" int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  if (pthread_join(thr, &out) != 0) return thrd_error;
  if (res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(out));
  return thrd_success;
}

extern "C" int thrd_detach(thrd_t thr) {
  return pthread_detach(thr) == 0 ? thrd_success : thrd_error;
}

// The system's gRPC, Abseil, protobuf, librdkafka and OpenSSL are not built for the sanitizer:
// what they read and write themselves is not seen, and neither are the locks and atomics with
// which gRPC and Abseil hand work between threads, nor librdkafka's C11 locks (taken inside
// glibc). What those libraries do through the intercepted C library (copies, allocations and
// frees) is ignored for each of them by name: the sanitizer would report it against the accesses
// of whichever of our threads last touched the memory, without the hand-over it cannot see. The
// accesses of our own code stay checked, on every thread, callbacks from those libraries
// included; a name in a called_from_lib line must match one loaded library only.
// A library is named only where the whole test suite, without its line, reports its own calls
// into the C library; protobuf's never are. Many of those calls come from functions without a
// symbol (inside librdkafka, gRPC, OpenSSL and Abseil's status, cord and time-zone code), which
// no narrower entry can match. The others (gpr's allocators, gRPC++'s call allocation, Abseil's
// StrCat, cord trees and cycle graph) allocate or copy the memory that is then reported, and a
// race entry naming them would match every report on that memory or on the threads gRPC starts,
// our own accesses included, so their library's line is the narrower one.
// gRPC's status message is copied out of its cord on gRPC's thread and read on ours through
// the inline code of gRPC's C++ headers, after a hand-over in its completion queue.
extern "C" const char* __tsan_default_suppressions() {
  return "race:absl::*::CopyCordToString\n"
         "called_from_lib:librdkafka.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "called_from_lib:libabsl_status.so\n"
         "called_from_lib:libabsl_strings.so\n"
         "called_from_lib:libabsl_time_zone.so\n"
         "called_from_lib:libabsl_cord.so\n"
         "called_from_lib:libabsl_cord_internal.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n";
}
#endif
