// What a listener says while accepting its connections fails. A failure that passes (no
// descriptor or memory left) makes the socket pause and try again: it is logged when it begins
// and then at most once per interval with the number of failed tries, the listener reports
// itself unhealthy while it lasts, and the first connection accepted after it is logged. A
// socket that cannot accept any more is logged once and stays unhealthy until the next start.
//
//   AcceptWatch watch(logger, clock, address);
//   watch.Watch(serve_options);  // a TCP listener's, or an HTTP server's
//   health.Status = watch.Failure().empty() ? "ok" : "nok";
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/error.h"

namespace fq::runtime {
class Logger;
}
namespace fq::net {
struct ServeOptions;
struct ServerOptions;
}  // namespace fq::net

namespace fq::ingest::net {

class AcceptWatch {
 public:
  // Failures that go on are logged once per this period.
  static constexpr Duration kLogInterval = std::chrono::seconds(10);

  AcceptWatch(runtime::Logger& logger, Clock& clock, std::string address);

  // Points the accept hooks of a TCP listener's or an HTTP server's options at this watch,
  // which must outlive the serving.
  void Watch(fq::net::ServeOptions& options);
  void Watch(fq::net::ServerOptions& options);

  // Accepting failed; `accepting` tells whether it goes on after a pause.
  void Failed(const Error& err, bool accepting);
  // A connection was accepted after failures that passed.
  void Resumed();
  // Why connections are not accepted now; empty while they are.
  std::string Failure() const;
  // Forgets a failure, for a new start.
  void Reset();

 private:
  runtime::Logger& logger_;
  Clock& clock_;
  const std::string address_;
  mutable std::mutex mu_;
  std::string failure_;
  bool ended_ = false;
  uint64_t tries_ = 0;       // failed tries of the failure in hand
  uint64_t unreported_ = 0;  // of them, those not logged yet
  MonoTime reported_at_{};
};

}  // namespace fq::ingest::net
