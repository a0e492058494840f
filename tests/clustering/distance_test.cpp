// The distance clusterer and the first-version preprocessing.
#include "fq/clustering/distance.h"

#include <gtest/gtest.h>

#include "fq/clustering/preprocess.h"

namespace fq::clustering {
namespace {

// Goes through update with an empty list, so the cluster is always a new one with its tokens
// filled in; the count is then overwritten.
ClusterRef Member(std::string_view pattern, int64_t count = 1) {
  std::vector<ClusterRef> none;
  auto [c, is_new] = update(none, pattern);
  c->Count = count;
  return c;
}

TEST(Distance, JoinsOnlyWithinTheThreshold) {
  struct Case {
    std::string member;
    std::string line;
    bool joins;
  };
  // Whole tokens are compared: one changed token in six scores 5/6, about 0.833, and stays apart,
  // while one in seven scores 6/7, about 0.857, and joins.
  const Case cases[] = {
      {"disk * full on * now", "disk * full on *", false},                               // 1 - 1/6
      {"user * logged in from * port * again", "user * logged in from * port *", true},  // 0.875
      {"a b c d e x", "a b c d e f", false},
      {"a b c d e f x", "a b c d e f g", true},
      {"same text", "same text", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ClusterRef> list{Member(c.member)};
    auto [got, is_new] = update(list, c.line);
    EXPECT_EQ(is_new, !c.joins);
    EXPECT_EQ(got == list[0], c.joins);
    EXPECT_EQ(list.size(), 1u);  // the caller appends new clusters
    EXPECT_EQ(got->Count, c.joins ? 2 : 1);
  }
}

TEST(Distance, NewClustersTakeIncreasingIdsAndFriendlyNames) {
  std::vector<ClusterRef> list;
  // Nothing is appended to list between the two calls, so the second id has to come from a count
  // kept outside it.
  auto [a, a_new] = update(list, "first pattern");
  auto [b, b_new] = update(list, "second pattern here");
  EXPECT_TRUE(a_new && b_new);
  EXPECT_EQ(b->ID, a->ID + 1);
  EXPECT_EQ(a->Count, 1);
  EXPECT_EQ(a->Tokens, (std::vector<std::string>{"first", "pattern"}));
  EXPECT_FALSE(a->FriendlyName.empty());
}

TEST(Distance, EarlierMemberWinsAndOvertakingResorts) {
  auto first = Member("x y z", 3);
  auto second = Member("x y z", 3);
  std::vector<ClusterRef> list{first, second};
  auto [got, is_new] = update(list, "x y z");
  EXPECT_FALSE(is_new);
  EXPECT_EQ(got, first);  // the earlier of two matches takes the line
  // Reaching the predecessor's count does not move; exceeding it re-sorts.
  auto lead = Member("a", 2);
  // follow goes from 1 to 2 and stays behind lead, then to 3 and moves to the front.
  auto follow = Member("b", 1);
  std::vector<ClusterRef> ranked{lead, follow};
  update(ranked, "b");
  EXPECT_EQ(ranked[0], lead);
  update(ranked, "b");
  EXPECT_EQ(ranked[0], follow);
}

TEST(Distance, TokensAndEditDistances) {
  // Splitting is at spaces: the empty piece between two of them is kept, a piece holding just a
  // tab is dropped, and a tab inside a token stays.
  EXPECT_EQ(tokenize("a  b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(tokenize("a \t b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tokenize("a\tb"), (std::vector<std::string>{"a\tb"}));
  EXPECT_EQ(Distance("", "h\xc3\xa9llo"), 5);
  EXPECT_EQ(Distance("kitten", "sitting"), 3);
  EXPECT_EQ(Distance("\xff", "x"), 1);
  // The distance counts runes but the length counts bytes: one replacement over the two bytes of
  // the first string gives 1 - 1/2.
  EXPECT_DOUBLE_EQ(SimilarityScore("\xc3\xa9", "e"), 0.5);
  EXPECT_DOUBLE_EQ(SimilarityScore("", ""), 1);
  EXPECT_DOUBLE_EQ(SimilarityScoreOfTokens({}, {}), 1);
  EXPECT_EQ(TokenDistance({"a", "b", "c"}, {"a", "c"}), 1);
  model::ClusterData c;
  c.Pattern = "abcdefghij";
  // Two empty token lists would score 1, so these verdicts come from the characters of the
  // pattern: one of ten differs, then three.
  EXPECT_TRUE(isSameCluster("abcdefghiX", {}, c));   // 0.9
  EXPECT_FALSE(isSameCluster("abcdefgXYZ", {}, c));  // 0.7
}

TEST(PreprocessV1, RegularExpressionSteps) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"user 12345 logged in", "user * logged in"},
      {"GET /a/b?x=1 took 20 ms", "GET * took * ms"},
      {"2023-01-15 10:00:00 INFO user 42 logged in", "* INFO user * logged in"},
      {"", ""},
      {"ab\\u0009cd\\nef", "ab cd ef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [got, ok] = PreprocessV1(c.line);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, c.want);
  }
  // The escaped tab becomes a real tab and the escaped newline a space, while the escape \t stays
  // as written; in PreprocessV1 above that tab ends up as a space too.
  EXPECT_EQ(replaceDockerJSONLogChars("a\\u0009b\\nc\\t"), "a\tb c\\t");
}

}  // namespace
}  // namespace fq::clustering
