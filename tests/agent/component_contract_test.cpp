// The lifecycle every registered type keeps, the agent's components and every node type of the
// graph's registry (inputs, processors, buffers, outputs, incoming statistics): built from its
// sample, it starts, starts again without effect, reports its health, stops, stops again
// without effect; a Start that fails leaves nothing that a Stop (twice) cannot release. A node
// reports its traffic under its own type. A new type joins by registering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/value.h"
#include "samples/samples.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;

const ComponentRegistry& Registered() {
  static const ComponentRegistry* registry = [] {
    auto* r = new ComponentRegistry("component");
    auto registered = test::RegisterAllSamples(*r);
    if (!registered) ADD_FAILURE() << registered.error().message();
    return r;
  }();
  return *registry;
}

const ComponentRegistry& Nodes() {
  static const ComponentRegistry* registry = [] {
    auto* r = new ComponentRegistry("node");
    auto registered = graph::RegisterNodeSamples(*r);
    if (!registered) ADD_FAILURE() << registered.error().message();
    return r;
  }();
  return *registry;
}

// A type of one of the tables.
struct Subject {
  const ComponentRegistry* table;
  std::string type;
  // A node names its own type as its "component".
  bool node = false;
};

void PrintTo(const Subject& s, std::ostream* os) { *os << s.type; }

ComponentSamples SamplesOf(const Subject& subject) {
  auto found = subject.table->Find(subject.type);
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

class ComponentContract : public ::testing::TestWithParam<Subject> {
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
  if (GetParam().node) {
    const fq::Health h = c.Health();
    const Value* component = h.Metrics.Find("component");
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(*component, Value(GetParam().type)) << "a node reports under its own type";
  }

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
  if (!samples.failing_start) GTEST_SKIP() << GetParam().type << " cannot fail to start";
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
  ASSERT_TRUE(test::RegisterAllSamples(twice));
  auto again = test::RegisterAllSamples(twice);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("is already registered"));
}

// Node types the engine inserts itself are walked too.
TEST(ComponentRegistry, HoldsEveryNodeKind) {
  EXPECT_THAT(Nodes().Names(), ::testing::IsSupersetOf({"file_input", "mask", "item_buffered",
                                                        "incoming_stats_processor", "tcp_output"}));
}

std::vector<Subject> SubjectsOf(const ComponentRegistry& table, bool node) {
  std::vector<Subject> subjects;
  for (auto& type : table.Names()) subjects.push_back({&table, std::move(type), node});
  return subjects;
}

std::string TypeOf(const ::testing::TestParamInfo<Subject>& info) { return info.param.type; }

INSTANTIATE_TEST_SUITE_P(Registered, ComponentContract,
                         ::testing::ValuesIn(SubjectsOf(Registered(), false)), TypeOf);
INSTANTIATE_TEST_SUITE_P(Nodes, ComponentContract, ::testing::ValuesIn(SubjectsOf(Nodes(), true)),
                         TypeOf);

}  // namespace
}  // namespace fq::agent
