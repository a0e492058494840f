// The lifecycle every registered component type keeps: built from its sample, it starts, starts
// again without effect, reports its health, stops, stops again without effect; a Start that
// fails leaves nothing that a Stop (twice) cannot release. A new type joins by registering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fq/agent/components.h"
#include "fq/base/component.h"
#include "fq/base/context.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;

const ComponentRegistry& Registered() {
  static const ComponentRegistry* registry = [] {
    auto* r = new ComponentRegistry("component");
    auto registered = RegisterAllComponents(*r);
    if (!registered) ADD_FAILURE() << registered.error().message();
    return r;
  }();
  return *registry;
}

ComponentSamples SamplesOf(const std::string& type) {
  auto found = Registered().Find(type);
  if (!found) {
    ADD_FAILURE() << found.error().message();
    return {};
  }
  return **found;
}

void ExpectHealth(Component& component, std::string_view want_status, const char* when) {
  SCOPED_TRACE(when);
  const fq::Health h = component.Health();
  EXPECT_EQ(h.Status, want_status);
  EXPECT_TRUE(h.Metrics.Contains("component")) << "the report names its kind of component";
}

class ComponentContract : public ::testing::TestWithParam<std::string> {
 protected:
  Context Deadline() {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    cancels_.push_back(std::move(cancel));
    return ctx;
  }
  std::vector<CancelFunc> cancels_;
};

TEST_P(ComponentContract, StartStopTwiceAndHealth) {
  const ComponentSamples samples = SamplesOf(GetParam());
  ASSERT_TRUE(samples.minimal) << "every type registers its minimal sample";
  auto made = samples.minimal();
  ASSERT_TRUE(made) << made.error().message();
  Component& c = **made;
  EXPECT_FALSE(c.Name().empty());
  ExpectHealth(c, kHealthNOK, "before start");

  auto started = c.Start(Background());
  ASSERT_TRUE(started) << started.error().message();
  auto again = c.Start(Background());
  EXPECT_TRUE(again) << "a second Start does nothing: " << again.error().message();
  ExpectHealth(c, kHealthOK, "running");

  auto stopped = c.Stop(Deadline());
  EXPECT_TRUE(stopped) << stopped.error().message();
  auto stopped_again = c.Stop(Deadline());
  EXPECT_TRUE(stopped_again) << "a second Stop does nothing: " << stopped_again.error().message();
  ExpectHealth(c, kHealthNOK, "stopped");
}

TEST_P(ComponentContract, StopWithoutStart) {
  const ComponentSamples samples = SamplesOf(GetParam());
  ASSERT_TRUE(samples.minimal);
  auto made = samples.minimal();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE((*made)->Stop(Deadline()));
  EXPECT_TRUE((*made)->Stop(Deadline()));
}

TEST_P(ComponentContract, StopAfterFailedStart) {
  const ComponentSamples samples = SamplesOf(GetParam());
  if (!samples.failing_start) GTEST_SKIP() << GetParam() << " cannot fail to start";
  auto made = samples.failing_start();
  ASSERT_TRUE(made) << made.error().message();
  Component& c = **made;
  auto started = c.Start(Background());
  ASSERT_FALSE(started) << "the failing sample's Start must fail";
  EXPECT_FALSE(started.error().message().empty());
  ExpectHealth(c, kHealthNOK, "after a failed start");
  // A retry may succeed or fail, but the report must agree with what it answered.
  auto retried = c.Start(Background());
  ExpectHealth(c, retried ? kHealthOK : kHealthNOK, "after a second start");
  auto stopped = c.Stop(Deadline());
  EXPECT_TRUE(stopped) << stopped.error().message();
  auto stopped_again = c.Stop(Deadline());
  EXPECT_TRUE(stopped_again) << stopped_again.error().message();
}

// The types the pipeline builds on are all there (later types only add to the list).
TEST(ComponentRegistry, HoldsTheFoundationTypes) {
  EXPECT_THAT(Registered().Names(),
              ::testing::IsSupersetOf(
                  {"event_bus", "expiring_cache", "http_client", "http_server", "stats_server"}));
}

TEST(ComponentRegistry, RegisteringAModuleTwiceIsAnError) {
  ComponentRegistry twice("component");
  ASSERT_TRUE(RegisterAllComponents(twice));
  auto again = RegisterAllComponents(twice);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("is already registered"));
}

std::vector<std::string> TypeNames() { return Registered().Names(); }

INSTANTIATE_TEST_SUITE_P(Registered, ComponentContract, ::testing::ValuesIn(TypeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace fq::agent
