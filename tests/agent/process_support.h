// Helpers of the tests that drive the agent binary: the agent as a child process with its log,
// a loopback receiver for tcp_output that sums one metric's count, and a writer of numbered
// lines. Waits poll with deadlines generous enough for a loaded two-core machine: a line takes
// several seconds from a file to the receiver (first listing, reporter interval, item buffer).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "support/eventually.h"
#include "support/sanitizer.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::agent::process {

using namespace std::chrono_literals;

// Whether the agent under test is a sanitizer build, like this test.
inline constexpr bool kSanitizerBuild = fq::test::kSanitizerBuild;

// A limit on the agent's resident memory, in KiB. A sanitizer keeps its own memory beside the
// agent's (shadow memory, freed blocks held back, redzones around each allocation: over ten
// times the agent's own for a document of many small nodes), so a sanitizer build allows for
// it; the normal build is held to `kb` itself.
constexpr int64_t RssLimitKb(int64_t kb) { return kSanitizerBuild ? kb * 16 + 256 * 1024 : kb; }

// How many times longer a sanitizer build of the agent takes for the same lines: a wait for an
// outcome that moves a great many lines allows for it.
inline constexpr int kSanitizerSlowdown = kSanitizerBuild ? 4 : 1;

// The first report of a sanitizer in what a process wrote to its standard error, from the
// report's first line on (at most 60 lines); empty when there is none.
inline std::string SanitizerReport(std::string_view text) {
  size_t first = std::string_view::npos;
  for (std::string_view marker : {"WARNING: ThreadSanitizer: ", "ERROR: ThreadSanitizer: ",
                                  "ERROR: AddressSanitizer: ", "ERROR: LeakSanitizer: "}) {
    for (size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      // At a line's start, or after the "==pid==" a report line begins with.
      size_t line = text.rfind('\n', at);
      line = line == std::string_view::npos ? 0 : line + 1;
      const std::string_view before = text.substr(line, at - line);
      const bool pid = before.size() > 4 && before.starts_with("==") && before.ends_with("==") &&
                       std::all_of(before.begin() + 2, before.end() - 2,
                                   [](char c) { return c >= '0' && c <= '9'; });
      if (before.empty() || pid) {
        first = std::min(first, line);
        break;
      }
    }
  }
  // The undefined-behaviour sanitizer's "file:line:column: runtime error: ...".
  constexpr std::string_view kRuntime = ": runtime error: ";
  for (size_t at = text.find(kRuntime); at != std::string_view::npos && at < first;
       at = text.find(kRuntime, at + 1)) {
    size_t line = text.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    std::string_view where = text.substr(line, at - line);
    int numbers = 0;
    for (; numbers < 2; ++numbers) {
      const size_t colon = where.rfind(':');
      if (colon == std::string_view::npos || colon + 1 == where.size() ||
          !std::all_of(where.begin() + static_cast<std::ptrdiff_t>(colon) + 1, where.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        break;
      }
      where = where.substr(0, colon);
    }
    if (numbers == 2 && !where.empty()) {
      first = line;
      break;
    }
  }
  if (first == std::string_view::npos) return "";
  size_t end = first;
  for (int lines = 0; lines < 60 && end != std::string_view::npos; ++lines) {
    end = text.find('\n', end + 1);
  }
  return std::string(text.substr(first, end == std::string_view::npos ? end : end - first));
}

class Agent {
 public:
  // Starts `program` (the agent unless told otherwise) in `dir`. A sanitizer report in what it
  // writes to its standard error fails the test when the Agent is destroyed: a sanitizer build's
  // run of a process test checks the agent as well as the test.
  Agent(const std::filesystem::path& dir, std::vector<std::string> env,
        std::vector<std::string> args = {"-c", "config.yml"}, std::string program = FQ_AGENT_BINARY)
      : dir_(dir) {
    // A sanitizer run's options (where its reports go, what it prints) apply to the agent under
    // test as well; a setting the test gives itself is kept.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      const std::string prefix = std::string(name) + "=";
      const bool given =
          std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(prefix); });
      if (value != nullptr && !given) env.push_back(prefix + value);
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> argv_s = {program};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      int console = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int errors = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(console, 1);
      dup2(errors, 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (const std::string report = SanitizerReport(Stderr()); !report.empty()) {
      ADD_FAILURE() << "the process reported a sanitizer finding (" << (dir_ / "stderr.txt")
                    << "):\n"
                    << report;
    }
  }
  // The console's output and standard error, followed by the log file.
  std::string Log() const {
    std::string log;
    for (const char* name : {"console.txt", "stderr.txt", "fernquill.log"}) {
      log += ReadBeside(name);
    }
    return log;
  }
  // What the agent wrote to standard output, and to standard error.
  std::string Stdout() const { return ReadBeside("console.txt"); }
  std::string Stderr() const { return ReadBeside("stderr.txt"); }
  size_t Count(std::string_view needle) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool WaitForLog(std::string_view needle, size_t times = 1,
                  std::chrono::milliseconds timeout = 60s) const {
    return test::Eventually([&] { return Count(needle) >= times; }, timeout, 20ms);
  }
  // The exit status, or -1 when it has not ended within `timeout`.
  int WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      rusage usage{};
      if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        exited_ = true;
        peak_rss_kb_at_exit_ = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // The running agent's peak resident memory ("VmHWM" of /proc/<pid>/status), in KiB; -1 when
  // it cannot be read.
  int64_t PeakRssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
  // After WaitExit: the peak resident memory of the whole run, as the kernel counted it, in KiB.
  int64_t PeakRssKbAtExit() const { return peak_rss_kb_at_exit_; }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  // The file's text; "" when it is missing or empty (streaming an empty buffer would fail the
  // stream).
  std::string ReadBeside(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int64_t peak_rss_kb_at_exit_ = -1;
};

inline std::vector<std::string> LocalEnv(std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"FQ_BACKEND_DISABLED=1", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Reads the connection line by line into `record`, then closes it: until the peer closes it,
// or, once `stopping` is set, at the next pause (`to_the_end`) or at once.
inline void ReadLines(int fd, const std::atomic<bool>& stopping, bool to_the_end,
                      const std::function<void(std::string_view)>& record) {
  std::string buffer;
  char chunk[64 * 1024];
  while (to_the_end || !stopping) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready == 0) {
      if (stopping) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      record(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
  ::close(fd);
}

// A loopback peer for tcp_output: accepts every connection the agent opens (one per graph
// generation) and sums the "count" statistic of one metric.
class CountingReceiver {
 public:
  explicit CountingReceiver(std::string metric)
      : metric_(std::move(metric)), receiver_([this](std::string_view l) { Record(l); }) {}
  ~CountingReceiver() { Stop(); }

  uint16_t Port() const { return static_cast<uint16_t>(receiver_.port()); }
  int64_t Count() const { return count_.load(); }
  // Waits until the summed count reaches `want`, or the deadline passes.
  bool WaitForCount(int64_t want, std::chrono::milliseconds timeout) {
    return receiver_.WaitFor([&](const std::string&) { return Count() >= want; }, timeout);
  }
  // Ends the listener; connections are read to their end (the agent has closed them) first.
  void Stop() { receiver_.Drain(); }

 private:
  void Record(std::string_view line) {
    auto parsed = codec::ParseJson(line);
    if (!parsed || parsed->AsMap() == nullptr) return;
    const ValueMap& m = *parsed->AsMap();
    auto text = [&](std::string_view key) -> std::string {
      const Value* v = m.Find(key);
      if (v == nullptr) return "";
      if (auto t = v->AsText()) return std::string(*t);
      return Sprintf("%v", *v);
    };
    if (text("_type") != "metric" || text("_name") != metric_ || text("_stat_type") != "count") {
      return;
    }
    count_ += std::llround(std::strtod(text("_value").c_str(), nullptr));
  }

  const std::string metric_;
  std::atomic<int64_t> count_{0};
  fq::test::TcpReceiver receiver_;  // last: its readers call Record until it is gone
};

// Calls `f` with the number of each "seq=N" in `text` (the numbered lines AppendLines writes,
// as they reach a receiver in whatever form).
inline void ForEachSeq(std::string_view text, const std::function<void(int64_t)>& f) {
  for (size_t at = text.find("seq="); at != std::string_view::npos;
       at = text.find("seq=", at + 4)) {
    size_t i = at + 4;
    int64_t n = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i++] - '0');
      any = true;
    }
    if (any) f(n);
  }
}

