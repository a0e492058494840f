#include "fq/agent/graph_run/backend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fq/agent/runner/metadata.h"
#include "fq/archive/runtime.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/base/time_range.h"
#include "fq/base/utils.h"
#include "fq/graph/outputs/create.h"

namespace fq::agent {

namespace {

// "2006-01-02T15:04:05.000Z" exactly.
Result<WallTime> ParseActivationDate(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  int consumed = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                  &consumed) != 7 ||
      consumed != 24) {
    return Errorf("parsing time %q as \"2006-01-02T15:04:05.000Z\": cannot parse", text);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace

Duration OnboardingSourceWait(const runtime::Vars& vars) {
  const std::string secs = vars.Get("FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS");
  if (secs.empty()) return kOnboardingSourceWait;
  const auto n = number::ParseInt(secs);
  if (!n) return kOnboardingSourceWait;
  // A number of seconds no wait can hold is not a setting either.
  return CheckedDuration<std::chrono::seconds>(*n).value_or(kOnboardingSourceWait);
}

bool CheckOnboarding(const Context& ctx, runtime::Logger& logger, model::AdminClient& admin,
                     std::string_view agent_mode, const runtime::Vars& vars, Clock& clock) {
  auto state = admin.GetOrgState(ctx);
  if (!state) {
    logger.Warn("Failed to get orgState, err: %v", state.error());
    return false;
  }
  if (!*state || agent_mode != "standalone" || (*state)->AgentOnboardingBehaviorChangesDisabled ||
      (*state)->FirstAgentActivationDate.empty()) {
    return false;
  }
  auto activated = ParseActivationDate((*state)->FirstAgentActivationDate);
  if (!activated) {
    logger.Warn("Failed to parse orgState.FirstAgentActivated, err: %v", activated.error());
    return false;
  }
  Duration offset = kOnboardingOffset;
  if (auto d = ParseDuration(vars.Get("FQ_ONBOARDING_OFFSET_DURATION"))) offset = *d;
  return clock.Now() < *activated + offset;
}

Result<void> RunBackendPusher::BatchPush(const item::Items& items,
                                         const model::PushOptions& options) {
  std::vector<item::Item*> view;
  view.reserve(items.size());
  for (const auto& i : items) view.push_back(i.get());
  return pusher_->BatchPush(view, options);
}

Result<void> RunBackendPusher::Start(const Context& ctx) {
  if (auto started = pusher_->Start(ctx); !started) {
    // The strategy may have begun before it failed: what it started ends here.
    if (auto stopped = strategy_->Stop(ctx); !stopped) {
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
  view.dest.clock = &clock;
  view.admin = rt.FQClient();
  view.throttle = rt.GetThrottleManager();
  view.loader = rt.GetSelfConfigurationLoader();
  view.column_filter = std::move(column_filter);
  std::map<std::string, bool> data_sets;
  if (auto toggles = rt.GetDataPreferences().Toggles) {
    for (const auto& [type, toggle] : *toggles) data_sets[type] = toggle.Ingest;
  }
  const bool custom_labels = vars.Get("FQ_ENABLE_CUSTOM_LABELS") == "1";
  auto strategy = graph::outputs::backend::NewBackendDestination(
      ctx, std::move(view), std::move(data_sets), custom_labels);
  if (!strategy) {
    return Errorf("failed to initialize fernquill push strategy, err: %v", strategy.error());
  }
  output::DestinationView dv;
  dv.logger = rt.Logger();
  dv.item_factory = rt.ItemFactory();
  dv.health_manager = rt.GetHealthManager();
  dv.event_manager = rt.GetEventManager();
  dv.tag = rt.GetTag();
  dv.clock = &clock;
  auto pusher = graph::outputs::NewPusher(dv, *strategy, 2, {graph::outputs::WithInternal()});
  if (!pusher) {
    return Errorf("failed to initialize fernquill pusher from push strategy, err: %v",
                  pusher.error());
  }
  return std::make_shared<RunBackendPusher>(*pusher, *strategy);
}

Result<int64_t> ParseDecimalSize(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid size %q", text); };
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  size_t digits = 0;
  while (digits < t.size() && ((t[digits] >= '0' && t[digits] <= '9') || t[digits] == '.')) {
    ++digits;
  }
  if (digits == 0) return invalid();
  auto number = utils::ParseFloatText(t.substr(0, digits));
  if (!number || *number < 0) return invalid();
  std::string unit;
  for (char c : t.substr(digits)) {
    if (c == ' ') continue;
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
  double multiplier = 1;
  if (unit.empty() || unit == "b") {
    multiplier = 1;
  } else if (unit == "k") {
    multiplier = 1e3;
  } else if (unit == "m") {
    multiplier = 1e6;
  } else if (unit == "g") {
    multiplier = 1e9;
  } else if (unit == "t") {
    multiplier = 1e12;
  } else if (unit == "p") {
    multiplier = 1e15;
  } else {
    return invalid();
  }
  double bytes = *number * multiplier;
  if (bytes >= 9.2e18) return invalid();
  return static_cast<int64_t>(bytes);
}

Result<std::optional<graph::processors::ArchiveBufferProcessorDef>> InitArchiverBuffer(
    const Context& ctx, holders::AgentRuntime& rt, const RunBackendPusher* pusher, bool backend) {
  using Def = graph::processors::ArchiveBufferProcessorDef;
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
    if (auto size = ParseDecimalSize(store->SizeByte);
        size && *size > 0 && max_size == archive::kDefaultMaxByteLimit) {
      max_size = *size;
    }
  }
  Def def;
  def.Buffer.MaxSize = Size(max_size);
  def.Buffer.FlushInterval = flush_interval;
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
