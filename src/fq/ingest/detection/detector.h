// The dynamic source detector: splits one received source into one source per origin. Each
// message names its origin (JSON paths, a regular expression's `field` group, or the parent's
// registered tags, as the parent's source-detection setting says); an origin not seen before
// gets its custom tags, pipelines made from the parent's registered pipeline definitions and an
// ingester, which callers use for its messages instead of the parent's.
//
//   auto d = detection::NewDynamicSourceDetector(rt, {.time_to_live = 15min});
//   (*d)->Start(pipeline_manager);
//   (*d)->RegisterPipelineDefs(defs);                      // the parent's definitions
//   auto got = (*d)->RegisterIfNewSrc(bytes, detection, parent.GroupName(), false);
//   if (got && got->ingester) got->ingester->Ingest(message);
//   (*d)->Stop(deadline);
//
// A detected source unused for the time to live is removed with its pipelines, and so are the
// sources detected under a parent whose pipelines are removed. A detected source's path is its
// identity only: nothing opens it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/ingest.h"
#include "fq/model/observation.h"
#include "fq/model/pipeline_def.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::detection {

inline constexpr std::string_view kDetectorName = "dynamic-source-detector";

// What the aggregator is told about a detected source's pipeline (processor mode).
struct Announcement {
  std::string Host;
  model::SourceDef Source;
  std::string Workflow;
  model::TagsData CustomTags;
  model::TagsData LogicalSourceTags;
  std::shared_ptr<const model::SourceDef> ParentSource;  // absent without one
};

// The aggregator as the detector reaches it; the holders implement it over the aggregator
// client.
class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual Result<void> AddPipelineDef(const Context& ctx, const Announcement& a) = 0;
  virtual Result<void> RemovePipelineDef(const Context& ctx, const Announcement& a) = 0;
};

struct DetectorRuntime {
  runtime::Logger* logger = nullptr;
  Clock* clock = nullptr;
  std::shared_ptr<model::AttributeProvider> attributes;
  std::shared_ptr<model::EventManager> events;
  std::string host;  // the agent's host name and tag, for detected sources
  std::string tag;
  bool processor = false;                 // announce detected sources to the aggregator
  std::shared_ptr<Announcer> aggregator;  // may be absent
};

struct DetectorOptions {
  Duration time_to_live = std::chrono::minutes(15);
  // Sources detected under one parent; beyond it a message gets no source of its own.
  size_t max_sources_per_parent = 10000;
  Duration aggregator_timeout = std::chrono::seconds(10);
  Duration eviction_tick = std::chrono::seconds(1);
};

