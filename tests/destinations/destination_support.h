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

}  // namespace fq::destinations::testing
