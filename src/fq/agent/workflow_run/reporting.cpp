/*
 * Makes and starts the reporters of one workflow: the observation reporter first, then a cluster
 * reporter if the request carries a cluster pusher. Those that started go back to the caller as
 * stoppers in start order, and stopping them is then the caller's task. When the cluster reporter
 * cannot start, the observation reporter is stopped before the error is returned.
 */
#include "fq/agent/workflow_run/reporting.h"

#include "fq/base/multierr.h"
#include "fq/holders/process_runtime.h"
#include "fq/holders/workflow_views.h"
#include "fq/model/notifier.h"
#include "fq/model/pusher.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/provider.h"

namespace fq::agent {

WorkflowReporterFactory DefaultWorkflowReporters() {
  return [](const Context& ctx, const WorkflowReporterRequest& req)
             -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> {
    // The holder is read when the factory is called, not when it is made, so it must be
    // initialised by then.
    auto rt = holders::WorkflowReporterRuntime(holders::ProcessRuntime::Process());
    std::vector<std::shared_ptr<runtime::Stopper>> out;
    // A reporter that started is stopped with the run, also when a later one fails.
    auto keep = [&out](std::shared_ptr<Component> c) {
      // Held shares ownership of the component, which therefore lives at least as long as its
      // stopper.
      struct Held final : runtime::Stopper {
        std::shared_ptr<Component> c;
        std::string Name() const override { return c->Name(); }
        Result<void> Stop(const Context& d) override { return c->Stop(d); }
      };
      auto st = std::make_shared<Held>();
      st->c = std::move(c);
      out.push_back(std::move(st));
    };
    auto observations = workflow::reporters::NewObservationReporter(
        rt, req.workflow, req.pusher, req.notifier, req.rule_contexts, req.store);
    if (!observations) return std::unexpected(observations.error());
    if (auto r = (*observations)->Start(ctx); !r) return std::unexpected(r.error());
    keep(*observations);
    if (req.cluster_pusher) {
      auto clusters = workflow::reporters::NewClusterReporter(
          rt, req.workflow, req.store, req.cluster_pusher, req.samples_per_cluster,
          req.include_pattern_info_in_samples);
      if (auto r = clusters->Start(ctx); !r) {
        // What started is stopped again; a failed stop joins the start's error.
        multierr::Error errs;
        errs.Append(r.error());
        for (auto& st : out) errs.Append(st->Stop(ctx));
        // A single entry is the start's own error, returned unwrapped; with a failed stop there
        // are two, returned joined.
        if (errs.Len() == 1) return std::unexpected(r.error());
        return std::unexpected(*errs.ErrorOrNil());
      }
      keep(clusters);
    }
    return out;
  };
}

}  // namespace fq::agent
