#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fq/base/utf8.h"
#include "fq/clustering/byte_masks.h"
#include "fq/clustering/drain/log_parser.h"
#include "support/capture_logger.h"

namespace fq::clustering::drain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<LogParser> Parser(int64_t max_child = 100) {
  return NewLogParser(7, max_child, 0.5, {WithName("group")});
}

ParseResult MustParse(LogParser& p, std::string_view line) {
  auto got = p.ParseV3(line);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : ParseResult{};
}

// A traced parser compares the line with every template of its leaf; an untraced one stops
// comparing a template once it can no longer be the best. Both pick the same clusters and build
// the same templates, ties between equally similar templates included.
TEST(DrainParser, StoppingEarlyPicksWhatComparingEveryTemplatePicks) {
  test::CaptureLogger traced({.trace = true});
  for (double st : {0.5, 0.3, 0.84, 1.0}) {
    SCOPED_TRACE(st);
    auto every = NewLogParser(7, 4, st, {WithLogger(traced)});
    auto early = NewLogParser(7, 4, st);
    std::mt19937 rng(static_cast<unsigned>(st * 100));
    const char* words[] = {"a", "b", "c", "*", "d1", "e", "*"};
    std::map<uint64_t, uint64_t> ids;  // cluster of the untraced parser -> of the traced one
    for (int i = 0; i < 3000; ++i) {
      std::string line = "w" + std::to_string(rng() % 3);
      const int n = 2 + static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) line += std::string(" ") + words[rng() % std::size(words)];
      auto want = MustParse(*every, line);
      auto got = MustParse(*early, line);
      ASSERT_EQ(got.is_new, want.is_new) << line;
      auto [it, added] = ids.try_emplace(got.cluster->ID, want.cluster->ID);
      ASSERT_EQ(it->second, want.cluster->ID) << line;
      ASSERT_EQ(got.cluster->Tokens, want.cluster->Tokens) << line;
      ASSERT_EQ(got.cluster->Count, want.cluster->Count) << line;
    }
  }
}

// Lines parsed in batches of any size get what they get parsed one by one, in order: the same
// clusters (a line starting one the next line of the same batch matches), templates and counts.
TEST(DrainParser, BatchesParseAsTheirLinesOneByOne) {
  auto single = Parser(4);
  auto batched = Parser(4);
  std::mt19937 rng(7);
  const char* words[] = {"a", "b", "c", "*", "d1", "e", "*"};
  std::map<uint64_t, uint64_t> ids;  // cluster of the batched parser -> of the other
  std::vector<std::string> lines;
  std::vector<std::string_view> views;
  std::vector<Result<ParseResult>> got;
  for (size_t batch : {1, 2, 7, 64, 300}) {
    lines.clear();
    for (size_t i = 0; i < batch; ++i) {
      std::string line = "w" + std::to_string(rng() % 3);
      const int n = 2 + static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) line += std::string(" ") + words[rng() % std::size(words)];
      lines.push_back(std::move(line));
    }
    views.assign(lines.begin(), lines.end());
    batched->ParseV3Batch(views, got);
    ASSERT_EQ(got.size(), lines.size());
    std::vector<ParseResult> wants;
    for (size_t i = 0; i < lines.size(); ++i) {
      wants.push_back(MustParse(*single, lines[i]));
      ASSERT_TRUE(got[i]) << got[i].error().message();
      ASSERT_EQ(got[i]->is_new, wants.back().is_new) << lines[i];
      auto [it, added] = ids.try_emplace(got[i]->cluster->ID, wants.back().cluster->ID);
      ASSERT_EQ(it->second, wants.back().cluster->ID) << lines[i];
    }
    // Templates and counts move with later lines of the batch: compared once it is done.
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(got[i]->cluster->Tokens, wants[i].cluster->Tokens) << lines[i];
      ASSERT_EQ(got[i]->cluster->Count, wants[i].cluster->Count) << lines[i];
    }
  }
  EXPECT_EQ(batched->ClusterCount(), single->ClusterCount());
  EXPECT_EQ(batched->ClusterBytes(), single->ClusterBytes());
}

