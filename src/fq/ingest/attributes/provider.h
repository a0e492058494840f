// The attribute provider: the run's register of each source's custom tags and hidden tags, and
// the cache of the attributes that observations carry, keyed by piped metric name.
//
//   auto provider = attributes::NewProvider(logger, clock, {.events = run_events});
//   provider->RegisterCustomTags(source.GroupName(), tags);
//   auto attrs = provider->Get("<source>|lines.count");   // carries the source's tags
//   provider->UnregisterSource(source.GroupName());         // deleted one lifetime later
//
// Lock order: the tags' lock, then the dummy keys', then the deletion marks'.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/task.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::attributes {

struct ProviderOptions {
  // How long cached attributes live after their last use, and how long an unregistered
  // source's tags are kept (40 minutes in aggregator mode).
  Duration expire = std::chrono::minutes(10);
  // Absent: events go nowhere.
  std::shared_ptr<model::EventManager> events;
};

class Provider final : public model::AttributeProvider {
 public:
  Provider(runtime::Logger& logger, Clock& clock, ProviderOptions options);
  ~Provider() override;

  model::ObservationAttributes Get(std::string_view key) override;
  model::TagsData GetCustomTags(std::string_view source) override;
  std::optional<std::string> GetDummyKey(std::string_view source) override;
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(
      std::string_view source) override;
  std::string Name() const override { return "attribute-provider"; }
  void RegisterCustomTags(std::string_view source, const model::TagsData& tags) override;
  void RegisterHiddenCustomTags(std::string_view source,
                                const std::map<std::string, std::string>& tags) override;
  void SetDummyKey(std::string_view source, std::string_view key) override;
  // Stops the cache and the deletion task; idempotent.
  Result<void> Stop(const Context& ctx) override;
  void UnregisterSource(std::string_view source) override;

  // One pass of the deletion task at `now` (the task runs it at every tick).
  void DeleteMarked(WallTime now);

 private:
  friend std::shared_ptr<Provider> NewProvider(runtime::Logger&, Clock&, ProviderOptions);
  using Tags = std::shared_ptr<const std::map<std::string, std::string>>;
  using Metadata = std::shared_ptr<const std::map<std::string, model::TagMetadata>>;
  struct SourceTags {
    Tags tags;
    Metadata metadata;
    WallTime last_updated;
    // Counts registrations, so a cached entry sees one made in the same instant it was read.
    uint64_t version = 0;
  };
  struct Wrapped {
    model::ObservationAttributes attrs;
    WallTime last_updated;
    uint64_t version = 0;  // of the source's tags it carries
  };
  model::ObservationAttributes Generate(std::string_view key) const;  // under mu_
  void Emit(std::string_view type, std::string_view source, model::Payload payload);
  void DeletionTask(Context ctx);

  runtime::Logger& logger_;
  Clock& clock_;
  ProviderOptions options_;
  std::mutex mu_;  // src_tags_ and every cache access sequence
  std::map<std::string, SourceTags, std::less<>> src_tags_;
  uint64_t next_version_ = 1;  // under mu_: a source registered again starts past its old counts
  std::unique_ptr<cache::ExpiringCache<std::string, std::shared_ptr<Wrapped>>> attrs_;
  std::shared_mutex dummy_mu_;
  std::map<std::string, std::string, std::less<>> dummy_keys_;
  std::mutex marks_mu_;
  std::map<std::string, WallTime, std::less<>> marked_;
  std::mutex hidden_mu_;
  std::map<std::string, Tags, std::less<>> hidden_;
  std::atomic<bool> stopped_{false};
  CancelFunc stop_deletion_;
  Task deletion_task_;
};

// The provider, running: its cache sweeps and its deletion task ticks every fifth of `expire`
// on `clock`.
std::shared_ptr<Provider> NewProvider(runtime::Logger& logger, Clock& clock,
                                      ProviderOptions options = {});

// "<source>|dummy.3c336d69-0562-4a19-b067-507fe1e8b449"
std::string DummyKeyOf(std::string_view source);

}  // namespace fq::ingest::attributes
