/*
 * Starts peer programs with fork and exec, exchanges lines with them over two pipes and finds them
 * ports and scripts. Start hands the parent's pipe ends and the pid to a PeerProcess, whose
 * destructor signals, reaps and cleans up. ReadLine keeps what it read past a line for the next
 * call, and its errors quote the peer's standard error from a temporary file. A test typically
 * waits for an announced line or for a port before it uses the peer.
 */
#include "fakes/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "fq/base/format.h"
#include "support/peers.h"

namespace fq::test {

Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(std::vector<std::string> argv) {
  if (argv.empty()) return Errorf("no program to run");
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return Errorf("pipe: %s", std::strerror(errno));
  // The pid keeps the files of test processes running side by side apart, the counter those of
  // peers within one process.
  static int counter = 0;
  std::string err_path = Sprintf("%s/fq_peer_%d_%d.err", std::filesystem::temp_directory_path().string(),
                                 ::getpid(), counter++);
  const pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    // The peer ends with the test process.
    ::setpgid(0, 0);
    // execvp wants a null-terminated array of pointers. If it fails, the child exits with 127 and
    // the caller sees that later, as "the peer ended" from ReadLine, not as an error of Start.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // With the child's ends closed on this side, reading out_ meets end of file once the last holder
  // of the write end is gone.
  auto p = std::unique_ptr<PeerProcess>(new PeerProcess());
  p->pid_ = pid;
  p->in_ = in_pipe[1];
  p->out_ = out_pipe[0];
  p->err_path_ = std::move(err_path);
  return p;
}

PeerProcess::~PeerProcess() {
  // A peer that reads its input until end of file can finish by itself from here on.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // Reaped within a generous bound, then forced.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      // WNOHANG gives 0 while the peer still runs. Up to 500 rounds of 10 ms leave it about 5 s to
      // end; the -1 then marks it reaped and skips the SIGKILL below.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  // The error_code overload does not throw when the file is missing, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove(err_path_, ec);
}

Result<void> PeerProcess::WriteLine(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  size_t done = 0;
  while (done < data.size()) {
    // A pipe may take just part of the data, so the loop goes on from `done`.
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write to peer: %s", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> PeerProcess::ReadLine(Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    // The buffer is looked at before the clock, so a line already read is returned even with a
    // bound of zero. After a read of "a\nb" this call returns "a" and "b" waits for the rest of
    // its line.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("the peer wrote no line within %v; stderr: %s", bound, Stderr());
    pollfd pfd{out_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check above reports it.
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof(buf));
    if (n <= 0) return Errorf("the peer ended; stderr: %s", Stderr());
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string PeerProcess::Stderr() const {
  std::ifstream in(err_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Binds 127.0.0.1:`port` (0: the kernel picks) and lets it go; the port bound, or 0.
uint16_t BindAndRelease(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  // For port 0 getsockname tells which port the kernel chose.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

}  // namespace

uint16_t FreePort() {
  // From below the kernel's ephemeral range: the kernel hands those to every listener on port
  // 0 and every outgoing connection, and gives a port just released to the next one now and
  // then, before the peer this port is meant for has bound it.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  constexpr int kFirst = 10000;
  // With low at 32768 the candidates are 10000 to 32767. A range that starts at 10001 or below
  // leaves no room, and the kernel picks instead.
  if (low - 1 > kFirst) {
    static std::mutex mu;
    static std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                                 static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint16_t port = 0;
      {
        std::lock_guard lock(mu);
        port = static_cast<uint16_t>(std::uniform_int_distribution<int>(kFirst, low - 1)(pick));
      }
      // A port in use comes back as 0, which no candidate equals, so another one is drawn.
      if (BindAndRelease(port) == port) return port;
    }
  }
  return BindAndRelease(0);
}

bool WaitForPort(uint16_t port, Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    // A fresh socket for each attempt: the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (up) return true;
    // Polling for an outcome: the peer takes its own time to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string NodePackage(std::string_view package) {
  const std::string dir =
      (std::filesystem::path(FQ_SOURCE_DIR) / "tests/peers/node_modules" / package).string();
  if (!std::filesystem::exists(dir) || FindProgram("node").empty()) return "";
  return dir;
}

std::string FakesScript(std::string_view name) {
  return (std::filesystem::path(FQ_SOURCE_DIR) / "tests/fakes" / name).string();
}

}  // namespace fq::test
