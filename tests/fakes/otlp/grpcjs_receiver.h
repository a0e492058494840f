// An OTLP receiver independent of the agent (tests/peers/otlp_grpc_server.js: @grpc/grpc-js
// decoding with the project's published protos) on a free loopback port, in plaintext or over
// TLS; each export it got is one line of JSON.
//
//   test::otlp::GrpcJsReceiver rx;
//   ASSERT_TRUE(rx.Start());                  // or Start(cert_file, key_file) for TLS
//   ... send to 127.0.0.1:rx.port() ...
//   auto got = rx.Next(30s);   // {"service":"logs","request":{"resourceLogs":[...]}}
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::test {
class PeerProcess;
}

namespace fq::test::otlp {

class GrpcJsReceiver {
 public:
  GrpcJsReceiver();
  ~GrpcJsReceiver();
  // node and the grpc packages are there.
  static bool Installed();
  // In plaintext, or over TLS with the given certificate chain and key (PEM files).
  Result<void> Start(const std::string& cert_file = "", const std::string& key_file = "");
  uint16_t port() const { return port_; }
  // The next export: {"service": "traces"|"logs"|"metrics", "request": <the decoded request>}
  // with 64-bit integers as text, enums by name and bytes in base64.
  Result<std::string> Next(Duration bound);
  std::string Stderr() const;

 private:
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace fq::test::otlp
