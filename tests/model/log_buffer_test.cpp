/*
 * Checks the log buffer by writing records with known sizes and timestamps and comparing what Read
 * returns with what Stats counts. Rec builds the records and Ids reduces a read to its source
 * names, so the expected results are plain lists in oldest-first order. Later tests cover the
 * pooled and no-op variants of the buffer, then the Message and Log types themselves: size, text
 * form and copying.
 */
#include "fq/model/log_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::model {
namespace {

using ::testing::ElementsAreArray;

// The default timestamp of 0 is the Unix epoch, which an age limit would treat as expired. The
// tests that rely on the default build their buffers without an age limit.
std::shared_ptr<Log> Rec(std::string id, uint64_t size, int64_t ts = 0) {
  auto l = std::make_shared<Log>();
  l->SourceID = std::move(id);
  l->OriginalByteSize = size;
  l->Timestamp = ts;
  return l;
}

std::vector<std::string> Ids(const std::vector<std::shared_ptr<Log>>& logs) {
  std::vector<std::string> ids;
  for (const auto& l : logs) ids.push_back(l->SourceID);
  return ids;
}

TEST(LogBuffer, KeepsTheNewestWithinCountBytesAndAge) {
  FakeClock clock;
  // Log timestamps are nanoseconds since the epoch. They come from the same fake clock that the
  // buffer gets below, so a record two minutes old is past the one-minute limit however slowly the
  // test runs.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const int64_t two_min_ago = now - std::chrono::nanoseconds(std::chrono::minutes(2)).count();
  struct Write {
    std::string id;
    uint64_t size;
    int64_t ts;
  };
  struct Case {
    std::string_view name;
    int64_t capacity;
    std::optional<Size> bytes;
    std::optional<Duration> age;
    std::vector<Write> writes;
    std::vector<std::string> want;
    // The sum over the records that stay, not over all writes: for the first case 20 + 30 + 40 =
    // 90.
    uint64_t want_bytes;
  };
  // Limits take effect from the oldest end. With 60 + 60 = 120 bytes against 100, A goes and 60
  // remain; a single record of 150 has nothing older to give up, so it goes itself. The age check
  // stops at the first record young enough, which is why an old record behind a newer one
  // survives.
  const Case cases[] = {
      {"capacity 3 after A..D",
       3,
       std::nullopt,
       std::nullopt,
       {{"A", 10, now}, {"B", 20, now}, {"C", 30, now}, {"D", 40, now}},
       {"B", "C", "D"},
       90},
      {"byte limit 100 with 60-byte records",
       10,
       Size(100),
       std::nullopt,
       {{"A", 60, now}, {"B", 60, now}},
       {"B"},
       60},
      {"a record over the byte limit removes itself",
       10,
       Size(100),
       std::nullopt,
       {{"X", 150, now}},
       {},
       0},
      {"zero byte limit is none",
       10,
       Size(0),
       std::nullopt,
       {{"A", 600, now}, {"B", 600, now}},
       {"A", "B"},
       1200},
      {"age limit drops old records from the oldest end",
       10,
       std::nullopt,
       std::chrono::minutes(1),
       {{"old", 1, two_min_ago}, {"new", 1, now}},
       {"new"},
       1},
      {"an old record behind a newer one stays",
       10,
       std::nullopt,
       std::chrono::minutes(1),
       {{"new", 1, now}, {"old", 1, two_min_ago}},
       {"new", "old"},
       2},
      {"an old record into an empty buffer goes at once",
       10,
       std::nullopt,
       std::chrono::minutes(1),
       {{"old", 1, two_min_ago}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = NewLogBuffer(c.capacity, c.bytes, c.age, {WithClock(clock)});
    for (const auto& w : c.writes) buf->Write(Rec(w.id, w.size, w.ts));
    EXPECT_THAT(Ids(buf->Read()), ElementsAreArray(c.want));
    auto stats = buf->Stats();
    EXPECT_EQ(stats.LogSize, c.want.size());
    EXPECT_EQ(stats.ByteSize, c.want_bytes);
  }
}

TEST(LogBuffer, ReadAndResetEmptiesTheBuffer) {
  auto buf = NewLogBuffer(3, std::nullopt, std::nullopt);
  buf->Write(Rec("A", 5));
  buf->Write(Rec("B", 5));
  // A plain Read must leave the contents in place, or the ReadAndReset that follows would come
  // back empty.
  EXPECT_THAT(Ids(buf->Read()), ElementsAreArray({"A", "B"}));
  EXPECT_THAT(Ids(buf->ReadAndReset()), ElementsAreArray({"A", "B"}));
  EXPECT_EQ(buf->Stats().LogSize, 0u);
  EXPECT_EQ(buf->Stats().ByteSize, 0u);
  EXPECT_TRUE(buf->Read().empty());
  // The ring works again from a clean start.
  for (const char* id : {"C", "D", "E", "F"}) buf->Write(Rec(id, 1));
  // Four writes into three slots push out C, which shows that the reset also restored the write
  // position.
  EXPECT_THAT(Ids(buf->Read()), ElementsAreArray({"D", "E", "F"}));
  buf->Reset();
  EXPECT_TRUE(buf->Read().empty());
}

TEST(LogBuffer, PooledRecordsAreCopiedOnWrite) {
  auto buf = NewLogBuffer(2, std::nullopt, std::nullopt, {WithLogObjectPool(true)});
  auto rec = Rec("first", 1);
  buf->Write(rec);
  rec->SourceID = "reused";  // the caller recycles its record
  EXPECT_THAT(Ids(buf->Read()), ElementsAreArray({"first"}));

  auto plain = NewLogBuffer(2, std::nullopt, std::nullopt);
  plain->Write(rec);
  // This compares shared pointers, not contents: without the pool option the buffer hands back the
  // very object that was written.
  EXPECT_EQ(plain->Read().front(), rec);
}

TEST(LogBuffer, CapacityZeroGivesTheSharedNoOpBuffer) {
  // Zero and negative capacities lead to the same shared object, and the byte limit passed here
  // makes no difference.
  auto a = NewLogBuffer(0, Size(100), std::nullopt);
  auto b = NewLogBuffer(-1, std::nullopt, std::nullopt);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, NoOpLogBuffer());
  for (int i = 0; i < 5; ++i) a->Write(Rec("x", 10));
  EXPECT_EQ(a->Stats().LogSize, 0u);
  EXPECT_EQ(a->Stats().ByteSize, 0u);
  EXPECT_TRUE(a->Read().empty());
  EXPECT_TRUE(a->ReadAndReset().empty());
}

TEST(Message, Size) {
  Message m;
  m.Data.assign(12, 'x');
  EXPECT_EQ(m.Size(), 12u);
  m.CustomSize = 40;
  EXPECT_EQ(m.Size(), 40u);
  // A positive CustomSize replaces the data length; a negative one is ignored, so the 12 data
  // bytes count again.
  m.CustomSize = -3;
  EXPECT_EQ(m.Size(), 12u);
}

TEST(Log, StringQuotesAndPrintsMaps) {
  Log l;
  l.SourceID = "src \"1\"";
  std::string raw = "line\twith tab";
  l.RawData.assign(raw.begin(), raw.end());
  // The keys are given as b, a but print as a, b. Metadata is never set and still prints as an
  // empty map.
  l.Fields = StringMap{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(l.String(),
            "SourceID=\"src \\\"1\\\"\",RawData=\"line\\twith tab\",Fields=map[a:1 b:2],"
            "Metadata=map[]");
}

// Counts the calls that reach it, so a test can tell which logs still carry a recycler.
struct CountingRecycler final : LogRecycler {
  void Recycle(Log&) override { ++recycled; }
  int recycled = 0;
};

TEST(Log, CopiesResetProcessorStateAndKeepAbsentMaps) {
  CountingRecycler recycler;
  Log l;
  l.SourceID = "s";
  l.RawData = {'a', 'b'};
  l.Fields = StringMap{{"k", "v"}};
  l.LastProcessorIndex = 4;
  l.CleanupFn = &recycler;
  l.LogLevelKey = "level";
  l.OriginalByteSize = 2;

  Log c = l.Copy();
  EXPECT_EQ(c.LastProcessorIndex, 0);
  EXPECT_FALSE(c.CleanupFn);
  EXPECT_EQ(c.RawData, l.RawData);
  EXPECT_EQ(c.Fields, l.Fields);
  EXPECT_FALSE(c.Metadata.has_value());
  EXPECT_EQ(c.LogLevelKey, "level");

  Log d = l.CopyWithRawData({'z'});
  EXPECT_EQ(d.RawData, std::vector<uint8_t>{'z'});
  EXPECT_EQ(d.SourceID, "s");

  Log target;
  target.LastProcessorIndex = 7;
  target.CleanupFn = &recycler;
  target.Metadata = StringMap{{"m", "1"}};
  l.CopyTo(target);
  // CopyTo keeps the target's own processor index and recycler, whereas Copy starts with both
  // cleared. The absent Metadata does carry over and removes the map the target had.
  EXPECT_EQ(target.LastProcessorIndex, 7);
  EXPECT_TRUE(target.CleanupFn);
  target.Cleanup();
  c.Cleanup();  // no recycler: nothing happens
  EXPECT_EQ(recycler.recycled, 1);
  EXPECT_FALSE(target.Metadata.has_value());
  EXPECT_EQ(target.SourceID, "s");
}

}  // namespace
}  // namespace fq::model
