/*
 * Connects a graph run to the backend: it assembles the push strategy and the pusher over it, and
 * works out the limits of the archive buffer. NewRunBackendPusher only constructs; starting is a
 * separate step through RunBackendPusher::Start. The wrapper and the graph pusher share one
 * strategy object, so InitArchiverBuffer, when given the wrapper, reads the archive store from the
 * strategy that the run pushes through. Failures come back as results whose text names the step
 * that failed.
 */
#include "fq/agent/graph_run/backend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fq/agent/services/organisation.h"
#include "fq/archive/runtime.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/base/time_range.h"
#include "fq/base/utils.h"
#include "fq/graph/outputs/create.h"

namespace fq::agent {

Result<void> RunBackendPusher::BatchPush(const item::Items& items,
                                         const model::PushOptions& options) {
  // The view borrows raw pointers in the order of `items`, which keeps ownership and must stay
  // alive for the whole call.
  std::vector<item::Item*> view;
  view.reserve(items.size());
  for (const auto& i : items) view.push_back(i.get());
  return pusher_->BatchPush(view, options);
}

Result<void> RunBackendPusher::Start(const Context& ctx) {
  if (auto started = pusher_->Start(ctx); !started) {
    // The strategy may have begun before it failed: what it started ends here.
    if (auto stopped = strategy_->Stop(ctx); !stopped) {
      // Both errors go into one message, so a failed stop does not hide the start error that led
      // to it.
      return Errorf("failed to initialize fernquill pusher from push strategy, err: %v",
                    *multierr::Error().Append(started.error(), stopped.error()).ErrorOrNil());
    }
    return Errorf("failed to initialize fernquill pusher from push strategy, err: %v",
                  started.error());
  }
  return Ok();
}

Result<std::shared_ptr<RunBackendPusher>> NewRunBackendPusher(
    const Context& ctx, holders::AgentRuntime& rt, const runtime::Vars& vars, Clock& clock,
    const std::string& host, std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter) {
  graph::outputs::backend::BackendDestinationView view;
  view.dest.logger = rt.Logger();
  view.dest.item_factory = rt.ItemFactory();
  view.dest.health_manager = rt.GetHealthManager();
  view.dest.event_manager = rt.GetEventManager();
  view.dest.tag = rt.GetTag();
  view.dest.config_id = rt.GetConfigID();
  view.dest.org_id = rt.GetOrgID();
  view.dest.agent_mode = rt.GetAgentMode();
  view.dest.running_config_test = rt.GetRunningConfigTest();
  view.dest.host_name = host;
  // The clock is passed by address, here and in the pusher's view below, so it must outlive the
  // returned pusher.
  view.dest.clock = &clock;
  view.admin = rt.FQClient();
  view.throttle = rt.GetThrottleManager();
  view.loader = rt.GetSelfConfigurationLoader();
  view.column_filter = std::move(column_filter);
  // Without toggles the strategy gets an empty map, not a false entry for each type.
  std::map<std::string, bool> data_sets;
  if (auto toggles = rt.GetDataPreferences().Toggles) {
    for (const auto& [type, toggle] : *toggles) data_sets[type] = toggle.Ingest;
  }
  // Exactly "1" switches this on; "true" or an unset variable leaves it off.
  const bool custom_labels = vars.Get("FQ_ENABLE_CUSTOM_LABELS") == "1";
  auto strategy = graph::outputs::backend::NewBackendDestination(
      ctx, std::move(view), std::move(data_sets), custom_labels);
  if (!strategy) {
    return Errorf("failed to initialize fernquill push strategy, err: %v", strategy.error());
  }
  // The pusher needs a view of its own: the strategy's view has been moved from by now, so the
  // values are read from the runtime again.
  output::DestinationView dv;
  dv.logger = rt.Logger();
  dv.item_factory = rt.ItemFactory();
  dv.health_manager = rt.GetHealthManager();
  dv.event_manager = rt.GetEventManager();
  dv.tag = rt.GetTag();
  dv.clock = &clock;
  auto pusher = graph::outputs::NewPusher(dv, *strategy, {graph::outputs::WithInternal()});
  if (!pusher) {
    return Errorf("failed to initialize fernquill pusher from push strategy, err: %v",
                  pusher.error());
  }
  // The wrapper keeps the strategy beside the pusher so that Start can stop it after a failure and
  // strategy() can expose it.
  return std::make_shared<RunBackendPusher>(*pusher, *strategy);
}

Result<std::optional<graph::processors::ArchiveBufferProcessorDef>> InitArchiverBuffer(
    const Context& ctx, holders::AgentRuntime& rt, const RunBackendPusher* pusher, bool backend) {
  using Def = graph::processors::ArchiveBufferProcessorDef;
  // These two checks come before the settings request, so a run that needs no archive buffer
  // neither makes that request nor fails because of it.
  if (!backend || rt.GetAgentMode() == "aggregator") return std::optional<Def>();
  const auto prefs = rt.GetDataPreferences();
  if (!IngestsDataSet(prefs, model::dataset::kArchive)) return std::optional<Def>();
  auto logger = rt.Logger();
  auto settings = rt.FQClient()->GetLogSearchSettings(ctx);
  if (!settings) {
    return Errorf(
        "failed to initialize Archiver's buffer definition due to Log Search settings of the org, "
        "err: %v",
        settings.error());
  }
  logger->Debug("Log search settings: %v", *settings);
  constexpr std::string_view kSchema = "ArchiveLogPayload";
  if (!settings->ArchivePayloadSchema.empty() && settings->ArchivePayloadSchema != kSchema) {
    return Errorf(
        "failed to initialize Archiver's buffer definition due to Log Search's schema settings is "
        "not currently supported, supported one is %s, current value is %s",
        kSchema, settings->ArchivePayloadSchema);
  }
  // A configured value equal to the default looks the same as an unset one, so the store replaces
  // it too. With a store window of ten minutes, a default interval becomes ten minutes, while any
  // other interval stays.
  Duration flush_interval = rt.GetArchiveFlushInterval();
  int64_t max_size = rt.GetArchiveMaxByteLimit();
  std::optional<model::ArchiveStoreConf> store;
  if (pusher != nullptr) store = pusher->strategy().GetArchiveStoreConf();
  if (store) {
    // The store's values replace only the defaults; unreadable ones are ignored.
    if (auto window = ParseDuration(store->Window);
        window && *window > Duration::zero() && flush_interval == archive::kDefaultFlushInterval) {
      flush_interval = *window;
    }
    // Size and window are judged separately: an unreadable or non-positive size leaves the byte
    // limit alone even when the window was taken over.
    if (auto size = ParseDecimalSize(store->SizeByte);
        size && *size > 0 && max_size == archive::kDefaultMaxByteLimit) {
      max_size = *size;
    }
  }
  Def def;
  def.Buffer.MaxSize = Size(max_size);
  def.Buffer.FlushInterval = flush_interval;
  // The padded limit comes from the runtime alone; a size taken from the store does not change it.
  def.PaddedMaxSize = rt.GetArchivePaddedMaxByteLimit();
  def.Encoding = "json";
  def.Compression = "gzip";
  def.UseNativeCompression = false;
  def.Schema = std::string(kSchema);
  def.FlushMetadata = true;
  def.SkipInMemoryFields = true;
  return std::optional<Def>(std::move(def));
}

}  // namespace fq::agent
