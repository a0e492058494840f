// Regex filter and parser, combination and attribute filters, field adder and matcher.
#include <gtest/gtest.h>

#include "fq/model/observation.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

TEST(WorkflowRegexFilter, PassesByMatchNegateAndField) {
  struct Case {
    std::string pattern;
    bool negate;
    std::string field;  // "" matches the line
    std::string line;
    std::optional<std::string> field_value;
    bool pass;
  } cases[] = {
      {"(?i)error", false, "", "an ERROR here", {}, true},     // built-in matcher
      {"(?i)error ", false, "", "an ERROR here", {}, true},    // one character off: the engine
      {"(?i)error", false, "", "all fine", {}, false},
      {"(?i)error|warn", true, "", "WARN disk", {}, false},    // negated: a match is dropped
      {"(?i)error|warn", true, "", "fine", {}, true},
      {"^$", false, "_value", "whatever", {}, true},           // absent field reads as ""
      {"x", false, "_value", "x", {}, false},
      {"^4", false, "_value", "x", "42", true},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewRegexFilter(env.Rt(), "p-f", Regex::MustCompile(c.pattern),
                            {.negate = c.negate, .data_field_name = c.field});
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    // Fields stays unset unless the case gives a value. With a field name set, only the field is
    // matched: pattern "x" misses on line "x" because the absent field reads as the empty text.
    if (c.field_value) line.Fields = model::StringMap{{"_value", *c.field_value}};
    EXPECT_EQ(Passes(**f, line), c.pass) << c.pattern << " on " << c.line;
    auto h = (*f)->Health();
    // A hit is a line that passes, not a pattern that matches: negated, "WARN disk" matches
    // "(?i)error|warn" and still counts as a miss.
    EXPECT_EQ(Num(h, "hit_count"), c.pass ? 1 : 0);
    EXPECT_EQ(Num(h, "miss_count"), c.pass ? 0 : 1);
    EXPECT_EQ(h.Metrics.Find("component")->AsText(), "regex_filter");
  }
}

TEST(WorkflowRegexParser, StoresGroupOneAlwaysAndNamedGroupsAndDropsMisses) {
  Env env;
  // Group one is unnamed and is stored under the empty key; the named groups are stored under
  // their names. The id group is optional, so "login user=bob now" matches without it.
  auto re = Regex::MustCompile(R"((\w+) user=(?P<user>\w+)(?: id=(?P<id>\d+))?)");
  auto p = NewRegexParser(env.Rt(), "pipe-regex-parser", re, {});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "pipe-regex-parser");
  auto line = Line("login user=bob now");
  ASSERT_FALSE((*p)->Process(line).StopProcessing);
  ASSERT_TRUE(line.Fields);
  EXPECT_EQ(line.Fields->at(""), "login");
  EXPECT_EQ(line.Fields->at("user"), "bob");
  EXPECT_EQ(line.Fields->at("id"), "");  // took no part: the empty text
  auto miss = Line("nothing");
  EXPECT_TRUE((*p)->Process(miss).StopProcessing);
}

model::FilterConditionDef Cond(std::string pattern, bool negate = false) {
  model::FilterConditionDef d;
  d.Type = "regex";
  d.Pattern = Regex::MustCompile(pattern);
  d.Negate = negate;
  return d;
}

TEST(WorkflowCombinationFilter, JoinsMembersAsTheOperatorSays) {
  // The line "a only" contains "a" and "o" but neither "b" nor "x", which settles the first four
  // cases. With no members "and" passes and "or" stops. An operator other than these two stops the
  // line even though its member matches. The filter's own negate turns the joined result around,
  // while a member's negate applies to that member before joining.
  struct Case {
    std::string op;
    std::vector<model::FilterConditionDef> members;
    bool negate;
    std::string line;
    bool pass;
  } cases[] = {
      {"and", {Cond("a"), Cond("b")}, false, "a only", false},
      {"and", {Cond("a"), Cond("b")}, true, "a only", true},
      {"and", {Cond("a"), Cond("o")}, false, "a only", true},
      {"or", {Cond("x"), Cond("o")}, false, "a only", true},
      {"and", {}, false, "anything", true},
      {"or", {}, false, "anything", false},
      {"xor", {Cond("a")}, false, "a", false},
      {"and", {Cond("z", /*negate=*/true)}, false, "a", true},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewCombinationFilter(env.Rt(), "p-c", c.op, c.members, {}, {}, {.negate = c.negate});
    ASSERT_TRUE(f);
    EXPECT_EQ(Passes(**f, Line(c.line)), c.pass) << c.op << " " << c.line;
    // The key depends on the outcome: a passed line must show up in the processed count as 1, a
    // stopped one must leave the hit ratio at 0.
    EXPECT_EQ(Num((*f)->Health(), c.pass ? "num_logs_processed_count" : "hit_ratio_last_one_hour"),
              c.pass ? 1 : 0);
  }
}

TEST(WorkflowCombinationFilter, NamedMembersKeepTheirOwnNegateAndOrSkipsTheRest) {
  Env env;
  std::map<std::string, model::FilterDef> named;
  model::FilterDef neg;
  // Assigns only the condition part of the definition, so the filter's name has to be set
  // separately.
  static_cast<model::FilterConditionDef&>(neg) = Cond("secret", /*negate=*/true);
  neg.Name = "no-secret";
  named["no-secret"] = neg;
  model::FilterConditionDef ref;
  ref.FilterName = "no-secret";
  ref.Negate = false;  // has no effect through the reference
  auto f = NewCombinationFilter(env.Rt(), "c", "and", {ref}, named, {});
  ASSERT_TRUE(f);
  // The negated definition stops "a secret" because the pattern matches. If the reference's own
  // negate of false counted instead, both expectations would turn around.
  EXPECT_FALSE(Passes(**f, Line("a secret")));
  EXPECT_TRUE(Passes(**f, Line("public")));

  // A reference to an undefined filter is an error rather than a silent gap.
  model::FilterConditionDef bad;
  bad.FilterName = "missing";
  EXPECT_FALSE(NewCombinationFilter(env.Rt(), "c", "and", {bad}, named, {}));
}

