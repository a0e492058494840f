/*
 * Turns the accept hooks of a server into log lines and a failure text for health checks. An empty
 * failure_ means accepting works; a filled one marks a failure in hand, during which Failed counts
 * tries and Resumed closes the count. The mutex guards this state because hooks and Failure() may
 * run on different threads.
 */
#include "fq/ingest/net/accept_watch.h"

#include "fq/base/format.h"
#include "fq/net/http_server.h"
#include "fq/net/listener.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::net {

AcceptWatch::AcceptWatch(runtime::Logger& logger, Clock& clock, std::string address)
    : logger_(logger), clock_(clock), address_(std::move(address)) {}

void AcceptWatch::Watch(fq::net::ServeOptions& options) {
  options.on_accept_error = [this](const Error& err, bool accepting) { Failed(err, accepting); };
  options.on_accept_resumed = [this] { Resumed(); };
}

void AcceptWatch::Watch(fq::net::ServerOptions& options) {
  options.on_accept_error = [this](const Error& err) { Failed(err, true); };
  options.on_accept_resumed = [this] { Resumed(); };
}

void AcceptWatch::Failed(const Error& err, bool accepting) {
  std::lock_guard lock(mu_);
  // A final failure sets ended_, which makes Resumed do nothing, so the text stays until Reset.
  if (!accepting) {
    failure_ = err.message();
    ended_ = true;
    logger_.Warn("Failed accepting connection on %q, err: %v", address_, err);
    return;
  }
  const MonoTime now = clock_.MonotonicNow();
  ++tries_;
  if (failure_.empty()) {
    failure_ = err.message();
    reported_at_ = now;
    unreported_ = 0;
    logger_.Warn("Failed accepting connection on %q, err: %v", address_,
                 Errorf("%v; accepting pauses and tries again", err));
    return;
  }
  failure_ = err.message();
  ++unreported_;
  // With a try failing every second from 0 s, the first is logged at once, those at 1 to 9 s are
  // only counted, and the one at 10 s logs "10 more failed tries" and restarts the count.
  if (now - reported_at_ < kLogInterval) return;
  logger_.Warn("Failed accepting connection on %q, err: %v", address_,
               Errorf("%v; %d more failed tries in the last %v, accepting goes on trying", err,
                      unreported_, std::chrono::duration_cast<Duration>(now - reported_at_)));
  reported_at_ = now;
  unreported_ = 0;
}

void AcceptWatch::Resumed() {
  std::lock_guard lock(mu_);
  if (failure_.empty() || ended_) return;
  logger_.Info("Accepting connections on %q again after %d failed tries (%s)", address_, tries_,
               failure_);
  failure_.clear();
  tries_ = 0;
  unreported_ = 0;
}

std::string AcceptWatch::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void AcceptWatch::Reset() {
  std::lock_guard lock(mu_);
  // reported_at_ can keep its old value: with failure_ empty, the next passing failure sets it
  // before it is read.
  failure_.clear();
  ended_ = false;
  tries_ = 0;
  unreported_ = 0;
}

}  // namespace fq::ingest::net
