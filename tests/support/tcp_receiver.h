// The local TCP receiver of every test and benchmark that sends over TCP: accepts connections on
// 127.0.0.1, keeps every byte it reads (or, for a benchmark, only counts them), hands out what it
// read as lines, and can be taken down (connects are refused) and brought back on the same port to
// simulate an outage.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fq::test {

class TcpReceiver {
 public:
  // What the receiver does with the bytes it reads.
  enum class Keep { kBytes, kCountOnly };

  // Called on a connection's reader thread with each complete line (newline taken off) that
  // connection sends; lines of connections open at once are never mixed.
  using LineFn = std::function<void(std::string_view)>;

  explicit TcpReceiver(int port = 0, Keep keep = Keep::kBytes) : keep_(keep) { Up(port); }
  explicit TcpReceiver(Keep keep) : TcpReceiver(0, keep) {}
  // Counts the bytes and hands each line to `on_line` instead of keeping them.
  explicit TcpReceiver(LineFn on_line) : keep_(Keep::kCountOnly), on_line_(std::move(on_line)) {
    Up(0);
  }
  ~TcpReceiver() {
    Close(/*drop_connections=*/true);
    ReleasePort();
  }
  TcpReceiver(const TcpReceiver&) = delete;
  TcpReceiver& operator=(const TcpReceiver&) = delete;

  int port() const { return port_; }

  // Starts listening (again) on the same port.
  void Up(int port = -1) {
    if (port < 0) port = port_;
    ReleasePort();
    fd_ = BoundSocket(port);
    if (fd_ < 0) std::abort();
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 128);
    stopping_ = false;
    // The acceptor keeps its own copy of the socket: Down replaces fd_ while it runs.
    acceptor_ = std::thread([this, fd = fd_] { Accept(fd); });
  }

  // Stops listening and drops every open connection: connects are refused until Up. The port
  // stays bound meanwhile, so no other listener takes it and no connect to it is given it as
  // its own local port (a loopback connect to a free port can otherwise connect to itself).
  void Down() {
    Close(/*drop_connections=*/true);
    HoldPort();
  }

  // Stops listening, then reads every open connection until its peer closes it, so that nothing
  // a sender wrote before closing is lost. Up brings it back; the port is held meanwhile.
  void Drain() {
    Close(/*drop_connections=*/false);
    HoldPort();
  }

  std::string Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }

  // The complete lines read so far, without their newlines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string data = Data();
    std::string_view rest = data;
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      lines.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    return lines;
  }

  // How many bytes have arrived, kept or not.
  int64_t Received() const { return received_.load(); }

  // Waits (at most `timeout`) until `bytes` bytes in all have arrived.
  bool WaitForBytes(int64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.load() >= bytes; });
  }

  // Waits (at most `timeout`) until `pred(data)` holds.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(data_); });
  }

 private:
  // Binds the port without listening: connects to it are refused, and neither another bind nor
  // a connect's choice of local port can take it.
  void HoldPort() {
    if (held_fd_ < 0 && port_ != 0) held_fd_ = BoundSocket(port_);
  }
  // A socket bound to 127.0.0.1:`port` (0: a free one) with address reuse; -1 when it cannot be.
  static int BoundSocket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void ReleasePort() {
    if (held_fd_ < 0) return;
    ::close(held_fd_);
    held_fd_ = -1;
  }
  void Close(bool drop_connections) {
    if (fd_ < 0) return;
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    acceptor_.join();
    std::vector<std::thread> readers;
    {
      std::lock_guard lock(mu_);
      if (drop_connections) {
        for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      }
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
  }
  void Accept(int fd) {
    while (!stopping_) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      readers_.emplace_back([this, c] { Read(c); });
    }
  }
  void Read(int c) {
    char buf[65536];
    std::string partial;
    while (true) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      if (on_line_) {
        partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = partial.find('\n'); nl != std::string::npos;
             nl = partial.find('\n', start)) {
          on_line_(std::string_view(partial).substr(start, nl - start));
          start = nl + 1;
        }
        partial.erase(0, start);
      }
      std::lock_guard lock(mu_);
      if (keep_ == Keep::kBytes) data_.append(buf, static_cast<size_t>(n));
      received_ += n;
      cv_.notify_all();
    }
    ::close(c);
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
  }

  const Keep keep_;
  const LineFn on_line_;
  int fd_ = -1;
  int held_fd_ = -1;  // the port held while down
  int port_ = 0;
  std::atomic<int64_t> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
  std::string data_;
};

// A receiver that takes connections (the kernel's backlog does) and never reads: a sender's
// writes fill the socket buffers and then block.
class StalledTcpReceiver {
 public:
  StalledTcpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 64);
  }
  ~StalledTcpReceiver() { ::close(fd_); }
  StalledTcpReceiver(const StalledTcpReceiver&) = delete;
  StalledTcpReceiver& operator=(const StalledTcpReceiver&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Writes `data` to 127.0.0.1:`port` on a new connection; false when it cannot connect or write.
inline bool SendTcp(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      off += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace fq::test
