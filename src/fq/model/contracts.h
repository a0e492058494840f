// The remaining service contracts shared by both pipeline generations; each held service has a
// do-nothing form in noop.h that the runtime holders put in place of an absent service.
//
// This header is closed to new contracts: a contract lives in the header of the area that owns
// it (ingest.h, pusher.h, notifier.h, pods.h, health.h, ...), and the contracts still here move
// out as their areas are written. It includes those headers so that its includers keep working.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/backend_services.h"
#include "fq/model/features.h"
#include "fq/model/ingest.h"
#include "fq/model/notifier.h"
#include "fq/model/observation.h"
#include "fq/model/pods.h"
#include "fq/model/pusher.h"
#include "fq/model/records.h"

namespace fq::model {

using TimePoint = std::chrono::system_clock::time_point;

// Per-source attributes and custom tags.
class AttributeProvider {
 public:
  virtual ~AttributeProvider() = default;
  virtual ObservationAttributes Get(std::string_view source) = 0;
  virtual TagsData GetCustomTags(std::string_view source) = 0;
  // The source's dummy key; nothing when none was set.
  virtual std::optional<std::string> GetDummyKey(std::string_view source) = 0;
  virtual std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(
      std::string_view source) = 0;
  virtual std::string Name() const = 0;
  virtual void RegisterCustomTags(std::string_view source, const TagsData& tags) = 0;
  virtual void RegisterHiddenCustomTags(std::string_view source,
                                        const std::map<std::string, std::string>& tags) = 0;
  virtual void SetDummyKey(std::string_view source, std::string_view key) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual void UnregisterSource(std::string_view source) = 0;
};


// The compaction client; the runtime holders only keep and return it.
class ICompactorClient {
 public:
  virtual ~ICompactorClient() = default;
  // A customer archive destination, compacted into `conf`'s bucket.
  virtual Result<void> RegisterDestination(std::string_view name, std::string_view data_type,
                                           Duration flush_interval, int64_t size_limit,
                                           const S3DestinationConf& conf,
                                           std::optional<bool> force_path_style,
                                           std::optional<bool> disable_ssl,
                                           std::string_view endpoint) = 0;
  // The items arriving on `items` are compacted into `destination_name`; with `pass_through`
  // each is sent on at once instead of being gathered into batches.
  virtual Result<void> RegisterSource(std::string_view source_name,
                                      std::string_view destination_name, std::string_view data_type,
                                      bool pass_through,
                                      std::shared_ptr<Channel<CompactDataItem>> items) = 0;
  // A destination in the backend's own stores, uploaded as `data_set_type`.
  virtual Result<void> RegisterFQDestination(std::string_view destination_name,
                                             std::string_view data_set_type,
                                             std::string_view data_type, Duration flush_interval,
                                             int64_t size_limit) = 0;
  virtual void UnregisterFQDestination(std::string_view name) = 0;
};

// Which attribute columns metrics may keep.
class MetricColumnFilterConfigurator {
 public:
  virtual ~MetricColumnFilterConfigurator() = default;
  virtual void DropAttributeColumns(std::map<std::string, std::string>& attributes,
                                    std::string_view metric_name) = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// The report intervals of metrics.
class MetricReportIntervalConfigurator {
 public:
  virtual ~MetricReportIntervalConfigurator() = default;
  virtual Duration InitialReportInterval() const = 0;
  virtual std::string Name() const = 0;
  virtual Duration ReportInterval() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

// Static rate limits.
class RateLimitProvider {
 public:
  virtual ~RateLimitProvider() = default;
  // The limit stored under `key`; nothing when none is.
  virtual std::optional<int32_t> GetStaticRateLimit(std::string_view key) = 0;
  virtual void SetStaticRateLimit(std::string_view key, int64_t limit) = 0;
};


// An archive writer.
class RawObservationsWriter {
 public:
  virtual ~RawObservationsWriter() = default;
  // The finished archive as a batch and an empty writer; nothing when there was no archive.
  virtual Result<std::optional<Observations>> GetDataAsObservationsAndReset() = 0;
  // Bytes of the archive so far.
  virtual int64_t Len() const = 0;
  // Records written since the last flush or reset. A compressing writer may hold records while
  // Len is still 0, so emptiness is told by this count.
  virtual int64_t Count() const = 0;
  virtual Result<void> Reset() = 0;
  virtual Result<void> WriteRaw(const Value& value, int64_t size) = 0;
  // As WriteRaw, and the archive holds `ack` (the record's line; may be null): the batch that
  // GetDataAsObservationsAndReset returns carries it in its PushOptions, so the line finishes
  // once that archive is delivered, not once it is written here.
  virtual Result<void> WriteRaw(const Value& value, int64_t size, const CompletionRef& ack) = 0;
};

// A statistics beater turns on collection of one kind for a workflow.
class StatBeater {
 public:
  virtual ~StatBeater() = default;
  virtual void Activate(StatBeatType type, std::string_view workflow,
                        std::optional<Duration> interval) = 0;
};

}  // namespace fq::model
