/*
 * Checks string helpers that split paths and pick an event's type out of a line, and a guard that
 * runs a function until it succeeds once. The helpers are tested by tables of input and expected
 * output, where the odd rows fix the edge cases. The guard is tested first by one caller in
 * sequence, then by several threads at once.
 */
#include "fq/base/string_ext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fq/base/once_success.h"

namespace fq {
namespace {

using testing::ElementsAreArray;

TEST(SplitWithEscaping, EscapesAndEmptyParts) {
  struct Case {
    std::string_view text;
    char sep;
    std::vector<std::string> want;
  };
  // A backslash makes the next character literal, whether separator, backslash or plain letter,
  // and is itself dropped; at the end of the text it stays. Empty parts are kept, so ".." gives
  // three and an empty text gives one.
  const Case cases[] = {
      {"a.b", '.', {"a", "b"}},      {"a\\.b", '.', {"a.b"}},
      {"a..b", '.', {"a", "", "b"}}, {"", '.', {""}},
      {"..", '.', {"", "", ""}},     {"a\\\\.b", '.', {"a\\", "b"}},
      {"a\\", '.', {"a\\"}},         {"\\x", '.', {"x"}},
      {"é.ü", '.', {"é", "ü"}},      {"x,y\\,z", ',', {"x", "y,z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(SplitWithEscaping(c.text, c.sep), ElementsAreArray(c.want));
  }
}

TEST(RemoveIndexNotation, SplitsIndexesAndFlagsWildcards) {
  struct Case {
    std::vector<std::string> parts;
    std::vector<std::string> want;
    bool wildcard;
  };
  // The index runs from the first "[" to the closing "]" at the end, so "a[1][2]" gives "a" and
  // "1][2". An empty name before the bracket is dropped, an empty index is kept. One "*" index
  // sets the flag for the whole list.
  const Case cases[] = {
      {{"items[0]", "name"}, {"items", "0", "name"}, false},
      {{"items[*]"}, {"items", "*"}, true},
      {{"[3]"}, {"3"}, false},
      {{"a[]"}, {"a", ""}, false},
      {{"a[1][2]"}, {"a", "1][2"}, false},
      {{"a[*]", "b[0]"}, {"a", "*", "b", "0"}, true},
      {{"]"}, {"]"}, false},
      {{""}, {""}, false},
  };
  for (const auto& c : cases) {
    auto [parts, wildcard] = RemoveIndexNotation(c.parts);
    EXPECT_THAT(parts, ElementsAreArray(c.want));
    EXPECT_EQ(wildcard, c.wildcard);
  }
}

TEST(IdentifyEventType, TextBetweenTheFirstMatchingQuotes) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> want;
  };
  // The closing quote must be of the same kind as the opening one. A backslash doesn't escape a
  // quote, so the last row ends at the quote after it.
  const Case cases[] = {
      {R"({"transaction": {"id": "1"}})", "transaction"},
      {R"({'span': {}})", "span"},
      {R"({'it"s': 1})", "it\"s"},
      {R"({"metricset)", std::nullopt},
      {"{}", std::nullopt},
      {R"({"a\"b": 1})", "a\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = IdentifyEventType(c.line);
    EXPECT_EQ(got, c.want);
    if (got) {  // a view into the line, not a copy
      EXPECT_GE(got->data(), c.line.data());
      EXPECT_LE(got->data() + got->size(), c.line.data() + c.line.size());
    }
  }
}

TEST(OnceSuccess, RetriesFailuresAndStopsAfterSuccess) {
  OnceSuccess once;
  int runs = 0;
  once.Do([&]() -> Result<void> {
    ++runs;
    return Error("not yet");
  });
  once.Do([&]() -> Result<void> {
    ++runs;
    return Ok();
  });
  once.Do([&]() -> Result<void> {
    ++runs;
    return Ok();
  });
  // The failed run and the successful one count; the third call finds the work done and skips its
  // function.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(once.Done());
}

TEST(OnceSuccess, ConcurrentCallersRunItOnce) {
  OnceSuccess once;
  std::atomic<int> runs{0};
  constexpr int kCallers = 8;
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      // The barrier releases all the threads together, so that their calls to Do are likely to
      // overlap.
      start.arrive_and_wait();
      once.Do([&]() -> Result<void> {
        runs.fetch_add(1);
        return Ok();
      });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace fq
