// Contracts of the in-process event bus: event kinds, the event record, subscribers and the
// bus itself, with the do-nothing bus that stands in until a run installs its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/model/backend.h"
#include "fq/model/payload.h"

namespace fq::model {

// The name of a kind of event.
using EventType = std::string;

inline constexpr std::string_view kSourceAddedEvent = "source-added";
inline constexpr std::string_view kSourceRemovedEvent = "source-removed";
inline constexpr std::string_view kPipelineDefAddedEvent = "pipeline-def-added";
inline constexpr std::string_view kPipelineDefRemovedEvent = "pipeline-def-removed";
inline constexpr std::string_view kStopAgentExecutionEvent = "stop-agent-execution";
inline constexpr std::string_view kAlertTriggeredEvent = "alert-triggered";
inline constexpr std::string_view kBackendAlertTriggeredEvent = "backend-alert-triggered";
inline constexpr std::string_view kFindingTriggeredEvent = "finding-triggered";
inline constexpr std::string_view kArchiveFileFlushedEvent = "archive-file-flushed";
inline constexpr std::string_view kAgentSelfConfigurationChangedEvent =
    "agent-self-configuration-changed";
inline constexpr std::string_view kCompactClientStatusChangedEvent =
    "compact-client-status-changed";
inline constexpr std::string_view kComponentHealthReportedEvent = "component-health-reported";
inline constexpr std::string_view kNodeHealthReportedEvent = "node-health-reported";
inline constexpr std::string_view kIncomingStatsFlushedEvent = "incoming-stats-flushed";
inline constexpr std::string_view kOutgoingStatsFlushedEvent = "outgoing-stats-flushed";
inline constexpr std::string_view kRegisterCustomTagsEvent = "register-custom-tags";
inline constexpr std::string_view kRegisterHiddenCustomTagsEvent = "register-hidden-custom-tags";
inline constexpr std::string_view kUnregisterCustomTagsEvent = "unregister-custom-tags";
inline constexpr std::string_view kUnregisterHiddenCustomTagsEvent =
    "unregister-hidden-custom-tags";
inline constexpr std::string_view kAddPodEvent = "add-pod";
inline constexpr std::string_view kUpdatePodEvent = "update-pod";
inline constexpr std::string_view kDeletePodEvent = "delete-pod";
inline constexpr std::string_view kNodeObserverObservedEvent = "node-observer-observed";
inline constexpr std::string_view kLogicalSourceGroupMappingEvent = "logical-source-group-mapping";
inline constexpr std::string_view kLogicalSourceGroupUnmappingEvent =
    "logical-source-group-unmapping";
inline constexpr std::string_view kRemotePipelineDefAddedEvent = "remote-pipeline-def-added";
inline constexpr std::string_view kRemotePipelineDefRemovedEvent = "remote-pipeline-def-removed";
inline constexpr std::string_view kRemotePipelineDefChangedEvent = "remote-pipeline-def-changed";
inline constexpr std::string_view kHistogramStatsReceivedEvent = "histogram-stats-received";
inline constexpr std::string_view kHistogramStatsReceivedEventV2 = "histogram-stats-received-v2";
inline constexpr std::string_view kMetricBundleUpsertedEvent = "metric-bundle-upserted";
inline constexpr std::string_view kAddClusterEvent = "add-cluster-patterns";
inline constexpr std::string_view kAddClusterEventV2 = "add-cluster-patterns-v2";
inline constexpr std::string_view kPatternBundleUpsertedEvent = "pattern-bundle-upserted";
inline constexpr std::string_view kTopKItemsReceivedEvent = "topk-items-received";
inline constexpr std::string_view kTopKItemsReceivedEventV2 = "topk-items-received-v2";
inline constexpr std::string_view kTopKBundleUpsertedEvent = "top-k-bundle-upserted";
inline constexpr std::string_view kAddDistinctCountEvent = "add-distinct-count";

// The event as emitted and as delivered.
struct EventData {
  EventType Type;
  // Narrows the kind to one recipient group; empty for every subscriber of the kind.
  std::string Scope;
  model::Payload Payload;
  // True: subscribers run in the publisher's task before Emit returns.
  bool SyncMode = false;
  // True: emissions of one topic are serialised by a per-topic lock.
  bool Ordered = false;

  // %v "{type scope payload sync ordered}", %+v with field names, %#v
  // `model.EventData{Type:"...", Scope:"", Payload:..., SyncMode:false, Ordered:false}`; the
  // payload prints as Payload does, its secrets masked.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The scope under which a subscriber receives every event of its type.
inline constexpr std::string_view kWildcardScope = "*";

// "<type>.<scope>"
std::string Topic(std::string_view type, std::string_view scope);

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The subscriber's key within a topic.
  virtual std::string Name() const = 0;
  // Handles one event, as emitted (with the publisher's scope).
  virtual void ProcessEvent(const EventData& event) = 0;
};

// The error of a second subscription of one name to one topic.
const Error& ErrAlreadySubscribed();

class EventManager {
 public:
  virtual ~EventManager() = default;
  // Delivers the event; true when at least one subscriber was found.
  virtual bool Emit(const EventData& event) = 0;
  // False when an emission of this type and scope would reach nobody now, so a publisher may
  // leave out building what only subscribers read. A bus that cannot tell answers true.
  virtual bool Listened(std::string_view type, std::string_view scope) const {
    (void)type;
    (void)scope;
    return true;
  }
  // Files the subscriber under the topic of type and scope by its name. The bus keeps only a
  // weak reference: a subscriber that has been destroyed is never called.
  virtual Result<void> Subscribe(std::string_view type, std::string_view scope,
                                 const std::shared_ptr<Subscriber>& subscriber) = 0;
  // Removes the subscriber of that name from the topic.
  virtual void Unsubscribe(std::string_view type, std::string_view scope,
                           const Subscriber& subscriber) = 0;
};

// Delivers nothing; Emit answers true so that publishers see no missing subscriber.
class NoOpEventMgr final : public EventManager {
 public:
  bool Emit(const EventData&) override { return true; }
  bool Listened(std::string_view, std::string_view) const override { return false; }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const Subscriber&) override {}
};

// The payload of "source-added".
struct SourceAddedPayload {
  model::SourceDef SourceDef;
  std::map<std::string, std::string> Attributes;
};

}  // namespace fq::model
