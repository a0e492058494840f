#include "fq/agent/services/backend_v0.h"

#include "fq/agent/services/organisation.h"

namespace fq::agent {

namespace {

class PusherStopper final : public runtime::Stopper {
 public:
  explicit PusherStopper(std::shared_ptr<backend::pusher::Pusher> p) : p_(std::move(p)) {}
  std::string Name() const override { return p_->Name(); }
  Result<void> Stop(const Context& ctx) override { return p_->Stop(ctx); }

 private:
  std::shared_ptr<backend::pusher::Pusher> p_;
};

}  // namespace

Result<model::DataPreferences> InitDataPreferencesV0(
    const Context& ctx, runtime::Logger& logger, bool enabled, model::AdminClient& admin,
    const std::optional<config::v2::DataPreferences>& configured) {
  if (!enabled) return model::DataPreferences{};
  auto got = admin.GetDataPreferences(ctx);
  if (!got) return Errorf("failed to get data preferences of the org, err: %v", got.error());
  model::DataPreferences prefs = std::move(*got);
  if (configured) prefs = OverrideDataPreference(std::move(prefs), *configured);
  if (prefs.Toggles) {
    if (auto it = prefs.Toggles->find("log"); it != prefs.Toggles->end() && it->second.Ingest) {
      logger.Warn(
          "Found 'log' type in data preferences. Fernquill pusher must not be used for direct log "
          "forwarding because it's added to every workflow implicitly and will cause duplicate "
          "log ingestion in fernquill log backend. Turning off log ingestion before initializing "
          "fernquill pusher. Contact fernquill support to get this warning fixed");
      prefs.Toggles->erase(it);
    }
  }
  logger.Debug("Data preferences: %v", prefs);
  return prefs;
}

Result<std::shared_ptr<backend::pusher::Pusher>> InitPusherV0(
    const Context& ctx, bool enabled, const model::DataPreferences& prefs,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
    runtime::StopRegister& stoppers, std::shared_ptr<model::ICompactorClient> compactor,
    backend::pusher::PusherView view, const runtime::Vars& vars, int64_t stop_priority) {
  if (!enabled) return std::shared_ptr<backend::pusher::Pusher>();
  std::map<std::string, bool> data_sets;
  if (prefs.Toggles) {
    for (const auto& [type, toggle] : *prefs.Toggles) data_sets[type] = toggle.Ingest;
  }
  auto pusher = backend::pusher::NewPusher(ctx, std::move(view), std::move(data_sets),
                                           vars.Get("FQ_ENABLE_CUSTOM_LABELS") == "1",
                                           std::move(column_filter), std::move(compactor));
  if (!pusher) return Errorf("failed to create fernquill pusher, err: %v", pusher.error());
  stoppers.Add(std::make_shared<PusherStopper>(*pusher), runtime::WithPriority(stop_priority));
  return *pusher;
}

}  // namespace fq::agent
