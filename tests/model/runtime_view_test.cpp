/*
 * Shows how a module gets its dependencies: it declares a small struct with the pieces it uses and
 * fills it from RunServices in one From call. FakeRun supplies the services, so the tests can
 * check that the view shares the fake's log, clock and health manager, while settings are copied
 * when Services() is called.
 */
#include "fq/model/runtime_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/fake_run.h"

namespace fq::model {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A view as a module declares it: only the pieces its components use.
struct ReporterRuntime {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<HealthManager> health_manager;
  std::string tag;
  // Borrowed, unlike the shared pointers above: the clock must outlive the view.
  Clock* clock;
  static ReporterRuntime From(const RunServices& run) {
    return {run.logger, run.health_manager, run.settings->Tag, run.clock};
  }
};

class OkReporter final : public Reporter {
 public:
  // The return type is qualified because the method name hides the type inside the class.
  model::Health Health() override { return {std::string(kHealthOK), {}}; }
};

TEST(RunServices, ViewsAreBuiltFromFakesInOneLine) {
  testing::FakeRun run;
  run.settings.Tag = "edge";
  auto view = ReporterRuntime::From(run.Services());

  EXPECT_EQ(view.tag, "edge");
  EXPECT_EQ(view.clock, &run.clock);
  view.logger->Info("%s started", "reporter");
  EXPECT_THAT(run.log.Lines(), Contains(HasSubstr("INFO reporter started")));
  view.health_manager->Register("reporter", std::make_shared<OkReporter>());
  EXPECT_EQ(run.health->Reporters().count("reporter"), 1u);
}

TEST(RunServices, SettingsAreACopyTakenOnce) {
  testing::FakeRun run;
  run.settings.AgentMode = "";
  run.settings.ArchiveMaxByteLimit = 5;
  auto services = run.Services();
  run.settings.AgentMode = "processor";  // a later change reaches only later views
  // An empty mode reads as standalone.
  EXPECT_EQ(services.settings->EffectiveAgentMode(), "standalone");
  EXPECT_EQ(services.settings->ArchivePaddedMaxByteLimit(), 5 + RunSettings::kArchivePadding);
  EXPECT_EQ(run.Services().settings->EffectiveAgentMode(), "processor");
}

}  // namespace
}  // namespace fq::model
