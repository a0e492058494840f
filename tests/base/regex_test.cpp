#include "fq/base/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/repeatable_random.h"

namespace fq {
namespace {

using ::testing::HasSubstr;

TEST(Regex, GroupsAndNames) {
  auto re = Regex::Compile(R"((?P<code>\d{3}) (\w+)?(x)?)");
  ASSERT_TRUE(re) << re.error().message();
  Regex::Groups groups;
  ASSERT_TRUE((*re)->FindSubmatch("GET 404 path", &groups));
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], "404 path");
  EXPECT_EQ(groups[1], "404");
  EXPECT_EQ(groups[2], "path");
  EXPECT_FALSE(groups[3].has_value());  // took no part
  EXPECT_EQ((*re)->GroupNames(), (std::vector<std::string>{"", "code", "", ""}));
  EXPECT_EQ((*re)->GroupIndex("code"), 1);
  EXPECT_EQ((*re)->GroupIndex("nope"), -1);
  EXPECT_EQ((*re)->Find("a 200 b"), "200 b");
  EXPECT_FALSE((*re)->Find("none"));
}

TEST(Regex, FindAtSearchesFromAPositionSeeingWhatIsBefore) {
  auto re = Regex::Compile(R"(\b\d{2}\b)");
  ASSERT_TRUE(re);
  const std::string_view text = "12 345 67";
  auto first = (*re)->FindAt(text, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data() - text.data(), 0);
  // From inside "345" the word boundary sees the digit before: "45" is no match.
  auto next = (*re)->FindAt(text, 4);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "67");
  EXPECT_EQ(next->data() - text.data(), 7);
  EXPECT_FALSE((*re)->FindAt(text, 9));
  EXPECT_FALSE((*re)->FindAt(text, 10));  // past the end
}

// Plain alternatives and patterns that begin with plain text are searched without the engine's
// scan; wrapped in a group, the same pattern takes the engine's own way. Both find the same.
TEST(Regex, ShortcutsFindWhatTheEngineFinds) {
  const std::string patterns[] = {"INFO|ERROR",
                                  "ab|abc",
                                  "abc|ab",
                                  "a",
                                  "x y|z",
                                  "error|warn|fail",
                                  "ab|ac|x",
                                  "RR|R:|0123",
                                  "a|b|c|d|e",
                                  "aab",
                                  R"re("level":"(\w+)")re",
                                  "ab*c",
                                  "ab+c(d)?",
                                  R"re(a\.b(\d+))re",
                                  R"re(id=(\d+)|x)re",
                                  "ab[|]c",
                                  "ab(c|d)e",
                                  "a$",
                                  R"re(a\b)re",
                                  R"re(key: (\S+))re",
                                  "aa(a)",
                                  R"re(a\*?b)re",
                                  "ab{2}",
                                  "(?i)ab",
                                  "a(?i)b",
                                  R"re(\d+a)re",
                                  "ab.*c",
                                  ".",
                                  ".+"};
  const std::string alphabet = "abcdekyxz INFOERRlv\":=.0123|*\n\n\n\xc3\xa9\xff";
  fq::test::RepeatableRandom next(3);
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto fast = Regex::Compile(pattern);
    auto plain = Regex::Compile("(?:" + pattern + ")");
    ASSERT_TRUE(fast && plain);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const size_t len = next() % 40;
      for (size_t i = 0; i < len; ++i) {
        text += next() % 4 == 0 ? patterns[next() % std::size(patterns)].substr(0, 4)
                                : std::string(1, alphabet[next() % alphabet.size()]);
      }
      SCOPED_TRACE(text);
      ASSERT_EQ((*fast)->Match(text), (*plain)->Match(text));
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        Regex::Groups want, got;
        const bool found = (*plain)->FindSubmatchAt(text, pos, &want);
        ASSERT_EQ((*fast)->FindSubmatchAt(text, pos, &got), found) << pos;
        if (!found) continue;
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
          ASSERT_EQ(got[k].has_value(), want[k].has_value()) << pos << " " << k;
          if (got[k]) {
            EXPECT_EQ(got[k]->data(), want[k]->data()) << pos << " " << k;
            EXPECT_EQ(got[k]->size(), want[k]->size()) << pos << " " << k;
          }
        }
        auto at = (*fast)->FindAt(text, pos);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->data(), want[0]->data());
        EXPECT_EQ(at->size(), want[0]->size());
      }
      EXPECT_EQ((*fast)->ReplaceAll(text, "<$0>"), (*plain)->ReplaceAll(text, "<$0>"));
    }
  }
}