class DynamicSourceDetector final : public model::SourceGenerator,
                                    public model::Subscriber,
                                    public std::enable_shared_from_this<DynamicSourceDetector> {
 public:
  // Use NewDynamicSourceDetector.
  DynamicSourceDetector(DetectorRuntime rt, DetectorOptions options);
  ~DynamicSourceDetector() override;

  std::string Name() const override { return std::string(kDetectorName); }
  // Starts the eviction task once; later calls do nothing.
  void Start(std::shared_ptr<model::PipelineController> controller);
  // Ends the eviction task and drops the registered definitions; later calls do nothing.
  Result<void> Stop(const Context& deadline);

  Result<void> RegisterPipelineDefs(const std::vector<model::PipelineDef>& defs) override;
  Result<model::RegisteredSource> RegisterIfNewSrc(std::span<const uint8_t> raw,
                                                   const model::SourceDetection& detection,
                                                   std::string_view parent_key,
                                                   bool from_parent_source) override;
  // Removes the sources detected under a parent whose pipelines were removed.
  void ProcessEvent(const model::EventData& event) override;

  // One eviction pass at the clock's time (the task runs it at every tick).
  void Evict();
  // The detected sources' names (for tests and diagnostics).
  std::vector<std::string> DetectedSources() const;
  // The number of templates registered under a key.
  size_t TemplateCount(std::string_view key) const;

 private:
  friend Result<std::shared_ptr<DynamicSourceDetector>> NewDynamicSourceDetector(DetectorRuntime,
                                                                                 DetectorOptions);
  struct Crafted {
    model::SourceDef src_def;
    std::shared_ptr<model::Ingester> ingester;
    std::vector<model::PipelineDef> pipeline_defs;
    std::shared_ptr<std::atomic<int64_t>> accessed;  // nanoseconds since the epoch
    std::vector<std::string> origins;                // its keys in known_
  };
  // A message origin seen before (source type, parent and the values read for the type's
  // fields): the definition its messages get and the detected source's name.
  struct Known {
    std::shared_ptr<const model::SourceDef> def;
    std::string name;
    Crafted* source;                // its entry in detected_, which outlives it
    std::weak_ptr<const int> parent;  // the parent's templates it was made from
  };
  struct OriginHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // The templates of one key, with the names of the first one's source, which every message of
  // the key needs.
  struct TemplateList {
    std::vector<model::PipelineDef> defs;
    std::string group_name;
    std::string short_group_name;
    std::string short_name;
    // Lives as long as the key's entry (its names never change meanwhile): what was made from
    // them holds while it does.
    std::shared_ptr<const int> alive;
  };
  using Templates = std::map<std::string, TemplateList, std::less<>>;

  void Register(const std::vector<model::PipelineDef>& defs);
  std::shared_ptr<const Templates> Snapshot() const;
  // Notes an origin's definition for the source `name` (under mu_, exclusive).
  void RememberLocked(const std::string& origin, const std::shared_ptr<const model::SourceDef>& def,
                      const std::string& name, const std::shared_ptr<const int>& parent);
  Result<model::RegisteredSource> Craft(std::shared_ptr<const model::SourceDef> def,
                                        const std::string& origin,
                                        const std::shared_ptr<const int>& parent_alive,
                                        const std::map<std::string, std::string>& attributes,
                                        const std::vector<model::PipelineDef>& templates,
                                        std::string_view parent_key, bool from_parent_source);
  // Takes the named sources out of the maps (under mu_); `parent` empty: from every parent.
  // With `unused_since` >= 0 only those not used after it.
  std::vector<Crafted> Take(std::string_view parent, const std::vector<std::string>& names,
                            int64_t unused_since);
  void RemovePipelines(const std::vector<Crafted>& gone);
  // Take and RemovePipelines of each name under its crafting slot.
  void RemoveNamed(std::string_view parent, const std::vector<std::string>& names,
                   int64_t unused_since);
  std::shared_ptr<std::mutex> Slot(const std::string& name);
  void ReleaseSlot(const std::string& name, const std::shared_ptr<std::mutex>& slot);
  Result<void> Announce(bool add, const Announcement& a);
  void Run(Context ctx);
  int64_t NowNanos() const;

  DetectorRuntime rt_;
  DetectorOptions options_;
  std::mutex lifecycle_mu_;  // Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<model::PipelineController> controller_;

  mutable std::mutex templates_mu_;  // writers; readers only copy the pointer under it
  std::shared_ptr<const Templates> templates_;

  mutable std::shared_mutex mu_;  // detected_, parents_ and known_; hits take it shared
  std::map<std::string, Crafted, std::less<>> detected_;
  std::unordered_map<std::string, Known, OriginHash, std::equal_to<>> known_;
  std::map<std::string, std::set<std::string>, std::less<>> parents_;

  std::mutex crafting_mu_;  // one crafting per source name at a time
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> crafting_;
  std::mutex warned_mu_;
  std::set<std::string, std::less<>> warned_full_;

  CancelFunc cancel_;
  Context run_ctx_;  // set by Start, before any detection; its end ends aggregator calls
  Task task_;
};

Result<std::shared_ptr<DynamicSourceDetector>> NewDynamicSourceDetector(
    DetectorRuntime rt, DetectorOptions options = {});

}  // namespace fq::ingest::detection
