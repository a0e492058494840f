#include "fq/graph/outputs/notify/teams/strategy.h"

#include "fq/base/format.h"
#include "fq/graph/outputs/notify/alert_lines.h"
#include "fq/output/notify/content.h"

namespace fq::graph::outputs::notify::teams {

Result<std::shared_ptr<NotifyStrategy>> NotifyStrategy::New(const NotifyStrategyView& view,
                                                            const std::string& node_name,
                                                            std::string endpoint) {
  auto core = StrategyCore::New(
      view, NewStrategy(view, Sprintf("teams-%s", node_name), node_name, "Teams"),
      {"teams", "teams_notify_strategy", "Error in teams notifier: %s, err: %v"});
  if (!core) return std::unexpected(core.error());
  auto suppressor = Suppressor::New(view, kWindow, model::SuppressionMode::kLocal);
  if (!suppressor) return std::unexpected(suppressor.error());
  std::shared_ptr<NotifyStrategy> s(new NotifyStrategy());
  s->core_ = std::move(*core);
  s->web_ = std::make_unique<WebNotifier>(NewStrategyClient(view, "teams", std::move(endpoint)),
                                          std::move(*suppressor));
  return s;
}

std::string NotifyStrategy::Body(const item::AlertItem& alert) const {
  static const DefaultAlertMessage kMessage("**", "\n\r");
  return kMessage.Body(output::notify::TeamsCardPieces(true), alert);
}

void NotifyStrategy::Notify(item::Item& item) {
  auto alert = core_->AlertOf(item);
  if (!alert) return;
  core_->Send(*web_, *alert, Body(*alert), {{"Content-Type", "application/json"}});
}

Result<void> NotifyStrategy::Start(const Context&) { return core_->Start(*this, true); }

Result<void> NotifyStrategy::Stop(const Context&) {
  core_->Stop();
  return Ok();
}

}  // namespace fq::graph::outputs::notify::teams
