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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace fq::agent::process {

using namespace std::chrono_literals;

class Agent {
 public:
  Agent(const std::filesystem::path& dir, std::vector<std::string> env,
        std::vector<std::string> args = {"-c", "config.yml"})
      : dir_(dir) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> argv_s = {FQ_AGENT_BINARY};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      int console = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(console, 1);
      dup2(console, 2);
      execve(FQ_AGENT_BINARY, argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The console's output followed by the log file.
  std::string Log() const {
    std::stringstream s;
    for (const char* name : {"console.txt", "fernquill.log"}) {
      std::ifstream in(dir_ / name);
      s << in.rdbuf();
    }
    return s.str();
  }
  size_t Count(std::string_view needle) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool WaitForLog(std::string_view needle, size_t times = 1,
                  std::chrono::milliseconds timeout = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);  // polling the file, not synchronising
    }
    return true;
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

// A loopback peer for tcp_output: accepts every connection the agent opens (one per graph
// generation) and sums the "count" statistic of one metric.
class CountingReceiver {
 public:
  explicit CountingReceiver(std::string metric) : metric_(std::move(metric)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~CountingReceiver() { Stop(); }

  uint16_t Port() const { return port_; }
  int64_t Count() const { return count_.load(); }
  // Waits until the summed count reaches `want`, or the deadline passes.
  bool WaitForCount(int64_t want, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count() < want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);  // polling the total, not synchronising
    }
    return true;
  }
  // Ends the listener; connections are read to their end (the agent has closed them) first.
  void Stop() {
    if (stopping_.exchange(true)) return;
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buffer;
    char chunk[16 * 1024];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready == 0) {
        if (stopping_) break;
        continue;
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
        Record(std::string_view(buffer).substr(start, nl - start));
        start = nl + 1;
      }
      buffer.erase(0, start);
    }
    ::close(fd);
  }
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

  std::string metric_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> count_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Appends `n` numbered lines to the log, going on from `next`.
inline void AppendLines(const std::string& path, int64_t& next, int n) {
  std::ofstream out(path, std::ios::app);
  for (int i = 0; i < n; ++i) out << "2026-03-02T09:00:00Z INFO worker seq=" << next++ << "\n";
}

}  // namespace fq::agent::process
