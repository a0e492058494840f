/*
 * Picks the pushers and notifiers that one workflow's destinations name and has a factory join
 * each selection behind a single object. The archive feature divides the pushers between the
 * streaming and the archive fan-out. A name that a map lacks is skipped silently, since it may
 * belong to one of the other maps. The factories capture the run's views, so one of each can serve
 * many workflows.
 */
#include "fq/agent/workflow_run/fan_outs.h"

#include "fq/model/notifier.h"
#include "fq/model/pusher.h"
#include "fq/output/multi_pusher.h"
#include "fq/output/notify/multi_notifier.h"

namespace fq::agent {

namespace {

bool IsArchivePusher(const model::StoppablePusher& p) {
  return p.Features().Contains(model::dataset::kArchive);
}

}  // namespace

MultiPusherFactory RunMultiPusher(output::StreamerView view,
                                  std::shared_ptr<runtime::Logger> logger) {
  return [view = std::move(view), logger = std::move(logger)](
             std::string_view n, std::vector<std::shared_ptr<model::StoppablePusher>> pushers)
             -> std::shared_ptr<model::StoppablePusher> {
    return output::NewMultiPusher(n, std::move(pushers), view.Gauges(), nullptr, logger);
  };
}

MultiNotifierFactory RunMultiNotifier(output::notify::IntegrationView view) {
  return [view = std::move(view)](
             std::string_view n, std::vector<std::shared_ptr<model::StoppableNotifier>> list,
             model::Pusher* alert_pusher) -> Result<std::shared_ptr<model::StoppableNotifier>> {
    // Each call changes its own copy, so the alert pusher of one workflow does not carry over to
    // the next one built by the same factory.
    auto with_alerts = view;
    // The pointer built here has an empty owner: it refers to the pusher without keeping it alive,
    // so the pusher must outlive the notifier. When null is given, the alert pusher already in the
    // view stays.
    if (alert_pusher != nullptr)
      with_alerts.alert_pusher =
          std::shared_ptr<model::Pusher>(std::shared_ptr<void>(), alert_pusher);
    auto m = output::notify::MultiNotifier::New(with_alerts, n, std::move(list));
    if (!m) return std::unexpected(m.error());
    return std::shared_ptr<model::StoppableNotifier>(*m);
  };
}

std::shared_ptr<model::StoppablePusher> StreamingFanOut(const config::v2::WorkflowConfig& wf,
                                                        std::string_view name,
                                                        const PusherMap& pushers,
                                                        bool include_backend,
                                                        const MultiPusherFactory& make) {
  std::vector<std::shared_ptr<model::StoppablePusher>> picked;
  for (const auto& d : wf.Destinations) {
    auto it = pushers.find(d);
    if (it == pushers.end() || !it->second || IsArchivePusher(*it->second)) continue;
    picked.push_back(it->second);
  }
  if (include_backend) {
    if (auto it = pushers.find(std::string(workflow::adaptor::kBackendPusherName));
        it != pushers.end()) {
      picked.push_back(it->second);
    }
  }
  // With destinations a, z, b, where z is an archive, the list is a, b and then the backend if it
  // was asked for. The factory is called even for an empty list.
  return make(name, std::move(picked));
}

std::shared_ptr<model::StoppablePusher> ArchiveFanOut(const config::v2::WorkflowConfig& wf,
                                                      std::string_view name,
                                                      const PusherMap& pushers,
                                                      const MultiPusherFactory& make) {
  std::vector<std::shared_ptr<model::StoppablePusher>> picked;
  for (const auto& d : wf.Destinations) {
    auto it = pushers.find(d);
    if (it != pushers.end() && it->second && IsArchivePusher(*it->second)) {
      picked.push_back(it->second);
    }
  }
  // With the same a, z, b only z is left here. A workflow without archives gets null and not an
  // empty fan-out, so callers must check for it.
  if (picked.empty()) return nullptr;
  return make(name, std::move(picked));
}

Result<std::shared_ptr<model::StoppableNotifier>> NotifierFanOut(
    const config::v2::WorkflowConfig& wf, std::string_view name, const NotifierMap& notifiers,
    model::Pusher* alert_pusher, const MultiNotifierFactory& make) {
  std::vector<std::shared_ptr<model::StoppableNotifier>> picked;
  for (const auto& d : wf.Destinations) {
    if (auto it = notifiers.find(d); it != notifiers.end()) picked.push_back(it->second);
  }
  return make(name, std::move(picked), alert_pusher);
}

}  // namespace fq::agent
