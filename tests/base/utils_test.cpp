/*
 * Exercises value copying, statistic keys, report intervals, hour buckets, sorted map keys,
 * numeric coercion, an atomic error holder and shell-style path matching. The tests are
 * independent of one another and mostly pair small inputs with literal results, picked where a
 * rule changes: a depth limit, a rounding step, a refused kind or a malformed pattern.
 */
#include "fq/base/utils.h"

#include <gtest/gtest.h>

#include "fq/base/path_match.h"

namespace fq {
namespace {

using namespace std::chrono_literals;

// A chain of `depth` nested lists ending in a map.
Value Nest(int depth) {
  Value v(ValueMap{{"leaf", Value("x")}});
  // Each pass wraps the previous value, so the outermost list is depth 0 and the map ends up at
  // depth `depth`.
  for (int i = 0; i < depth; ++i) v = Value(ValueList{v});
  return v;
}

TEST(DeepCopy, SharesNothingUpToDepth99AndSharesAtDepth100) {
  Value src = Nest(120);
  Value copy = utils::DeepCopy(src);
  EXPECT_EQ(copy, src);
  const Value* a = &src;
  const Value* b = &copy;
  // Compares addresses, since the contents were already found equal. A source 120 deep still has a
  // list at depth 100, where the loop leaves both pointers.
  for (int depth = 0; depth < 100; ++depth) {
    ASSERT_NE(a->AsList(), b->AsList()) << "shared at depth " << depth;
    a = a->At(0);
    b = b->At(0);
  }
  // The same address means the copy holds the source's own list from this depth down.
  EXPECT_EQ(a->AsList(), b->AsList());

  Value empty_map{ValueMap{}};
  Value empty_copy = utils::DeepCopy(empty_map);
  EXPECT_TRUE(empty_copy.IsMap());
  EXPECT_NE(empty_copy.AsMap(), empty_map.AsMap());
  EXPECT_TRUE(utils::DeepCopy(Value()).IsNull());
}

TEST(Utils, StatisticKeys) {
  EXPECT_EQ(utils::GetStatAggKey("a", "b", 0), "ad99afdc");

  const std::vector<std::string> dims{"host", "path"};
  auto key = utils::GetMultiDimStatHistogramKeyAndDimValMap(
      dims, [](size_t i) { return std::optional<std::string>(i == 0 ? "h1" : "/x"); });
  EXPECT_TRUE(key.ok);
  EXPECT_EQ(key.key, "h1##/x");
  EXPECT_EQ(key.dim_values.size(), 2u);
  // One dimension without a value fails the whole key, and the "h" already found is not returned
  // as a partial key.
  auto missing = utils::GetMultiDimStatHistogramKeyAndDimValMap(
      dims, [](size_t i) { return i == 0 ? std::optional<std::string>("h") : std::nullopt; });
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.key.empty());
  // With no dimensions the callback is not needed, so a null one is accepted. The key is empty
  // here too, so only ok tells this from a missing value.
  auto none = utils::GetMultiDimStatHistogramKeyAndDimValMap({}, nullptr);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.key.empty());
}