// A loopback peer for tcp_output that keeps how often it read each "seq=N" of the log lines the
// agent sends. It can be down (connections are refused: the port stays bound, so no other
// process on a shared machine takes it meanwhile, but nothing listens) or stalled (it takes
// connections and reads nothing, so the agent's writes block), and brought back on its port.
class SeqReceiver {
 public:
  enum class Mode { kReading, kStalled, kDown };
  explicit SeqReceiver(Mode mode = Mode::kReading) {
    reserve_ = Bind(0);
    stalled_ = mode == Mode::kStalled;
    if (mode != Mode::kDown) Up();
  }
  ~SeqReceiver() {
    Down();
    if (reserve_ >= 0) ::close(reserve_);
  }

  uint16_t Port() const { return port_; }
  // Starts (again) listening on the same port (and reading, unless stalled).
  void Up() {
    if (listening_) return;
    listener_ = Bind(port_);
    if (::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback: " << std::strerror(errno);
      return;
    }
    listening_ = true;
    stopping_ = false;
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Closes every connection and refuses new ones; what was read is kept.
  void Down() {
    if (!listening_) return;
    stopping_ = true;
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listener_);
    listener_ = -1;
    listening_ = false;
  }
  // Distinct numbers read, and numbers read more than once.
  int64_t Distinct() const {
    std::lock_guard lock(mu_);
    return distinct_;
  }
  int64_t Repeated() const {
    std::lock_guard lock(mu_);
    return repeated_;
  }
  // The numbers below `n` never read.
  int64_t MissingBelow(int64_t n) const { return MissingIn(0, n); }
  // The numbers in [from, to) never read.
  int64_t MissingIn(int64_t from, int64_t to) const {
    std::lock_guard lock(mu_);
    int64_t missing = 0;
    for (int64_t i = from; i < to; ++i) {
      if (i >= static_cast<int64_t>(seen_.size()) || seen_[static_cast<size_t>(i)] == 0) ++missing;
    }
    return missing;
  }
  bool WaitForDistinct(int64_t want, std::chrono::milliseconds timeout) const {
    return test::Eventually([&] { return Distinct() >= want; }, timeout, 20ms);
  }

