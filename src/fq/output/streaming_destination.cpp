#include "fq/output/streaming_destination.h"

#include "fq/base/format.h"
#include "fq/base/short_text.h"
#include "fq/output/outgoing_stats_events.h"

namespace fq::output {
namespace {

DestinationTraits GraphTraits(const DestinationView& rt, const std::string& integration_name,
                              std::string streamer_name) {
  DestinationTraits t;
  t.has_streamer = !streamer_name.empty() && !integration_name.empty();
  t.streamer_name = std::move(streamer_name);
  t.queue_size = 1000;
  t.workers = rt.workers;
  t.default_workers = 5;
  t.stats_manager =
      [rt](std::string_view streamer,
           std::string_view integration) -> std::shared_ptr<model::StreamerOutgoingStatsManager> {
    return std::make_shared<OutgoingStatsEvents>(rt, integration, streamer);
  };
  t.health_component = "push_strategy";
  t.keeps_error_report = true;
  t.starts_again = true;
  return t;
}

}  // namespace

StreamingDestination::StreamingDestination(const DestinationView& runtime, model::Features features,
                                           std::string name, std::string integration_name,
                                           std::string streamer_name)
    : runtime_(runtime),
      features_(std::move(features)),
      core_(runtime.ForStreamer(), std::move(name), integration_name,
            GraphTraits(runtime, integration_name, std::move(streamer_name))) {}

StreamingDestination::~StreamingDestination() = default;

std::string StreamingDestination::HostName(const model::PushOptions* options,
                                           const item::DefaultItem& item) const {
  if (options != nullptr && options->PreserveOriginalHost) {
    if (auto host = item.GetHost(); !host.empty()) return std::string(host);
    logger().Warn(
        "PreserveOriginalHost is set in PushOptions, but hostname in observation group's "
        "attributes is empty. Will use the default hostname %s as hostname for this group's "
        "observations.",
        runtime_.HostName());
  }
  return runtime_.HostName();
}

Result<void> StreamingDestination::Start(const Context& ctx) { return core_.Start(ctx); }

Result<void> StreamingDestination::Stop(const Context& deadline) {
  return core_.Stop(deadline, {.before_clients = {}, .after_clients = stop_hook_}).AsResult();
}

std::map<std::string, int64_t> LinesByType(item::ItemSpan items) {
  bool found = false;
  return LinesByType(items, {}, found);
}

std::map<std::string, int64_t> LinesByType(item::ItemSpan items, std::string_view type,
                                           bool& found) {
  std::map<std::string, int64_t> out;
  found = false;
  // A batch is mostly of one type: each run of one type is added to the map once, and its type
  // compared with `type` once.
  std::string_view run;
  int64_t count = 0;
  for (const item::Item* it : items) {
    if (it == nullptr) continue;
    const std::string_view t = it->DataType().Name;
    if (count > 0 && SameShortText(t, run)) {
      ++count;
      continue;
    }
    if (count > 0) out[std::string(run)] += count;
    run = t;
    count = 1;
    found = found || (!type.empty() && t == type);
  }
  if (count > 0) out[std::string(run)] += count;
  return out;
}

}  // namespace fq::output