TEST(Utils, ProcessorReportInterval) {
  struct Case {
    double interval;
    Duration want;
  };
  // The result is a fifth of the interval in whole seconds, but not under the minimum of 5: 22 / 5
  // = 4.4 gives 5, 27.5 / 5 = 5.5 gives 6.
  const Case cases[] = {{22, 5s}, {22.4, 5s}, {25, 5s}, {27.5, 6s}, {60, 12s}, {300, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(utils::CalcProcessorReportInterval(5, c.interval), c.want) << c.interval;
  }
  EXPECT_EQ(utils::CalcProcessorReportInterval(4.2, 10), 5s);  // minimum rounded up
}

TEST(Utils, HourBuckets) {
  struct Case {
    Duration d;
    int64_t width;
    std::string_view want;
  };
  // The limit is compared in whole hours: 6h30min counts as 6 and keeps its bucket, 7h becomes
  // "6h+". With width 2, hour 5 falls in the bucket starting at 5 / 2 * 2 = 4. Width 0 yields an
  // empty bucket rather than a division by zero.
  const Case cases[] = {{30min, 1, "0h-1h"}, {5h + 59min, 1, "5h-6h"}, {6h + 30min, 1, "6h-7h"},
                        {7h, 1, "6h+"},      {150min, 0, "2h-2h"},     {5h, 2, "4h-6h"}};
  for (const auto& c : cases) EXPECT_EQ(utils::BucketizeTimeRange(c.d, c.width, 6), c.want);
}

TEST(Utils, SortedKeys) {
  std::unordered_map<std::string, std::string> m{{"b", "2"}, {"a", "1"}, {"c", "3"}};
  auto [keys, values] = utils::MapToListKeySorted(m);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
  std::unordered_map<std::string, int> set{{"z", 0}, {"y", 0}};
  EXPECT_EQ(utils::MapKeysListSorted(set), (std::vector<std::string>{"y", "z"}));
}

TEST(Utils, NumericCoercion) {
  EXPECT_EQ(utils::TryToFloat64(Value("1.5e3")), 1500.0);
  EXPECT_EQ(utils::TryToFloat64(Value::Float32(0.5f)), 0.5);
  EXPECT_FALSE(utils::TryToFloat64(Value("abc")));
  // This form refuses integers, while TryConvertingToFloat64 below takes the same value.
  EXPECT_FALSE(utils::TryToFloat64(Value::Int64(3)));
  EXPECT_FALSE(utils::TryToFloat64(Value("1e999")));
  EXPECT_EQ(utils::TryConvertingToFloat64(Value::Int64(3)), 3.0);
  EXPECT_EQ(utils::TryConvertingToFloat64(Value("12")), 12.0);
  EXPECT_EQ(utils::TryToInt(Value("-42")), -42);
  EXPECT_EQ(utils::TryToInt(Value("+7")), 7);
  EXPECT_FALSE(utils::TryToInt(Value("4.2")));
  EXPECT_EQ(utils::TryToInt(Value::Int16(7)), 7);
  // The bits are kept, so a value too large for a signed integer wraps to a negative one instead
  // of failing.
  EXPECT_EQ(utils::TryToInt(Value::Uint64(UINT64_MAX)), -1);
  EXPECT_FALSE(utils::TryToInt(Value(1.0)));
  EXPECT_TRUE(utils::IsNilOrNilPtrValue(Value()));
  EXPECT_FALSE(utils::IsNilOrNilPtrValue(Value(ValueMap{})));
  EXPECT_FALSE(utils::IsNilOrNilPtrValue(Value::Int(0)));
  EXPECT_TRUE(utils::IsNilOrNilPtrValue(std::shared_ptr<int>()));
}

TEST(Utils, AtomicErrorAndReservedKeys) {
  utils::AtomicError e;
  EXPECT_FALSE(e.Get());
  e.Store(Errorf("boom"));
  EXPECT_EQ(e.Get()->message(), "boom");
  auto old = e.Swap(nullptr);
  EXPECT_EQ(old->message(), "boom");
  // The swap above left null in place, so this exchange succeeds; the next one expects null again
  // and fails because the error is now stored.
  EXPECT_TRUE(e.CompareAndSwap(nullptr, old));
  EXPECT_FALSE(e.CompareAndSwap(nullptr, old));
  EXPECT_TRUE(utils::IsReservedTagKey("host"));
  EXPECT_FALSE(utils::IsReservedTagKey("Host"));
}

TEST(PathMatch, ShellPatterns) {
  struct Case {
    std::string_view pattern, name;
    bool want;
    bool bad = false;
  };
  // Star and question mark stop at a slash, and a backslash makes the next character literal. A
  // malformed pattern is an error even when the name already differs earlier, as with "a[" against
  // "b".
  const Case cases[] = {
      {"abc", "abc", true},        {"*", "abc", true},         {"*c", "abc", true},
      {"a*", "a", true},           {"a*", "ab/c", false},      {"a*/b", "abc/b", true},
      {"a?c", "abc", true},        {"a?c", "a/c", false},      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},    {"a\\*b", "a*b", true},     {"a\\*b", "ab", false},
      {"src:*", "src:file", true}, {"src:*", "other", false},  {"[", "a", false, true},
      {"a[", "b", false, true},    {"[]a]", "]", false, true}, {"\\", "a", false, true},
      {"*x", "xxx", true},         {"a*b*c", "axxbyyc", true}, {"ab[c", "x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.name));
    auto got = PathMatch(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace fq
