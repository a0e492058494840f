// The announcers that tell the aggregator of a processor's sources, over the aggregator client.
#include "fq/holders/aggregator_views.h"

#include <gtest/gtest.h>

#include "aggregator.pb.h"
#include "workflow/rules/fake_aggregator.h"

namespace fq::holders {
namespace {

// Runs the two announcers against a fake client that records what it is sent, then reads the
// recorded messages back. Adds and removals land in separate lists, so the watcher's add is
// added_defs[1] although it is the third call made.
TEST(AggregatorViews, DetectedAndWatchedSourcesReachTheAggregatorClient) {
  auto client = std::make_shared<workflow::rules::test::FakeAggregator>();
  model::SourceDef source;
  source.Type = "Docker";
  source.ContainerID = "c1";
  model::TagsData tags;
  tags.Add("logicalSource", "docker/c1", "source");
  auto parent = std::make_shared<const model::SourceDef>(source);

  auto detection = NewDetectionAnnouncer(client);
  ASSERT_TRUE(detection->AddPipelineDef(Context(), {"h1", source, "wf", tags, tags, parent}));
  // No logical tags and a null parent: the message must then leave the parent source unset, not
  // send an empty one.
  ASSERT_TRUE(detection->RemovePipelineDef(Context(), {"h1", source, "wf", tags, {}, nullptr}));
  auto watcher = NewWatcherAnnouncer(client);
  // The logical tags differ from the first add's, so the two recorded adds can be told apart.
  ASSERT_TRUE(watcher->AddPipelineDef(Context(), {"h2", source, "wf2", tags, {{"k", "v"}}}));

  ASSERT_EQ(client->added_defs.size(), 2u);
  const auto& add = client->added_defs[0];
  EXPECT_EQ(add.host(), "h1");
  EXPECT_EQ(add.workflow(), "wf");
  EXPECT_EQ(add.source().container_id(), "c1");
  EXPECT_TRUE(add.has_parent_source());
  EXPECT_EQ(add.logical_source_tags().at("logicalSource"), "docker/c1");
  EXPECT_EQ(client->added_defs[1].logical_source_tags().at("k"), "v");
  ASSERT_EQ(client->removed_defs.size(), 1u);
  EXPECT_FALSE(client->removed_defs[0].has_parent_source());
  EXPECT_EQ(client->removed_defs[0].workflow(), "wf");
}

}  // namespace
}  // namespace fq::holders
