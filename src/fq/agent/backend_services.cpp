/*
 * Decides whether an agent is still within its onboarding period and builds the pusher that sends
 * run data to the backend. The onboarding check asks the admin client for the organization's state
 * and compares the clock with the activation date plus an offset. The pusher is built in two
 * steps, a push strategy and then a pusher around it, both fed from the same agent runtime; the
 * result holds the two together.
 */
#include "fq/agent/backend_services.h"

#include <cstdio>
#include <ctime>

#include "fq/base/format.h"
#include "fq/graph/outputs/create.h"

namespace fq::agent {

namespace {

// "2006-01-02T15:04:05.000Z" exactly.
Result<WallTime> ParseActivationDate(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // %n stores the characters read so far but is not counted in sscanf's result, so seven means the
  // seven numbers. It is reached only after the literal Z matched; otherwise consumed stays 0 and
  // the text is refused.
  int consumed = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                  &consumed) != 7 ||
      consumed != 24) {
    return Errorf("parsing time %q as \"2006-01-02T15:04:05.000Z\": cannot parse", text);
  }
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads the
  // fields as UTC, independent of the host's zone, and the milliseconds are added after it because
  // tm has no place for them.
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

// Every failure answers false, so an unreachable state or unreadable date counts as not
// onboarding.
bool CheckOnboarding(const Context& ctx, runtime::Logger& logger, model::AdminClient& admin,
                     std::string_view agent_mode, const runtime::Vars& vars, Clock& clock) {
  auto state = admin.GetOrgState(ctx);
  if (!state) {
    logger.Warn("Failed to get orgState, err: %v", state.error());
    return false;
  }
  // The null test comes first because the later conditions dereference the state.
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
  // A variable that does not parse leaves the default offset in place. With an offset of one hour
  // and activation at 10:00, the answer is true before 11:00 and false from 11:00 on.
  if (auto d = ParseDuration(vars.Get("FQ_ONBOARDING_OFFSET_DURATION"))) offset = *d;
  return clock.Now() < *activated + offset;
}

// Passes on borrowed pointers in the same order; items keeps ownership and must outlive the call.
Result<void> RunBackendPusher::BatchPush(const item::Items& items,
                                         const model::PushOptions& options) {
  std::vector<item::Item*> view;
  view.reserve(items.size());
  for (const auto& i : items) view.push_back(i.get());
  return pusher_->BatchPush(view, options);
}

Result<std::shared_ptr<RunBackendPusher>> NewRunBackendPusher(
    holders::AgentRuntime& rt, const runtime::Vars& vars, Clock& clock, const std::string& host,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter) {
  graph::outputs::backend::StrategyView view;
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
  // Only the address is stored, here and in the second view below, so the caller's clock must
  // outlive whatever keeps it.
  view.dest.clock = &clock;
  view.admin = rt.FQClient();
  view.throttle = rt.GetThrottleManager();
  view.loader = rt.GetSelfConfigurationLoader();
  view.column_filter = std::move(column_filter);
  // Without toggles the map stays empty; otherwise it holds one ingest flag per data type.
  std::map<std::string, bool> data_sets;
  if (auto toggles = rt.GetDataPreferences().Toggles) {
    for (const auto& [type, toggle] : *toggles) data_sets[type] = toggle.Ingest;
  }
  const bool custom_labels = vars.Get("FQ_ENABLE_CUSTOM_LABELS") == "1";
  auto strategy = graph::outputs::backend::NewPushStrategy(std::move(view), std::move(data_sets),
                                                           custom_labels);
  if (!strategy) {
    return Errorf("failed to initialize fernquill push strategy, err: %v", strategy.error());
  }
  // Filled anew from the runtime, since the earlier view has been moved into the strategy.
  output::DestinationView dv;
  dv.logger = rt.Logger();
  dv.item_factory = rt.ItemFactory();
  dv.health_manager = rt.GetHealthManager();
  dv.event_manager = rt.GetEventManager();
  dv.tag = rt.GetTag();
  dv.clock = &clock;
  // The strategy exists by now, so a failure here must stop it before returning; the result of
  // that stop is dropped in favour of the pusher's error.
  auto pusher = graph::outputs::NewPusher(dv, *strategy, 2, {graph::outputs::WithInternal()});
  if (!pusher) {
    (void)(*strategy)->Stop(Background());
    return Errorf("failed to initialize fernquill pusher from push strategy, err: %v",
                  pusher.error());
  }
  return std::make_shared<RunBackendPusher>(*pusher, *strategy);
}

}  // namespace fq::agent
