// The agent's CEL environment: its variables, its eight functions and their failure texts.
#include "fq/expr/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fq/expr/pattern.h"

namespace fq::expr {
namespace {

using ::testing::HasSubstr;

// Puts the fields under the single root key "item", which is what lets expressions say item.msg.
// No other top-level name exists in this data, so a bare name such as value has nothing to resolve
// to.
fq::ValueMap ItemVars(fq::ValueMap item) {
  return fq::ValueMap{{"item", fq::Value(std::move(item))}};
}

// Folds the two places an expression can fail, creation and evaluation, into one Result, so a
// table row can expect an error without saying which stage raised it. A new program is made for
// each call, so nothing a program holds carries over from one row to the next.
Result<cel::Val> EvalText(std::string_view expr, const fq::ValueMap& data,
                          const std::vector<Option>& options = {}) {
  auto p = NewProgram("t", expr, options);
  if (!p) return p.error();
  auto v = (*p)->Eval(data);
  if (!v) return v.error();
  return v->Detached();  // the program goes away here
}

// Turns an outcome into one string, so a table needs a single "want" column: a failure reads
// "error: " plus its message, a value reads as ToText prints it. The loops below branch on that
// same prefix.
std::string Text(const Result<cel::Val>& v) {
  if (!v) return "error: " + v.error().message();
  return ToText(*v);
}

TEST(Program, NameAndCreationErrors) {
  auto p = NewProgram("router", "item.level == 'error'");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "CEL-Program-router");
  EXPECT_TRUE((*p)->Start());
  EXPECT_TRUE((*p)->Stop());

  // Each text must be refused before there is any data: a comparison cut short, an unknown
  // function, empty text, an integer where env wants text, and an addition of text and integer.
  for (std::string_view bad : {"item.level ==", "nosuch(item)", "", "env(1)", "'a' + 1"}) {
    SCOPED_TRACE(bad);
    auto q = NewProgram("x", bad);
    ASSERT_FALSE(q);
    EXPECT_THAT(q.error().message(), HasSubstr("failed to compile CEL expression, err: ERROR:"));
  }
  // A constant pattern of the standard matches() is compiled when the program is made.
  auto m = NewProgram("x", "item.msg.matches('(')");
  // The prefix differs from the one in the loop above and tells the stages apart: this expression
  // compiles as CEL, and only building the program from it fails, on the unclosed group in the
  // pattern.
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("failed to create CEL program, err: "));
}

TEST(Program, MissingVariableIsAnEvaluationError) {
  // The data holds only item, so value is unknown at evaluation. The expression itself is
  // accepted, because the variable is allowed to be absent until it is read.
  auto v = EvalText("value > 1.0", ItemVars({}));
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), HasSubstr("no such attribute: value"));
  // The data gives a double and the literal is an integer, so this also needs comparison across
  // number types: 95.0 > 90.
  auto ok = EvalText("value > 90", fq::ValueMap{{"value", fq::Value(95.0)}});
  EXPECT_EQ(Text(ok), "true");
}

