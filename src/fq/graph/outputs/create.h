// Output nodes become running destinations here: the node's output settings, validated once
// into an immutable record, choose and configure the push strategy, which is wrapped in a
// graph pusher with 2 streamer workers. The backend outputs share the run's backend pusher.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/destinations/port/settings.h"
#include "fq/graph/registry.h"
#include "fq/model/notification.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"

namespace fq::graph::outputs {

// The streamer workers of every graph destination.
inline constexpr int kPusherWorkers = 2;
// The port outputs send with one worker: the receiver reads a stream of lines, and two workers
// writing consecutive batches over two pooled connections deliver them out of order.
inline constexpr int kPortPusherWorkers = 1;
// How often failed sends kept in the output buffer are tried again.
inline constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

// The destinations' view of the execution flow's runtime.
output::DestinationView RuntimeOf(const ExecutionFlowRuntime& rt);

// The node's "features" with the run's agent mode and configuration version "v3".
Result<model::Features> NodeFeatures(const ExecutionFlowRuntime& rt, const config::v3::Node& node);

// The pusher of a port output node; the strategy's failure is wrapped in the node type's text.
Result<PusherAndArchive> CreatePortPusher(const ExecutionFlowRuntime& rt,
                                          const config::v3::Node& node);
// The run's shared backend pusher (its features must still parse).
Result<PusherAndArchive> CreateBackendPusher(const ExecutionFlowRuntime& rt,
                                             const config::v3::Node& node);

// What a notifier node ("slack_output", "teams_output", "webhook_output") hands its notify
// strategy: the endpoint, the suppression window (20 minutes when not set) and its content.
model::TriggerNotificationDef NotificationDefOf(const config::v3::Node& node);

}  // namespace fq::graph::outputs
