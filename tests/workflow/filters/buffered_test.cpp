// The buffered trace processor: judging, sampling, the deadline from a trace's last line, the
// bounds and the stop sequence against heads that take lines and one that never returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

using namespace std::chrono_literals;

// Counts the calls that have left Add; it outlives the head for a caller still returning.
class Returns {
 public:
  void Count() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, Duration timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Keeps what the processor hands back; `blocked` makes Add wait until released.
class RecordingHead final : public ptypes::LogPipeHead {
 public:
  explicit RecordingHead(bool blocked = false) : blocked_(blocked) {}
  void Add(ptypes::LogPtr log) override {
    auto returns = returns_;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !blocked_; });
      got_.push_back(std::move(log));
      cv_.notify_all();
    }
    returns->Count();
  }
  std::shared_ptr<Returns> returns() const { return returns_; }
  int Position() const override { return 2; }
  Context RunContext() const override { return Background(); }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  bool WaitFor(size_t n, Duration timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> Raws() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : got_) out.push_back(Raw(*l));
    return out;
  }
  std::vector<ptypes::LogPtr> Take() {
    std::lock_guard lock(mu_);
    return std::move(got_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_;
  std::vector<ptypes::LogPtr> got_;
  std::shared_ptr<Returns> returns_ = std::make_shared<Returns>();
};

model::BufferedTraceProcessorDef Def(std::string failure = "ERROR", double rate = 0) {
  model::BufferedTraceProcessorDef def;
  def.TraceIDPattern = Regex::MustCompile(R"(trace=(\w*))");
  def.FailurePattern = Regex::MustCompile(failure);
  def.LatencyPattern = Regex::MustCompile(R"(took=\s*([\d.]+)ms)");
  def.LatencyThreshold = 100;
  def.SuccessSampleRate = rate;
  def.TraceDeadline = 5s;
  return def;
}

int64_t Int(const fq::Health& h, std::string_view key) {
  const Value* v = h.Metrics.Find(key);
  return v && v->AsInt64() ? *v->AsInt64() : -1;
}

// Waits until the listen task filed `n` lines (it runs on its own task).
void WaitFiled(ptypes::LogProcessor& p, int64_t n) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       Int(p.Health(), "incoming_event_count") < n && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(Int(p.Health(), "incoming_event_count"), n);
}

TEST(WorkflowBufferedTrace, JudgesEachTraceAsAWhole) {
  struct Case {
    std::string name;
    std::string failure;
    double rate;
    std::vector<std::string> lines;
    std::vector<std::string> forwarded;
    int64_t failed, slow, ok, sampled, misses;
  } cases[] = {
      {"failed trace passes whole, in order", "ERROR", 0,
       {"trace=a x", "trace=b y", "trace=a ERROR"}, {"trace=a x", "trace=a ERROR"}, 1, 0, 1, 0,
       0},
      // The first decisive line wins: slow before failed is slow.
      {"slow before failed", "ERROR", 0,
       {"trace=a took=150ms", "trace=a ERROR"}, {"trace=a took=150ms", "trace=a ERROR"}, 0, 1,
       0, 0, 0},
      {"latency equal to the threshold is not slow", "ERROR", 0,
       {"trace=a took= 100ms", "trace=a took=abcms"}, {}, 0, 0, 1, 0, 0},
      {"rate 1 keeps every successful trace", "ERROR", 1, {"trace=a", "trace=b"},
       {"trace=a", "trace=b"}, 0, 0, 2, 2, 0},
      // An omitted failure pattern is the empty expression, which matches every line.
      {"empty failure pattern", "", 0, {"trace=a"}, {"trace=a"}, 1, 0, 0, 0, 0},
      {"lines without a trace id are misses", "ERROR", 1,
       {"", "no id here", "trace= empty id", "trace=c"}, {"trace=c"}, 0, 0, 1, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto p = NewBufferedTraceProcessor(env.Rt(), "pipe-f", Def(c.failure, c.rate));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "pipe-f-buffered-trace-processor");
    RecordingHead head;
    ASSERT_TRUE((*p)->Start(head));
    for (const auto& l : c.lines) {
      auto line = Line(l);
      auto r = (*p)->Process(line);
      EXPECT_TRUE(r.StopProcessing);
      EXPECT_FALSE(r.Error);
    }
    // Stop judges every open trace, whatever its deadline, before it returns.
    ASSERT_TRUE((*p)->Stop(Background()));
    auto got = head.Raws();
    std::sort(got.begin(), got.end());
    auto want = c.forwarded;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (auto& l : head.Take()) EXPECT_EQ(l->Metadata->at("trace-passed"), "1");
    auto h = (*p)->Health();
    EXPECT_EQ(Int(h, "failure_trace_count"), c.failed);
    EXPECT_EQ(Int(h, "high_latency_trace_count"), c.slow);
    EXPECT_EQ(Int(h, "successful_trace_count"), c.ok);
    EXPECT_EQ(Int(h, "sampled_successful_trace_count"), c.sampled);
    EXPECT_EQ(Int(h, "outgoing_event_count"), static_cast<int64_t>(c.forwarded.size()));
    EXPECT_EQ(Int(h, "incoming_event_count"),
              static_cast<int64_t>(c.lines.size()) - c.misses);
  }
}

