// The expansion of a workflow document before decoding: Env, Param, the placeholder switch and
// the references that survive as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/workflow_env.h"
#include "fq/config/v2/templating.h"

namespace fq::config::v2 {
namespace {

using testing::FakeEnv;
using ::testing::HasSubstr;

// Rows are initialised by position, so the order of these fields matters. An empty `error` means
// the expansion must succeed, so a row that expects a failure needs some text there, and its
// `want` is then not read.
struct ExpandCase {
  std::string_view name;
  std::string_view text;
  std::string_view want;   // the expansion, when `error` is empty
  std::string_view error;  // a part of the error
};

// Expands one row and compares either the text or part of the error. An ASSERT here returns from
// this helper alone, so the rows after a failing one still run, and the trace carries the row's
// name into the report.
void Check(const ExpandCase& c, const std::optional<std::vector<OrgVariable>>& org,
           const std::optional<ImportParams>& params, bool placeholder, FakeEnv& fake) {
  SCOPED_TRACE(c.name);
  auto got = ReplaceEnvVarsAndParams(c.text, org, params, placeholder, fake.env());
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

TEST(Templating, EnvReadsTheProcessAndParamIsWrittenBack) {
  FakeEnv fake;
  fake.process["SET"] = "abc";
  const ExpandCase cases[] = {
      {"no action", "a: b\n{ x }\n", "a: b\n{ x }\n", ""},
      {"unset", "v: {{ Env \"X\" }}", "v: ", ""},
      {"set", "v: {{ Env \"SET\" }}", "v: abc", ""},
      {"default when unset", "{{ Env \"X\" \"d\" }}", "d", ""},
      {"a set value wins over the default", "{{ Env \"SET\" \"d\" }}", "abc", ""},
      {"a default that is not text", "{{ Env \"X\" 5 }}", "",
       "invalid default value 5. Hint: {{ Env \"VAR_NAME\" \"default value\"}}"},
      {"a non-text default is not looked at when set", "{{ Env \"SET\" 5 }}", "abc", ""},
      {"a name that is not text", "{{ Env 5 }}", "", "invalid variable name 5"},
      {"no name", "{{ Env }}", "",
       "missing required variable name argument. Hint: {{ Env \"VAR_NAME\" }}"},
      {"Param is kept", "{{Param   \"p\"}}", "{{ Param \"p\" }}", ""},
      {"Param with a default is kept", "{{ Param \"p\" \"d\" }}", "{{ Param \"p\" \"d\" }}", ""},
      {"Param without arguments", "{{ Param }}", "{{ Param  }}", ""},
      {"Param of a number", "{{ Param 5 }}", "", "wrong argument"},
      {"references survive as written",
       "t: '{{.Title}}'\nl: '{{ index .Labels \"app\" }}'\ns: '{{  .Source  }}'",
       "t: '{{.Title}}'\nl: '{{ index .Labels \"app\" }}'\ns: '{{  .Source  }}'", ""},
      {"a reference used both ways", "{{ .x }} {{ index .x \"k\" }}", "",
       "unable to apply template, err: the reference .x is used both"},
      {"an unclosed action", "{{ Env", "", "unable to parse template, err: "},
      {"an unknown function", "{{ Nope \"x\" }}", "", "unable to parse template, err: "},
      {"a function's error names the call", "{{ Env 5 }}", "", "unable to apply template, err: "},
  };
  // Neither organisation variables nor parameters are given. That is what makes Env read the fake
  // process environment and Param come back as a call, with its spacing normalised, for a later
  // expansion to fill in.
  for (const auto& c : cases) Check(c, std::nullopt, std::nullopt, false, fake);
}

TEST(Templating, ImportParametersOrganisationVariablesAndThePlaceholder) {
  FakeEnv fake;
  // K is set in the process as well, so a result of from-process would show that Env had looked
  // past the organisation list.
  fake.process["K"] = "from-process";
  const ImportParams params = {{"p", "v"}, {"empty", ""}};
  const ExpandCase with_params[] = {
      {"a known parameter", "{{ Param \"p\" }}", "v", ""},
      {"a default for an unknown one", "{{ Param \"q\" \"d\" }}", "d", ""},
      {"an unknown one is kept", "{{ Param \"q\" }}", "{{ Param \"q\" }}", ""},
      {"an empty one is unknown", "{{ Param \"empty\" }}", "{{ Param \"empty\" }}", ""},
      // %q of a number is a character literal, as the formatter has it.
      {"a non-text default keeps the call", "{{ Param \"q\" 7 }}", "{{ Param \"q\" '\\a' }}", ""},
      {"no name", "{{ Param }}", "", "Hint: {{ Param \"VAR_NAME\" }}"},
  };
  // With parameters present, Param is resolved: a known name gives its value, an unknown one its
  // text default, and an unknown one without a usable default stays as a call. A missing name is
  // now an error, where without parameters it was written back.
  for (const auto& c : with_params) Check(c, std::nullopt, params, false, fake);

  // K appears twice to show that the last entry counts: the list gives 0 and then 1, and the
  // expansion is 1. E is present but empty, which is treated like a missing name.
  const std::vector<OrgVariable> org = {{"K", "0"}, {"K", "1"}, {"E", ""}};
  const ExpandCase with_org[] = {
      {"a later entry wins", "{{ Env \"K\" }}", "1", ""},
      {"an unknown one is kept with its default", "{{ Env \"J\" \"d\" }}", "{{ Env \"J\" \"d\" }}",
       ""},
      {"an empty one is unknown", "{{ Env \"E\" }}", "{{ Env \"E\" }}", ""},
  };
  for (const auto& c : with_org) Check(c, org, std::nullopt, false, fake);
  // An optional that holds an empty list differs from no list at all. Env still leaves the process
  // alone, so K stays as written although the process has a value for it.
  Check({"an empty list still counts", "{{ Env \"K\" }}", "{{ Env \"K\" }}", ""},
        std::vector<OrgVariable>{}, std::nullopt, false, fake);

  const ExpandCase placeholder[] = {
      {"Env", "{{ Env \"X\" }}", "0", ""},
      {"Param with a number", "{{ Param \"p\" 7 }}", "0", ""},
      {"no argument", "{{ Env }}", "",
       "missing required variable name argument: Hint: {{ Env|Param \"VAR_NAME\" }}"},
  };
  // The placeholder takes precedence over values that are available: p is v in the parameters and
  // has the default 7 here, yet the result is 0. The name argument is still required.
  for (const auto& c : placeholder) Check(c, org, params, true, fake);
}

// The map is keyed by the reference name without its dot. A plain reference holds its source text,
// while an indexed one holds a nested map from each index key to its source text, with the quote
// style kept.
TEST(Templating, EscapeMapHoldsEachReferenceAsWritten) {
  auto escapes =
      GetEscapeVariables("{{.Title}} {{ index .Labels 'app' }} {{ index .Labels \"env\" }}");
  ASSERT_TRUE(escapes) << escapes.error().message();
  // The pointer is checked with ASSERT because the next line dereferences it.
  ASSERT_NE(escapes->Find("Title"), nullptr);
  EXPECT_EQ(escapes->Find("Title")->AsText(), "{{.Title}}");
  const Value* labels = escapes->Find("Labels");
  ASSERT_NE(labels, nullptr);
  ASSERT_NE(labels->AsTextMap(), nullptr);
  EXPECT_EQ(*labels->AsTextMap()->Find("app"), "{{ index .Labels 'app' }}");
  EXPECT_EQ(*labels->AsTextMap()->Find("env"), "{{ index .Labels \"env\" }}");
}

}  // namespace
}  // namespace fq::config::v2
