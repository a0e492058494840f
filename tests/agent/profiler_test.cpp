// The profiling server's answers: CPU profiles and traces with their bounds, one at a time,
// the named profiles in pprof form (text on ?debug=1), and the symbol look-up.
#include "fq/agent/runner/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/net/client.h"
#include "support/capture_logger.h"
#include "support/pprof.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;

// Kept out of line so that it has an address of its own for the look-up to resolve. The test also
// calls it: for 1 it gives 1 * 3 + 1 = 4.
__attribute__((noinline)) int AFunctionTheSymbolLookUpKnows(int x) { return x * 3 + 1; }

class ProfilerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which Port() then tells for base_. log_ is
    // declared before server_, so the server is destroyed before the logger it was given.
    auto s = StartProfiler("127.0.0.1", "0", log_);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    base_ = Sprintf("http://127.0.0.1:%d", server_->Port());
  }
  // Answers the status and the body. A request that gets no response is recorded as a failure and
  // gives status 0, which none of the tests expects; a body that cannot be read comes back empty.
  std::pair<int, std::string> Get(const std::string& path) {
    auto resp = client_->Get(Background(), base_ + path);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {0, ""};
    auto body = net::ReadAll(*resp->body);
    return {resp->status_code, body ? *body : ""};
  }

  test::CaptureLogger log_;
  std::unique_ptr<net::HttpServer> server_;
  std::string base_;
  std::shared_ptr<net::Client> client_ =
      net::Client::NewClient({"profiler-test"}, net::DefaultClient(70s));
};

TEST_F(ProfilerServer, SecondsOutsideOneToFiftyFiveAreRefused) {
  // 0 and 56 lie just outside the two ends of the range; x is no number and -1 is below it.
  for (std::string path : {"/debug/pprof/profile?seconds=0", "/debug/pprof/profile?seconds=56",
                           "/debug/pprof/trace?seconds=x", "/debug/pprof/trace?seconds=-1"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path).first, 400);
  }
  auto [status, body] = Get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(status, 200);
  // A gzip stream starts with the bytes 1f 8b. On an empty body substr gives an empty string, so
  // the check fails without throwing.
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b") << "gzip'd";
  auto [tstatus, trace] = Get("/debug/pprof/trace?seconds=1");
  EXPECT_EQ(tstatus, 200);
  EXPECT_THAT(trace, ::testing::HasSubstr("\"traceEvents\""));
  EXPECT_TRUE(log_.Has("GET /debug/pprof/trace?seconds=1"));
}

TEST_F(ProfilerServer, OneProfileOrTraceAtATime) {
  // The trace and the profiles race to start: each asks again until it got its answer.
  std::thread trace([this] {
    // Starts at 409 so that the loop is entered; any other answer ends it, and the check after it
    // wants 200.
    int got = 409;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (got == 409 && std::chrono::steady_clock::now() < until) {
      got = Get("/debug/pprof/trace?seconds=3").first;
    }
    EXPECT_EQ(got, 200);
  });
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (status != 409 && std::chrono::steady_clock::now() < until) {
    // A 1 s profile is refused with 409 while the 3 s trace runs. That refusal ends the loop and
    // leaves the way free for the trace.
    status = Get("/debug/pprof/profile?seconds=1").first;
  }
  trace.join();
  EXPECT_EQ(status, 409);
}

// Out of line so that the waiting task's stack has a frame of this name, which the test looks for
// in the profile.
__attribute__((noinline)) void WaitWhileTheServerTakesStacks(Channel<int>& ch) {
  (void)ch.Receive(Background());
}

TEST_F(ProfilerServer, NamedProfilesArePprofWithStacksAndTextOnRequest) {
  Channel<int> release;
  Task waiting = StartNamedTask("served-wait", [&] { WaitWhileTheServerTakesStacks(release); });
  // Asked again until the task got to its wait.
  bool ok = false;
  perftools::profiles::Profile p;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto [status, gz] = Get("/debug/pprof/goroutine");
    EXPECT_EQ(status, 200);
    p = fq::test::DecodeProfile(gz, &ok);
    if (!ok || fq::test::SampleNaming(p, "WaitWhileTheServerTakesStacks") >= 0) break;
  }
  // The task is let go before ok is asserted: a fatal check returns from the test, and the task
  // still refers to release.
  ASSERT_TRUE(release.Send(Background(), 1));
  waiting.Join();
  ASSERT_TRUE(ok);
  EXPECT_GE(fq::test::SampleNaming(p, "WaitWhileTheServerTakesStacks"), 0)
      << fq::test::DescribeStacks(p);

  for (std::string type : {"heap", "allocs", "threadcreate", "block", "mutex"}) {
    SCOPED_TRACE(type);
    auto [code, body] = Get("/debug/pprof/" + type);
    EXPECT_EQ(code, 200);
    fq::test::DecodeProfile(body, &ok);
    EXPECT_TRUE(ok);
  }
  EXPECT_THAT(Get("/debug/pprof/goroutine?debug=1").second, ::testing::HasSubstr("(tid "));
  EXPECT_THAT(Get("/debug/pprof/heap?debug=1").second, ::testing::HasSubstr("InUse:"));
  auto [missing, text] = Get("/debug/pprof/nothing");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(text, "Unknown profile: nothing\n");
}

TEST_F(ProfilerServer, SymbolLookUpNamesAKnownFunction) {
  EXPECT_EQ(Get("/debug/pprof/symbol").second, "num_symbols: 1\n");
  const auto address = reinterpret_cast<uintptr_t>(&AFunctionTheSymbolLookUpKnows);
  // Two addresses joined by a plus sign, as the pprof symbol protocol has them; the checks look
  // for the first.
  const std::string query = Sprintf("0x%x+0x1", address);
  auto resp = client_->Post(Background(), base_ + "/debug/pprof/symbol", "text/plain", query);
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = net::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_THAT(*body, ::testing::HasSubstr(Sprintf("0x%x", address)));
  EXPECT_THAT(*body, ::testing::HasSubstr("AFunctionTheSymbolLookUpKnows"));
  EXPECT_EQ(AFunctionTheSymbolLookUpKnows(1), 4);
  // The same through the query.
  EXPECT_THAT(Get("/debug/pprof/symbol?" + query).second,
              ::testing::HasSubstr("AFunctionTheSymbolLookUpKnows"));
}

}  // namespace
}  // namespace fq::agent
