// The engine's views from the process holder, and their defaults.
#include <gtest/gtest.h>

#include "fq/holders/workflow_views.h"
#include "fq/workflow/pipeline/manager.h"

namespace fq::workflow {
namespace {

using namespace std::chrono_literals;

// Checks the views a workflow run is built on, made in two ways: over a process holder with a
// settings table, and from an empty record. The first test follows one setting from the table
// through the views into a pipeline manager. The second pins the defaults, then uses the null
// input runtime among them to bring out the tailer constructor's error.
TEST(Views, TheHolderServesTheManagerItsRunAndSettings) {
  holders::ProcessRuntime holder;
  runtime::Vars vars;
  vars.Set("FQ_PER_SOURCE_PARALLEL_ROUTING", "0");
  auto views = holders::WorkflowViews(holder, vars);
  const auto m = views->Manager();
  // Fatal on failure, because the lines below dereference m.manager.
  ASSERT_TRUE(m.manager && m.builder && m.router);
  EXPECT_EQ(m.manager->GetTag(), holder.GetTag());
  EXPECT_EQ(m.manager->GetHealthManager(), holder.GetHealthManager());
  EXPECT_EQ(m.manager->GetRouterPerSrcBufferSize(), holder.GetRouterPerSrcBufferSize());
  EXPECT_EQ(m.manager->Vars().Get("FQ_PER_SOURCE_PARALLEL_ROUTING"), "0");
  EXPECT_NE(m.manager->IngestRuntime(), nullptr);
  EXPECT_NE(views->Store(), nullptr);
  EXPECT_NE(views->Stats(), nullptr);

  pipeline::Manager manager(m, nullptr, nullptr, nullptr);
  EXPECT_FALSE(manager.PerSourceRouting()) << "the manager reads the table it was given";
}

TEST(Views, DefaultsOfAnEmptyRecord) {
  auto views = NewRunViews({});
  const auto& c = views->Config();
  EXPECT_NE(c.logger, nullptr);
  EXPECT_EQ(c.router_buffer_size, 1000);
  EXPECT_EQ(c.onboarding_interval, 10s);
  const auto m = views->Manager();
  EXPECT_NE(m.manager->GetEventManager(), nullptr) << "the no-op manager";
  EXPECT_NE(m.manager->GetHealthManager(), nullptr) << "the no-op manager";
  EXPECT_NE(m.manager->ProcessRegistry(), nullptr);
  // This null is what makes the constructor call below fail; over a process holder the runtime is
  // present.
  EXPECT_EQ(m.manager->IngestRuntime(), nullptr);

  // Without an input runtime a tailer cannot be made: an error, not a crash.
  auto made = pipeline::DefaultTailerConstructor(*m.manager, nullptr, nullptr, nullptr,
                                                 model::SourceDef{}, {});
  // Must stop the test when there is no error, since the next line dereferences it.
  ASSERT_TRUE(made.error);
  EXPECT_NE(made.error->message().find("no input runtime"), std::string::npos);
}

}  // namespace
}  // namespace fq::workflow