TEST(WorkflowCombinationFilter, NestedMembersAreNamedAfterTheirParentAndCountNothing) {
  Env env;
  model::FilterConditionDef inner;
  inner.Type = "combination";
  inner.Operator = "and";
  // Inline members are numbered from 1 in list order, and each level appends its position and kind
  // to its parent's name. The third member here therefore ends in
  // "inline-condition-3-regex-filter".
  inner.FiltersList = {Cond("a"), Cond("b"), Cond("c")};
  auto f = NewCombinationFilter(env.Rt(), "c", "or", {inner}, {}, {});
  ASSERT_TRUE(f);
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_TRUE(env.log->Has("c-combination-filter-inline-condition-1-combination-filter started"));
  EXPECT_TRUE(env.log->Has(
      "c-combination-filter-inline-condition-1-combination-filter-inline-condition-3-regex-filter "
      "started"));
  EXPECT_TRUE(Passes(**f, Line("abc")));
  EXPECT_FALSE(Passes(**f, Line("ab")));
  ASSERT_TRUE((*f)->Stop(Background()));
}

TEST(WorkflowAttributeFilter, DecidesByTheSourceTagAndFollowsRegistrations) {
  // The value is a list split at commas, and a backslash keeps a comma inside an entry: "a\,b" is
  // the single entry "a,b", so the tag "a" does not match it. A pattern can pass a tag that the
  // list does not hold, as "x1" does with "^x\d$".
  struct Case {
    std::map<std::string, std::string> tags;
    std::string value;
    std::string pattern;  // "" for none
    bool negate;
    bool pass;
  } cases[] = {
      {{{"env", "staging"}}, "prod,staging", "", false, true},
      {{{"env", "dev"}}, "prod,staging", "", false, false},
      {{{"env", "a,b"}}, R"(a\,b)", "", false, true},
      {{{"env", "a"}}, R"(a\,b)", "", false, false},
      {{{"env", "x1"}}, ",ignored", "^x\\d$", false, true},
      {{{"other", "1"}}, ",", "^$", false, true},  // absent tag reads as the empty text
      {{{"env", "dev"}}, "dev", "", true, false},
  };
  for (const auto& c : cases) {
    Env env;
    auto attrs = std::make_shared<FakeAttributes>();
    attrs->tags["g"] = c.tags;
    // Rt() hands over the pointers Env holds at that moment, so the provider has to be set before
    // the filter is built.
    env.attributes = attrs;
    auto f = NewAttributeFilter(env.Rt(), "p-a", "env", c.value,
                                c.pattern.empty() ? nullptr : Regex::MustCompile(c.pattern), "g",
                                {.negate = c.negate});
    ASSERT_TRUE(f);
    EXPECT_EQ(Passes(**f, Line("l")), c.pass) << c.value << " " << c.pattern;
  }

  // Without a provider there are no tags: negated the line passes, else it is stopped.
  Env env;
  auto none = NewAttributeFilter(env.Rt(), "p", "env", "x", nullptr, "g", {.negate = true});
  ASSERT_TRUE(none);
  EXPECT_TRUE(Passes(**none, Line("l")));

  // This runtime has an event manager but still no provider, so the filter can learn the tag from
  // the event alone. The manager must be set before the next Rt() call.
  env.events = std::make_shared<model::event::Manager>(env.log);
  auto f = NewAttributeFilter(env.Rt(), "p-a", "env", "prod", nullptr, "g");
  ASSERT_TRUE(f);
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_FALSE(Passes(**f, Line("l")));
  model::TagsData data;
  data.Tags = {{"env", "prod"}};
  // The event has to name the filter's source, "g". The next check follows at once without
  // waiting, so it relies on the synchronous mode to have the new tags in place when Emit returns.
  env.events->Emit({std::string(model::kRegisterCustomTagsEvent), "g", data, /*SyncMode=*/true});
  EXPECT_TRUE(Passes(**f, Line("l")));
  ASSERT_TRUE((*f)->Stop(Background()));
}

TEST(WorkflowFieldProcessors, AdderOverwritesAndMatcherNeedsTheField) {
  Env env;
  auto adder = NewFieldAdder(env.Rt(), "p-field-adder", {{"trace-started", "true"}});
  ASSERT_TRUE(adder);
  auto line = Line("x");
  line.Fields = model::StringMap{{"trace-started", "no"}};
  EXPECT_FALSE((*adder)->Process(line).StopProcessing);
  EXPECT_EQ(line.Fields->at("trace-started"), "true");

  auto m = NewFieldMatcher(env.Rt(), "p", "user", Regex::MustCompile("^$|root"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Name(), "p-field-matcher");
  // Unlike the regex filter, which reads an absent field as the empty text, the matcher stops a
  // line that lacks the field.
  EXPECT_FALSE(Passes(**m, Line("no fields")));  // even though the pattern matches ""
  auto root = Line("x");
  root.Fields = model::StringMap{{"user", "the root"}};
  EXPECT_TRUE(Passes(**m, root));
  auto h = (*m)->Health();
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 2);
  // The stopped and the passed line both count as processed, but this filter reports no hit ratio
  // at all, so the lookup gives null rather than 0.
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
}

}  // namespace
}  // namespace fq::workflow::filters::test
