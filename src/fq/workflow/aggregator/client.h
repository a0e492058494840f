// A processor's end of the first-generation aggregator link. It is an aggregator client itself,
// so every sender (histogram layers, top-K and distinct-count rules, the cluster reporter, the
// discovery watchers) talks to it as to a plain RPC client. On top of the plain clients it:
//   - keeps the processor's current pipeline definitions (the last AddPipelineDef of each
//     "<source>|<workflow>" key) and sends the whole set to the aggregator every interval
//     (30 s, FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL), so the aggregator drops what is gone;
//   - answers a data send refused with status 1 (the aggregator does not know the source yet)
//     with one synchronisation and one resend.
//
//   auto c = NewClient({.logger = log, .host = host}, retrying, plain, attributes);
//   (*c)->Start(ctx);  ...  (*c)->Stop(ctx);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/model/contracts.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace aggregator {
class PipelineDef;
class SourceDef;
}  // namespace aggregator

namespace fq::workflow::aggregator {

inline constexpr std::string_view kClientName = "aggregator-client";
inline constexpr Duration kDefaultSynchronizationInterval = std::chrono::seconds(30);

// "<source name>|<workflow>"
std::string PipelineKey(const ::aggregator::SourceDef& source, std::string_view workflow);

struct ClientView {
  std::shared_ptr<runtime::Logger> logger{};  // the process default when absent
  Clock* clock = nullptr;                     // the system clock when absent
  const runtime::Vars* vars = nullptr;        // the process's when absent
  std::string host{};                         // sent with each synchronisation
};

// The synchronisation interval of FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL: 30 s when empty, and
// when zero or negative (with a warning naming the variable); unparsable text is an error.
Result<Duration> SynchronizationInterval(const runtime::Vars& vars, runtime::Logger& logger);

class Client final : public rpc::v1::Aggregator, public runtime::Stopper {
 public:
  Client(ClientView view, Duration interval, std::shared_ptr<rpc::v1::Aggregator> with_retry,
         std::shared_ptr<rpc::v1::Aggregator> no_retry,
         std::shared_ptr<model::AttributeProvider> attributes);
  ~Client() override;

  std::string Name() const override { return std::string(kClientName); }
  // Starts the synchronisation task once.
  Result<void> Start(const Context& ctx);
  // Ends the task after a synchronisation in progress; always succeeds.
  Result<void> Stop(const Context& ctx) override;

  // Sends the stored set now.
  Result<rpc::v1::SynchronizePipelineDefsResponse> Synchronize();
  size_t StoredDefinitions() const;
  Duration interval() const { return interval_; }

  Result<rpc::v1::AddClusterPatternsResponse> AddClusterPatterns(
      const Context& ctx, const rpc::v1::AddClusterPatternsRequest& request) override;
  Result<rpc::v1::AddPipelineDefResponse> AddPipelineDef(
      const Context& ctx, const rpc::v1::AddPipelineDefRequest& request) override;
  Result<rpc::v1::AddToDistinctCountResponse> AddToDistinctCount(
      const Context& ctx, const rpc::v1::AddToDistinctCountRequest& request) override;
  Result<rpc::v1::AddToHistogramResponse> AddToHistogram(
      const Context& ctx, const rpc::v1::AddToHistogramRequest& request) override;
  Result<rpc::v1::AddToTopKResponse> AddToTopK(const Context& ctx,
                                               const rpc::v1::AddToTopKRequest& request) override;
  Result<rpc::v1::GetAlertsResponse> GetAlerts(const Context& ctx,
                                               const rpc::v1::GetAlertsRequest& request) override;
  Result<rpc::v1::PingResponse> Ping(const Context& ctx,
                                     const rpc::v1::PingRequest& request) override;
  Result<rpc::v1::RemovePipelineDefResponse> RemovePipelineDef(
      const Context& ctx, const rpc::v1::RemovePipelineDefRequest& request) override;
  Result<rpc::v1::SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context& ctx, const rpc::v1::SynchronizePipelineDefsRequest& request) override;

 private:
  template <class Response, class Send>
  Result<Response> WithRepair(Send send);
  void Run(const Context& stop);

  ClientView view_;
  runtime::Logger& logger_;
  Clock& clock_;
  Duration interval_;
  std::shared_ptr<rpc::v1::Aggregator> with_retry_;
  std::shared_ptr<rpc::v1::Aggregator> no_retry_;
  std::shared_ptr<model::AttributeProvider> attributes_;
  mutable std::mutex defs_mu_;
  std::map<std::string, std::shared_ptr<::aggregator::PipelineDef>> defs_;
  std::atomic<int32_t> running_{0};
  std::mutex task_mu_;
  CancelFunc cancel_;
  Task task_;
};

// Reads the synchronisation interval from the view's table.
Result<std::shared_ptr<Client>> NewClient(ClientView view,
                                          std::shared_ptr<rpc::v1::Aggregator> with_retry,
                                          std::shared_ptr<rpc::v1::Aggregator> no_retry,
                                          std::shared_ptr<model::AttributeProvider> attributes);

}  // namespace fq::workflow::aggregator
