// Each workflow's fan-outs over the run's pushers and notifiers, picked in the order of the
// workflow's "destinations".
//
//   auto streams = StreamingFanOut(wf, wf.Name, pushers, true, make_multi_pusher);
//   auto notifier = NotifierFanOut(wf, wf.Name, notifiers, streams.get(), make_multi_notifier);
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/config/v2/workflows.h"
#include "fq/output/notify/view.h"
#include "fq/output/streamer.h"
#include "fq/workflow/adaptor/outputs.h"

namespace fq::runtime {
class Logger;
}
namespace fq::model {
class Pusher;
class StoppableNotifier;
class StoppablePusher;
}  // namespace fq::model

namespace fq::agent {

using workflow::adaptor::NotifierMap;
using workflow::adaptor::PusherMap;

// Builds the fan-out over the pushers a workflow picked: the output framework's multi-pusher.
using MultiPusherFactory = std::function<std::shared_ptr<model::StoppablePusher>(
    std::string_view name, std::vector<std::shared_ptr<model::StoppablePusher>> pushers)>;
// Builds the fan-out over the notifiers a workflow picked, whose alerts go to `alert_pusher`:
// the output framework's multi-notifier.
using MultiNotifierFactory = std::function<Result<std::shared_ptr<model::StoppableNotifier>>(
    std::string_view name, std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers,
    model::Pusher* alert_pusher)>;

// The run's constructors: the output framework's multi-pusher, whose gauges carry the streamer
// view's tag, and its multi-notifier over the notifier view, whose alerts go to the pusher
// given.
MultiPusherFactory RunMultiPusher(output::StreamerView view,
                                  std::shared_ptr<runtime::Logger> logger);
MultiNotifierFactory RunMultiNotifier(output::notify::IntegrationView view);

// The fan-out over the workflow's stream destinations in the order of "destinations" (the
// pushers whose features include "archive" left out), followed by the backend pusher when
// `include_backend` is set and `pushers` holds it.
std::shared_ptr<model::StoppablePusher> StreamingFanOut(const config::v2::WorkflowConfig& wf,
                                                        std::string_view name,
                                                        const PusherMap& pushers,
                                                        bool include_backend,
                                                        const MultiPusherFactory& make);
// The fan-out over the workflow's archive destinations; none when it names none of `pushers`.
std::shared_ptr<model::StoppablePusher> ArchiveFanOut(const config::v2::WorkflowConfig& wf,
                                                      std::string_view name,
                                                      const PusherMap& pushers,
                                                      const MultiPusherFactory& make);
// The fan-out over the workflow's notifiers, also when it names none.
Result<std::shared_ptr<model::StoppableNotifier>> NotifierFanOut(
    const config::v2::WorkflowConfig& wf, std::string_view name, const NotifierMap& notifiers,
    model::Pusher* alert_pusher, const MultiNotifierFactory& make);

}  // namespace fq::agent
