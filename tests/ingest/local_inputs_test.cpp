// The local inputs: the command input with real programs, the demo input and the fake log
// generator on the fake clock with fixed seeds, the event-log input over a fake reader, and the
// Docker input against the fake engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "fakes/docker/fake_engine.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/local/demo.h"
#include "fq/ingest/local/docker.h"
#include "fq/ingest/local/eventlog.h"
#include "fq/ingest/local/exec.h"
#include "fq/ingest/local/fakelog/fakelog.h"
#include "fq/ingest/local/fakelog/words.h"
#include "fq/net/http.h"
#include "ingest/tailing_fakes.h"

namespace fq::ingest::local {
namespace {

using namespace std::chrono_literals;
using test::docker::FakeDockerEngine;
using test::docker::Frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs Stop in its own task and moves the fake clock along until it returns (Stop may wait on
// the clock); bounded in real time.
void StopDriving(Tailer& tailer, FakeClock& clock, Context deadline = Context()) {
  // Stop runs on a thread of its own because it can block on the fake clock, which moves only when
  // this loop advances it. The loop gives each round 1 ms of real time and 100 ms of fake time, so
  // 20000 rounds cover up to 2000 s on the fake clock.
  auto done = std::async(std::launch::async, [&] { return tailer.Stop(deadline); });
  for (int i = 0; i < 20000 && done.wait_for(1ms) != std::future_status::ready; ++i) {
    clock.Advance(100ms);
  }
  // A fatal assertion in a helper leaves the helper, not the test that called it, so the lines
  // after a StopDriving call still run when this one fails.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// ---- command input -----------------------------------------------------------------------------

TEST(CommandArgs, SplitsAtEveryBlankAndKeepsTheScriptWhole) {
  struct Case {
    std::string command, script;
    std::vector<std::string> args;
  };
  // Two blanks in a row yield an empty argument between them, and a trailing blank yields one at
  // the end. The script is appended as a single argument, line breaks included, and an empty
  // script adds none. An empty command still gives one argument, the empty string.
  const Case cases[] = {
      {"echo a  b", "", {"echo", "a", "", "b"}},
      {"sh -c", "echo one\necho two", {"sh", "-c", "echo one\necho two"}},
      {"", "", {""}},
      {"ls ", "", {"ls", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CommandArgs(c.command, c.script), c.args);
  }
}

TEST(RunCommand, CapturesBothStreamsAndReportsFailures) {
  struct Case {
    std::string command, script;
    std::string output;
    std::string error;  // "" for success
  };
  // The arguments reach the program without a shell unless the command names one. In the first
  // case echo gets "a", "" and "b" and joins them with single blanks, which puts the two blanks
  // back. Both streams land in one output, in the order the shell wrote them, and a failing run
  // keeps what it printed before it failed.
  const Case cases[] = {
      {"echo a  b", "", "a  b\n", ""},
      {"printf", "x\n\ny\n", "x\n\ny\n", ""},
      {"sh -c", "echo out; echo err >&2", "out\nerr\n", ""},
      {"sh -c", "echo partial; exit 3", "partial\n", "exit status 3"},
      {"false", "", "", "exit status 1"},
      {"", "", "", "exec: no command"},
      {"/nonexistent/program", "", "", "exec: \"/nonexistent/program\""},
      {"true", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.script);
    // The limit of 1 MiB is far above what these programs print, so no case here is cut.
    auto outcome = RunCommand(CommandArgs(c.command, c.script), 1 << 20, Context());
    EXPECT_EQ(outcome.output, c.output);
    if (c.error.empty()) {
      EXPECT_FALSE(outcome.error) << outcome.error->message();
    } else {
      ASSERT_TRUE(outcome.error);
      // A substring is enough here, since the text for a program that cannot be started may go on
      // after the quoted path.
      EXPECT_THAT(outcome.error->message(), HasSubstr(c.error));
    }
  }
}

TEST(RunCommand, CapsTheOutputAndEndsARunWhenTold) {
  // The program writes 100000 bytes against a limit of 1000, so 99000 are counted as dropped. The
  // run still succeeds: going over the limit cuts the output but does not fail the command.
  auto capped = RunCommand({"head", "-c", "100000", "/dev/zero"}, 1000, Context());
  EXPECT_EQ(capped.output.size(), 1000u);
  EXPECT_EQ(capped.dropped_bytes, 99000u);
  EXPECT_FALSE(capped.error);

  // The context is cancelled before the run begins, and the expected result is still that of a
  // started program ended by SIGTERM, not a refusal to start.
  auto [terminate, cancel] = WithCancel(Background());
  cancel();
  const auto started = std::chrono::steady_clock::now();
  auto ended = RunCommand({"sleep", "60"}, 1000, terminate);
  // The bound lies well under the 60 s the program would sleep, so it shows that the run was cut
  // short while leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->message(), "signal: terminated");

  // A program that ignores SIGTERM gets SIGKILL after the grace period; what it started in its
  // process group ends with it.
  test::TempDir dir("exec");
  // The script touches this file after it has set its trap. Cancelling sooner could deliver
  // SIGTERM while the shell still obeys it, and the run would then end as "terminated" instead of
  // "killed".
  const std::string marker = dir.Path("trapped");
  auto [kill_ctx, kill] = WithCancel(Background());
  auto killer = std::async(std::launch::async, [&, kill = kill] {
    // Waits for the program, a process outside the test.
    for (int i = 0; i < 30000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    // The cancel comes even if the file did not appear in time, so the run below is not left to
    // sleep out its 60 s.
    kill();
  });
  // An ignored signal stays ignored in child processes, so neither the shell nor its background
  // sleep reacts to SIGTERM. The sleep also inherits the output stream and would hold it open if
  // the shell alone were killed. The last argument cuts the grace period to 50 ms.
  auto stubborn = RunCommand({"sh", "-c", "trap '' TERM; touch " + marker + "; sleep 60 & wait"},
                             1000, kill_ctx, 50ms);
  killer.get();
  ASSERT_TRUE(stubborn.error);
  EXPECT_EQ(stubborn.error->message(), "signal: killed");
}

// Fixture for the command input: a one-second schedule on the fake clock, with an ingester that
// records what it is given. The programs themselves are real processes and run in real time, so a
// tick starts a run but says nothing about when it ends.
class ExecTailerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ExecTailer> Make(std::string command, std::string script = "") {
    model::SourceDef source;
    source.Type = "Exec";
    source.ExecName = "job";
    source.ExecCommand = std::move(command);
    source.ExecScript = std::move(script);
    source.ExecInterval = 1s;
    return NewExecTailer(RuntimeFrom(run.View()), ingester, source);
  }
  // One tick of the schedule: the run task waits on its ticker.
  void Tick() {
    // The ticker has to be armed before the clock moves. An advance made earlier would pass
    // unnoticed, the ticker would then count its second from the later time, and the run would not
    // start.
    ASSERT_TRUE(run.run.clock.WaitForArmed(1));
    run.run.clock.Advance(1s);
  }
  testing::Run run;
  std::shared_ptr<testing::CountingIngester> ingester =
      std::make_shared<testing::CountingIngester>();
};

TEST_F(ExecTailerTest, IngestsEachLineOfASuccessfulRun) {
  // With printf as the command, the script is its one argument, so the output is "x", a blank line
  // and "y". The blank line is left out of what is ingested, which is why two lines are awaited
  // and not three.
  auto tailer = Make("printf", "x\n\ny\n");
  ASSERT_TRUE(tailer->Start(Background()));
  EXPECT_TRUE(tailer->Start(Background())) << "a second start does nothing";
  EXPECT_TRUE(run.run.log.Has("tailer started for script"));
  Tick();
  ASSERT_TRUE(ingester->Wait(2));
  EXPECT_THAT(ingester->Lines(), ElementsAre("x", "y"));
  // Lines are ingested under the tailer's name without its last seven characters, the length of
  // "|tailer".
  EXPECT_THAT(ingester->Ids(), ElementsAre(tailer->Name().substr(0, tailer->Name().size() - 7),
                                           tailer->Name().substr(0, tailer->Name().size() - 7)));
  // The tailer is listed with the health registry under its full name while it runs, and the entry
  // is gone once Stop has returned.
  EXPECT_EQ(run.run.health->Reporters().count(tailer->Name()), 1u);
  ASSERT_TRUE(tailer->Stop(Context()));
  EXPECT_EQ(ingester->stops(), 1);
  EXPECT_EQ(run.run.health->Reporters().count(tailer->Name()), 0u);
  EXPECT_TRUE(run.run.log.Has("Script tailer"));
  EXPECT_TRUE(tailer->Stop(Context())) << "a second stop does nothing";
  // The count stays at one: a repeated Stop must not stop the ingester again.
  EXPECT_EQ(ingester->stops(), 1);
}

TEST_F(ExecTailerTest, CountsAndLogsFailingRunsWithoutIngesting) {
  auto tailer = Make("sh -c", "echo oops; exit 1");
  ASSERT_TRUE(tailer->Start(Background()));
  auto errors = [&] { return tailer->Health().Metrics.Find("error.count")->String(); };
  // Counts the complete failure message, which carries the job's name, command and script, the
  // program's output and its exit status. Matching all of it also pins the blank after the line
  // break, before "err:".
  const auto failures = [&] {
    return run.run.log.Count(
        "script [name=\"job\",command=\"sh -c\",script=\"echo oops; exit 1\"] execution "
        "failure stderr: oops\n err: exit status 1");
  };
  // The second round shows that the schedule goes on after a failed run and that the count adds up
  // instead of being reset.
  for (size_t want : {1u, 2u}) {
    Tick();
    // Waits for the program, a process outside the test. A failed run is counted first and
    // logged last: the log line is its end.
    for (int i = 0; i < 30000 && failures() < want; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(failures(), want);
    EXPECT_EQ(errors(), std::to_string(want));
  }
  auto health = tailer->Health();
  EXPECT_EQ(health.Status, "ok") << "a failing command leaves the input healthy";
  // Both failures lie within the ten-minute window, since the fake clock has moved just two
  // seconds since the start.
  EXPECT_EQ(health.Metrics.Find("error.count.ten_minutes")->String(), "2");
  EXPECT_TRUE(ingester->Lines().empty());
  ASSERT_TRUE(tailer->Stop(Context()));
}

TEST_F(ExecTailerTest, StopEndsARunStillGoingAtTheDeadline) {
  test::TempDir dir("exec");
  const std::string marker = dir.Path("started");
  // The file marks that the program is running. The exec replaces the shell with sleep, so the
  // signal that ends the run goes to the sleeping process itself and no shell stays behind waiting
  // for it.
  auto tailer = Make("sh -c", "touch " + marker + "; exec sleep 60");
  ASSERT_TRUE(tailer->Start(Background()));
  Tick();
  for (int i = 0; i < 30000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(1ms);  // waits for the program, a process outside the test
  }
  // Tells a program that did not start apart from a Stop that failed to end it; the loop above
  // also ends when its rounds run out.
  ASSERT_TRUE(std::filesystem::exists(marker));
  auto [deadline, cancel] = WithTimeout(Background(), 100ms);
  const auto started = std::chrono::steady_clock::now();
  // Stop reports success even though the run had to be cut off at the deadline. The signal shows
  // up in the log as the run's own error.
  ASSERT_TRUE(tailer->Stop(deadline));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(run.run.log.Has("err: signal: terminated"));
}

// ExecInterval is left unset here. Construction still succeeds and the refusal comes from Start,
// so a caller has to check Start's result and not just the pointer.
TEST_F(ExecTailerTest, RefusesAScheduleWithoutAPositiveInterval) {
  model::SourceDef source;
  source.Type = "Exec";
  source.ExecCommand = "true";
  auto tailer = NewExecTailer(RuntimeFrom(run.View()), ingester, source);
  EXPECT_FALSE(tailer->Start(Background()));
  EXPECT_EQ(tailer->Health().Metrics.Find("running")->String(), "false");
  EXPECT_TRUE(tailer->Stop(Context()));
  EXPECT_EQ(ingester->stops(), 0) << "nothing started, nothing to stop";
}

// ---- fake log generator ------------------------------------------------------------------------

TEST(FakeLog, FormatsAndUnknownNames) {
  fakelog::Seed(7);
  // 2023-12-14T23:59:01.250Z at +05:30.
  const WallTime at =
      std::chrono::sys_days{std::chrono::year{2023} / 12 / 14} + 23h + 59min + 1s + 250ms;
  // A LogTime pairs an instant with the offset from UTC in which it is written, so these two name
  // the same moment and differ only in how they read.
  const fakelog::LogTime utc{at, 0s};
  const fakelog::LogTime india{at, 5h + 30min};
  struct Case {
    std::string format;
    std::string pattern;
  };
  // Shared opening of the access-log formats: an address, a dash and a user ID. The ID may itself
  // be a lone "-", so the class allows dashes.
  const std::string access = R"(\d+\.\d+\.\d+\.\d+ - [-a-z0-9]+ )";
  // The formats write one instant in different ways: the month as a number or a name, with or
  // without a zone or fraction, or as Unix time. 23:59:01 on 14 December 2023 is 1702598341 s, 59
  // s before midnight at 1702598400, and the nanosecond field adds the 250 ms as 250000000.
  const Case cases[] = {
      {"apache_common",
       access +
           R"re(\[14/12/2023:23:59:01 \+0000\] "[A-Z]+ (/[a-z0-9%+-]+)+ HTTP/[0-9.]+" \d+ \d+)re"},
      {"common_log", access + R"re(\[14/Dec/2023:23:59:01 \+0000\] .*)re"},
      {"apache_combined",
       access +
           R"re(\[14/12/2023:23:59:01 \+0000\] ".*" \d+ \d+ "https?://www\.[^"]+" "Mozilla/5.0 .*|.*Opera/.*)re"},
      {"apache_combined_simple",
       access +
           R"re(\[14/12/2023:23:59:01 \+0000\] "[A-Z]+ /v1/(account/(balance|transfer|history)|login|logout) HTTP/[0-9.]+" \d+ \d+ ".*" ".*")re"},
      {"apache_error",
       R"re(\[Thu Dec 14 23:59:01 2023\] \[[a-z-]+:[a-z0-9-]+\] \[pid \d+:tid \d+\] \[client: [0-9.]+\] [A-Z].*)re"},
      {"rfc3164", R"re(<\d+>Dec 14 23:59:01 [a-z]+\d{4} [a-z-]+\[\d+\]: .*)re"},
      {"rfc5424", R"re(<\d+>\d 2023-12-14T23:59:01.250Z [a-z0-9.-]+ [a-z-]+ \d+ ID\d+ - .*)re"},
      {"infoblox_dns_event",
       R"re(\{"qname":"[^"]+","device":.*"policy_name":"Default Global Policy","mac_address":"([0-9a-f]{2}:){5}[0-9a-f]{2}","os_version":"(Windows|Darwin|Linux)"\})re"},
      {"infoblox_dns_log_format",
       R"re(\{"opcode":\d+,"timestamp":1702598341,"qname":"[0-9a-f:]+",.*"nanosec":1702598341250000000,"pid":"\d+","cid":"\d+","tid":"\d+"\})re"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // The content is drawn at random, so one line proves little. Fifty draws per format reach more
    // of the alternatives each pattern allows.
    for (int i = 0; i < 50; ++i) {
      std::string line = fakelog::NewLog(c.format, utc);
      ASSERT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
      EXPECT_NE(line.back(), '\n');
      // These two formats are JSON written compactly, with no blank after the colon or comma that
      // follows a quoted name or precedes one.
      if (c.format.starts_with("infoblox")) {
        EXPECT_EQ(line.find("\": "), std::string::npos) << line;
        EXPECT_EQ(line.find(", \""), std::string::npos) << line;
      }
    }
  }
  // The time is written in its own zone; rfc5424 puts a literal Z after the local reading.
  EXPECT_THAT(fakelog::NewLog("apache_common", india), HasSubstr("[15/12/2023:05:29:01 +0530]"));
  EXPECT_THAT(fakelog::NewLog("rfc5424", india), HasSubstr(" 2023-12-15T05:29:01.250Z "));
  // Names are matched exactly, including case, and an unknown one yields an empty line instead of
  // an error.
  for (const char* unknown : {"", "Apache_Common", "apache"}) {
    EXPECT_EQ(fakelog::NewLog(unknown, utc), "") << unknown;
  }
}

TEST(FakeLog, ApiLogsReadTheirOwnClock) {
  FakeClock clock;
  fakelog::SetNowClock(&clock);
  // The time passed in is the epoch, yet the lines below are stamped from 2024-01-01 on: this
  // format takes its time from the clock set above and ignores the argument.
  const fakelog::LogTime t{WallTime{}, 0s};
  std::string first = fakelog::NewLog("api_logs", t);
  clock.Advance(1s);
  std::string second = fakelog::NewLog("api_logs", t);
  // The generator holds a pointer to a local clock in state shared by the whole process. It has to
  // be cleared before the clock goes out of scope, or a later test would read through a dangling
  // pointer.
  fakelog::SetNowClock(nullptr);
  EXPECT_THAT(first, StartsWith("2024-01-01T00:00:00.000Z "));
  EXPECT_THAT(second, StartsWith("2024-01-01T00:00:01.000Z "));
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\S+ (DEBUG|INFO|ERROR) middleware/authz:383 request flog_log_generator )"
                        R"(spec:\{uri:/v1/orgs/[0-9a-f-]{36}/confs/- method:(PUT|GET|POST) )"
                        R"(password:[A-Za-z0-9]{6}\})")))
      << first;
}

TEST(FakeLog, DrawsStayWithinTheirBounds) {
  fakelog::Seed(12345);
  const std::set<std::string> endpoints(fakelog::SimpleEndpoints().begin(),
                                        fakelog::SimpleEndpoints().end());
  int ok = 0, errors = 0, anonymous = 0;
  // Finds the status by its neighbours: the quote that closes the request, three digits, the size,
  // and the quote that opens the next field.
  const std::regex status(R"(" (\d{3}) \d+ ")");
  const std::regex user(R"([a-z]+[1-9]\d{3})");
  for (int i = 0; i < 10000; ++i) {
    std::smatch m;
    std::string line = fakelog::NewApacheCombinedSimpleLog({WallTime{}, 0s});
    ASSERT_TRUE(std::regex_search(line, m, status)) << line;
    ok += m[1] == "200";
    errors += m[1] == "500";
    std::string id = fakelog::RandAuthUserID();
    if (id == "-") {
      ++anonymous;
    } else {
      ASSERT_TRUE(std::regex_match(id, user)) << id;
    }
    std::string uri = fakelog::RandResourceURI();
    ASSERT_EQ(uri.front(), '/');
    // The path starts with a slash and has one in front of each segment, so counting slashes
    // counts segments: "/a/b" has two.
    size_t segments = std::count(uri.begin(), uri.end(), '/');
    ASSERT_TRUE(segments >= 1 && segments <= 4) << uri;
    ASSERT_TRUE(std::none_of(uri.begin(), uri.end(), [](char c) { return std::isupper(c); }));
  }
  // Nine in ten are 200, one in a hundred 500, half the user IDs "-" (bounds of about five
  // standard deviations).
  EXPECT_NEAR(ok, 9000, 150);
  EXPECT_NEAR(errors, 100, 50);
  EXPECT_NEAR(anonymous, 5000, 250);
  // The sizes and sample entries pin the word lists. A word lost or added in an edit shows up
  // here, and would also change what a fixed seed draws.
  EXPECT_EQ(fakelog::Nouns().size(), 997u);
  EXPECT_EQ(fakelog::Nouns().front(), "time");
  EXPECT_EQ(fakelog::Verbs().size(), 500u);
  EXPECT_EQ(fakelog::Countries().size(), 245u);
  EXPECT_EQ(fakelog::Countries()[3], "American Samoa");
  EXPECT_EQ(fakelog::Surnames().size(), 469u);
  EXPECT_EQ(fakelog::BuzzWords().size(), 169u);
  EXPECT_EQ(fakelog::JobDescriptors().size(), 22u);
  EXPECT_EQ(fakelog::HackerAbbreviations().size(), 29u);
  EXPECT_EQ(fakelog::HackerIngVerbs().size(), 16u);
}

// ---- demo input --------------------------------------------------------------------------------

class DemoTailerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DemoTailer> Make(Duration speed, Duration interval, int64_t count) {
    model::SourceDef source;
    source.Type = "Demo";
    source.DemoName = "shop";
    source.DemoSpeed = speed;
    source.DemoErrorInterval = interval;
    source.DemoErrorCount = count;
    // The fixed seed makes the burst times and line contents repeat from run to run, so a failure
    // can be reproduced.
    return NewDemoTailer(RuntimeFrom(run.View()), ingester, source, {.seed = 99});
  }
  // Lets the generator make `passes` passes of its loop, one pause each.
  void Passes(int passes, Duration speed) {
    // Waiting for the pause to be armed before each advance keeps the test in step with the
    // generator. Several advances in a row without the wait could fall into one pause and lose
    // passes. The last advance is not followed by a wait, so the lines it sets off may still be on
    // their way when this returns.
    for (int i = 0; i < passes; ++i) {
      ASSERT_TRUE(run.run.clock.WaitForArmed(1));
      run.run.clock.Advance(speed);
    }
  }
  testing::Run run;
  std::shared_ptr<testing::CountingIngester> ingester =
      std::make_shared<testing::CountingIngester>();
};

TEST_F(DemoTailerTest, PacesNormalLinesOnTheClock) {
  // With an interval of one hour the first burst is at least half an hour away, while the ten
  // passes below cover one second. The ingester therefore gets normal lines alone.
  auto tailer = Make(100ms, 1h, 3);
  ASSERT_TRUE(tailer->Start(Background()));
  Passes(10, 100ms);
  ASSERT_TRUE(ingester->Wait(10));
  const std::regex simple(
      R"([0-9.]+ - \S+ \[\d\d/\d\d/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "[A-Z]+ /v1/\S+ HTTP/[0-9.]+" \d+ \d+ ".*" ".*")");
  for (const auto& line : ingester->Lines()) {
    EXPECT_TRUE(std::regex_match(line, simple)) << line;
  }
  const std::string group = tailer->Name().substr(0, tailer->Name().size() - 7);
  for (const auto& id : ingester->Ids()) EXPECT_EQ(id, group);
  EXPECT_THAT(tailer->Name(), HasSubstr("|Demo|shop|tailer"));
  ASSERT_TRUE(tailer->Stop(Context()));
  auto health = tailer->Health();
  EXPECT_EQ(health.Status, "nok") << "a stopped tailer is not healthy";
  EXPECT_EQ(health.Metrics.Find("running")->String(), "false");
  EXPECT_EQ(ingester->stops(), 1);
}

TEST_F(DemoTailerTest, BurstsComeBetweenHalfAndOneAndAHalfIntervals) {
  // One pass a second, so each pass's lines share a second of their own.
  const std::regex stamp(R"(\[(\d\d/\d\d/\d{4}:\d\d:\d\d:\d\d) )");
  const std::regex error(R"(" 500 \d+ ")");
  const std::set<std::string> endpoints(fakelog::SimpleEndpoints().begin(),
                                        fakelog::SimpleEndpoints().end());
  // A count of 1 allows bursts of exactly one line, as 2 * 1 - 1 = 1. A count of 3 allows 3 to 5.
  for (int64_t count : {1, 3}) {
    SCOPED_TRACE(count);
    ingester->Clear();
    auto tailer = Make(1s, 10s, count);
    ASSERT_TRUE(tailer->Start(Background()));
    Passes(60, 1s);
    // One fewer than the passes made, because the lines of the sixtieth may not have arrived yet.
    ASSERT_TRUE(ingester->Wait(59));
    std::vector<std::vector<std::string>> passes;
    std::string last;
    for (const auto& line : ingester->Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
      // A new second in the stamp starts a new group. The first line starts one too, as no stamp
      // equals the empty initial value, so the push below has a group to go to.
      if (m[1] != last) passes.emplace_back();
      last = m[1];
      passes.back().push_back(line);
    }
    passes.pop_back();  // the last pass may still be on its way
    int first_burst = -1;
    int bursts = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
      const auto& p = passes[i];
      if (p.size() == 1) continue;
      ++bursts;
      if (first_burst < 0) first_burst = static_cast<int>(i);
      // A pass writes its errors first and its normal line last, so the burst is everything but
      // the final line. A pass of four lines holds a burst of three, at indexes 0 to 2.
      const size_t burst = p.size() - 1;
      EXPECT_GE(burst, static_cast<size_t>(count));
      EXPECT_LE(burst, static_cast<size_t>(2 * count - 1));
      for (size_t j = 0; j < burst; ++j) {
        EXPECT_TRUE(std::regex_search(p[j], error)) << p[j];
        bool known = false;
        // The blanks on both sides make the whole path match, so an endpoint that is the beginning
        // of a longer one does not count by accident.
        for (const auto& e : endpoints) known |= p[j].find(" " + e + " ") != std::string::npos;
        EXPECT_TRUE(known) << p[j];
      }
    }
    // The first due time lies 5 to 15 s from the start; it is noticed in the pass after it.
    EXPECT_GE(first_burst, 4);
    EXPECT_LE(first_burst, 15);
    // The longest gap is 15 s plus a pass to notice it. Even at 16 s apart, bursts at about 16, 32
    // and 48 s fall within the minute driven here.
    EXPECT_GE(bursts, 3);
    ASSERT_TRUE(tailer->Stop(Context()));
  }
}

TEST_F(DemoTailerTest, ErrorSettingsBelowOneMeanNoBursts) {
  // The pairs turn bursts off by the interval alone, by the count alone, and by both being
  // negative. Normal lines must keep coming in each case, which the wait for 39 lines checks.
  for (auto [interval, count] : {std::pair<Duration, int64_t>{0s, 3}, {10s, 0}, {-5s, -2}}) {
    ingester->Clear();
    auto tailer = Make(1s, interval, count);
    ASSERT_TRUE(tailer->Start(Background()));
    Passes(40, 1s);
    ASSERT_TRUE(ingester->Wait(39));
    ASSERT_TRUE(tailer->Stop(Context()));
    // One line per pass, whatever the draws.
    EXPECT_LE(ingester->Lines().size(), 40u);
  }
}

// ---- event-log input ---------------------------------------------------------------------------

class FakeEventLog final : public platform::eventlog::Reader {
 public:
  // State that the test and the reader both hold. The tailer owns the reader, so the test keeps
  // this part to queue batches and to count closes after the reader may be gone. The mutex is
  // there because the tailer can read from its own task.
  struct Shared {
    std::mutex mu;
    std::vector<std::vector<platform::eventlog::Record>> batches;
    std::optional<Error> open_error;
    platform::eventlog::Settings settings;
    int closes = 0;
  };
  explicit FakeEventLog(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<void> Open(const platform::eventlog::State&) override {
    std::lock_guard lock(s_->mu);
    if (s_->open_error) return *s_->open_error;
    return Ok();
  }
  Result<std::vector<platform::eventlog::Record>> Read() override {
    // Hands out one queued batch per call, in order. An empty queue gives an empty batch and not
    // an error, which stands for a poll that found nothing new.
    std::lock_guard lock(s_->mu);
    if (s_->batches.empty()) return std::vector<platform::eventlog::Record>{};
    auto b = std::move(s_->batches.front());
    s_->batches.erase(s_->batches.begin());
    return b;
  }
  Result<void> Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
    return Ok();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Builds a record with the fields the line is made of. A missing id or message leaves its field
// out altogether instead of storing an empty value, since the text differs between the two.
platform::eventlog::Record EventRecord(std::string channel, std::optional<uint32_t> id,
                                       std::optional<std::string> message) {
  platform::eventlog::Record r;
  // The fraction is 123456700 ns, and the line shows it as .1234567, with the trailing zeros
  // dropped.
  r.Created =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h + 20min + 30s + 123456700ns;
  r.Channel = std::move(channel);
  if (id) r.Fields.Set("winlog", Value::Map(ValueMap{{"event_id", Value::Uint32(*id)}}));
  r.Fields.Set("log", Value::Map(ValueMap{{"level", Value("information")}}));
  r.Fields.Set("host", Value::Map(ValueMap{{"name", Value("host1")}}));
  if (message) r.Fields.Set("message", Value(*message));
  return r;
}

TEST(EventRecordText, WritesTheRecordLine) {
  test::CaptureLogger log;
  struct Case {
    platform::eventlog::Record record;
    std::string line;
  };
  platform::eventlog::Record bare;
  bare.Created = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  bare.Channel = "System";
  // Missing parts do not shorten the line: a missing event id becomes -1, and a missing level,
  // host or message becomes "%!s(<nil>)". Quotes and backslashes in the channel name are escaped
  // as in JSON. The message goes in as it is, and one line break ends the record.
  const Case cases[] = {
      {EventRecord("Security", 4625, "An account failed to log on."),
       "2024-03-01 10:20:30.1234567 +0000 UTC {\"level\":\"information\"} "
       "{\"channel\":\"Security\"} {\"eventId\":4625} {\"name\":\"host1\"} An account failed to "
       "log on.\n"},
      {EventRecord("Application", 1, std::nullopt),
       "2024-03-01 10:20:30.1234567 +0000 UTC {\"level\":\"information\"} "
       "{\"channel\":\"Application\"} {\"eventId\":1} {\"name\":\"host1\"} %!s(<nil>)\n"},
      {EventRecord("Odd\"Name\\", std::nullopt, "m"),
       "2024-03-01 10:20:30.1234567 +0000 UTC {\"level\":\"information\"} "
       "{\"channel\":\"Odd\\\"Name\\\\\"} {\"eventId\":-1} {\"name\":\"host1\"} m\n"},
      {bare,
       "2024-03-01 00:00:00 +0000 UTC %!s(<nil>) {\"channel\":\"System\"} {\"eventId\":-1} "
       "%!s(<nil>) %!s(<nil>)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EventRecordText(c.record, *log.logger), c.line);
  }
}

TEST(EventLogTailer, PollsEverySecondAndIngestsEachRecordWhole) {
  testing::Run run;
  auto shared = std::make_shared<FakeEventLog::Shared>();
  shared->batches.push_back(
      {EventRecord("Security", 4625, "two\nlines"), EventRecord("Security", 4624, "ok")});
  // The maker captures the shared state by value, so the reader it creates keeps that state alive.
  // It also notes the settings it was given, which is how the test sees what the tailer asked for.
  auto maker = [shared](const platform::eventlog::Settings& s)
      -> Result<std::unique_ptr<platform::eventlog::Reader>> {
    shared->settings = s;
    return std::unique_ptr<platform::eventlog::Reader>(std::make_unique<FakeEventLog>(shared));
  };
  auto ingester = std::make_shared<testing::CountingIngester>();
  model::SourceDef source;
  source.Type = "WinEvent";
  source.Path = "Security";
  auto view = run.View();
  auto tailer = NewEventLogTailer(ingester, view->Logger(), source, maker, run.run.clock);
  ASSERT_TRUE(tailer->Start(Background()));
  // The source's path is used as the name of the event log. The remaining values are the tailer's
  // own, as the source sets none of them.
  EXPECT_EQ(shared->settings.name, "Security");
  EXPECT_EQ(shared->settings.batch_read_size, 1024);
  EXPECT_EQ(shared->settings.ignore_older, 4s);
  EXPECT_EQ(shared->settings.no_more_events, "wait");
  EXPECT_TRUE(run.run.log.Has("Win event tailer Security started"));
  ASSERT_TRUE(run.run.clock.WaitForArmed(1));
  run.run.clock.Advance(1s);
  ASSERT_TRUE(ingester->Wait(2));
  auto lines = ingester->Lines();
  // The message contains a line break and still arrives as one entry, with the record's closing
  // line break kept. Unlike the command input, this one does not split text into lines.
  EXPECT_THAT(lines[0], HasSubstr("{\"eventId\":4625} {\"name\":\"host1\"} two\nlines\n"));
  EXPECT_THAT(lines[1], HasSubstr("{\"eventId\":4624}"));
  EXPECT_EQ(ingester->Ids()[0], source.GroupName());
  EXPECT_EQ(tailer->Name(), source.Name());
  ASSERT_TRUE(tailer->Stop(Context()));
  EXPECT_EQ(shared->closes, 1);
  EXPECT_EQ(ingester->stops(), 1);
  EXPECT_TRUE(run.run.log.Has("Win event tailer Security stopped"));
}

TEST(EventLogTailer, FailedStartLeavesNothingRunning) {
  testing::Run run;
  auto view = run.View();
  auto ingester = std::make_shared<testing::CountingIngester>();
  model::SourceDef source;
  source.Type = "WinEvent";
  source.Path = "Security";

  // With no maker passed in, the tailer turns to the system's own event log. Construction succeeds
  // even where there is none, and Start reports the lack.
  auto system = NewEventLogTailer(ingester, view->Logger(), source);
  auto refused = system->Start(Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No event log API is available on this system");

  auto shared = std::make_shared<FakeEventLog::Shared>();
  shared->open_error = Error("access denied");
  auto unopened = NewEventLogTailer(
      ingester, view->Logger(), source,
      [shared](const platform::eventlog::Settings&)
          -> Result<std::unique_ptr<platform::eventlog::Reader>> {
        return std::unique_ptr<platform::eventlog::Reader>(std::make_unique<FakeEventLog>(shared));
      },
      run.run.clock);
  auto failed = unopened->Start(Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "access denied");
  // The reader exists by the time its Open fails, so Start has to close it before returning. Stop
  // does not do it later, as nothing was started.
  EXPECT_EQ(shared->closes, 1) << "what it opened is released";
  EXPECT_EQ(unopened->Health().Metrics.Find("running")->String(), "false");
  EXPECT_TRUE(unopened->Stop(Context()));
  EXPECT_EQ(ingester->stops(), 0);
  EXPECT_EQ(run.run.clock.Armed(), 0u) << "no polling task";
}

// ---- Docker input ------------------------------------------------------------------------------

class DockerTailerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
  // listening engine.
  void SetUp() override { ASSERT_TRUE(engine.Start()); }
  std::shared_ptr<DockerTailer> Make(std::string id, std::string pattern = "") {
    model::SourceDef source;
    source.Type = "Docker";
    source.ContainerID = std::move(id);
    source.LinePattern = std::move(pattern);
    auto made = NewDockerTailer(RuntimeFrom(run.View()), ingester, source,
                                [this] { return platform::docker::NewClient(engine.Host()); });
    EXPECT_TRUE(made) << made.error().message();
    // A failed construction is reported here and then returned as null, so the caller has to check
    // before using the pointer.
    return made ? *made : nullptr;
  }
  FakeDockerEngine engine;
  testing::Run run;
  std::shared_ptr<testing::CountingIngester> ingester =
      std::make_shared<testing::CountingIngester>();
};

TEST_F(DockerTailerTest, FollowsTheStreamFromItsStartAndEndsAtItsEnd) {
  auto& stream = engine.Logs("c1");
  // A frame is an 8-byte header, holding the stream number and payload size, followed by the
  // payload. The first line is spread over a stdout and a stderr frame, so lines are joined across
  // both streams in the order of arrival.
  const std::string frames = Frame(1, "hello wor") + Frame(2, "ld\nsecond\n");
  // Split across HTTP chunks inside a header and a payload.
  stream.Push(frames.substr(0, 3));
  // The first chunk ends after 3 of the 8 header bytes. This one runs to byte 13, which is 5 bytes
  // into the payload, just after "hello". The reader has to carry both the partial header and the
  // partial payload over to the next chunk.
  stream.Push(frames.substr(3, 10));
  stream.Push(frames.substr(13));
  auto tailer = Make("c1");
  ASSERT_TRUE(tailer);
  ASSERT_TRUE(tailer->Start(Background()));
  EXPECT_TRUE(run.run.log.Has("Docker tailer started for \"c1\"\n"));
  ASSERT_TRUE(ingester->Wait(2));
  EXPECT_THAT(ingester->Lines(), ElementsAre("hello world", "second"));
  // Logs from before the input are never asked for.
  EXPECT_TRUE(std::regex_match(stream.LastQuery(),
                               std::regex(R"(stdout=1&stderr=1&since=\d+\.\d{9}&follow=1)")))
      << stream.LastQuery();
  // The request asked to follow the log, so a line written after the first ones comes in over the
  // same connection.
  stream.Push(Frame(1, "third\n"));
  ASSERT_TRUE(ingester->Wait(3));
  stream.End();
  EXPECT_TRUE(run.run.log.WaitFor("EOF received. Closing down reader."));
  // The end of the stream is a normal finish: the reader stops, no error makes the input
  // unhealthy, and the container's log is not requested again.
  EXPECT_EQ(tailer->Health().Status, "ok");
  EXPECT_EQ(stream.Requests(), 1) << "no reconnection";
  StopDriving(*tailer, run.run.clock);
  EXPECT_EQ(ingester->stops(), 1);
  EXPECT_TRUE(run.run.log.Has("Docker tailer stopped for \"c1\". \n"));
}

TEST_F(DockerTailerTest, EnrichesItsSourceFromItsFirstLines) {
  testing::Attributes attributes(run);
  model::SourceDef source;
  source.Type = "Docker";
  source.ContainerID = "c3";
  // The tag takes its value from the expression's capture group. "booting" does not match, so the
  // lookup has to go on to the second line, where it finds "zed".
  source = testing::WithFromLogs(source, "user", R"(user=(\w+))");
  auto& stream = engine.Logs("c3");
  stream.Push(Frame(1, "booting\nuser=zed ready\n"));
  auto made = NewDockerTailer(RuntimeFrom(run.View()), ingester, source,
                              [this] { return platform::docker::NewClient(engine.Host()); });
  ASSERT_TRUE(made) << made.error().message();
  auto tailer = *made;
  ASSERT_TRUE(tailer->Start(Background()));
  ASSERT_TRUE(ingester->Wait(2));
  EXPECT_THAT(ingester->Lines(), ElementsAre("booting", "user=zed ready"));
  // The tag is filed under the source's group name, the same name other inputs here use as the id
  // for their lines.
  EXPECT_EQ(attributes.Tags(source.GroupName()),
            (std::map<std::string, std::string>{{"user", "zed"}}));
  StopDriving(*tailer, run.run.clock);
}

TEST_F(DockerTailerTest, BrokenFramingFlushesAndEndsTheReadTask) {
  struct Case {
    std::string name;
    std::string stream;
  };
  // In the second case 12 bytes are kept: the 8-byte header, which announces the 9 bytes of
  // "truncated", and the first 4 of them. Both streams begin with a complete frame, whose line
  // must be ingested in spite of what follows it.
  const Case cases[] = {
      {"frame over the limit", Frame(1, "ok\n") + Frame(1, std::string(70000, 'x'))},
      {"ends inside a frame", Frame(1, "ok\n") + Frame(1, "truncated").substr(0, 12)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingester->Clear();
    // A fresh container id per case gives each its own stream, so the request count below starts
    // from zero.
    const std::string id = "b" + std::to_string(n++);
    auto& stream = engine.Logs(id);
    stream.Push(c.stream);
    stream.End();
    auto tailer = Make(id);
    ASSERT_TRUE(tailer->Start(Background()));
    ASSERT_TRUE(ingester->Wait(1));
    for (int i = 0; i < 30000 && tailer->Health().Metrics.Find("error.count")->String() != "1";
         ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(tailer->Health().Metrics.Find("error.count")->String(), "1");
    EXPECT_EQ(ingester->Lines()[0], "ok");
    // A framing error ends the reading for good. Asking again would send another request and raise
    // this to 2.
    EXPECT_EQ(stream.Requests(), 1);
    StopDriving(*tailer, run.run.clock);
  }
}

TEST_F(DockerTailerTest, RefusedStreamIsCountedTwiceAndStopIsBounded) {
  // No stream was set up under this id. Construction and Start succeed all the same, and the
  // refusal appears as an error in the health metrics once the read task has made its request.
  auto tailer = Make("missing");
  ASSERT_TRUE(tailer->Start(Background()));
  for (int i = 0; i < 30000 && tailer->Health().Metrics.Find("error.count")->String() != "1"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  auto health = tailer->Health();
  EXPECT_EQ(health.Metrics.Find("error.count")->String(), "1");
  EXPECT_EQ(health.Metrics.Find("error.count.ten_minutes")->String(), "1");
  // This message belongs to failed reads of an open stream. Here no stream was opened, so it must
  // be absent.
  EXPECT_FALSE(run.run.log.Has("failed to read standard input"));
  StopDriving(*tailer, run.run.clock);
}

TEST_F(DockerTailerTest, StopEndsAFollowedStreamAndFlushesWhatIsHeld) {
  auto& stream = engine.Logs("c2");
  stream.Push(Frame(1, "1 whole\n2 held\n  continued\n"));
  // A line with a digit starts a new record, and one without is added to the record before it. "1
  // whole" is complete once "2 held" arrives, while "2 held" has to wait because more lines like "
  // continued" may follow.
  auto tailer = Make("c2", "\\d");
  ASSERT_TRUE(tailer->Start(Background()));
  ASSERT_TRUE(ingester->Wait(1));
  run.run.clock.Advance(100ms);  // the record has waited a while when Stop comes
  StopDriving(*tailer, run.run.clock);
  EXPECT_THAT(ingester->Lines(), ElementsAre("1 whole", "2 held\n  continued"))
      << "the held record leaves with the last flush";
  EXPECT_TRUE(run.run.log.Has("Reader for \"c2\" is closed, so read function is terminating."));
}

// A stream whose reads fail `failures` times, then end.
class FailingBody final : public fq::net::Body {
 public:
  explicit FailingBody(int failures) : left_(failures) {}
  Result<size_t> Read(std::span<char>) override {
    // fetch_sub returns the value before the subtraction, so a start value of 2 fails the reads
    // that see 2 and 1. The read that sees 0 returns zero bytes, which means the end of the
    // stream.
    if (left_.fetch_sub(1) > 0) return Errorf("connection reset by peer");
    return size_t{0};
  }
  Result<void> Close() override { return Ok(); }

 private:
  std::atomic<int> left_;
};

// An engine whose log request succeeds but whose stream then fails. Each request gets a new body
// with the full number of failures, so a tailer that reconnected would start the count again.
class FailingEngine final : public platform::docker::Client {
 public:
  explicit FailingEngine(int failures) : failures_(failures) {}
  Result<std::string> Ping(const Context&) override { return std::string("1.43"); }
  Result<std::vector<platform::docker::Container>> ContainerList(const Context&) override {
    return std::vector<platform::docker::Container>{};
  }
  Result<std::shared_ptr<fq::net::Body>> ContainerLogs(const Context&, std::string_view,
                                                   const platform::docker::LogsOptions&) override {
    return std::shared_ptr<fq::net::Body>(std::make_shared<FailingBody>(failures_));
  }
  Result<platform::docker::StatsSample> ContainerStatsOnce(const Context&,
                                                           std::string_view) override {
    return Errorf("none");
  }

 private:
  int failures_;
};

TEST(DockerTailer, ReadErrorsBackOffAreLoggedNineTimesAndTurnHealthNok) {
  testing::Run run;
  auto ingester = std::make_shared<testing::CountingIngester>();
  model::SourceDef source;
  source.Type = "Docker";
  source.ContainerID = "flaky";
  auto tailer = *NewDockerTailer(RuntimeFrom(run.View()), ingester, source, [] {
    return Result<std::shared_ptr<platform::docker::Client>>(std::make_shared<FailingEngine>(11));
  });
  ASSERT_TRUE(tailer->Start(Background()));
  // The expected pause doubles from 100 ms through 200, 400, 800, 1600 and 3200 ms, then stays at
  // 5 s, as 6400 ms is over the cap. All eleven add up to 31.3 s, so no error leaves the
  // ten-minute window during the test.
  Duration pause = 100ms;
  for (int k = 1; k <= 11; ++k) {
    SCOPED_TRACE(k);
    // The flush ticker, the ten-minute window and the pause after error k.
    ASSERT_TRUE(run.run.clock.WaitForArmed(3));
    auto health = tailer->Health();
    EXPECT_EQ(health.Metrics.Find("error.count")->String(), std::to_string(k));
    // Five errors are still tolerated, and the sixth turns the status to "nok".
    EXPECT_EQ(health.Status, k > 5 ? "nok" : "ok");
    run.run.clock.Advance(pause);  // exactly the pause: the next one ends after it
    pause = std::min<Duration>(pause * 2, 5s);
  }
  // The twelfth read is the first without an error and reports the end of the stream, so the
  // reader finishes by itself after the last pause.
  EXPECT_TRUE(run.run.log.WaitFor("EOF received"));
  // Eleven errors were counted but nine were logged, so the log is capped while the metric goes on
  // counting.
  EXPECT_EQ(run.run.log.Count("failed to read standard input, err: connection reset by peer"), 9u);
  StopDriving(*tailer, run.run.clock);
}

TEST(DockerTailer, UnavailableEngineFailsConstruction) {
  testing::Run run;
  model::SourceDef source;
  source.Type = "Docker";
  // The client is made during construction, so a bad engine address fails here and not at Start.
  // The client's own error text is passed on to the caller.
  auto made = NewDockerTailer(RuntimeFrom(run.View()), std::make_shared<NoOpIngester>(), source,
                              [] { return platform::docker::NewClient("ssh://nowhere"); });
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("unable to parse docker host"));
}

TEST(SinceText, NineFractionDigitsInUTC) {
  const WallTime t =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h + 20min + 30s + 123456789ns;
  EXPECT_EQ(SinceText(t), "2024-03-01T10:20:30.123456789Z");
  // A time on a full second still gets all nine zeros, unlike the event-record line, which drops
  // an empty fraction.
  EXPECT_EQ(SinceText(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}),
            "2024-03-01T00:00:00.000000000Z");
}

// ---- the factory's rows ------------------------------------------------------------------------

TEST(LocalInputTypes, ResolveToTheirInputs) {
  testing::Run run;
  auto view = run.View();
  // The three null dependencies are enough because the inputs below are built but not started, and
  // building them does not need the others.
  TailerDeps deps{std::make_shared<NoOpIngester>(), nullptr, nullptr, nullptr};
  struct Case {
    std::string type;
    // Checks the concrete class behind the Tailer pointer: the cast gives null if the factory
    // picked another input for this type name.
    std::function<bool(Tailer*)> is;
  };
  const Case cases[] = {
      {"Exec", [](Tailer* t) { return dynamic_cast<ExecTailer*>(t) != nullptr; }},
      {"Demo", [](Tailer* t) { return dynamic_cast<DemoTailer*>(t) != nullptr; }},
      {"WinEvent", [](Tailer* t) { return dynamic_cast<EventLogTailer*>(t) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    model::SourceDef source;
    source.Type = c.type;
    auto made = NewTailer(view, deps, source, {}, *run.tailers);
    ASSERT_FALSE(made.error) << made.error->message();
    EXPECT_TRUE(c.is(made.tailer.get()));
  }
  // "Docker" builds on the process's engine client, which a malformed DOCKER_HOST would fail.
  model::SourceDef docker;
  docker.Type = "Docker";
  auto made = NewTailer(view, deps, docker, {}, *run.tailers);
  // Whether the client can be built depends on the environment the test runs in, so the class is
  // checked only when construction succeeded.
  if (!made.error) {
    EXPECT_TRUE(dynamic_cast<DockerTailer*>(made.tailer.get()) != nullptr);
  }
}

}  // namespace
}  // namespace fq::ingest::local
