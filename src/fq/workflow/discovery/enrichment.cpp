/*
 * Fills a discovered source's tags from its path, from the Kubernetes pod whose UID the path
 * holds, and from dynamic field rules. PopulateEnrichmentFields runs the three parts over one
 * shared TagsData, so a later part works on tags that an earlier one has set, and it turns a
 * part's error into either a kept error or an early result. The pod part extracts an id in
 * Populate, waits for that pod in GetPod and maps its attributes through Attribute. The
 * subscription flag links GetPod, which subscribes, with Unsubscribe, which undoes it when the
 * watcher stops.
 */
#include "fq/workflow/discovery/enrichment.h"

#include <vector>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/model/k8s_event.h"

namespace fq::workflow::discovery {

// Both closures hold the shared pointer, so the enricher lives as long as any copy of the parts
// does.
EnrichmentParts NewEnrichmentParts(std::shared_ptr<ingest::enrichment::Enricher> enricher) {
  // Reduces an outcome to its error; whether the source is dropped is decided later, in
  // PopulateEnrichmentFields, from the failure behaviour.
  auto result = [](const ingest::enrichment::Outcome& out) -> Result<void> {
    if (out.error) return *out.error;
    return {};
  };
  EnrichmentParts parts;
  parts.from_path = [enricher, result](const model::FromPath& from, std::string_view behaviour,
                                       const model::SourceDef& def, model::TagsData& tags) {
    return result(enricher->PopulateFromPathsEnrichmentFields(&from, behaviour, tags, def));
  };
  parts.dynamic = [enricher, result](const model::DynamicFields& fields, std::string_view behaviour,
                                     model::TagsData& tags,
                                     const ingest::discovery::AttributeMap& hidden) {
    return result(enricher->PopulateDynamicFields(&fields, behaviour, tags, hidden));
  };
  return parts;
}

PodEnrichment::PodEnrichment(std::shared_ptr<model::PodListener> pods, std::string watcher_name,
                             Clock& clock, runtime::Logger& logger, bool with_controllers,
                             Context stop)
    : pods_(std::move(pods)),
      name_(std::move(watcher_name)),
      clock_(clock),
      logger_(logger),
      with_controllers_(with_controllers),
      stop_(std::move(stop)) {}

// Blocks the caller until the pod is listed, the time is up or the stop context ends, so it must
// not be called with a lock held that others need meanwhile.
Result<model::Pod> PodEnrichment::GetPod(const std::string& id) {
  if (!pods_) return Errorf("failed to subscribe k8s pod listener, err: no pod listener");
  const WallTime deadline = clock_.Now() + kPodLookupTimeout;
  bool expected = false;
  // The exchange lets one caller subscribe even when several arrive together; the others go
  // straight to listing.
  if (subscribed_.compare_exchange_strong(expected, true)) {
    if (auto s = pods_->SubscribeToPodListener(name_, with_controllers_, false); !s) {
      return Errorf("failed to subscribe k8s pod listener, err: %v", s.error());
    }
  }
  // Counts pods compared without a match, not listings: with three other pods listed ten times it
  // ends at 30.
  int64_t misses = 0;
  std::vector<std::string> seen;
  while (clock_.Now() < deadline) {
    // Cleared for each listing, so the trace below shows the pods of the last listing and not
    // repeats from earlier ones.
    seen.clear();
    for (const model::Pod& pod : pods_->GetPodList()) {
      if (pod.UID == id) return pod;
      ++misses;
      seen.push_back(pod.UID);
    }
    // With instant listings the loop looks at 0 s, 1 s and so on to 9 s, ten times in all; at 10 s
    // the deadline test fails. A stop leaves by the same path and yields the same "no pod found"
    // error.
    if (!clock_.Sleep(stop_, kPodListInterval)) break;  // the watcher stops
  }
  std::string uids;
  for (const auto& u : seen) uids += (uids.empty() ? "" : " ") + u;
  logger_.Trace(
      "No pod found with podID %s after listing for %d times in %s duration and all pods found "
      "so far are [%s]., ",
      id, misses, kPodLookupTimeout, uids);
  return Errorf(
      "no pod found with podID %s after listing for %d duration and trying %d times", id,
      static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(kPodLookupTimeout).count()),
      misses);
}

