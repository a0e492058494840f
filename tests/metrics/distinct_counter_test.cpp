/*
 * Checks a 64-bit hash against known digests and a distinct-value counter against byte forms
 * worked out by hand. InsertHash lets a test choose the hash bits, while Insert takes plain
 * values. A counter starts as a sorted list of sparse codes and changes to packed registers when
 * the list outgrows its limit; MarshalBinary writes the form in use and Unmarshal rebuilds it.
 * Merge accepts either form on either side but needs equal precisions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fq/base/format.h"
#include "fq/metrics/sketch/hll.h"
#include "fq/metrics/sketch/metrohash.h"

namespace fq::metrics::sketch {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Bytes = std::vector<uint8_t>;

TEST(MetroHash64, PublishedTestValues) {
  // The 63 bytes split into 32 + 16 + 8 + 4 + 2 + 1, so one key passes through the main block and
  // every tail size.
  const std::string key = "012345678901234567890123456789012345678901234567890123456789012";
  // The published digests are the hash's little-endian bytes 6B753DAE06704BAD and
  // 3B0D481CF4B9B8DF.
  EXPECT_EQ(MetroHash64(key, 0), 0xAD4B7006AE3D756BULL);
  EXPECT_EQ(MetroHash64(key, 1), 0xDFB8B9F41C480D3BULL);
}

TEST(DistinctCounter, SparseFormByHand) {
  auto s = DistinctCounter::New();
  // The top 25 bits of the hash are the sparse index. If its low 9 bits are not all zero, they
  // already give the rank and the code is index << 1. Otherwise the rank must be stored too: 512
  // << 7 | 40 << 1 | 1 = 0x10051.
  s.InsertHash(uint64_t{1} << 39);             // index 1, low bits set: code 2
  s.InsertHash(~uint64_t{0});                  // index 2^25-1: code 0x3FFFFFE
  s.InsertHash(uint64_t{1} << 48);             // index 512, low 9 bits zero, rank 40: code 0x10051
  s.InsertHash(uint64_t{1} << 39);             // again: nothing new
  // The list holds gaps between sorted codes in 7-bit groups, lowest first, with the high bit set
  // on all but the last byte of a gap. 0x10051 - 2 = 0x1004F becomes CF 80 04.
  const Bytes want = {0x01, 0x10, 0x00, 0x01,  // version, precision, base, sparse
                      0x00, 0x00, 0x00, 0x00,  // nothing pending
                      0x00, 0x00, 0x00, 0x03,  // three codes in the list
                      0x03, 0xFF, 0xFF, 0xFE,  // the last one
                      0x00, 0x00, 0x00, 0x08,  // eight list bytes
                      0x02, 0xCF, 0x80, 0x04, 0xAD, 0xFF, 0xFB, 0x1F};
  EXPECT_THAT(s.MarshalBinary(), ElementsAreArray(want));
  EXPECT_TRUE(s.IsSparse());
  EXPECT_EQ(s.Estimate(), 3u);
  auto back = DistinctCounter::Unmarshal(std::span<const uint8_t>(want));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_THAT(back->MarshalBinary(), ElementsAreArray(want));
  // Pending codes are read as well: the same three, one of them pending.
  Bytes pending = {0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                   0x00, 0x51, 0x00, 0x00, 0x00, 0x02, 0x03, 0xFF, 0xFF, 0xFE,
                   0x00, 0x00, 0x00, 0x05, 0x02, 0xFC, 0xFF, 0xFF, 0x1F};
  auto mixed = DistinctCounter::Unmarshal(std::span<const uint8_t>(pending));
  ASSERT_TRUE(mixed) << mixed.error().message();
  // The pending 0x10051 sorts between the two listed codes, so the single gap 0x3FFFFFC has to be
  // split in two to reach the same bytes.
  EXPECT_THAT(mixed->MarshalBinary(), ElementsAreArray(want));
}

TEST(DistinctCounter, DenseFormByHand) {
  auto s = *DistinctCounter::New(4);    // 16 registers; dense beyond 2 sparse entries
  s.InsertHash(0x1000000000000000ULL);  // register 1, rank 61: kept as 15
  s.InsertHash(0x2800000000000000ULL);  // register 2, rank 1
  s.InsertHash(0x3400000000000000ULL);  // register 3, rank 2
  ASSERT_FALSE(s.IsSparse());
  // Two registers share a byte, the even one in the high half: registers 2 and 3 give 0x12. Four
  // bits per register are why rank 61 is capped at 15.
  const Bytes want = {0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                      0x0F, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_THAT(s.MarshalBinary(), ElementsAreArray(want));
  auto back = DistinctCounter::Unmarshal(std::span<const uint8_t>(want));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_THAT(back->MarshalBinary(), ElementsAreArray(want));
  EXPECT_EQ(back->Estimate(), s.Estimate());
}

TEST(DistinctCounter, EstimatesAHundredThousandWithinTwoPercent) {
  auto a = DistinctCounter::New();
  auto b = DistinctCounter::New();
  for (int i = 0; i < 100'000; ++i) {
    const std::string v = Sprintf("user-%d", i);
    a.Insert(v);
    a.Insert(v);  // repeats count once
    if (i % 2 == 0) b.Insert(v);
  }
  EXPECT_FALSE(a.IsSparse());
  // With 2^16 registers the standard error is about 1.04 / 256, or 0.4 percent, so this bound
  // leaves roughly five of them.
  EXPECT_NEAR(static_cast<double>(a.Estimate()), 100'000, 2'000);
  EXPECT_NEAR(static_cast<double>(b.Estimate()), 50'000, 1'000);
  // Round trip of the dense form, and a merge that adds nothing new.
  auto back = DistinctCounter::Unmarshal(
      std::span<const uint8_t>(a.MarshalBinary().data(), a.MarshalBinary().size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Estimate(), a.Estimate());
  // b saw only the even values, all of them in a too, and merging keeps the larger of two
  // registers, so nothing can change.
  ASSERT_TRUE(back->Merge(b));
  EXPECT_EQ(back->Estimate(), a.Estimate());
  // A small sparse sketch merged into a large one, and the other way round.
  auto small = DistinctCounter::New();
  for (int i = 0; i < 100; ++i) small.Insert(Sprintf("new-%d", i));
  ASSERT_TRUE(b.Merge(small));
  EXPECT_NEAR(static_cast<double>(b.Estimate()), 50'100, 1'000);
  // Here the receiver is the sparse one and has to take on dense registers.
  ASSERT_TRUE(small.Merge(a));
  EXPECT_NEAR(static_cast<double>(small.Estimate()), 100'100, 2'000);
}

TEST(DistinctCounter, MergeNeedsEqualPrecisions) {
  auto a = DistinctCounter::New();
  a.Insert("x");
  auto b = *DistinctCounter::New(14);
  b.Insert("y");
  auto r = a.Merge(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "precisions must be equal");
  EXPECT_EQ(a.Estimate(), 1u);
}

TEST(DistinctCounter, RefusesMalformedForms) {
  auto sparse = DistinctCounter::New();
  for (auto v : {"a", "b", "c"}) sparse.Insert(v);
  const Bytes good = sparse.MarshalBinary();
  auto dense = *DistinctCounter::New(4);
  for (int i = 0; i < 10; ++i) dense.Insert(Sprintf("%d", i));
  const Bytes good_dense = dense.MarshalBinary();

  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  struct Case {
    std::string name;
    Bytes form;
    std::string error;
  };
  // Byte 7 ends the pending count of a sparse form or the register byte count of a dense one, and
  // byte 11 ends the list count. With nothing pending, 20 bytes precede the list, so 19 cut into
  // its header. The code 0x7FFFFFFE gives index 0x3FFFFFFF, past the last one, 2^25 - 1.
  const Case cases[] = {
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), "too short binary"},
      {"list part of 11 bytes", Bytes(good.begin(), good.begin() + 19), "too short binary"},
      {"list cut short", Bytes(good.begin(), good.end() - 1), "too short binary"},
      {"bytes after the list", with(good, [](Bytes& b) { b.push_back(0); }), "after its list"},
      {"pending beyond the end", with(good, [](Bytes& b) { b[7] = 0xFF; }), "too short binary"},
      {"precision 3", with(good, [](Bytes& b) { b[1] = 3; }), "outside 4..18"},
      {"precision 19", with(good, [](Bytes& b) { b[1] = 19; }), "outside 4..18"},
      {"version 2", with(good, [](Bytes& b) { b[0] = 2; }), "version 2"},
      {"dense cut short", Bytes(good_dense.begin(), good_dense.end() - 1), "too short binary"},
      {"dense too long", with(good_dense, [](Bytes& b) { b.push_back(0); }), "after its registers"},
      {"dense of another size", with(good_dense, [](Bytes& b) { b[7] = 9; }), "register bytes"},
      // One code whose index lies beyond the sparse precision.
      {"register beyond the sketch",
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFE,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "names no register"},
      {"count disagrees", with(good, [](Bytes& b) { b[11] = 4; }), "header says 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DistinctCounter::Unmarshal(std::span<const uint8_t>(c.form));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // Another valid precision is restored as such.
  auto other = DistinctCounter::Unmarshal(std::span<const uint8_t>(good_dense));
  ASSERT_TRUE(other);
  // The precision comes from the bytes, not from the default of 16.
  EXPECT_EQ(other->Precision(), 4);
}

}  // namespace
}  // namespace fq::metrics::sketch
