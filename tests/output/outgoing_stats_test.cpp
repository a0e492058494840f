/*
 * Checks how a streamer's byte and line counters become metric observations and where those are
 * pushed. A payload is taken from the accumulator, which is reset by that, or filled in by hand,
 * and PushOutgoingMetrics turns it into groups in a fixed order: bytes, raw bytes, lines. Its last
 * argument chooses the receiver, the backend for true and the destination's push function for
 * false. The middle one marks the final push, whose failure is not logged.
 */
#include "fq/output/outgoing_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"

namespace fq::output {
namespace {

// Declare the fixture before the manager it makes and keep it in place: the push function holds a
// pointer to the fixture.
struct OutgoingStatsFixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<test::ObservationPusher> backend = std::make_shared<test::ObservationPusher>();
  std::vector<std::shared_ptr<model::Observations>> destination;
  // Read at each push, not when the manager is made, so a test can switch it at any time.
  bool fail_destination = false;
  OutgoingStatsManager Make(bool with_push = true) {
    model::BatchPushFn push;
    if (with_push) {
      push = [this](const std::shared_ptr<model::Observations>& b) -> Result<void> {
        // Recorded before the failure is returned, so a refused batch is listed too.
        destination.push_back(b);
        if (fail_destination) return Errorf("destination down");
        return Ok();
      };
    }
    return OutgoingStatsManager(log.logger, "tag", "h1", "DataDog-Streamer-dd", "dd", "DataDog",
                                push, backend, clock);
  }
};

TEST(OutgoingStats, PayloadSumsPerDataTypeAndResetsTheAccumulator) {
  model::StreamStats acc;
  acc.NumBytes = 10;
  acc.NumLines = 2;
  auto a = std::make_shared<model::StreamStats>();
  a->NumBytes = 3;
  auto b = std::make_shared<model::StreamStats>();
  b->NumBytes = 4;
  // Both sources share the data type "log", so their 3 and 4 bytes add up to 7. The payload's
  // total of 10 comes from NumBytes and not from this split.
  acc.GranularStats[{"src1", "log"}] = a;
  acc.GranularStats[{"src2", "log"}] = b;
  auto p = ResetStatsAndGeneratePayload(acc);
  EXPECT_EQ(p.Bytes, 10);
  EXPECT_EQ(p.Lines, 2);
  EXPECT_EQ(p.BytesPerDataSet["log"], 7);
  // The accumulator is cleared in place, so the next payload counts only what arrives after this
  // one.
  EXPECT_EQ(acc.NumBytes, 0);
  EXPECT_TRUE(acc.GranularStats.empty());
}

TEST(OutgoingStats, GroupsPerDataTypeAndNothingForAnEmptyPayload) {
  OutgoingStatsFixture f;
  auto m = f.Make();
  // An empty payload sends no batch at all, not a batch without groups.
  m.PushOutgoingMetrics({}, false, true);
  EXPECT_TRUE(f.backend->Batches().empty());

  model::OutgoingStatsPayload p;
  p.Bytes = 100;
  // The split adds up to the 100 in Bytes. With a split present the total gets no group of its
  // own, or the same bytes would be reported twice.
  p.BytesPerDataSet = {{"alert", 40}, {"metric", 60}};
  p.Lines = 5;
  m.PushOutgoingMetrics(p, false, true);
  const auto batches = f.backend->Batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& groups = batches[0].Groups;
  ASSERT_EQ(groups.size(), 3u) << "two bytes groups by data type, one lines group";
  EXPECT_EQ(groups[0]->Attributes->Name, "outgoing_bytes.sum");
  EXPECT_EQ(groups[0]->Attributes->CustomTags.at("data_type"), "alert");
  EXPECT_EQ(groups[0]->Attributes->CustomTags.at("target"), "DataDog");
  EXPECT_EQ(groups[0]->Attributes->Source, "tag|stat|h1|streamer|-");
  EXPECT_EQ(groups[1]->Attributes->CustomTags.at("data_type"), "metric");
  EXPECT_EQ(groups[2]->Attributes->Name, "outgoing_lines.count");
  // Lines are counted for the streamer as a whole, so their group carries no data type.
  EXPECT_FALSE(groups[2]->Attributes->CustomTags.contains("data_type"));
  EXPECT_EQ(*groups[2]->Observations[0]->FloatValue, 5);
}

// Each group's trace line shows the whole attribute record it is reported with.
TEST(OutgoingStats, TraceLinesShowTheAttributeRecord) {
  test::CaptureLogger log({.trace = true});
  FakeClock clock;
  // No destination push function is needed here, because the metrics go to the backend.
  OutgoingStatsManager m(log.logger, "tag", "h1", "DataDog-Streamer-dd", "dd", "DataDog", nullptr,
                         std::make_shared<test::ObservationPusher>(), clock);
  model::OutgoingStatsPayload p;
  // Bytes stays zero, yet the 40 is reported: the bytes groups come from the split.
  p.BytesPerDataSet = {{"log", 40}};
  p.RawBytes = 7;
  p.Lines = 2;
  m.PushOutgoingMetrics(p, false, true);
  EXPECT_THAT(
      log.Messages(),
      ::testing::ElementsAre(
          "Streamer DataDog-Streamer-dd reporting outgoing_bytes.sum: 40.00, outgoing bytes metric "
          "attribute: {outgoing_bytes.sum tag|stat|h1|streamer|- fq_internal fq_streamer sum   "
          "map[data_type:log integrationName:dd target:DataDog] }",
          "Streamer DataDog-Streamer-dd reporting outgoing_raw_bytes.sum: 7.00, outgoing bytes "
          "metric attribute: {outgoing_raw_bytes.sum tag|stat|h1|streamer|- fq_internal "
          "fq_streamer sum   map[integrationName:dd target:DataDog] }",
          "Streamer DataDog-Streamer-dd reporting outgoing_lines.count: 2.00, outgoing bytes "
          "metric attribute: {outgoing_lines.count tag|stat|h1|streamer|- fq_internal fq_streamer "
          "count   map[integrationName:dd target:DataDog] }"));
}

TEST(OutgoingStats, DestinationSideNeedsAPushFunctionAndFinalFailuresAreQuiet) {
  OutgoingStatsFixture f;
  model::OutgoingStatsPayload p;
  p.Bytes = 1;
  auto without = f.Make(false);
  // Without a push function the call simply does nothing.
  without.PushOutgoingMetrics(p, false, false);
  EXPECT_TRUE(f.destination.empty());

  f.fail_destination = true;
  auto with = f.Make();
  // The final push comes first because the log keeps its lines: after the ordinary push below, the
  // message would be there and its absence could no longer be checked.
  with.PushOutgoingMetrics(p, true, false);
  EXPECT_FALSE(f.log.Has("Failed to send outgoing_bytes metric to original pusher"));
  with.PushOutgoingMetrics(p, false, false);
  EXPECT_TRUE(
      f.log.Has("Failed to send outgoing_bytes metric to original pusher, err: destination down"));
}

}  // namespace
}  // namespace fq::output
