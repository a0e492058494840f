// The aggregator's table from a processor's source group to the logical group its data is
// merged under. The aggregator server fills it from the watch master's mapping events and looks
// every data request up in it. With persistence the table is also kept in a JSON file (one
// object of group name to logical group name), so a restarted aggregator routes data at once.
//
//   auto map = NewSourceMapProvider({WithPersistence("/var/lib/fq/srcmap.json", 5s)});
//   (*map)->Start(ctx);
//   (*map)->AddSourceMapping("tag|host|File|a", "tag|agg|File|a|logical");
//   auto logical = (*map)->GetSourceMapping("tag|host|File|a");   // counted hit or miss
//   (*map)->Stop(ctx);                                            // the last save is done
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::workflow::aggregator {

inline constexpr std::string_view kSourceMapProviderName = "AggregatorSourceMapProvider";
inline constexpr Duration kDefaultSourceMapFlushInterval = std::chrono::seconds(5);

// What the source map takes from its run.
struct SourceMapView {
  std::shared_ptr<runtime::Logger> logger{};  // the process default when absent
  Clock* clock = nullptr;                     // the system clock when absent
  std::string tag{};                          // the counters' source
  std::string host{};
};

class SourceMapProvider;
using SourceMapProviderOption = std::function<Result<void>(SourceMapProvider&)>;

class SourceMapProvider final : public model::Reporter {
 public:
  explicit SourceMapProvider(SourceMapView view);
  ~SourceMapProvider() override;
  SourceMapProvider(const SourceMapProvider&) = delete;
  SourceMapProvider& operator=(const SourceMapProvider&) = delete;

  std::string Name() const { return std::string(kSourceMapProviderName); }
  // Starts the persistence task, which ends at Stop whatever `ctx` does; always succeeds.
  Result<void> Start(const Context& ctx);
  // Ends the persistence task after its last save; always succeeds.
  Result<void> Stop(const Context& ctx);

  std::optional<std::string> GetSourceMapping(std::string_view source_group);
  void AddSourceMapping(const std::string& source_group, const std::string& logical_group);
  void RemoveSourceMapping(const std::string& source_group);

  // "component" "aggregator_sourcemap_provider", "running", "last_error", the write and lookup
  // counters and "hit_ratio_last_ten_minute".
  model::Health Health() override;

  bool persistence_enabled() const { return persistence_; }
  // Writes the whole table to the file now (the persistence task does so every interval).
  void Save();

 private:
  friend SourceMapProviderOption WithPersistence(std::string path, Duration flush_interval);
  Result<void> EnablePersistence(std::string path, Duration flush_interval);
  void Persist(const Context& stop);

  SourceMapView view_;
  runtime::Logger& logger_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  bool persistence_ = false;
  std::string path_;
  Duration flush_interval_ = kDefaultSourceMapFlushInterval;
  std::map<std::string, std::string> groups_;
  std::atomic<int32_t> running_{0};
  std::shared_ptr<metrics::Counter> errors_, successes_, recent_errors_, recent_successes_;
  std::shared_ptr<metrics::Counter> hits_, misses_, recent_hits_, recent_misses_;
  std::optional<std::string> last_error_;
  CancelFunc cancel_;
  Task task_;
};

// Keeps the table in `path`, written every `flush_interval` and at Stop, read back now. Fails
// when the path's folder cannot be examined; a missing or unreadable file starts an empty table.
SourceMapProviderOption WithPersistence(std::string path, Duration flush_interval);

Result<std::shared_ptr<SourceMapProvider>> NewSourceMapProvider(
    SourceMapView view, const std::vector<SourceMapProviderOption>& options = {});

}  // namespace fq::workflow::aggregator
