// The pattern library and its builder: depths, resolved texts, the combined expression the
// first-version preprocessing uses, and the failures of a broken library.
#include "fq/text/patterns/grok.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/regex.h"

namespace fq::text::patterns {
namespace {

using ::testing::HasSubstr;

// Depths count from 0, so URI at depth 4 goes with five levels. An unknown name gives -1, which
// keeps it apart from a real pattern at depth 0 such as DIGITS.
TEST(Grok, LibraryResolvesWithItsDepths) {
  // Pins the number of library rows, so adding or removing a pattern means changing this figure
  // too.
  EXPECT_EQ(GrokLibrary().size(), 93u);
  auto b = NewBuilder();
  ASSERT_TRUE(b) << b.error().message();
  struct Case {
    const char* name;
    int depth;
  };
  for (Case c :
       {Case{"PATH", 1}, Case{"HTTPDUSER", 2}, Case{"IPORHOST", 2}, Case{"HOSTPORT", 3},
        Case{"URIHOST", 3}, Case{"URI", 4}, Case{"DIGITS", 0}, Case{"USER", 1}, Case{"NOPE", -1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*b)->Depth(c.name), c.depth);
  }
  EXPECT_EQ((*b)->Levels(), 5u);
  // A field-named form is no reference and stays literal.
  EXPECT_THAT(*(*b)->Flat("URIHOST"), ::testing::EndsWith("(?::%{POSINT:port})?"));
  // The outer star opens the result of Flat, the inner one the builder. The text comes back with
  // its references replaced in place and no group added around the inserted character class.
  EXPECT_EQ(*(*b)->Flat("USER_PAIR"), "user\\s+[a-zA-Z0-9._-]+");
}

// Each name's resolved text is put in a non-capturing group, the groups are joined with | in the
// order the names are given, and one capturing group encloses them all. EXECUTABLE, second in the
// list, thus becomes the second alternative, (?:[a-zA-Z0-9_\-.]+exe).
TEST(Grok, CombinedTokenExpressionIsByteExact) {
  auto b = NewBuilder();
  ASSERT_TRUE(b);
  auto re = (*b)->GetCombinedRegex({"PATH", "EXECUTABLE", "UUID", "SQL_QUERY", "DIGITS", "NUMBER"});
  ASSERT_TRUE(re) << re.error().message();
  const std::string want =
      R"grok((?:(?:(?:(/[\w_%!$@:.,-]?/?)(\S+)?|([A-Za-z]:|\\)(?:\\[^\\?*]*)+))|(?:[a-zA-Z0-9_\-.]+exe)|(?:[A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})|(?:(?:select|SELECT|\*)\s+(?:.*)\s+(?:from|FROM)\s+(?:.*)\s+(?:where|WHERE)(?:.*))|(?:(?:[^ \t\r\n\v\f}{)(><}/;]*\d[^ \t\r\n\v\f}{)(></;)]*){2,})|(?:(?:([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+)))))grok";
  // Checks the expected literal itself, so a slip made while editing it shows up apart from a
  // change in what the builder produces.
  EXPECT_EQ(want.size(), 342u);
  EXPECT_EQ((*re)->Pattern(), want);
}

TEST(Grok, LookupsAndTheirFailures) {
  auto b = NewBuilder();
  ASSERT_TRUE(b);
  struct Case {
    std::vector<std::string> names;
    std::string error;
  };
  // The minimum of two counts entries, not distinct names, so NUMBER given twice is accepted. One
  // unknown name fails the whole combination, even beside a known one.
  const Case cases[] = {
      {{}, "at least 2 patterns required to combine"},
      {{"PATH"}, "at least 2 patterns required to combine"},
      {{"PATH", "NOPE"}, "pattern name NOPE is undefined in loaded grok patterns"},
      {{"NUMBER", "NUMBER"}, ""},
  };
  for (const auto& c : cases) {
    auto re = (*b)->GetCombinedRegex(c.names);
    if (c.error.empty()) {
      EXPECT_TRUE(re);
    } else {
      ASSERT_FALSE(re);
      EXPECT_EQ(re.error().message(), c.error);
    }
  }
  auto missing = (*b)->GetRegex("NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pattern name NOPE is undefined in loaded grok patterns");

  auto user = (*b)->GetRegex("USER_PAIR");
  ASSERT_TRUE(user);
  EXPECT_TRUE((*user)->Match("user bob.smith"));
  // The optional port of URIHOST matches only its literal text.
  auto host = (*b)->GetRegex("URIHOST");
  ASSERT_TRUE(host);
  // With value_or, a missing match becomes an ordinary failed comparison instead of a read of an
  // empty optional.
  EXPECT_EQ((*host)->Find("db1:8080").value_or(""), "db1");
  auto stars = (*b)->GetRegex("STARS");
  ASSERT_TRUE(stars);
  // The run "* | *" is taken as a single match and becomes one star. Were each star matched
  // separately, the text would come back unchanged.
  EXPECT_EQ((*stars)->ReplaceAll("a * | * b", "*"), "a * b");
}

TEST(Grok, BrokenLibrariesFailToLoad) {
  struct Case {
    std::vector<GrokRow> rows;
    // Holds every acceptable message. In a cycle of two patterns either one may be reported,
    // depending on which is visited first, so both are listed.
    std::vector<std::string> any_of;
  };
  const Case cases[] = {
      {{{"A", "%{A}"}},
       {"Unable to load patterns failed to get builder depth, err: cycle in pattern A"}},
      {{{"A", "x%{B}"}, {"B", "%{A}y"}},
       {"Unable to load patterns failed to get builder depth, err: cycle in pattern A",
        "Unable to load patterns failed to get builder depth, err: cycle in pattern B"}},
      {{{"A", "%{MISSING}"}},
       {"Unable to load patterns failed to get builder depth, err: non exitent pattern MISSING"}},
  };
  for (const auto& c : cases) {
    auto b = NewBuilderFrom(c.rows);
    ASSERT_FALSE(b);
    // The list of accepted messages is the value under test, and the actual message is the element
    // sought in it.
    EXPECT_THAT(c.any_of, ::testing::Contains(b.error().message()));
  }
  // A resolved text that does not compile names that text.
  const std::vector<GrokRow> bad = {{"A", "("}, {"B", "%{A}"}};
  // References here resolve without a cycle or a missing name, so loading gets past the depth step
  // and fails on compiling. B resolves to the same "(" as A, so the text named is the same
  // whichever is compiled first.
  auto b = NewBuilderFrom(bad);
  ASSERT_FALSE(b);
  EXPECT_THAT(
      b.error().message(),
      HasSubstr("Unable to load patterns failed to compile regex (, err: error parsing regexp"));
}

}  // namespace
}  // namespace fq::text::patterns
