/*
 * Checks random identifiers and a value-type set. UUID and KSUID texts are held to their exact
 * shape and to a thousand draws without a repeat, and a fake clock shows that a later KSUID sorts
 * after an earlier one. The set tests run the algebra from a table and then check copying and
 * repeated changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fq/base/ids.h"
#include "fq/base/set.h"

namespace fq {
namespace {

using testing::MatchesRegex;
using testing::UnorderedElementsAre;

TEST(Ids, UuidIsRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = UUID();
    // The fixed "4" is the version digit, and a first digit of 8, 9, a or b in the fourth group is
    // the variant.
    ASSERT_THAT(
        id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, KsuidIsBase62AndSortsByTime) {
  FakeClock early(WallTime(std::chrono::seconds(1400000000)));  // the KSUID epoch
  std::string first = KSUID(early);
  ASSERT_EQ(first.size(), 27u);
  EXPECT_THAT(first, MatchesRegex("[0-9A-Za-z]{27}"));
  // Timestamp 0 and at most 2^128-1 of payload: below "0000000" followed by the payload's
  // base62, which is 22 characters at most.
  EXPECT_EQ(first.substr(0, 5), "00000");
  // The time forms the leading part of the number, so a year's difference outweighs any random
  // payload. Text order agrees with numeric order because the base62 digits run in ASCII order.
  early.Advance(std::chrono::hours(24 * 365));
  std::string later = KSUID(early);
  EXPECT_LT(first, later);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = KSUID();
    ASSERT_THAT(id, MatchesRegex("[0-9A-Za-z]{27}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The largest KSUID is "aWgEPTl1tmebfsQzFP4bxwgy80V".
  EXPECT_LE(KSUID(), "aWgEPTl1tmebfsQzFP4bxwgy80V");
}

using Names = Set<std::string>;

TEST(Set, Operations) {
  struct Case {
    const char* name;
    Names self;
    Names other;
    Names difference;
    bool intersects;
    Names union_;
  };
  const Case cases[] = {
      {"both empty", {}, {}, {}, false, {}},
      {"overlap", {"a", "b"}, {"b", "c"}, {"a"}, true, {"a", "b", "c"}},
      {"this empty", {}, {"a"}, {}, false, {"a"}},
      {"other empty", {"a"}, {}, {"a"}, false, {"a"}},
      {"disjoint", {"a"}, {"b"}, {"a"}, false, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The difference keeps what is in self but not in other: {"a", "b"} against {"b", "c"} leaves
    // {"a"}.
    EXPECT_EQ(c.self.DifferenceFrom(c.other), c.difference);
    EXPECT_EQ(c.self.Intersects(c.other), c.intersects);
    EXPECT_EQ(c.other.Intersects(c.self), c.intersects);
    // Union changes the set it is called on, so it works on a copy and leaves the const row alone.
    Names merged = c.self.Copy();
    merged.Union(c.other);
    EXPECT_EQ(merged, c.union_);
    EXPECT_EQ(merged.Elements().size(), c.union_.size());
  }
}

TEST(Set, ValueSemanticsAndIdempotentChanges) {
  Names from_list(std::vector<std::string>{"a", "a", "b"});
  EXPECT_EQ(from_list.size(), 2u);
  EXPECT_THAT(from_list.Elements(), UnorderedElementsAre("a", "b"));

  Names copy = from_list;
  copy.Add("c");
  EXPECT_FALSE(from_list.Has("c"));  // copies are independent
  Names& shared = from_list;         // sharing is explicit
  shared.Add("d");
  EXPECT_TRUE(from_list.Has("d"));

  Names before = from_list;
  from_list.Remove("absent");
  from_list.Add("a");
  // Removing an absent name and adding a present one both leave the set equal to its earlier copy.
  EXPECT_EQ(from_list, before);
  from_list.Remove("a");
  EXPECT_FALSE(from_list.Has("a"));
}

}  // namespace
}  // namespace fq