// Whether a text holds one of a few plain alternatives is answered sixteen starts at a time by
// their first bytes, short ones then compared as words: each alternative placed at every start
// of texts around the block sizes (so touching the start, the end and the blocks' edges), and
// texts that hold only its outer bytes in place, answer as the engine does.
TEST(Regex, PlainAlternativesHeldAtEveryPlace) {
  const std::string patterns[] = {"INFO|ERROR",   "a",     "ab|ba",    "xyz",
                                  "RR|R:|0123|x", "ERROR", "aa|a|aaa", "0123456789abcdefghij|z",
                                  "a|b|c|d|e"};
  const std::string filler = "IEORNFab0123:R ";
  fq::test::RepeatableRandom next(11);
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto fast = Regex::Compile(pattern);
    auto plain = Regex::Compile("(?:" + pattern + ")");
    ASSERT_TRUE(fast && plain);
    std::vector<std::string> alternatives;
    for (size_t from = 0;;) {
      const size_t bar = pattern.find('|', from);
      alternatives.push_back(pattern.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    for (size_t len = 0; len <= 70; ++len) {
      for (int round = 0; round < 3; ++round) {
        std::string text;
        for (size_t i = 0; i < len; ++i) text += filler[next() % filler.size()];
        SCOPED_TRACE(text);
        ASSERT_EQ((*fast)->Match(text), (*plain)->Match(text));
        for (const auto& alt : alternatives) {
          for (size_t at = 0; at + alt.size() <= len; ++at) {
            std::string with = text;
            with.replace(at, alt.size(), alt);
            ASSERT_EQ((*fast)->Match(with), (*plain)->Match(with)) << with;
            ASSERT_TRUE((*fast)->Match(with)) << with;
            // Only the edges in place, the inside broken.
            if (alt.size() > 2) {
              with[at + 1] = '~';
              ASSERT_EQ((*fast)->Match(with), (*plain)->Match(with)) << with;
            }
          }
        }
      }
    }
  }
}

TEST(Regex, InvalidPatternNamesTheReason) {
  auto re = Regex::Compile("a(b");
  ASSERT_FALSE(re);
  EXPECT_THAT(re.error().message(), HasSubstr("error parsing regexp: missing )"));
}

TEST(Regex, ReplaceAllExpandsGroups) {
  struct Case {
    std::string_view pattern, text, replacement, want;
  };
  const Case cases[] = {
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},  // $1W names a group "1W", which does not exist
      {"(?P<k>\\w+)=(?P<v>\\w+)", "a=1 b=2", "$v:$k", "1:a 2:b"},
      {"x*", "abc", "-", "-a-b-c-"},  // an empty match after a match is left alone
      {"b", "abc", "$$", "a$c"},
      {"b", "abc", "$", "a$c"},
      {"é", "aéb", "[$0]", "a[é]b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.replacement));
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ((*re)->ReplaceAll(c.text, c.replacement), c.want);
  }
}

TEST(RegexCache, KeepsEachPatternOnceAndStaysBounded) {
  RegexCache cache(32);
  auto first = cache.Get("a+");
  auto again = cache.Get("a+");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_FALSE(cache.Get("("));  // failures are not kept
  EXPECT_EQ(cache.size(), 1u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.Get("p" + std::to_string(i)));
  EXPECT_LE(cache.size(), 32u);
  // An evicted pattern compiles again; the old instance stays valid for whoever holds it.
  EXPECT_TRUE((*first)->Match("baaa"));
  EXPECT_TRUE(cache.Get("a+"));
}

TEST(RegexCache, ConcurrentCallersShareOneCompiledPattern) {
  RegexCache cache(64);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const Regex*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        auto re = cache.Get("shared-" + std::to_string(i % 16));
        ASSERT_TRUE(re);
        ASSERT_TRUE((*re)->Match("shared-" + std::to_string(i % 16)));
      }
      seen[t] = cache.Get("shared-0")->get();
    });
  }
  for (auto& th : threads) th.join();
  for (const Regex* r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(cache.size(), 16u);
}

}  // namespace
}  // namespace fq
