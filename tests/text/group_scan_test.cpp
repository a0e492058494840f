// The plain scan that stands in for simple group patterns, against the expression engine.
#include "fq/text/patterns/group_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fq/base/regex.h"
#include "support/repeatable_random.h"

namespace fq::text::patterns {
namespace {

TEST(GroupScan, TakesOnlyPatternsItAnswersAlike) {
  struct Case {
    std::string pattern;
    bool scanned;
  } cases[] = {
      {R"(user=(?P<user>\w+) id=(?P<id>\d+))", true},
      {R"(a=(\d+)b)", true},
      {R"(id:(\d+)x1(\d+))", true},       // a literal may end with a byte of the next class
      {R"(\[(?P<t>\w+)\] )", true},       // escaped punctuation
      {R"(x(\w+)-(\w+)-(\d+)\.)", true},  // three groups
      {R"((\w+)=x)", false},              // no first literal
      {R"(a=(\w+)b)", false},             // a word byte after a word run
      {R"(a=(\d+)7)", false},             // a digit after a digit run
      {R"(a=(\w+)(\d+))", false},         // two runs in a row
      {R"(a=(\w*))", false},
      {R"(a=([a-z]+))", false},
      {R"(a=(?:\w+))", false},
      {R"((?i)a=(\w+))", false},
      {R"(a=(\w+)|b)", false},
      {R"(^a=(\w+))", false},
      {R"(a=(\w+)$)", false},
      {R"(a.b=(\w+))", false},
      {R"(a=(\w+) (x))", false},
      {R"(a=\w+)", false},  // no group
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupScan::Of(Regex::MustCompile(c.pattern)).has_value(), c.scanned) << c.pattern;
  }
  EXPECT_FALSE(GroupScan::Of(nullptr).has_value());
}

// Over generated lines of the literals' chunks, runs of each class, bytes of neither and bytes
// above ASCII, with the first literal standing many times before a match and none at all, the
// scan gives what the engine gives: whether it matched, and each group's bytes where they lie.
TEST(GroupScan, FindsWhatTheEngineFinds) {
  struct Case {
    std::string pattern;
    std::vector<std::string> chunks;  // the pattern's own, beside the common ones
  } cases[] = {
      {R"(user=(?P<user>\w+) id=(?P<id>\d+))",
       {"user=", "user=u7 id=13", "user=u7",
        " id=", "id=", "user=user=user=user=user=user=user=user=user="}},
      {R"(a=(\d+)b)", {"a=", "a=5b", "a=12", "b", "a=a=a=a=a=a=a=a=a=a="}},
      {R"(id:(\d+)x1(\d+))",
       {"id:", "id:5x12", "id:77x1", "x1", "x11", "id:id:id:id:id:id:id:id:id:"}},
      {R"(\[(?P<t>\w+)\] )", {"[", "[INFO] ", "[x]", "] ", "]", "[[[[[[[[[[["}},
      {R"(x(\w+)-(\w+)-(\d+)\.)", {"x", "xa-b-1.", "xa-b-", "-", ".", "xa-", "xxxxxxxxxx-"}},
  };
  const std::string common[] = {" ", "u7", "alice_2",  "0",    "42", "1234567890123456789",
                                "Z", "_",  "\xC3\xA9", "\xFF", "=",  "-",
                                "."};
  fq::test::RepeatableRandom next(17);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto re = Regex::MustCompile(c.pattern);
    const auto scan = GroupScan::Of(re);
    ASSERT_TRUE(scan);
    size_t matched = 0;
    Regex::Groups got = {std::string_view("left over")};
    Regex::Groups want;
    for (int round = 0; round < 4000; ++round) {
      std::string line;
      for (size_t k = next() % 12; k > 0; --k) {
        line += next() % 2 == 0 ? c.chunks[next() % c.chunks.size()]
                                : common[next() % std::size(common)];
      }
      SCOPED_TRACE(line);
      const bool found = re->FindSubmatch(line, &want);
      ASSERT_EQ(scan->Find(line, &got), found);
      if (!found) continue;
      ++matched;
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(got[i] && want[i]) << i;
        EXPECT_EQ(got[i]->data(), want[i]->data()) << i;
        EXPECT_EQ(got[i]->size(), want[i]->size()) << i;
      }
    }
    EXPECT_GT(matched, 400u);  // both outcomes well represented
    EXPECT_LT(matched, 3600u);
  }
}

}  // namespace
}  // namespace fq::text::patterns
