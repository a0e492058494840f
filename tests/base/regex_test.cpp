#include "fq/base/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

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