 private:
  // A socket bound to the port; the reserve, bound and never listening, keeps the port while
  // the receiver is down (a connect to it is refused).
  int Bind(uint16_t port) {
    // Not inherited by the agent the test forks: a copy there would keep the port listening.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind on the loopback: " << std::strerror(errno);
      return fd;
    }
    port_ = ntohs(addr.sin_port);
    return fd;
  }
  void AcceptLoop() {
    while (!stopping_) {
      if (stalled_) {
        // The backlog takes the connections; nothing is read.
        std::this_thread::sleep_for(20ms);  // idling, not synchronising
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    ReadLines(fd, stopping_, /*to_the_end=*/false, [this](std::string_view l) { Record(l); });
  }
  void Record(std::string_view line) {
    const size_t at = line.find("seq=");
    if (at == std::string_view::npos) return;
    size_t i = at + 4;
    int64_t n = 0;
    bool any = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      n = n * 10 + (line[i++] - '0');
      any = true;
    }
    if (!any) return;
    std::lock_guard lock(mu_);
    if (static_cast<int64_t>(seen_.size()) <= n) seen_.resize(static_cast<size_t>(n) + 1, 0);
    auto& c = seen_[static_cast<size_t>(n)];
    if (c == 0) {
      ++distinct_;
    } else {
      ++repeated_;
    }
    if (c < 255) ++c;
  }

  int reserve_ = -1;
  int listener_ = -1;
  uint16_t port_ = 0;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<uint8_t> seen_;
  int64_t distinct_ = 0;
  int64_t repeated_ = 0;
};

