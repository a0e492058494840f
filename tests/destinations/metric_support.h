// What the metric destination tests share beyond destination_support.h: a base client that
// sends "https://" requests to the local receiver in plain HTTP (the vendors' endpoints are
// fixed to https), and a wait for an outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "destinations/destination_support.h"
#include "fq/net/base_client.h"
#include "support/eventually.h"

namespace fq::destinations::testing {

class PlainTransport final : public net::Transport {
 public:
  explicit PlainTransport(std::shared_ptr<net::Transport> next) : next_(std::move(next)) {}
  Result<net::Response> RoundTrip(const net::Request& request) override {
    net::Request r = request;
    if (r.url.starts_with("https://")) r.url = "http://" + r.url.substr(8);
    return next_->RoundTrip(r);
  }

 private:
  std::shared_ptr<net::Transport> next_;
};

inline std::shared_ptr<net::HttpClient> PlainBase() {
  return std::make_shared<net::HttpClient>(
      std::make_shared<PlainTransport>(net::DefaultTransport(std::nullopt)), Duration(0));
}

using ::fq::test::Eventually;

// "127.0.0.1:<port>" of the receiver.
inline std::string HostOf(const test::CaptureServer& s) {
  return "127.0.0.1:" + std::to_string(s.Port());
}

}  // namespace fq::destinations::testing
