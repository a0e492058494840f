// The CloudWatch Logs input (source type "cloudwatch"): polls the log groups and streams that
// the source's expressions select, in every selected region, and hands each event to the
// source's ingester. A stream is read from its persisted cursor, else from where its previous
// query ended, else one lookback back; its cursor is written only once its events were
// ingested. A region that returns nothing rests a little longer after every idle cycle. All
// regions share three rate limiters (groups, streams, events).
//
//   auto tailer = cloud::NewCloudWatchTailer(cloud::CloudWatchRuntimeFrom(rt), ingester,
//                                            cursors, source);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/regex.h"
#include "fq/base/task.h"
#include "fq/ingest/cloud/polling_run.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/cloudwatch/client.h"
#include "fq/stores/aws/session.h"

namespace fq::ingest {
class FactoryView;
}  // namespace fq::ingest

namespace fq::ingest::cursor {
class Provider;
}  // namespace fq::ingest::cursor

namespace fq::metrics {
class Counter;
class Gauge;
class R;
class Registerable;
}  // namespace fq::metrics

namespace fq::ingest::cloud {

inline constexpr size_t kCloudWatchQueue = 2000;
inline constexpr int kCloudWatchMaxRegionTasks = 8;
inline constexpr Duration kCloudWatchDefaultInterval = std::chrono::seconds(60);
inline constexpr Duration kCloudWatchDefaultLookback = std::chrono::hours(1);

// The regions polled when region discovery fails, in this order.
const std::vector<std::string>& CloudWatchDefaultRegions();

class CloudWatchRuntime {
 public:
  virtual ~CloudWatchRuntime() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual std::string GetTag() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  // Where the input's statistics are registered while it runs: the process-wide registry.
  virtual std::shared_ptr<metrics::R> Registry() const;
};
std::shared_ptr<const CloudWatchRuntime> CloudWatchRuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> rt);

namespace cw = stores::aws::cloudwatch;

// The input's contract over one region's CloudWatch Logs client.
class CloudWatchLogsClient {
 public:
  virtual ~CloudWatchLogsClient() = default;
  virtual Result<std::vector<cw::LogGroup>> GetAllGroups(
      const Context& ctx, const std::vector<std::shared_ptr<const cw::GroupFilter>>& filters) = 0;
  virtual Result<std::vector<cw::LogStream>> GetAllStreams(
      const Context& ctx, const std::string& group,
      const std::vector<std::shared_ptr<const cw::StreamFilter>>& filters) = 0;
  virtual Result<std::vector<cw::OutputLogEvent>> GetLogEvents(const Context& ctx,
                                                               cw::GetLogEventsInput& input) = 0;
};

struct CloudWatchLimiters {
  std::shared_ptr<cw::RateLimiter> groups, streams, events;
};

// The limiters of a source: its "DescribeLogGroups", "DescribeLogStreams" and "GetLogEvents"
// entries (names in any case), else 1/s with bursts 4, 4 and 22.
CloudWatchLimiters CloudWatchRateLimiters(const std::vector<model::RateLimiter>& settings,
                                          Clock& clock);

struct CloudWatchHooks {
  // The client of one region; empty: the store client on an AWS session.
  std::function<Result<std::shared_ptr<CloudWatchLogsClient>>(
      const std::string& region, const model::SourceDef& source, const CloudWatchLimiters&)>
      new_client;
  // The account's enabled regions; empty: EC2 DescribeRegions in "us-west-2".
  std::function<Result<std::vector<std::string>>(const model::SourceDef& source)> enabled_regions;
  // What the library clients' sessions run on (endpoint overrides in tests).
  std::optional<stores::aws::SessionConfig> session;
};

class CloudWatchTailer final : public ingest::Tailer,
                               public model::Reporter,
                               public std::enable_shared_from_this<CloudWatchTailer> {
 public:
  CloudWatchTailer(std::shared_ptr<const CloudWatchRuntime> runtime,
                   std::shared_ptr<model::Ingester> ingester,
                   std::shared_ptr<cursor::Provider> cursors, const model::SourceDef& source,
                   std::shared_ptr<const Regex> regions, std::shared_ptr<const Regex> streams,
                   std::shared_ptr<const Regex> groups, CloudWatchHooks hooks);
  ~CloudWatchTailer() override;

  // "<source name>-tailer"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Ends polling, ingests what is still queued, then stops the ingester.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // One polling cycle over every region client (the poll task runs it at each tick).
  void Cycle(const Context& ctx);
  // Chooses the regions and makes their clients (the poll task does it once at start).
  void SetUp(const Context& ctx);
  std::vector<std::string> Regions() const;

 private:
  struct Region;
  struct Item {
    std::optional<cw::OutputLogEvent> event;
    std::string cursor_key;  // set: a stream's events end here; write its cursor
    int64_t position = 0;
  };
  Result<void> QueryRegion(const Context& ctx, Region& region, size_t* groups);
  int64_t StartTime(Region& region, const std::string& group, const std::string& stream);
  void UpdateIgnoreStatus(Region& region, bool got_data);
  void Poll(const Context& ctx);
  void Forward(const Context& ctx);
  void Handle(Item item, bool draining);
  void TrackError(const Error& err);
  int64_t NowMillis() const;
  std::vector<std::shared_ptr<metrics::Registerable>> Statistics() const;

  std::shared_ptr<const CloudWatchRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  std::shared_ptr<cursor::Provider> cursors_;
  model::SourceDef def_;
  std::shared_ptr<const Regex> region_pattern_, stream_pattern_, group_pattern_;
  CloudWatchHooks hooks_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::string name_;
  std::string group_name_;
  Duration interval_;
  Duration lookback_;
  CloudWatchLimiters limiters_;
  Channel<Item> data_{kCloudWatchQueue};

  mutable std::shared_mutex rw_mu_;
  std::vector<std::string> regions_;
  std::vector<std::unique_ptr<Region>> clients_;

  mutable std::mutex mu_;
  std::string last_err_;
  std::map<std::string, bool> active_regions_;
  // "incoming_lines.count", "error.count", "error.count.ten_minutes", "active_clients_count"
  // and "active_streams_count", registered in the runtime's registry while the input runs.
  std::shared_ptr<metrics::Counter> incoming_lines_, errors_, errors_ten_minutes_;
  std::shared_ptr<metrics::Gauge> active_clients_, active_streams_;

  std::mutex life_mu_;
  std::atomic<bool> running_{false};
  PollingRun run_;
};

// "error parsing regexp ..." for an expression that does not compile; "lookback %v is under
// one minute" for a positive lookback too short to ever read a stream.
Result<std::shared_ptr<CloudWatchTailer>> NewCloudWatchTailer(
    std::shared_ptr<const CloudWatchRuntime> runtime, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<cursor::Provider> cursors, const model::SourceDef& source,
    CloudWatchHooks hooks = {});

// "1970-01-01T00:00:00.000Z" for Unix milliseconds.
std::string CloudWatchEventTime(int64_t millis);

}  // namespace fq::ingest::cloud