// The fake backend program as a child; its first line of output names its address.
class FakeBackendProcess {
 public:
  explicit FakeBackendProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<std::string> argv_s = {FQ_FAKE_BACKEND_BINARY};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(FQ_FAKE_BACKEND_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~FakeBackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The first line, waited for at most `bound`.
  std::string FirstLine(std::chrono::milliseconds bound) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + bound;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A graph that sends every line of logs/*.log to 127.0.0.1:`port` over tcp_output; `extra` is
// added to the output's settings (for example a buffer_path), `cursors` as in CountingGraph,
// `tag` is the run's tag.
inline std::string ForwardingGraph(const std::string& cursors, uint16_t port,
                                   std::string_view extra = "", std::string_view tag = "forward") {
  const std::string persisting =
      cursors.empty()
          ? ""
          : Sprintf("  persisting_cursor_settings:\n    path: %s\n    flush_interval: 1s\n",
                    cursors);
  return Sprintf(R"(version: v3
settings:
  tag: %s
%snodes:
  - name: in
    type: file_input
    path: logs/*.log
    enable_persisting_cursor: %v
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: %d
%slinks:
  - from: in
    to: out
)",
                 tag, persisting, !cursors.empty(), port, extra);
}

// The lines of data type `type` the agent's log reports as dropped ("... dropped N lines ...
// (log: N, ...)").
inline int64_t ReportedDropped(const std::string& log, std::string_view type) {
  int64_t total = 0;
  const std::string key = std::string(type) + ": ";
  for (size_t at = log.find(" lines since the last report ("); at != std::string::npos;
       at = log.find(" lines since the last report (", at + 1)) {
    const size_t close = log.find(')', at);
    const size_t k = log.find(key, at);
    if (k == std::string::npos || k > close) continue;
    total += std::strtoll(log.c_str() + k + key.size(), nullptr, 10);
  }
  return total;
}

// The position the cursor file holds for the file ending in `name`, or -1.
inline int64_t StoredCursor(const std::string& cursor_file, std::string_view name) {
  std::ifstream in(cursor_file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = codec::ParseJson(text.str());
  if (!doc || doc->AsMap() == nullptr) return -1;
  for (const auto& [key, value] : *doc->AsMap()) {
    if (!std::string_view(key).ends_with(name) || value.AsMap() == nullptr) continue;
    if (const Value* at = value.AsMap()->Find("cursor_location")) {
      return static_cast<int64_t>(std::llround(*at->WidenFloat()));
    }
  }
  return -1;
}

// The lines of the file before byte `position`.
inline int64_t LinesBefore(const std::string& path, int64_t position) {
  std::ifstream in(path, std::ios::binary);
  int64_t lines = 0;
  char c = 0;
  for (int64_t i = 0; i < position && in.get(c); ++i) lines += c == '\n';
  return lines;
}

// Replaces the agent's configuration with `text`, modified `later` after now, so its next
// check sees a change. Written beside and renamed into place: the agent never reads a document
// half written.
inline void RewriteConfig(const std::string& path, std::string_view text,
                          std::chrono::seconds later) {
  const std::string next = path + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::last_write_time(next, std::filesystem::last_write_time(next) + later);
  std::filesystem::rename(next, path);
}

// A run's folder with what a tailing run uses: "logs" (its file `log`, "logs/app.log") and
// "cursors" (the stored positions); `next` is the number of the next line AppendLines writes.
//
//   process::RunFolder run("agentsigterm");
//   auto& [dir, cursors, log, next] = run;
struct RunFolder {
  explicit RunFolder(const std::string& name) : dir(name) {
    std::filesystem::create_directories(dir.path() / "logs");
    std::filesystem::create_directories(cursors);
  }
  test::TempDir dir;
  std::string cursors = (dir.path() / "cursors").string();
  std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
};

// Appends `n` numbered lines to the log, going on from `next`.
inline void AppendLines(const std::string& path, int64_t& next, int n) {
  std::ofstream out(path, std::ios::app);
  for (int i = 0; i < n; ++i) out << "2026-03-02T09:00:00Z INFO worker seq=" << next++ << "\n";
}

// A graph whose log-to-metric node counts the "seq=N" lines of logs/*.log and sends the count
// to the receiver on `port`; cursors persisted under `cursors` when it is not empty.
inline std::string CountingGraph(std::string_view tag, const std::string& cursors, uint16_t port) {
  const std::string persisting =
      cursors.empty()
          ? ""
          : Sprintf("  persisting_cursor_settings:\n    path: %s\n    flush_interval: 1s\n",
                    cursors);
  return Sprintf(R"(version: v3
settings:
  tag: %s
%snodes:
  - name: in
    type: file_input
    path: logs/*.log
    enable_persisting_cursor: %v
  - name: lines
    type: log_to_metric
    pattern: 'seq=\d+'
    interval: 1s
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: %d
links:
  - from: in
    to: lines
  - from: lines
    to: out
)",
                 tag, persisting, !cursors.empty(), port);
}

}  // namespace fq::agent::process
