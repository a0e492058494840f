// A loopback port that refuses every connection for as long as the object lives: its socket is
// bound and never listens, so no other program can take the port meanwhile. For outputs and
// clients a test makes but never means to reach, where a fixed port would dial whatever happens
// to listen there.
//
//   fq::test::ClosedPort closed;
//   auto out = Make("{type: tcp_output, host: 127.0.0.1, port: " + closed.str() + "}");
#pragma once

#include <cstdint>
#include <string>

namespace fq::test {

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }
  std::string str() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace fq::test