TEST(DrainParser, DefaultsAndName) {
  struct Case {
    int64_t depth, max_child;
    double st;
    int64_t want_depth, want_max_child;
    double want_st;
  };
  const Case cases[] = {
      {0, 0, 0, 2, 100, 0.4},
      {7, 100, 0.5, 5, 100, 0.5},
      {4, 3, 0.84, 2, 3, 0.84},
  };
  for (const auto& c : cases) {
    auto p = NewLogParser(c.depth, c.max_child, c.st);
    EXPECT_EQ(p->depth(), c.want_depth);
    EXPECT_EQ(p->max_child(), c.want_max_child);
    EXPECT_DOUBLE_EQ(p->similarity_threshold(), c.want_st);
    EXPECT_EQ(p->Name(), "");
  }
  EXPECT_EQ(Parser()->Name(), "group-drain");
}

TEST(DrainParser, FreshHealth) {
  auto h = Parser()->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("cluster_count")->String(), "0");
  EXPECT_EQ(h.Metrics.Find("cluster_byte")->String(), "0");
  EXPECT_EQ(h.Metrics.Find("component")->String(), "drain");
}

TEST(DrainParser, SharedLeafWidensTemplate) {
  auto p = Parser();
  auto first = MustParse(*p, "a b c d e");
  EXPECT_TRUE(first.is_new);
  auto second = MustParse(*p, "a b c d f");
  EXPECT_FALSE(second.is_new);
  ASSERT_EQ(second.cluster, first.cluster);
  EXPECT_THAT(first.cluster->Tokens, ElementsAre("a", "b", "c", "d", "*"));
  EXPECT_EQ(first.cluster->Pattern, "a b c d e");
  EXPECT_EQ(first.cluster->Count, 2);
  EXPECT_EQ(first.cluster->FriendlyName, "a_b_c_d_e");
  EXPECT_EQ(p->ClusterCount(), 1);
  // 9 + 9 + 40 + 5 for the tokens; the widened token is one byte, as before.
  EXPECT_EQ(p->ClusterBytes(), 63u);
}

// Tokens of one length that share their first and last bytes are still told apart inside.
TEST(DrainParser, TokensDifferingOnlyInsideWiden) {
  struct Case {
    std::string_view first, second;
    std::vector<std::string> want;
  };
  // The differing token comes after the four that choose the leaf.
  const Case cases[] = {
      {"a b c d axxb f", "a b c d ayyb f", {"a", "b", "c", "d", "*", "f"}},
      {"a b c d axb f", "a b c d ayb f", {"a", "b", "c", "d", "*", "f"}},
      {"a b c d ab f", "a b c d ab f", {"a", "b", "c", "d", "ab", "f"}},
      {"a b c d x f", "a b c d y f", {"a", "b", "c", "d", "*", "f"}},
      {"a b c d * f", "a b c d z f", {"a", "b", "c", "d", "*", "f"}},
      {"a b c d xyzzy f", "a b c d xyzzy f", {"a", "b", "c", "d", "xyzzy", "f"}},
  };
  for (const auto& c : cases) {
    auto p = Parser();
    auto first = MustParse(*p, c.first);
    auto second = MustParse(*p, c.second);
    EXPECT_EQ(second.cluster, first.cluster) << c.second;
    EXPECT_EQ(first.cluster->Tokens, c.want) << c.second;
  }
}

TEST(DrainParser, PatternKeepsUntrimmedLineAndSplitsAtUnicodeSpace) {
  auto p = Parser();
  auto got = MustParse(*p, "  x\xC2\xA0y\xE3\x80\x80z\t ");
  EXPECT_EQ(got.cluster->Pattern, "  x\xC2\xA0y\xE3\x80\x80z\t ");
  EXPECT_THAT(got.cluster->Tokens, ElementsAre("x", "y", "z"));
}

