// The action notifier runs its program with an argument list and returns at once.
#include "fq/output/notify/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fq/base/format.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fq::output::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ActionTest : public ::testing::Test {
 protected:
  ActionTest() { view_.logger = log_.logger; }
  // A script that writes each argument on a line of `out` and prints "done".
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.path().string() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits for the log line (the action runs in a task of its own).
  bool WaitForLog(std::string_view needle) {
    return test::Eventually([&] { return log_.Has(needle); }, 30s, 10ms);
  }
  model::ObservationAttributes Alert() {
    model::ObservationAttributes a;
    a.Source = "src";
    a.Name = "errors.count";
    return a;
  }

  fq::test::TempDir dir_;
  fq::test::CaptureLogger log_;
  IntegrationView view_;
};

TEST_F(ActionTest, EndpointSplit) {
  struct Case {
    const char* endpoint;
    const char* command;
    const char* file;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/bin/prog", "/bin/prog", "", {""}},
      {"prog -v a b", "prog", "-v", {"a", "b"}},
      {"prog  x", "prog", "", {"x"}},
  };
  for (const auto& c : cases) {
    auto n = ActionNotifier::New(view_, c.endpoint);
    EXPECT_EQ(n->Command(), c.command) << c.endpoint;
    EXPECT_EQ(n->File(), c.file) << c.endpoint;
    EXPECT_EQ(n->Args(), c.args) << c.endpoint;
  }
}

TEST_F(ActionTest, RunsTheProgramWithTwoArguments) {
  const std::string out = dir_.path().string() + "/argv";
  const std::string prog =
      Script("record", "for a in \"$@\"; do echo \"[$a]\" >> " + out + "; done\necho done\n");
  auto n = ActionNotifier::New(view_, prog + " -v a b");
  auto r = n->Notify(Alert(), {{"FQAC", "x; rm -rf /"}}, "title `id`");
  EXPECT_FALSE(r.Error);
  EXPECT_FALSE(r.WasSuppressed);
  ASSERT_TRUE(WaitForLog("returned the output"));
  EXPECT_THAT(Lines(out), ElementsAre("[-v]", "[a b]"));
  EXPECT_TRUE(log_.Has(Sprintf("Performing the action %q returned the output: \"done\\n\"",
                               prog + " -v a b")));
  EXPECT_TRUE(n->Stop(Background()));
}

TEST_F(ActionTest, FailuresAreLoggedNotReturned) {
  const std::string prog = Script("fail", "exit 3\n");
  auto n = ActionNotifier::New(view_, prog);
  EXPECT_FALSE(n->Notify(Alert(), {}, "t").Error);
  ASSERT_TRUE(WaitForLog("Failure to perform the action"));
  EXPECT_TRUE(log_.Has(Sprintf("Failure to perform the action %q, err: exit status 3", prog + "  ")));

  // The "cmd" form is an argument list as well: there is no "cmd" program here.
  auto cmd = ActionNotifier::New(view_, "cmd /c echo");
  EXPECT_FALSE(cmd->Notify(Alert(), {{"FQAC", "f1"}}, "t").Error);
  ASSERT_TRUE(WaitForLog("cmd since anomaly detected on key: src|errors.count\\nf1\\n"));
}

TEST_F(ActionTest, LimitsRunningActionsAndKillsSlowOnes) {
  const std::string prog = Script("slow", "exec sleep 30\n");
  auto n = ActionNotifier::New(view_, prog, {.max_running = 1, .time_limit = 200ms});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(n->Notify(Alert(), {}, "t").Error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "Notify returns at once";
  EXPECT_FALSE(n->Notify(Alert(), {}, "t").Error);
  EXPECT_EQ(n->Dropped(), 1);
  ASSERT_TRUE(WaitForLog("still running after 200ms: killed"));
  test::Eventually([&] { return n->Running() == 0; }, 30s, 10ms);
  EXPECT_EQ(n->Running(), 0);

  // A program that closes its output and runs on is killed at the limit as well.
  const std::string quiet = Script("quiet", "exec >&-\nexec sleep 30\n");
  auto q = ActionNotifier::New(view_, quiet, {.max_running = 1, .time_limit = 200ms});
  EXPECT_FALSE(q->Notify(Alert(), {}, "t").Error);
  ASSERT_TRUE(WaitForLog(Sprintf("Failure to perform the action %q, err: still running after "
                                 "200ms: killed",
                                 quiet + "  ")));
  test::Eventually([&] { return q->Running() == 0; }, 60s, 10ms);
  EXPECT_EQ(q->Running(), 0);
}

}  // namespace
}  // namespace fq::output::notify
