/*
 * Runs a clusterer against the store of a real workflow engine, not a fake, and reads the result
 * back through the store's provider interface. Lines go in through Process, the clusterer hands
 * samples to the store, and a helper flattens the stored clusters into a map of pattern to sample
 * count. The map is compared once while the clusterer runs and once after Stop, which has to leave
 * nothing behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/rules/rules.h"
#include "fq/workflow/store/provider.h"
#include "workflow/fixture.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each pattern of the store's sources with the number of its samples.
std::map<std::string, size_t> StoredPatterns(store::Provider& s) {
  std::map<std::string, size_t> out;
  for (const auto& source : s.ExpvarClusters()) {
    for (const auto& bucket : source->Clusters) {
      for (const auto& c : bucket) {
        // Both the slot and its Data may be null. A cluster without a sample buffer is still
        // listed, with count 0.
        if (c && c->Data) out[c->Data->Pattern] = c->Samples ? c->Samples->Read().size() : 0;
      }
    }
  }
  return out;
}

TEST(Clusterer, SamplesReachTheWorkflowStore) {
  wftest::Engine engine;
  auto wf = engine.Workflow("wf");
  // The cast gives null when the workflow's store is of another type, and the assertion then ends
  // the test before any use.
  auto stored = std::dynamic_pointer_cast<store::Provider>(wf->Store);
  ASSERT_TRUE(stored);
  Env env;
  model::ClusterDef def;
  def.SourceDef.Tag = "src";
  def.SourceDef.Type = "file";
  def.SourceDef.Path = "/var/log/app.log";
  auto rule = std::make_shared<model::ClusterRule>();
  rule->Name = "patterns";
  rule->LoadFrequency = 10s;
  rule->TopLimit = 10;
  rule->SampleSize = 5;
  def.Rule = rule;
  auto c = NewClusterer(env.Static(), "wf-src", {.provider = wf->Store, .def = def});
  ASSERT_TRUE(c);
  frame::NoOpHead head;
  ASSERT_TRUE((*c)->Start(head));
  for (const char* text : {"user 1 logged in", "user 2 logged in", "disk full on node"}) {
    auto line = Raw(text);
    EXPECT_FALSE((*c)->Process(line).StopProcessing);
  }
  // The two login lines differ in one token and share a pattern with 2 samples; the disk line
  // stays literal with 1.
  EXPECT_THAT(StoredPatterns(*stored),
              UnorderedElementsAre(std::pair<const std::string, size_t>{"user * logged in", 2},
                                   std::pair<const std::string, size_t>{"disk full on node", 1}));
  ASSERT_TRUE((*c)->Stop(Background()));
  EXPECT_THAT(StoredPatterns(*stored), IsEmpty());
}

}  // namespace
}  // namespace fq::workflow::rules::test