TEST(DrainParser, EmptyLinesNeverMatchEachOther) {
  auto p = Parser();
  auto a = MustParse(*p, "");
  auto b = MustParse(*p, "   ");
  EXPECT_TRUE(a.is_new);
  EXPECT_TRUE(b.is_new);
  EXPECT_NE(a.cluster->ID, b.cluster->ID);
}

TEST(DrainParser, TokensWithNumbersGoThroughWildcard) {
  auto p = Parser();
  auto a = MustParse(*p, "svc v2 started ok now");
  auto b = MustParse(*p, "svc * started ok now");
  EXPECT_FALSE(b.is_new);
  EXPECT_EQ(a.cluster, b.cluster);
  // "½" is an other-number: it takes the wildcard child too.
  auto c = MustParse(*p, "svc \xC2\xBD started ok now");
  EXPECT_EQ(c.cluster, a.cluster);
  EXPECT_EQ(a.cluster->Count, 3);
}

TEST(DrainParser, MaxChildFoldsNewTokensIntoWildcard) {
  // maxChild 4, no "*": tokens 1..3 become literal children, the 4th creates "*".
  auto p = Parser(4);
  for (std::string t : {"a", "b", "c", "d", "e"}) MustParse(*p, t + " x y z w");
  EXPECT_EQ(p->ClusterCount(), 4);  // d and e share the "*" leaf and the second widens d's
  auto again = MustParse(*p, "f x y z w");
  EXPECT_FALSE(again.is_new);
  EXPECT_THAT(again.cluster->Tokens, ElementsAre("*", "x", "y", "z", "w"));
}

TEST(DrainParser, TiesPreferMoreWildcardsThenEarlier) {
  auto p = NewLogParser(3, 100, 0.2);  // inner depth 1: the first layer is the leaf
  auto c1 = MustParse(*p, "a b c d");
  auto c2 = MustParse(*p, "e f g h");
  ASSERT_TRUE(c2.is_new);
  MustParse(*p, "e f g z");  // c2 becomes e f g *
  // 1/4 against both; c2 has the wildcard.
  EXPECT_EQ(MustParse(*p, "a f x y").cluster, c2.cluster);
  EXPECT_EQ(c1.cluster->Count, 1);

  auto q = NewLogParser(3, 100, 0.5);
  auto q1 = MustParse(*q, "m n o");
  ASSERT_TRUE(MustParse(*q, "k l o").is_new);
  EXPECT_EQ(MustParse(*q, "m l o").cluster, q1.cluster);  // 2/3 each, no "*": earlier wins
  // Still the earlier one when the later one matched the line before.
  auto q2 = MustParse(*q, "k l o");
  ASSERT_NE(q2.cluster, q1.cluster);
  EXPECT_EQ(MustParse(*q, "m l o").cluster, q1.cluster);
  EXPECT_EQ(q2.cluster->Count, 2);
}

// A line with the bytes a template had before it widened, or the bytes of a retired template,
// is compared with what the leaf holds now.
TEST(DrainParser, LinesMeetTheTemplatesAsTheyAreNow) {
  auto p = NewLogParser(3, 100, 0.5);  // inner depth 1: the first layer is the leaf
  auto a = MustParse(*p, "p q r s");
  MustParse(*p, "p q x y");  // a becomes p q * *
  ASSERT_THAT(a.cluster->Tokens, ElementsAre("p", "q", "*", "*"));
  auto b = MustParse(*p, "p w r s");  // 1/4 against a
  ASSERT_TRUE(b.is_new);
  // 2/4 against a, 3/4 against b.
  EXPECT_EQ(MustParse(*p, "p q r s").cluster, b.cluster);
  EXPECT_THAT(b.cluster->Tokens, ElementsAre("p", "*", "r", "s"));

  auto c = MustParse(*p, "u v w x");
  ASSERT_TRUE(c.is_new);
  ASSERT_TRUE(p->Retire(a.cluster));
  // The leaf's first template went: the line is b's again and c's own.
  EXPECT_EQ(MustParse(*p, "p z r s").cluster, b.cluster);
  EXPECT_EQ(MustParse(*p, "u v w x").cluster, c.cluster);
  EXPECT_EQ(c.cluster->Count, 2);
  auto again = MustParse(*p, "p q * *");  // what a was, 1/4 against b
  EXPECT_TRUE(again.is_new);
  EXPECT_EQ(again.cluster->Count, 1);
}