TEST(WorkflowBufferedTrace, AForwardedLineContinuesAndAStoppedOneIsRefused) {
  Env env;
  auto p = NewBufferedTraceProcessor(env.Rt(), "p", Def());
  ASSERT_TRUE(p);
  RecordingHead head;
  ASSERT_TRUE((*p)->Start(head));
  auto passed = Line("trace=a");
  passed.Metadata = model::StringMap{{"trace-passed", "1"}};
  EXPECT_FALSE((*p)->Process(passed).StopProcessing);
  ASSERT_TRUE((*p)->Stop(Background()));
  auto late = Line("trace=a");
  auto r = (*p)->Process(late);
  EXPECT_TRUE(r.StopProcessing);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "pusher is not in running state");
  EXPECT_EQ(Int((*p)->Health(), "incoming_event_count"), 0);
}

TEST(WorkflowBufferedTrace, ATraceIsJudgedTheDeadlineAfterItsLastLine) {
  Env env;
  auto p = NewBufferedTraceProcessor(env.Rt(), "p", Def());
  ASSERT_TRUE(p);
  RecordingHead head;
  ASSERT_TRUE((*p)->Start(head));
  ASSERT_TRUE(env.clock.WaitForArmed(1));  // the cache's sweep
  for (int i = 0; i < 3; ++i) {
    auto line = Line(i == 2 ? "trace=a ERROR" : "trace=a");
    (*p)->Process(line);
    WaitFiled(**p, i + 1);
    env.clock.Advance(1s);
  }
  // 4 s after the third line: still open.
  env.clock.Advance(3s);
  EXPECT_TRUE(head.Raws().empty());
  env.clock.Advance(2s);
  ASSERT_TRUE(head.WaitFor(3));
  EXPECT_EQ(head.Raws(), (std::vector<std::string>{"trace=a", "trace=a", "trace=a ERROR"}));
  ASSERT_TRUE((*p)->Stop(Background()));
}

TEST(WorkflowBufferedTrace, StopReturnsByItsDeadlineAgainstAHeadThatNeverTakesALine) {
  Env env;
  auto p = NewBufferedTraceProcessor(env.Rt(), "p", Def("ERROR"));
  ASSERT_TRUE(p);
  auto owned = std::make_unique<RecordingHead>(/*blocked=*/true);
  auto& head = *owned;
  ASSERT_TRUE((*p)->Start(head));
  for (int i = 0; i < 50; ++i) {
    auto line = Line(Sprintf("trace=t%d ERROR", i));
    (*p)->Process(line);
  }
  auto [deadline, cancel] = WithTimeout(Background(), 300ms);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->Stop(deadline));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  cancel();
  auto h = (*p)->Health();
  // One line is inside the head; the rest were given up and counted.
  EXPECT_EQ(Int(h, "outgoing_event_count"), 1);
  EXPECT_EQ(Int(h, "unforwarded_at_stop_count"), 49);
  head.Release();
  ASSERT_TRUE(head.WaitFor(1));
  // The task the processor gave up on may still be returning from Add: the head goes after.
  ASSERT_TRUE(head.returns()->WaitFor(1));
  p->reset();  // the processor goes; the detached task ends on its own state
  owned.reset();
}

}  // namespace
}  // namespace fq::workflow::filters::test