// An empty string and no value differ for Populate: the first is transformed and written as a tag,
// the second leaves the tag untouched. A pod without owners therefore gives an empty
// controllerName, while a missing label sets nothing.
std::optional<std::string> PodEnrichment::Attribute(const model::Pod& pod,
                                                    std::string_view attribute) {
  const model::OwnerReference* first =
      pod.OwnerReferences.empty() ? nullptr : &pod.OwnerReferences.front();
  if (attribute == "pod") return pod.Name;
  if (attribute == "namespace") return pod.Namespace;
  if (attribute == "node") return pod.NodeName;
  if (attribute == "kind") return std::string();  // listed pods carry no type information
  if (attribute == "controllerName") return first ? first->Name : std::string();
  if (attribute == "controllerKind" || attribute == "controllerLogicalName") {
    const bool kind = attribute == "controllerKind";
    // The root controller, where the listener knows one for this UID, goes before the direct
    // owner, and its name is used unchanged. Only the fallback to the first owner reference trims
    // the name.
    if (pods_) {
      auto roots = pods_->GetRootControllerMap();
      if (auto it = roots.find(pod.UID); it != roots.end()) {
        return kind ? it->second.Kind : it->second.Name;
      }
    }
    if (!first) return std::string();
    return kind ? first->Kind : model::TrimAfterLastDash(first->Name);
  }
  if (attribute.starts_with("labels.")) {
    // "labels." has seven characters, so "labels.app" looks up the label "app".
    auto it = pod.Labels.find(std::string(attribute.substr(7)));
    if (it == pod.Labels.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

// Each error return comes before the mapping loop, so a failed pod part leaves the tags as they
// were.
Result<void> PodEnrichment::Populate(model::TagsData& tags, const model::SourceDef& def,
                                     bool& drop) {
  drop = false;
  if (!def.Enrichments || !def.Enrichments->FromK8s ||
      def.Enrichments->FromK8s->PodIdentifierPattern.empty()) {
    return {};
  }
  const model::FromK8s& k8s = *def.Enrichments->FromK8s;
  const bool drop_on_error = def.Enrichments->FailureBehavior == model::kDropSource;
  // The configuration's own regular-expression dialect, as for every other enrichment pattern.
  auto extracted = ingest::enrichment::ExtractWithRegex(def.Path, k8s.PodIdentifierPattern);
  if (!extracted) {
    drop = drop_on_error;
    return std::unexpected(extracted.error());
  }
  const std::string id = std::move(*extracted);
  // A pattern that yields an empty id is not an error: the source goes on without pod tags, and no
  // lookup time is spent.
  if (id.empty()) return {};
  logger_.Trace(
      "Enrichment fromK8s found with path %s podIdentifierPattern %s and podID is extracted as "
      "%s.",
      def.Path, k8s.PodIdentifierPattern, id);
  auto pod = GetPod(id);
  if (!pod) {
    drop = drop_on_error;
    return std::unexpected(pod.error());
  }
  for (const model::K8sFieldMappings& mapping : k8s.FieldMappings) {
    auto value = Attribute(*pod, mapping.PodAttribute);
    if (!value) continue;
    // Overwrites a tag of the same name, so a pod field wins over one set from the path.
    tags.Tags[mapping.FieldName] = mapping.Transform(*value);
  }
  return {};
}

void PodEnrichment::Unsubscribe() {
  // Does nothing when no lookup ever subscribed. The exchange also makes a second call a no-op.
  bool expected = true;
  if (!pods_ || !subscribed_.compare_exchange_strong(expected, false)) return;
  if (auto u = pods_->UnsubscribeFromPodListener(name_); !u) {
    logger_.Error("%s failed to unsubscribe from pod listener, err: %v", name_, u.error());
  }
}

EnrichResult PopulateEnrichmentFields(PodEnrichment* pods, const EnrichmentParts& parts,
                                      model::TagsData& tags,
                                      const ingest::discovery::AttributeMap& hidden,
                                      const model::SourceDef& def) {
  if (!def.Enrichments) return {};
  const model::Enrichments& e = *def.Enrichments;
  const bool skip = e.FailureBehavior == model::kSkipFailingFields;
  multierr::Error kept;
  // Decides what one failing part means. No value tells the caller to go on with the next part; a
  // result ends the enrichment with that error. Example: if path and dynamic fields both fail
  // under the skipping behaviour, the pod tags are still set and both errors come back together
  // with drop false.
  auto failed = [&](const Error& err, bool drop, const char* part) -> std::optional<EnrichResult> {
    if (skip) {
      kept.Append(err);
      return std::nullopt;
    }
    return EnrichResult{drop,
                        Errorf("failed to populate enrichment %s fields, err: %v", part, err)};
  };
  if (e.FromPath && parts.from_path) {
    if (auto r = parts.from_path(*e.FromPath, e.FailureBehavior, def, tags); !r) {
      if (auto out = failed(r.error(), e.FailureBehavior == model::kDropSource, "from_path")) {
        return *out;
      }
    }
  }
  if (pods) {
    bool drop = false;
    if (auto r = pods->Populate(tags, def, drop); !r) {
      if (auto out = failed(r.error(), drop, "from_k8s")) return *out;
    }
  }
  if (e.DynamicFields && parts.dynamic) {
    if (auto r = parts.dynamic(*e.DynamicFields, e.FailureBehavior, tags, hidden); !r) {
      if (auto out = failed(r.error(), e.FailureBehavior == model::kDropSource, "dynamic")) {
        return *out;
      }
    }
  }
  // Reached with kept errors only under the skipping behaviour, hence drop is false and the source
  // is still announced.
  if (auto err = kept.ErrorOrNil()) return EnrichResult{false, *err};
  return {};
}

}  // namespace fq::workflow::discovery
