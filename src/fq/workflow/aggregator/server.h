// The aggregator's end of the first-generation aggregator link. It answers any number of
// processors and turns each accepted request into an event of the run's bus: pipeline
// definitions into "remote-pipeline-def-*" events for the aggregator watch master, data
// (histogram layers, top-K items, distinct-count sketches, log patterns) into the events the
// aggregator's rule processors and cluster store merge. A processor names its data by its own
// source group; the source map translates it to the aggregator's logical group, and a miss is
// answered with status 1 so that the processor synchronises its definitions and resends.
// Alerts raised here are kept 10 minutes, numbered from the server's creation time in
// milliseconds, for processors to fetch by sequence number.
//
//   auto served = RunServer({.ctx = ctx, .port = "9091", .stoppers = &sr, .view = view});
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/alert.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/net/tls.h"
#include "fq/rpc/aggregator.h"
#include "fq/rpc/hosting.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/aggregator/source_map.h"

namespace aggregator {
class PipelineDef;
}

namespace fq::workflow::aggregator {

inline constexpr std::string_view kServerName = "aggregator-server";
inline constexpr int64_t kAlertRetentionMillis = 600'000;

// The source group (the text before the last "|") and the rest.
Result<std::pair<std::string, std::string>> ExtractSrcGroupName(std::string_view prefix);

struct ServerView {
  std::shared_ptr<model::EventManager> events{};
  std::shared_ptr<model::HealthManager> health{};
  std::shared_ptr<runtime::Logger> logger{};
  // 1 while the run is assembled and after it has ended: pings are refused then.
  std::shared_ptr<std::atomic<int32_t>> startup_running{};
  Clock* clock = nullptr;
  const runtime::Vars* vars = nullptr;  // the process's when absent
  std::string host{};                   // answered to pings
  std::string tag{};                    // the source map's counters
};

class Server final : public rpc::v1::Aggregator,
                     public model::Subscriber,
                     public model::Reporter,
                     public runtime::Stopper,
                     public std::enable_shared_from_this<Server> {
 public:
  Server(ServerView view, int64_t start_millis, std::shared_ptr<SourceMapProvider> source_map);
  ~Server() override;

  std::string Name() const override { return std::string(kServerName); }
  void ProcessEvent(const model::EventData& event) override;
  // The hosts that pinged since the previous report.
  model::Health Health() override;
  Result<void> Stop(const Context& ctx) override;

  SourceMapProvider& source_map() { return *source_map_; }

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
  friend Result<std::shared_ptr<Server>> NewServer(const Context& ctx, ServerView view,
                                                   int64_t start_millis);
  struct StoredAlert {
    int64_t seq_no = 0;
    std::shared_ptr<const model::AlertRecord> alert;
  };
  int64_t NowMillis() const;
  bool SendingErrors() const { return send_errors_.load(); }
  void AppendAlert(std::shared_ptr<const model::AlertRecord> alert);
  void Emit(std::string_view type, std::string scope, model::Payload payload, bool sync,
            bool ordered);

  ServerView view_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::atomic<bool> send_errors_{false};
  std::shared_ptr<ScheduledCall> send_errors_end_;
  std::shared_mutex alerts_mu_;
  std::vector<StoredAlert> alerts_;
  int64_t alert_next_seq_no_ = 0;
  std::shared_mutex src_group_mu_;
  std::shared_ptr<SourceMapProvider> source_map_;
  std::mutex hosts_mu_;
  std::map<std::string, int64_t> acknowledged_hosts_;
  std::mutex defs_mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<::aggregator::PipelineDef>>> defs_;
  std::atomic<bool> stopped_{false};
};

// Builds the source map (FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE, ..._SRC_MAP_PATH,
// ..._SRC_MAP_PATH_FLUSH_INTERVAL_SECONDS), starts it, subscribes the server and registers both
// with the health manager. What it started it stops under `ctx` when it gives up.
Result<std::shared_ptr<Server>> NewServer(const Context& ctx, ServerView view,
                                          int64_t start_millis);

struct RunServerParams {
  Context ctx{};
  std::string port{};  // FQ_AGGREGATOR_LISTEN_PORT
  runtime::StopRegister* stoppers = nullptr;
  ServerView view{};
  // Peers must send "Authorization: Bearer <token>" when not empty.
  std::string bearer_token{};
  std::optional<net::TlsConfig> tls{};
  std::string address{};  // every interface when empty
};

// What a run keeps of its server; the listener closes when the run's context ends or at Close.
class RunningServer final : public rpc::HostedServer<Server> {
 public:
  using rpc::HostedServer<Server>::HostedServer;
};

// Builds the server, binds its listener (a bind failure is the error returned), registers the
// server for stop and serves until the run's context ends.
Result<std::shared_ptr<RunningServer>> RunServer(RunServerParams params);

}  // namespace fq::workflow::aggregator
