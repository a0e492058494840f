// Batches, groups and pushers for the destination tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "destinations/capture_server.h"
#include "fq/destinations/frame/frame.h"
#include "fq/model/features.h"
#include "output/output_test_support.h"
#include "support/started.h"

namespace fq::destinations::testing {

using namespace std::chrono_literals;

// 2024-01-02T03:04:05.678Z
inline constexpr int64_t kTimeNanos = 1'704'164'645'678'000'000;

inline model::Observation Line(std::string s, int64_t ts = kTimeNanos) {
  model::Observation o;
  o.StringValue = std::move(s);
  o.Timestamp = ts;
  return o;
}

inline model::Observation Metric(double v, int64_t ts = kTimeNanos) {
  model::Observation o;
  o.FloatValue = v;
  o.Timestamp = ts;
  return o;
}

inline std::shared_ptr<model::ObservationGroup> Group(std::string log_type, std::string name,
                                                      std::vector<model::Observation> obs) {
  auto g = std::make_shared<model::ObservationGroup>();
  g->Attributes = std::make_shared<model::ObservationAttributes>();
  g->Attributes->LogType = std::move(log_type);
  g->Attributes->Name = std::move(name);
  g->Attributes->SourceType = "File";
  g->Attributes->SourceName = "/var/log/app.log";
  for (auto& o : obs) g->Observations.push_back(std::make_shared<model::Observation>(o));
  return g;
}

inline model::Observations Batch(std::vector<std::shared_ptr<model::ObservationGroup>> groups,
                                 model::PushOptions options = {}) {
  model::Observations b;
  b.Groups = std::move(groups);
  b.PushOptions = options;
  return b;
}

// Sends run in the caller's task, so a push returns the send's outcome.
inline model::PushOptions Sync() {
  model::PushOptions o;
  o.SyncMode = true;
  return o;
}

inline model::Features FeaturesOf(std::string_view text) {
  auto f = model::NewFeatures(text);
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? *f : model::Features();
}

// The run of one test: a fake run, its view, and a receiver.
struct TestRun {
  model::testing::FakeRun run;
  frame::View view = [this] {
    frame::View v;
    v.output = output::testing::RuntimeFrom(run);
    return v;
  }();
  test::CaptureServer server;
};

// Converts `batch` with `p` and sends its first request under a context that is already done,
// to a receiver that answers it with a 503 and what follows with a 200: a send that keeps to
// the context it is given (so that a stop can cut it short) fails without trying again (the
// attempt a client's own time-out bounds may still go out); one on a context of its own would
// try again and succeed.
template <class P>
void ExpectSendsKeepToTheirContext(P& p, const model::Observations& batch,
                                   test::CaptureServer& server) {
  auto converted = p.Convert(batch, batch.PushOptions);
  ASSERT_TRUE(converted) << converted.error().message();
  ASSERT_FALSE(converted->empty());
  auto [done, cancel] = WithCancel(Background());
  cancel();
  server.Script({503});
  const size_t before = server.Count();
  EXPECT_FALSE(p.Send(done, converted->front().Payload).ok());
  EXPECT_LE(server.Count() - before, 1u) << "not tried again";
}

}  // namespace fq::destinations::testing
