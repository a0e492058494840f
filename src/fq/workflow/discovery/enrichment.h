// The enrichment of a discovered source before the watcher announces it: fields from the path,
// fields from the Kubernetes pod that produced it and dynamic fields, in that order, under the
// source's failure behaviour. The pod part is here; the path and dynamic parts are handed in.
//
// A pod is found by the UID the source's path holds (the first group of the pattern), through
// the pod listener, which the first lookup of a watcher subscribes to; a pod not listed within
// 10 s is an error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/ingest/enrichment/enrichment.h"
#include "fq/model/observation.h"
#include "fq/model/pods.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::workflow::discovery {

inline constexpr Duration kPodLookupTimeout = std::chrono::seconds(10);
inline constexpr Duration kPodListInterval = std::chrono::seconds(1);

// The parts the enrichment package provides; an absent part sets nothing.
struct EnrichmentParts {
  std::function<Result<void>(const model::FromPath& from, std::string_view behaviour,
                             const model::SourceDef& def, model::TagsData& tags)>
      from_path;
  std::function<Result<void>(const model::DynamicFields& fields, std::string_view behaviour,
                             model::TagsData& tags, const ingest::discovery::AttributeMap& hidden)>
      dynamic;
};

// The path and dynamic parts of the source enrichment.
EnrichmentParts NewEnrichmentParts(std::shared_ptr<ingest::enrichment::Enricher> enricher);

// The pod part of one watcher.
class PodEnrichment {
 public:
  // `stop` ends a lookup early (the watcher stops).
  PodEnrichment(std::shared_ptr<model::PodListener> pods, std::string watcher_name, Clock& clock,
                runtime::Logger& logger, bool with_controllers, Context stop);

  // The pod whose UID is `id`: subscribes on the first call, lists once a second for 10 s.
  Result<model::Pod> GetPod(const std::string& id);
  // Sets the mapped pod attributes; `drop` is set with an error under "drop_source".
  Result<void> Populate(model::TagsData& tags, const model::SourceDef& def, bool& drop);
  // Undoes the subscription, once.
  void Unsubscribe();

  // What a mapping's pod attribute gives; nothing for an unknown attribute or a missing label.
  std::optional<std::string> Attribute(const model::Pod& pod, std::string_view attribute);

 private:
  std::shared_ptr<model::PodListener> pods_;
  std::string name_;
  Clock& clock_;
  runtime::Logger& logger_;
  bool with_controllers_;
  Context stop_;
  std::atomic<bool> subscribed_{false};
};

// The whole step: no record, nothing to do; "skip_failing_fields" runs every part and returns
// their errors together; another behaviour stops at the first failing part with its wrapped
// error ("failed to populate enrichment from_k8s fields, err: %v", ...).
struct EnrichResult {
  bool drop = false;
  std::optional<Error> error;
};
EnrichResult PopulateEnrichmentFields(PodEnrichment* pods, const EnrichmentParts& parts,
                                      model::TagsData& tags,
                                      const ingest::discovery::AttributeMap& hidden,
                                      const model::SourceDef& def);

}  // namespace fq::workflow::discovery
