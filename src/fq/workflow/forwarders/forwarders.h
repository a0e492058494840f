// The processors at the end of a workflow's pipes that take its lines out of it: the archive
// recorder (every line of a source into an archive writer, or to the compaction service), the
// log buffered pusher (lines in batches to the workflow's destinations), the event pusher
// (watch events, one per batch) and the on-demand processor (lines pass only while the backend
// asked for them).
//
//   auto rt = forwarders::NewStaticRuntime({.clock = &clock, .events = bus});
//   auto p = forwarders::NewLogBufferedPusher(rt, "log-forwarder-pipe-wf-src",
//                                             {.MaxSize = 16384, .Attributes = attrs}, pusher);
//   (*p)->Start(head);  (*p)->Process(log);  ...  (*p)->Stop(deadline);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/backend_services.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/pusher.h"
#include "fq/runtime/env.h"
#include "fq/workflow/frame/frame.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow::forwarders {

using frame::LogProcessResult;

// What the forwarders take from the run besides the frame's logger, clock, tag and host.
class ForwarderView : public frame::LogProcessorView {
 public:
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  // Absent while the run has no compaction client.
  virtual std::shared_ptr<model::ICompactorClient> GetCompactorClient() const = 0;
  // Absent while the backend is disabled.
  virtual std::shared_ptr<model::SelfConfigurationLoader> GetSelfConfigurationLoader() const = 0;
  // The backend client, read anew at every use; absent while the backend is disabled.
  virtual std::shared_ptr<model::AdminClient> FQClient() const = 0;
  // The settings table ("FQ_LOG_FORWARD_DATA_TYPE", ...).
  virtual runtime::Vars Settings() const = 0;
};
using RuntimePtr = std::shared_ptr<const ForwarderView>;

struct StaticRuntimeConfig {
  std::shared_ptr<runtime::Logger> logger{};  // the process's default logger when absent
  Clock* clock = nullptr;                     // the system clock when absent; not owned
  std::string tag{};
  std::string host{};                             // the machine's host name when empty
  std::shared_ptr<model::EventManager> events{};  // a do-nothing bus when absent
  std::shared_ptr<model::ICompactorClient> compactor{};
  std::shared_ptr<model::SelfConfigurationLoader> self_configuration{};
  std::shared_ptr<model::AdminClient> fq_client{};
  std::optional<runtime::Vars> vars{};  // the process environment when absent
};
RuntimePtr NewStaticRuntime(StaticRuntimeConfig conf);

// "archive-recorder-%s-%s" of the prefix and the source's name: archives every line of the
// source as an ArchiveLogPayload (schema "ArchiveLogPayload"), to the compaction client while the
// organisation's self-configuration enables compaction and the client reports itself up, to the
// writer otherwise. Never stops a line; a failed write is the line's error. Follows
// "register-custom-tags" of the source's group, "agent-self-configuration-changed" and
// "compact-client-status-changed".
Result<std::shared_ptr<ptypes::LogProcessor>> NewArchiveRecorder(
    RuntimePtr rt, std::string_view prefix, std::string integration_name,
    std::shared_ptr<model::RawObservationsWriter> writer, model::ArchivePayloadSchema schema,
    model::SourceDef source, std::optional<std::map<std::string, std::string>> custom_tags,
    std::optional<std::map<std::string, model::TagMetadata>> tags_metadata,
    std::vector<std::string> path_order, std::string path_template);

// The options of the log buffered pusher, applied in order after construction.
struct LogBufferedPusherOptions {
  std::string data_from_field{};             // a line's data is this field, not its raw bytes
  std::optional<std::string> otlp_type{};    // lines carry OTLP objects of this type
};

// "%s-buffered-pusher": buffers the lines (their raw bytes, or one field's value) and hands them
// to `pusher` as one group when MaxSize bytes are buffered (before the line's Process returns),
// at every flush interval (60 s when not positive) and, synchronously, at Stop. Each batch
// carries the group attributes as they were at its flush, and the acknowledgements of its lines
// (which the buffer holds until then). OTLP lines are pushed one by one. A line that arrives
// while the pusher stops, or whose last push at Stop fails, is given up: its input reads it again.
Result<std::shared_ptr<ptypes::LogProcessor>> NewLogBufferedPusher(
    RuntimePtr rt, std::string_view name, model::LogBufferedPusherDef def,
    std::shared_ptr<model::Pusher> pusher, LogBufferedPusherOptions options = {});

// "%s-event-pusher": queues (100) the lines that carry an object and an object type and pushes
// each as one observation tagged "EventType" and "EventID", a watch event flattened to text
// with its Kubernetes tags as the batch's custom tags. What is queued at Stop is dropped and
// given up (its input reads it again); each batch holds its line's acknowledgement.
Result<std::shared_ptr<ptypes::LogProcessor>> NewEventPusher(
    RuntimePtr rt, std::string_view name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<const model::ObservationAttributes> attributes);

// "%s-%s-on-demand-processor" of the name and the condition: polls the backend every 60 s for
// the condition's forward requests and passes lines only while a request that matches the
// source keeps its window open (until the request's time plus its future duration).
Result<std::shared_ptr<ptypes::LogProcessor>> NewOnDemandProcessor(
    RuntimePtr rt, std::string_view name, model::WorkflowConditionDef condition,
    std::shared_ptr<model::AttributeProvider> attributes, model::SourceDef source);

}  // namespace fq::workflow::forwarders