TEST(DrainParser, ThresholdEqualityMatches) {
  auto p = NewLogParser(3, 100, 0.5);
  auto a = MustParse(*p, "a b c d");
  EXPECT_FALSE(MustParse(*p, "a b x y").is_new);  // exactly 0.5
  EXPECT_TRUE(MustParse(*p, "a x y z").is_new);   // 0.25
  EXPECT_EQ(a.cluster->Count, 2);
}

TEST(DrainParser, RetireTwiceChangesCountersOnce) {
  auto p = Parser();
  auto a = MustParse(*p, "one two three");
  auto b = MustParse(*p, "four five six");
  const uint64_t bytes_b = ByteEstimate(*b.cluster);
  ASSERT_TRUE(p->Retire(a.cluster));
  EXPECT_EQ(p->ClusterCount(), 1);
  EXPECT_EQ(p->ClusterBytes(), bytes_b);
  ASSERT_TRUE(p->Retire(a.cluster));
  EXPECT_EQ(p->ClusterCount(), 1);
  // Retired: the next such line starts a new cluster.
  EXPECT_TRUE(MustParse(*p, "one two three").is_new);
}

TEST(DrainParser, RetireErrorsNameTheCluster) {
  auto p = Parser();
  auto stray = std::make_shared<model::ClusterData>();
  stray->ID = 77;
  stray->Pattern = "never seen";
  auto got = p->Retire(stray);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cluster not found to retire with id 77 and pattern never seen");
  MustParse(*p, "never here");
  got = p->Retire(stray);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "cluster token seen not found in tree to retire cluster with id 77 and pattern never "
            "seen");
}

TEST(DrainParser, IdsAreSharedAcrossParsers) {
  auto p1 = Parser();
  auto p2 = Parser();
  auto a = MustParse(*p1, "alpha");
  auto b = MustParse(*p2, "alpha");
  auto c = MustParse(*p1, "beta gamma");
  EXPECT_GE(a.cluster->ID, 1u);
  EXPECT_EQ(b.cluster->ID, a.cluster->ID + 1);
  EXPECT_EQ(c.cluster->ID, b.cluster->ID + 1);
}

TEST(DrainParser, MergeModeComparesOverShorterLength) {
  auto p = NewLogParser(3, 100, 0.5);
  p->InMergeMode = true;
  auto a = MustParse(*p, "a b c d");
  auto b = MustParse(*p, "a x y");
  EXPECT_TRUE(b.is_new);  // 1/3
  auto c = MustParse(*p, "a b z");
  EXPECT_EQ(c.cluster, a.cluster);  // 2/3 against a over three tokens
  EXPECT_THAT(a.cluster->Tokens, ElementsAre("a", "b", "*"));
  EXPECT_EQ(a.cluster->Pattern, "a b *");
}

TEST(DrainParser, RetireAllAndReuseDoNotCrash) {
  auto p = Parser();
  MustParse(*p, "a b c");
  MustParse(*p, "a b c d e f g h");
  p->RetireAll(false);
  auto q = Parser();
  MustParse(*q, "x y");
  q->RetireAll(true);
  EXPECT_TRUE(MustParse(*q, "x y").is_new);
}

TEST(DrainParser, AnyBytesAreClustered) {
  auto p = Parser();
  std::string junk("\x00\x00\xFF\xFE a \x85\xA0\xE9 b", 13);
  auto got = MustParse(*p, junk);
  EXPECT_TRUE(got.is_new);
  EXPECT_EQ(got.cluster->Pattern, junk);
}

