// The agent's own profiles: what a capture holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/support.h"
#include "fq/backend/selfprofile/profile.h"
#include "support/capture_logger.h"

namespace fq::backend {
namespace {

std::vector<std::string> SampleTypes(const perftools::profiles::Profile& p) {
  std::vector<std::string> out;
  for (const auto& t : p.sample_type()) out.push_back(p.string_table(t.type()));
  return out;
}

TEST(SelfProfile, CapturesAreGzipProfilesOfTheirType) {
  fq::test::CaptureLogger log;
  auto heap = selfprofile::CaptureProfile(Background(), log, "heap");
  ASSERT_TRUE(heap) << heap.error().message();
  auto hp = test::DecodeProfile(*heap);
  EXPECT_EQ(SampleTypes(hp), (std::vector<std::string>{"alloc_objects", "alloc_space",
                                                       "inuse_objects", "inuse_space"}));
  ASSERT_EQ(hp.sample_size(), 1);
  EXPECT_GT(hp.sample(0).value(3), 0);
  EXPECT_GT(hp.time_nanos(), 0);

  auto threads = selfprofile::CaptureProfile(Background(), log, "threadcreate");
  ASSERT_TRUE(threads);
  auto tp = test::DecodeProfile(*threads);
  ASSERT_EQ(tp.sample_size(), 1);
  EXPECT_GE(tp.sample(0).value(0), 1);

  auto mutex = selfprofile::CaptureProfile(Background(), log, "mutex");
  ASSERT_TRUE(mutex);
  EXPECT_EQ(SampleTypes(test::DecodeProfile(*mutex)),
            (std::vector<std::string>{"contentions", "delay"}));

  auto bad = selfprofile::CaptureProfile(Background(), log, "wall");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported profile type: wall");
  auto cpu = selfprofile::CaptureProfile(Background(), log, "cpu");
  ASSERT_FALSE(cpu);
  auto trace = selfprofile::CaptureProfile(Background(), log, "trace");
  ASSERT_FALSE(trace);
  EXPECT_EQ(trace.error().message(), "unknown profile 'trace'");
  EXPECT_TRUE(selfprofile::KnownType("trace"));
  EXPECT_FALSE(selfprofile::AllowedInSetting("trace"));
}

}  // namespace
}  // namespace fq::backend