TEST(Program, CustomFunctions) {
  ::setenv("FQ_CEL_TEST_VAR", "host-7", 1);
  ::unsetenv("FQ_CEL_TEST_UNSET");
  struct Case {
    std::string_view expr;
    std::string_view want;  // %v of the result, or "error: ..." fragment
  };
  // No options are passed, so the pod and metadata lookups answer with empty text instead of
  // failing. Four backslashes here are two in the CEL text and one in the pattern. Captures are
  // keyed by group name, and unnamed groups share the empty key: of two unnamed groups the first
  // is kept, '(a)(b)' giving a, while of two groups named x the last is kept, giving b. A group
  // that took no part yields empty text, a pattern without groups yields an empty map, and no
  // match is an error.
  const Case cases[] = {
      {"from_k8s('pod', 'namespace')", ""},
      {"ec2_metadata('instance-id')", ""},
      {"gcp_metadata('zone') == ''", "true"},
      {"regex_match(item.msg, '^disk')", "true"},
      {"regex_match(item.msg, 'cpu')", "false"},
      {"regex_match(item._raw, 'raw')", "true"},
      {"regex_match(item.count, 'x')", "error: unsupported val type for regex match"},
      {"regex_match(item.msg, '(')", "error: failed to compile given regex: (, err: "},
      {"regex_capture('user=bob', 'user=(?P<name>\\\\w+)')", "map[name:bob]"},
      {"regex_capture('user=bob', 'user=(\\\\w+)')", "map[:bob]"},
      {"regex_capture('ab', '(a)(b)')", "map[:a]"},
      {"regex_capture('ab', '(?P<x>a)(?P<x>b)')", "map[x:b]"},
      {"regex_capture('abc', '(x)?b')", "map[:]"},
      {"regex_capture('abc', 'b')", "map[]"},
      {"regex_capture('abc', 'z(.)')", "error: no match found"},
      {"regex_capture(1, 'z(.)')", "error: unsupported val type for regex match"},
      {"regex_capture('k=v', '(?P<k>\\\\w)=(?P<v>\\\\w)')['v']", "v"},
      {"regex_capture(item._raw, '(raw)')[''] == 'raw'", "true"},
      {"first_non_empty(['', 1, 'x', 'y'])", "x"},
      {"first_non_empty(['', null])", ""},
      {"first_non_empty('plain')",
       "error: first_non_empty expects a list, instead got: plain of type string"},
      {"first_non_empty(item.count)",
       "error: first_non_empty expects a list, instead got: 3 of type int64"},
      {"first_non_empty([item.missing, 'x'])", "error: no such key: missing"},
      {"first_non_empty(item.tags)", "a"},
      {"json('{\"a\": 1}').a == 1.0", "true"},
      {"type(json('{\"a\": 1}').a) == double", "true"},
      {"json(b'[1, \"x\", true, null]')", "[1 x true <nil>]"},
      {"json('{\"a\": ')", "error: "},
      {"json(1)", "error: unsupported val type for json"},
      {"json(item.payload).k", "v"},
      {"env('FQ_CEL_TEST_VAR')", "host-7"},
      {"env('FQ_CEL_TEST_UNSET')", ""},
  };
  // The types matter as much as the texts: _raw is bytes, to show that the regex functions take
  // bytes as well as text, count is an integer for the wrong-type rows, and payload is JSON still
  // in text form, which json() has to parse.
  fq::ValueMap data = ItemVars({{"msg", fq::Value("disk full")},
                                {"_raw", fq::Value::Bytes(std::string_view("raw bytes"))},
                                {"count", fq::Value::Int64(3)},
                                {"tags", fq::Value::Texts({"a", "b"})},
                                {"payload", fq::Value("{\"k\": \"v\"}")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string got = Text(EvalText(c.expr, data));
    // Errors are matched by fragment because some messages go on with details after "err: ". The
    // bare "error: " row for the cut-off JSON therefore accepts any failure.
    if (c.want.starts_with("error: ")) {
      EXPECT_THAT(got, HasSubstr(c.want));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Returns both arguments joined by a slash, so a swapped or dropped argument shows in the result:
// pod p1 and attribute app give "p1/app". The pod name "bad" selects the failure path.
class FakePoder final : public Poder {
 public:
  Result<std::string> GetValue(std::string_view pod, std::string_view attr) override {
    if (pod == "bad") return Errorf("pod %s not found", pod);
    return std::string(pod) + "/" + std::string(attr);
  }
};

// The prefix in the answer tells which instance was asked, which is how the test sees that the EC2
// and GCP getters are not mixed up and which of two EC2 getters is in use.
class FakeMetadata final : public MetadataGetter {
 public:
  explicit FakeMetadata(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    // A deadline on the context is reported as an error, so if evaluation began to set one, the
    // rows that expect a value would fail.
    if (ctx.Deadline()) return Errorf("unexpected deadline");
    if (key == "bad") return Errorf("status 404");
    return prefix_ + std::string(key);
  }

 private:
  std::string prefix_;
};

TEST(Program, InjectedLookups) {
  std::vector<Option> options = {
      WithPoder(std::make_shared<FakePoder>()),
      WithEC2MetadataGetter(std::make_shared<FakeMetadata>("first-")),
      WithEC2MetadataGetter(std::make_shared<FakeMetadata>("ec2-")),  // the later one wins
      WithGCPMetadataGetter(std::make_shared<FakeMetadata>("gcp-")),
  };
  struct Case {
    std::string_view expr, want;
  };
  // The pod error comes through unchanged, while a metadata error is wrapped with the service and
  // the key that was asked for. The first row reads its pod id from nested data, the others use
  // constants.
  const Case cases[] = {
      {"from_k8s(item._fq.k8s_pod_id, 'app')", "p1/app"},
      {"from_k8s('bad', 'app')", "error: pod bad not found"},
      {"ec2_metadata('instance-id')", "ec2-instance-id"},
      {"ec2_metadata('bad')", "error: failed to get ec2 metadata for key: bad, err: status 404"},
      {"gcp_metadata('zone')", "gcp-zone"},
      {"gcp_metadata('bad')", "error: failed to get gcp metadata for key: bad, err: status 404"},
  };
  fq::ValueMap data = ItemVars({{"_fq", fq::Value::Map({{"k8s_pod_id", fq::Value("p1")}})}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string got = Text(EvalText(c.expr, data, options));
    if (c.want.starts_with("error: ")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Each pattern text has its own compiled form: a second pattern in the same program is not
// answered by the first one's matcher.
TEST(Program, PatternCachesAreKeyedByPatternText) {
  auto p = NewProgram("t",
                      "[regex_match(item.msg, '^a'), regex_match(item.msg, '^b'),"
                      " regex_capture(item.msg, '^(a)'), regex_capture(item.msg, '^(.)(?P<n>.)')]");
  ASSERT_TRUE(p) << p.error().message();
  auto v = (*p)->Eval(ItemVars({{"msg", fq::Value("ab")}}));
  ASSERT_TRUE(v) << v.error().message();
  // The last capture mixes an unnamed and a named group on "ab": the first character lands under
  // the empty key and the second under n.
  EXPECT_EQ(ToText(*v), "[true false map[:a] map[:a n:b]]");
  // The same program with a subject taken from data keeps answering per pattern.
  auto q = NewProgram("t", "regex_match(item.msg, item.pattern)");
  ASSERT_TRUE(q);
  // The two patterns alternate on one program, so from the second round on each is evaluated right
  // after the other has been used. A matcher remembered per call site instead of per pattern would
  // give the wrong answer here.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Text((*q)->Eval(ItemVars({{"msg", fq::Value("xyz")}, {"pattern", fq::Value("^x")}}))),
              "true");
    EXPECT_EQ(Text((*q)->Eval(ItemVars({{"msg", fq::Value("xyz")}, {"pattern", fq::Value("^y")}}))),
              "false");
  }
}

// A constant pattern is built once, when the program is made; a pattern taken from data is built
// through the factory at each evaluation (the default factory shares the regex cache).
TEST(Program, ConstantPatternIsBuiltOnceAtCreation) {
  // The factory lambda counts through a reference, so the counter is declared before the program
  // and outlives it.
  int built = 0;
  auto p = NewProgram("t", "regex_match(item.msg, '^a') && regex_match(item.msg, item.pattern)",
                      {WithPatternFactory([&built](std::string_view pattern) {
                        ++built;
                        return NewRegexPatternMatcher(pattern);
                      })});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(built, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Text((*p)->Eval(ItemVars({{"msg", fq::Value("ab")}, {"pattern", fq::Value("b")}}))),
              "true");
  }
  // One build at creation for '^a', plus one in each of the three rounds for item.pattern, makes
  // 4. The subject "ab" matches '^a', so the && cannot be settled by its left side and the right
  // one is needed every round.
  EXPECT_EQ(built, 4);
}

// A bad pattern is not detected when the program is made; every call retries and fails.
TEST(Program, BadPatternFailsEachEvaluation) {
  auto p = NewProgram("t", "regex_match(item.msg, item.pattern)");
  ASSERT_TRUE(p);
  auto data = ItemVars({{"msg", fq::Value("x")}, {"pattern", fq::Value("(")}});
  // The second round shows that a failed build leaves nothing behind that would change the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto v = (*p)->Eval(data);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr("failed to compile given regex: (, err: "));
  }
  // Unlike the standard matches(), regex_match with a broken constant pattern does not stop
  // creation; the error waits for Eval.
  auto c = NewProgram("t", "regex_match(item.msg, '(')");
  ASSERT_TRUE(c) << "a constant bad pattern is still accepted at creation";
  EXPECT_FALSE((*c)->Eval(data));
}

}  // namespace
}  // namespace fq::expr