// The ASCII count and the rune-by-rune walk must agree on every line and limit.
TEST(DrainTokens, CountAgreesWithTokenize) {
  const std::string_view lines[] = {
      "",
      " ",
      "a",
      "  a  b\t\tc \n",
      "one two three four five",
      "x\xc2\xa0y",  // no-break space splits
      "\xe2\x80\x83lead and tail\xe3\x80\x80",
      "caf\xc3\xa9 na\xc3\xafve",  // letters, no split
      "\xff\xfe bad bytes \x80",
      "a\x0bb\x0cc\rd",
  };
  for (std::string_view line : lines) {
    const size_t all = Tokenize(line).size();
    for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{51}}) {
      size_t want = std::min(all, limit);
      if (limit == 0 && all > 0) want = 1;  // the count stops after the token that reaches it
      EXPECT_EQ(CountTokens(line, limit), want) << testing::PrintToString(line) << " " << limit;
    }
  }
}

// Tokens of ASCII lines are cut where white space begins and ends, also where a token or a
// white-space run crosses a word of 64 bytes or ends the line: the same tokens as a plain split.
TEST(DrainTokens, AsciiSplitAtEveryOffset) {
  const auto plain_split = [](std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
  };
  std::mt19937 rng(7);
  for (size_t size : {1, 63, 64, 65, 127, 128, 129, 200, 4096, 4097}) {
    for (int round = 0; round < 20; ++round) {
      std::string line;
      while (line.size() < size) line.push_back(" \tab*x0\n"[rng() % 8]);
      EXPECT_EQ(Tokenize(line), plain_split(line)) << line;
    }
  }
}

TEST(Utf8Categories, SpaceAndNumber) {
  for (uint32_t r : {0x20u, 0x09u, 0x0Du, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x202Fu,
                     0x205Fu, 0x3000u}) {
    EXPECT_TRUE(utf8::IsSpace(r)) << r;
  }
  for (uint32_t r : {0x41u, 0x200Bu, 0xFEFFu, 0x180Eu}) EXPECT_FALSE(utf8::IsSpace(r)) << r;
  for (uint32_t r : {0x30u, 0x39u, 0xB2u, 0xBDu, 0x660u, 0x2160u, 0x3007u, 0xFF10u, 0x1D7CEu}) {
    EXPECT_TRUE(utf8::IsNumber(r)) << r;
  }
  for (uint32_t r : {0x2Fu, 0x3Au, 0x41u, 0xB4u, 0x10FFFFu, utf8::kRuneError}) {
    EXPECT_FALSE(utf8::IsNumber(r)) << r;
  }
}

}  // namespace
}  // namespace fq::clustering::drain

namespace fq::clustering::drain {
namespace {

// The token masks, sixteen bytes at a time, are what the class tables give for white space and
// the bytes of multi-byte runes, over lengths around the 16- and 64-byte steps.
TEST(DrainTokens, MasksAgreeWithTheClassTables) {
  constexpr bytes::ClassTable kClasses =
      bytes::MakeClasses({bytes::Set(" \t\n\v\f\r"), bytes::Range(0x80, 0xff)});
  static const std::string alphabet = "ab *\t\n\v\f\r\x08\x0e\x1f\x7f\x80\xc2\xa0\xff!";
  std::mt19937 rng(62);
  for (const size_t n : {1, 2, 15, 16, 17, 31, 48, 63, 64, 65, 80, 127, 128, 129, 200, 4096}) {
    for (int round = 0; round < 30; ++round) {
      std::string line(n, ' ');
      for (char& c : line) c = round % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
      const size_t words = bytes::Words(n);
      std::vector<uint64_t> blank(words, ~uint64_t{0}), wide(words, ~uint64_t{0});
      std::vector<uint64_t> want_blank(words), want_wide(words);
      internal::TokenMasks(line, blank.data(), wide.data());
      bytes::Classify(line, kClasses, {want_blank.data(), want_wide.data()});
      ASSERT_EQ(blank, want_blank) << testing::PrintToString(line);
      ASSERT_EQ(wide, want_wide) << testing::PrintToString(line);
    }
  }
}

}  // namespace
}  // namespace fq::clustering::drain
