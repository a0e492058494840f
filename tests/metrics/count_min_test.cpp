/*
 * Checks a count-min sketch from its sizing to its byte form. New can fail, so its result is
 * tested before use wherever failure matters. Estimates are mostly held to lower bounds, because
 * colliding keys can only raise them, while the total is exact. Encoded bytes go back through
 * Decode into a sketch with the same parameters.
 */
#include <gtest/gtest.h>

#include "fq/metrics/sketch/count_min.h"

namespace fq::metrics::sketch {
namespace {

TEST(CountMinSketch, SizesFollowEpsilonAndDelta) {
  auto big = CountMinSketch::New(1e-5, 1e-6);
  ASSERT_TRUE(big);
  // Width is e / epsilon rounded up, 271828.18 to 271829; depth is ln(1 / delta) rounded up, 13.8
  // to 14.
  EXPECT_EQ(big->Width(), 271829u);
  EXPECT_EQ(big->Depth(), 14u);
  // 271829 * 14 cells of 8 bytes take 30444848 bytes, and 24 more precede or follow them.
  EXPECT_EQ(big->Encode().size(), 30444872u);
  EXPECT_FALSE(CountMinSketch::New(0, 0.5));
  EXPECT_FALSE(CountMinSketch::New(0.1, 1));
  EXPECT_EQ(Fnv1Hash64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1Hash64("a"), 0xaf63bd4c8601b7beULL);
}

TEST(CountMinSketch, CountsNeverUnderestimateAndRemovalsKeepTheTotal) {
  auto s = CountMinSketch::New(0.01, 0.01);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count("k"), 0u);
  EXPECT_FALSE(s->TestAndRemoveAll("k"));
  for (int i = 0; i < 5; ++i) s->Add("k");
  s->Add("other");
  EXPECT_GE(s->Count("k"), 5u);
  EXPECT_EQ(s->TotalCount(), 6u);
  EXPECT_TRUE(s->TestAndRemove("k", 0));
  // This holds only while "other" misses at least one of the cells of "k"; sharing them all would
  // lift the estimate to 6.
  EXPECT_FALSE(s->TestAndRemove("k", 6));
  EXPECT_TRUE(s->TestAndRemove("k", 2));
  EXPECT_GE(s->Count("k"), 3u);
  EXPECT_TRUE(s->TestAndRemoveAll("k"));
  EXPECT_EQ(s->Count("k"), 0u);
  EXPECT_EQ(s->TotalCount(), 6u);
  // A key sharing every cell adds to the estimate.
  s->SetHash([](std::string_view) { return uint64_t{42}; });
  s->Reset().Add("a").Add("b");
  EXPECT_EQ(s->Count("c"), 2u);
}

TEST(CountMinSketch, MergesAndRoundTripsItsBinaryForm) {
  auto a = CountMinSketch::New(0.01, 0.01);
  auto b = CountMinSketch::New(0.01, 0.01);
  auto other = CountMinSketch::New(0.1, 0.5);
  ASSERT_TRUE(a && b && other);
  a->Add("x").Add("x");
  b->Add("x").Add("y");
  ASSERT_TRUE(a->Merge(*b));
  EXPECT_GE(a->Count("x"), 3u);
  EXPECT_EQ(a->TotalCount(), 4u);
  auto merged = a->Merge(*other);
  ASSERT_FALSE(merged);
  // Both dimensions differ, depth 5 against 1 and width 272 against 28, and the depth is what gets
  // reported.
  EXPECT_EQ(merged.error().message(), "matrix depth must match");

  const std::string form = a->Encode();
  auto c = CountMinSketch::New(0.01, 0.01);
  auto read = c->Decode(form);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, form.size());
  EXPECT_EQ(c->Encode(), form);

  // Other parameters and cut streams are errors that change nothing.
  auto wrong = other->Decode(form);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected cms values for epsilon 0.010000 and delta 0.010000");
  auto d = CountMinSketch::New(0.01, 0.01);
  d->Add("keep");
  EXPECT_FALSE(d->Decode(std::string_view(form).substr(0, form.size() - 1)));
  EXPECT_FALSE(d->Decode(std::string_view(form).substr(0, 10)));
  EXPECT_EQ(d->TotalCount(), 1u);
  EXPECT_GE(d->Count("keep"), 1u);
}

}  // namespace
}  // namespace fq::metrics::sketch
