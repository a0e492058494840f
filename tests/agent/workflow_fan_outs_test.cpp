// A workflow's fan-outs over the run's pushers and notifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/agent/workflow_run/fan_outs.h"
#include "fq/model/notifier.h"
#include "fq/model/pusher.h"
#include "support/observation_pusher.h"

namespace fq::agent {
namespace {

using ::testing::ElementsAre;

// Checks which of a run's pushers and notifiers each fan-out picks for a workflow, and in what
// order. Two factory lambdas stand in for the real ones: each joins the fan-out's name and its
// members' names into one string and appends it to the shared `made`, so entries follow the order
// of the calls. `made` is cleared between cases.
class FakeNotifier final : public model::StoppableNotifier {
 public:
  explicit FakeNotifier(std::string name) : name_(std::move(name)) {}
  model::NotifyResult Notify(const model::ObservationAttributes&,
                             const std::vector<model::NotifyObject>&, std::string_view) override {
    return {};
  }
  std::string Name() const override { return name_; }
  Result<void> Stop(const Context&) override { return Ok(); }

 private:
  std::string name_;
};

TEST(WorkflowFanOuts, PickAndOrderTheWorkflowsDestinations) {
  config::v2::WorkflowConfig w;
  w.Destinations = {"archive", "missing", "alerts", "stream2", "stream"};
  // Destinations are looked up by these keys; "missing" is in neither map and has to be dropped
  // without failing the fan-out.
  PusherMap pushers = {{"stream", std::make_shared<test::ObservationPusher>("stream", "log")},
                       {"stream2", std::make_shared<test::ObservationPusher>("stream2", "metric")},
                       {"archive", std::make_shared<test::ObservationPusher>("archive", "archive")},
                       {std::string(workflow::adaptor::kBackendPusherName),
                        std::make_shared<test::ObservationPusher>("backend", "log")}};
  NotifierMap notifiers = {{"alerts", std::make_shared<FakeNotifier>("alerts")}};
  std::vector<std::string> made;
  MultiPusherFactory multi = [&](std::string_view name,
                                 std::vector<std::shared_ptr<model::StoppablePusher>> list) {
    std::string names(name);
    for (const auto& p : list) names += " " + p->Name();
    made.push_back(names);
    // front() needs a non-empty list, so this factory relies on not being called when nothing was
    // picked.
    return list.front();
  };
  MultiNotifierFactory multi_notifier =
      [&](std::string_view name, std::vector<std::shared_ptr<model::StoppableNotifier>> list,
          model::Pusher*) -> Result<std::shared_ptr<model::StoppableNotifier>> {
    std::string names(name);
    for (const auto& n : list) names += " " + n->Name();
    made.push_back(names);
    if (list.empty()) return std::shared_ptr<model::StoppableNotifier>();
    return list.front();
  };
  EXPECT_TRUE(StreamingFanOut(w, "w", pushers, true, multi));
  EXPECT_TRUE(StreamingFanOut(w, "w", pushers, false, multi));
  EXPECT_TRUE(ArchiveFanOut(w, "w", pushers, multi));
  EXPECT_TRUE(NotifierFanOut(w, "w", notifiers, nullptr, multi_notifier));
  // Streams keep the order of `Destinations`, so stream2 precedes stream; the backend is no
  // destination, comes last, and only when the flag is true.
  EXPECT_THAT(made,
              ElementsAre("w stream2 stream backend", "w stream2 stream", "w archive", "w alerts"));

  config::v2::WorkflowConfig streams_only;
  streams_only.Destinations = {"stream"};
  made.clear();
  EXPECT_FALSE(ArchiveFanOut(streams_only, "w", pushers, multi)) << "no archive fan-out at all";
  ASSERT_TRUE(NotifierFanOut(streams_only, "w", notifiers, nullptr, multi_notifier));
  // The lone "w" also shows that ArchiveFanOut called no factory, which would have left its own
  // entry.
  EXPECT_THAT(made, ElementsAre("w")) << "the notifier fan-out is made even when empty";
  PusherMap no_backend = {{"stream", pushers["stream"]}};
  made.clear();
  StreamingFanOut(streams_only, "w", no_backend, true, multi);
  // The flag is true here, but with no backend entry in the map nothing is added.
  EXPECT_THAT(made, ElementsAre("w stream"));
}

}  // namespace
}  // namespace fq::agent
