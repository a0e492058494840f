// The graph's archive writer pair: archive items read back by GzipReader, shared pairs and
// their times.
#include "fq/archive/graph/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fixtures.h"
#include "fq/archive/payload.h"
#include "fq/codec/gzip.h"
#include "fq/item/typed.h"

namespace fq::archive::graph {
namespace {

using ::testing::HasSubstr;
using testing::FullRecord;

// Drives the create-or-reuse step for writer pairs and reads back the items that the pairs
// produce. The fixture holds what the pairs share: the logger, clock, item factory, mutex and the
// pair map, which is keyed by path prefix. Each Put routes one record to the pair of its prefix,
// creating it when needed, and a test then takes the pair's data as an item, which also resets the
// writer. Configurations point at the fixture's clock, so they must not outlive it.
struct GraphFixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::mutex mu;
  // Declared after the logger, clock and factory, and therefore destroyed before them.
  Pairs pairs;
  const Value source_map = Value(ValueMap{{"host", Value("host-1")}});

  WriterConfig Config(std::string encoding = "json") {
    WriterConfig c;
    c.Encoding = std::move(encoding);
    c.Compression = "gzip";
    c.HasMetadata = true;
    c.clock = &clock;
    return c;
  }
  Result<std::string> Put(const model::ArchiveLogPayload& p, const std::vector<OrderFn>& funcs,
                          std::string_view format, WriterConfig c) {
    return CreateOrUsePair(log.logger, factory, mu, pairs, c, 4096, format, funcs, p, source_map);
  }
};

TEST(GraphArchiveWriter, PairsShareAPrefixAndFlushAsItems) {
  GraphFixture f;
  const auto funcs = PrepareOrderingFuncs({"Year", "Month", "Day", "Hour", "k8s_namespace"}).Funcs;
  auto a = FullRecord(0);
  // An empty ordering value must not leave a gap in the path, so "no_value" takes its place.
  a.CustomSourceTags.K8sNamespace.clear();
  const WallTime created = f.clock.Now();
  // The time parts stay as placeholders in the key, so records of different hours still share one
  // pair.
  ASSERT_EQ(f.Put(a, funcs, "%s/%s/%s/%s/%s", f.Config()).value_or(""),
            "{YEAR}/{MONTH}/{DAY}/{HOUR}/no_value");
  f.clock.Advance(std::chrono::seconds(40));
  ASSERT_TRUE(f.Put(FullRecord(1, 0), {}, "", f.Config()));  // the default prefix of "prod"
  auto b = a;
  b.Raw = "second line";
  ASSERT_TRUE(f.Put(b, funcs, "%s/%s/%s/%s/%s", f.Config()));
  // Three records but two pairs, because a and b have the same prefix.
  ASSERT_EQ(f.pairs.size(), 2u);
  ASSERT_TRUE(f.pairs.contains("{YEAR}/{MONTH}/{DAY}/{HOUR}/prod"));
  auto& pair = f.pairs.at("{YEAR}/{MONTH}/{DAY}/{HOUR}/no_value");
  // Reuse after 40 seconds moves only the access time. The flush time stays at the pair's
  // creation.
  EXPECT_EQ(pair.LastFlush, created);
  EXPECT_EQ(pair.LastAccess, f.clock.Now());

  auto item = pair.Writer->GetDataAsItemAndReset();
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ((*item)->GetLineCount(), 2);
  EXPECT_EQ((*item)->GetPathPrefix(), "{YEAR}/{MONTH}/{DAY}/{HOUR}/no_value");
  EXPECT_THAT(std::string((*item)->GetMetadata().value_or("")), HasSubstr("\"length\""));
  auto gz = codec::GzipReader::Open((*item)->GetBytes().value_or(""));
  ASSERT_TRUE(gz) << gz.error().message();
  const std::string lines = gz->ReadAll(1 << 20).value_or("");
  EXPECT_THAT(lines, HasSubstr("\"raw\":\"line 0 \\u003cb\\u003e \\u0026 more\""));
  EXPECT_THAT(lines, HasSubstr("\"raw\":\"second line\""));
  // Each record ends with one line break, and breaks inside a JSON string are escaped, so the
  // count equals the number of records.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(pair.Writer->writer().Count(), 0) << "the line count starts again";

  ASSERT_TRUE(f.Put(b, funcs, "%s/%s/%s/%s/%s", f.Config()));
  auto again = pair.Writer->GetDataAsItemAndReset();
  ASSERT_TRUE(again);
  // The same pair is used again after the reset: 1 and not 3 shows that the first two lines are
  // gone.
  EXPECT_EQ((*again)->GetLineCount(), 1);
}

TEST(GraphArchiveWriter, CreationFailureAddsNoPair) {
  GraphFixture f;
  auto r = f.Put(FullRecord(0), {}, "", f.Config("xml"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to create encode/compress writer for archive pair, err: "));
  // A failed creation must leave no entry behind that a later record with the same prefix would
  // find.
  EXPECT_TRUE(f.pairs.empty());
}

TEST(GraphArchiveWriter, ParquetItems) {
  GraphFixture f;
  ASSERT_TRUE(f.Put(FullRecord(0), {}, "", f.Config("parquet")));
  auto item = f.pairs.begin()->second.Writer->GetDataAsItemAndReset();
  ASSERT_TRUE(item) << item.error().message();
  // The Parquet file sits inside an outer gzip stream, which has to be removed first.
  auto gz = codec::GzipReader::Open((*item)->GetBytes().value_or(""));
  ASSERT_TRUE(gz);
  const std::string file = gz->ReadAll(1 << 20).value_or("");
  // Parquet has this marker at both ends. The one at the end follows the footer, so it shows that
  // the file was finished.
  EXPECT_TRUE(file.starts_with("PAR1") && file.ends_with("PAR1"));
}

}  // namespace
}  // namespace fq::archive::graph
