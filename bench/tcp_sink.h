// A local TCP sink for the output benchmarks: reads and counts every byte sent to it on
// 127.0.0.1, and lets a benchmark wait until a given number of bytes has arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace fq::bench {

// Counts the bytes of local connections, with one thread accepting and another per connection
// reading. Readers add to received_ and wake the waiter once target_ is reached. Call Expect
// before sending, then Wait; until the first Expect the target is INT64_MAX, so Wait would block.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port was zero at bind, so the kernel chose one, and getsockname reads it back.
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        readers_.emplace_back([this, c] {
          char buf[65536];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof(buf))) > 0) {
            if (received_.fetch_add(n) + n >= target_.load()) {
              // Notifying under mu_ keeps the wake-up from falling between the waiter's check and
              // its sleep.
              std::lock_guard lock(mu_);
              cv_.notify_all();
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // With the acceptor joined, nothing appends to readers_ any more. A reader ends when its peer
    // closes, so clients must close first.
    for (auto& t : readers_) t.join();
  }
  int port() const { return port_; }
  void Expect(int64_t more) { target_ = received_.load() + more; }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_.load() >= target_.load(); });
  }

 private:
  int fd_;
  int port_;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> target_{INT64_MAX};
  std::mutex mu_;
  std::condition_variable cv_;
};

inline Sink& TheSink() {
  static Sink s;
  return s;
}

}  // namespace fq::bench
