// The background sender of a processor's bundle upserts. Callers (an input task, often under
// the processor's lock) only queue: a request waits keyed by "reporter|group", a newer one of
// the same key replacing it, so the hand-off never blocks and never holds a lock across the
// network. At most `capacity` keys wait; beyond that, and after Stop, requests are dropped and
// counted. Stop sends what still waits once, then ends the task.
//
//   BundleSender<UpsertMetricBundleRequest> sender("async_sender.r", logger,
//       [client](const Context& c, const auto& r) { return client->UpsertMetricBundle(c, r); });
//   sender.Start(ctx);
//   sender.Queue(BundleKey(r.reporter_name(), r.group_name()), std::move(r));
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/runtime/logger.h"

namespace fq::graph::aggregator {

inline constexpr size_t kBundleQueueCapacity = 1000;

template <class Request>
class BundleSender final : public Component {
 public:
  using Send = std::function<Result<void>(const Context&, const Request&)>;

  // `stop_line` is written at debug level when the sending task ends, `drain_line` at trace
  // level once what still waited at Stop was sent (empty: no line); each line's one verb is
  // the sender's name.
  BundleSender(std::string name, std::shared_ptr<runtime::Logger> logger, Send send,
               std::string failure_format, size_t capacity = kBundleQueueCapacity,
               std::string stop_line = "Stopping Reporter.runProcessor() for %s",
               std::string drain_line = "Draining is finished for %s")
      : name_(std::move(name)),
        logger_(std::move(logger)),
        send_(std::move(send)),
        failure_format_(std::move(failure_format)),
        stop_line_(std::move(stop_line)),
        drain_line_(std::move(drain_line)),
        capacity_(capacity) {}
  ~BundleSender() override { Drop(); }
  BundleSender(const BundleSender&) = delete;
  BundleSender& operator=(const BundleSender&) = delete;

  std::string Name() const override { return name_; }

  // The sending task runs until Stop, whatever becomes of the run's context.
  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return Ok();
    started_ = true;
    std::tie(ctx_, cancel_) = WithCancel(Background());
    task_ = StartNamedTask(name_, [this] { Run(); });
    return Ok();
  }

  // Never blocks. False when the request was dropped (full queue, or stopped).
  bool Queue(const std::string& key, Request request) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      dropped_.fetch_add(1);
      return false;
    }
    if (auto it = pending_.find(key); it != pending_.end()) {
      it->second = std::move(request);
      return true;
    }
    if (pending_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return false;
    }
    order_.push_back(key);
    pending_.emplace(key, std::move(request));
    cv_.notify_one();
    return true;
  }

  // Sends what still waits once, then ends the task (each send bounded by its client's
  // time-out, not by `deadline`). Idempotent.
  Result<void> Stop(const Context&) override {
    Drop();
    return Ok();
  }

  // "ok" from Start to Stop; the counts of bundles sent, failed and dropped.
  fq::Health Health() override {
    bool running = false;
    {
      std::lock_guard lock(mu_);
      running = started_ && !stopped_;
    }
    fq::Health h = LifecycleHealth("bundle_sender", running);
    h.Metrics["num_bundles_sent"] = Value::Int64(static_cast<int64_t>(Sent()));
    h.Metrics["num_bundles_failed"] = Value::Int64(static_cast<int64_t>(Failed()));
    h.Metrics["num_bundles_dropped"] = Value::Int64(static_cast<int64_t>(Dropped()));
    return h;
  }

  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  void Drop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    // The task sends what waits before it ends (each send bounded by its client's time-out).
    if (task_.joinable()) task_.Join();
    if (cancel_) cancel_();
    // Never started: what was queued is still sent once.
    Drain();
  }

  bool TakeOne(Request& out, bool wait) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [&] { return stopped_ || !order_.empty(); });
    if (order_.empty()) return false;
    std::string key = std::move(order_.front());
    order_.pop_front();
    auto it = pending_.find(key);
    out = std::move(it->second);
    pending_.erase(it);
    return true;
  }

  void SendOne(const Request& request) {
    auto sent = send_(ctx_, request);
    if (sent) {
      sent_.fetch_add(1);
    } else {
      failed_.fetch_add(1);
      logger_->Warn(failure_format_, request.ShortDebugString(), sent.error());
    }
  }

  void Run() {
    for (;;) {
      Request request;
      if (!TakeOne(request, true)) break;
      SendOne(request);
    }
    logger_->Debug(stop_line_, name_);
  }

  void Drain() {
    Request request;
    while (TakeOne(request, false)) SendOne(request);
    if (!drain_line_.empty()) logger_->Trace(drain_line_, name_);
  }

  const std::string name_;
  const std::shared_ptr<runtime::Logger> logger_;
  const Send send_;
  const std::string failure_format_;
  const std::string stop_line_;
  const std::string drain_line_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> order_;
  std::map<std::string, Request> pending_;
  bool started_ = false;
  bool stopped_ = false;
  Context ctx_;
  CancelFunc cancel_;
  Task task_;
  std::atomic<uint64_t> dropped_{0}, sent_{0}, failed_{0};
};

}  // namespace fq::graph::aggregator
