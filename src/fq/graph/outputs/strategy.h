// Push strategies: what a graph destination does with the items its pusher lets through. The
// pusher starts the strategy, hands it gated items with Submit and stops it. BasePushStrategy
// holds what every destination shares: names, features, the streamer its sends are queued on
// (retries, output buffer, outgoing statistics), its health report and its error counters.
//
//   class MyStrategy final : public BasePushStrategy {
//     Result<void> Submit(const std::vector<item::Item*>& items,
//                         const model::PushOptions& options) override;   // convert, Queue
//   };
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/utils.h"
#include "fq/graph/outputs/runtime.h"
#include "fq/item/default_item.h"
#include "fq/metrics/instruments.h"
#include "fq/model/features.h"
#include "fq/model/health.h"
#include "fq/model/observation.h"
#include "fq/net/client.h"
#include "fq/output/streamer.h"

namespace fq::graph::outputs {

// The pusher's own BatchPush, as a strategy may call it back.
using BatchPushFn =
    std::function<Result<void>(const std::vector<item::Item*>&, const model::PushOptions&)>;

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The live record: the pusher reads it on every item.
  virtual const model::Features& GetFeatures() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetTag() const = 0;
  // The host name records of `item` carry; `options` may be null.
  virtual std::string HostName(const model::PushOptions* options,
                               const item::DefaultItem& item) const = 0;
  // A worker count of 0 or less means 5.
  virtual Result<void> Start(BatchPushFn batch_push, int workers) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  // Called from many tasks at once. The items are borrowed for the call only.
  virtual Result<void> Submit(const std::vector<item::Item*>& items,
                              const model::PushOptions& options) = 0;
  virtual int64_t TotalBytesWritten() const = 0;
};

class BasePushStrategy : public Strategy {
 public:
  // `streamer_name` or `integration_name` empty: the strategy runs without a streamer.
  BasePushStrategy(const Runtime& runtime, model::Features features, std::string name,
                   std::string integration_name, std::string streamer_name);
  ~BasePushStrategy() override;

  const model::Features& GetFeatures() const override { return features_; }
  std::string GetName() const override { return name_; }
  std::string GetTag() const override { return tag_; }
  std::string HostName(const model::PushOptions* options,
                       const item::DefaultItem& item) const override;
  Result<void> Start(BatchPushFn batch_push, int workers) override;
  Result<void> Stop(const Context& deadline) override;
  // The streamer's byte total; 0 without a streamer.
  int64_t TotalBytesWritten() const override;

  // Status "ok" always; failures show in the entries.
  fq::Health Health() const;
  // Counts a failure and remembers it; a success never clears the last error.
  void KeepTrack(const std::optional<Error>& err);
  bool running() const { return running_.load(); }
  const std::string& IntegrationName() const { return integration_name_; }
  // Null before Start (and for a strategy without a streamer).
  const output::Streamer* streamer() const { return streamer_.get(); }

 protected:
  // Queues one send of `payload` with `send` on the streamer; `batch`, when set, may send it
  // together with other queued payloads of the same strategy.
  Result<void> Queue(std::shared_ptr<const output::Payload> payload, output::SubmitFn send,
                     const model::PushOptions& options,
                     std::shared_ptr<const output::BatchSubmitFn> batch = nullptr);

  const Runtime& runtime() const { return runtime_; }
  runtime::Logger& logger() const { return *runtime_.logger; }
  const item::Factory& item_factory() const { return *runtime_.item_factory; }

  // Set by the concrete strategy before Start.
  std::shared_ptr<net::Client> client_;
  std::vector<output::Option> streamer_opts_;
  std::function<Result<void>()> stop_hook_;
  std::function<void(fq::Health&)> health_hook_;

 private:
  class Reporter;

  Runtime runtime_;
  std::string name_;
  std::string integration_name_;
  std::string streamer_name_;
  std::string tag_;
  model::Features features_;
  std::unique_ptr<output::Streamer> streamer_;
  mutable std::mutex streamer_mu_;
  std::atomic<bool> running_{false};
  utils::AtomicError last_err_;
  std::shared_ptr<metrics::Counter> err_count_;
  std::shared_ptr<metrics::Counter> err_count_ten_minutes_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace fq::graph::outputs
