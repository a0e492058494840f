// Helpers for the network input tests: a run view, an ingester that keeps whole messages,
// and plain-socket peers (TCP, UDP and a minimal HTTP/1.1 client).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fq/ingest/net/types.h"
#include "fq/model/ingest.h"
#include "ingest/tailing_fakes.h"
#include "support/listener_probe.h"

namespace fq::ingest::testing {

// Keeps every message whole.
class MessageIngester final : public model::Ingester {
 public:
  // The argument is only lent for the call, so a copy is stored. The lock pairs with Wait, which
  // runs on the test's thread.
  void Ingest(const model::Message& message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(message.Copy());
    cv_.notify_all();
  }
  std::string Name() const override { return "messages"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  // Returns true as soon as at least n messages are there, also if they came earlier, and false at
  // the deadline. More may follow, so an exact count needs its own check.
  bool Wait(size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return messages_.size() >= n; });
  }
  std::vector<model::Message> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<model::Message> out;
    for (const auto& m : messages_) out.push_back(m.Copy());
    return out;
  }
  std::vector<std::string> Data() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.emplace_back(m.Data.begin(), m.Data.end());
    return out;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Message> messages_;
};

inline int Dial(uint16_t port, int type = SOCK_STREAM) { return test::DialLoopback(port, type); }

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE; the rest is then dropped silently.
inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes.
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero is an orderly close and a negative value an error; both end the loop and return what
    // came so far. A peer that keeps the connection open blocks this call.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends text on a fresh connection and closes its writing side; the peer's answer.
inline std::string SendAndClose(uint16_t port, std::string_view data) {
  int fd = Dial(port);
  if (fd < 0) return "<refused>";
  SendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  // Only the writing side is closed by now, so the peer sees the end of input while its answer can
  // still be read.
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  return answer;
}

// The status code of one HTTP/1.1 request.
inline int HttpStatus(uint16_t port, std::string_view method, std::string_view path,
                      std::string_view body, std::string_view extra_headers = "") {
  // "Connection: close" makes the server end the connection, which ReadToEnd depends on. Each
  // extra header must bring its own \r\n, because the blank line follows directly.
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" +
                    std::string(body);
  int fd = Dial(port);
  if (fd < 0) return -1;
  SendAll(fd, req);
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  // The code sits at offsets 9 to 11 after "HTTP/1.1 ", so 12 bytes are the minimum: "HTTP/1.1 404
  // Not Found" gives 404. A shorter answer gives -1, like a refused connection.
  if (answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace fq::ingest::testing
