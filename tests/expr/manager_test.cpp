// Expression managers: header parsing, the CEL evaluator's exact result kinds and the
// template evaluator's handling of rendered text.
#include "fq/expr/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"

namespace fq::expr {
namespace {

using ::testing::HasSubstr;

// Builds managers from expression text through NewManager and checks what their evaluation methods
// return, as a value or as an error message. An optional first line with a percent sign picks CEL
// or the Go template language, and the rest is the expression. Item wraps a field map under the
// key item, the shape the EvalTo methods read, while the EvalItemTo methods take the bare map.
// Later tests run both routes over the same data and require equal answers, errors included.
fq::Value Item(fq::ValueMap item) {
  return fq::Value(fq::ValueMap{{"item", fq::Value(std::move(item))}});
}

TEST(Manager, HeaderSelectsTheLanguage) {
  struct Case {
    std::string_view text;
    std::string_view type;        // "" when NewManager fails
    std::string_view expression;  // or the error fragment
  };
  // The language name ignores case and surrounding spaces, but the header needs a space after the
  // percent sign and a newline at its end; otherwise the whole text is compiled as CEL and fails.
  // A modulo on the first line of a multi-line expression is read as a header too: item.count % 2
  // == 0 && yields the type 2. Without a percent sign the text stays whole, carriage return
  // included.
  const Case cases[] = {
      {"item.level == 'error'", "cel", "item.level == 'error'"},
      {"% cel\nitem.level == 'error'", "cel", "item.level == 'error'"},
      {"%  CEL \nitem.level ==\n'error'", "cel", "item.level ==\n'error'"},
      {"  % Cel\n1 == 1", "cel", "1 == 1"},
      {"% cel", "", "failed to compile CEL expression"},
      {"%cel\ntrue", "", "failed to compile CEL expression"},
      {"% python\ntrue", "",
       "failed to evaluate expression, err: unsupported expression type: python"},
      {"item.count % 2 == 0 &&\ntrue", "", "unsupported expression type: 2"},
      {"true &&\r\ntrue", "cel", "true &&\r\ntrue"},
      {"", "",
       "failed to initialize expression evaluator for \"cel\", err: failed to initialize "
       "CEL manager, err: failed to compile CEL expression, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = NewManager("n", c.text);
    if (c.type.empty()) {
      ASSERT_FALSE(m);
      // For failing cases the expression column holds the error fragment.
      EXPECT_THAT(m.error().message(), HasSubstr(c.expression));
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->ExpressionType(), c.type);
    EXPECT_EQ((*m)->Expression(), c.expression);
  }
}

TEST(Manager, CelResultsMustHaveTheAskedKind) {
  auto data = Item({{"level", fq::Value("error")}, {"n", fq::Value::Int64(2)}});
  // Folds value and error into one string so that each check fits on a line. The prefix new: marks
  // a failure to build the manager, as opposed to one during evaluation. Any letter other than b
  // or f asks for a string.
  auto eval = [&](std::string_view text, char want) -> std::string {
    auto m = NewManager("n", text);
    if (!m) return "new: " + m.error().message();
    Result<std::string> out;
    if (want == 'b') {
      auto r = (*m)->EvalToBool(data);
      if (!r) return r.error().message();
      return *r ? "true" : "false";
    }
    if (want == 'f') {
      auto r = (*m)->EvalToFloat64(data);
      if (!r) return r.error().message();
      return ToText(*r);
    }
    auto r = (*m)->EvalToString(data);
    if (!r) return r.error().message();
    return *r;
  };
  EXPECT_EQ(eval("item.level == 'error'", 'b'), "true");
  // Numbers are not widened: the integer 1 is refused as a float64, so an expression must say 1.0
  // or convert with double(). With n at 2, double(item.n) * 1000.0 gives 2000.
  EXPECT_EQ(eval("1", 'f'), "evaluation of the expression resulted in type: int64, not in float64");
  EXPECT_EQ(eval("1u", 'f'),
            "evaluation of the expression resulted in type: uint64, not in float64");
  EXPECT_EQ(eval("1.0", 'f'), "1");
  EXPECT_EQ(eval("double(item.n) * 1000.0", 'f'), "2000");
  EXPECT_EQ(eval("item.level", 's'), "error");
  EXPECT_EQ(eval("item.n", 's'),
            "evaluation of the expression resulted in type: int64, not in string");
  EXPECT_EQ(eval("item.level", 'b'),
            "evaluation of the expression resulted in type: string, not in bool");
  // Lists and maps are reported under Go type names, and the messages are compared whole, so the
  // spelling and the space in interface {} matter.
  EXPECT_EQ(eval("[1]", 'b'),
            "evaluation of the expression resulted in type: []interface {}, not in bool");
  EXPECT_EQ(
      eval("{'a': 1}", 's'),
      "evaluation of the expression resulted in type: map[string]interface {}, not in string");
  // A missing key is found only during evaluation, since the fields of item are not known when the
  // expression compiles.
  EXPECT_THAT(eval("item.missing == 'x'", 'b'), HasSubstr("no such key: missing"));
  // The name value compiles, yet the variables passed here hold only item, so the lookup fails at
  // evaluation and not in NewManager.
  auto m = NewManager("n", "value > 1.0");
  ASSERT_TRUE(m);
  auto r = (*m)->EvalToBool(Item({}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("no such attribute: value"));
  EXPECT_TRUE((*m)->Start());
  EXPECT_TRUE((*m)->Stop());
}

TEST(Manager, CelOptionsReachTheProgram) {
  // Echoes both arguments joined by a colon, so the result p:a shows that the call reached this
  // object with pod and attribute in the right order.
  class Pods final : public Poder {
   public:
    Result<std::string> GetValue(std::string_view pod, std::string_view attr) override {
      return std::string(pod) + ":" + std::string(attr);
    }
  };
  // CEL options travel nested inside one manager option; from_k8s can answer only if the Poder
  // gets through both layers.
  auto m = NewManager("n", "from_k8s('p', 'a')",
                      {WithCELOptions({WithPoder(std::make_shared<Pods>())})});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*(*m)->EvalToString(Item({})), "p:a");
}

TEST(Manager, TemplateEvaluator) {
  // Numbers and booleans are mostly stored as text because a template renders to text that is
  // parsed afterwards. The entries nl and sp carry stray whitespace to show that parsing does not
  // trim.
  auto data = Item({{"level", fq::Value("error")},
                    {"ok", fq::Value("true")},
                    {"nl", fq::Value("true\n")},
                    {"n", fq::Value("1.5e3")},
                    {"sp", fq::Value(" 1")},
                    {"count", fq::Value::Int64(3)}});

  auto m = NewManager("n", "% gotemplate\n{{ .item.level }}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->ExpressionType(), "gotemplate");
  EXPECT_EQ((*m)->Expression(), "{{ .item.level }}");
  EXPECT_EQ(*(*m)->EvalToString(data), "error");

  struct Case {
    std::string_view text;
    char as;  // 's' string, 'b' bool, 'f' float
    std::string_view want;
  };
  // Square brackets act as delimiters in the first case, which leaves {{ as plain text. In the
  // second there is no closing ]], so the curly pair is used and [[ is printed as it stands.
  // Spaces around an action survive rendering, and a missing key is an error, not an empty string.
  const Case cases[] = {
      {"% GoTemplate\n[[ .item.level ]] {{", 's', "error {{"},
      {"% gotemplate\n[[ {{ .item.level }}", 's', "[[ error"},
      {"% gotemplate\n{{ .item.count | toString }}-x", 's', "3-x"},
      {"% gotemplate\n {{ .item.level }} ", 's', " error "},
      {"% gotemplate\n{{ .item.ok }}", 'b', "true"},
      {"% gotemplate\n{{ .item.nl }}", 'b',
       "failed to parse string result to bool, err: strconv.ParseBool: parsing \"true\\n\": "
       "invalid syntax"},
      {"% gotemplate\n{{ .item.missing }}", 's', "failed to render Go template, err: "},
      {"% gotemplate\n{{ .item.n }}", 'f', "1500"},
      {"% gotemplate\n{{ .item.sp }}", 'f',
       "failed to parse string result to float64, err: strconv.ParseFloat: parsing \" 1\": "
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mm = NewManager("n", c.text);
    ASSERT_TRUE(mm) << mm.error().message();
    std::string got;
    if (c.as == 's') {
      auto r = (*mm)->EvalToString(data);
      got = r ? *r : r.error().message();
    } else if (c.as == 'b') {
      auto r = (*mm)->EvalToBool(data);
      got = r ? (*r ? "true" : "false") : r.error().message();
    } else {
      auto r = (*mm)->EvalToFloat64(data);
      got = r ? ToText(*r) : r.error().message();
    }
    // A wanted text ending in err: is only the start of the message, as the template engine
    // supplies the rest; all others must match exactly.
    if (c.want.ends_with("err: ")) {
      EXPECT_THAT(got, HasSubstr(c.want));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // An unclosed action is caught when the manager is built, before any data is seen.
  auto bad = NewManager("n", "% gotemplate\n{{ .item.level");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("failed to initialize expression evaluator for \"gotemplate\", err: failed "
                        "to parse given Go template expression, err: template: "));
}

TEST(Manager, RenderedTextParsing) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBoolText(t), true) << t;
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBoolText(t), false) << t;
  // Here the result itself is tested, so false means that no value was parsed, unlike the
  // comparison with a parsed false above. Mixed case, a leading space and empty text are all
  // refused.
  for (std::string_view t : {"yes", "tRue", " true", ""}) EXPECT_FALSE(ParseBoolText(t)) << t;
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  // Hexadecimal needs a binary exponent: 0x1p-2 is 1 times 2 to the power -2, or 0.25, while 0x10
  // has none and fails. Trailing space and an exponent without digits fail as well.
  const Case cases[] = {{"1", 1},
                        {"-2.5", -2.5},
                        {"1e3", 1000},
                        {".5", 0.5},
                        {"+3", 3},
                        {"0x1p-2", 0.25},
                        {"1e", std::nullopt},
                        {"1.5 ", std::nullopt},
                        {"abc", std::nullopt},
                        {"", std::nullopt},
                        {"0x10", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFloatText(c.text);
    // Tests whether a number is expected at all; an empty optional means that parsing must fail.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_TRUE(std::isinf(*ParseFloatText("+Inf")));
  // Infinity is accepted when spelled out, but a number too large for a double is a range error
  // and does not turn into infinity.
  EXPECT_THAT(ParseFloatText("1e999").error().message(), HasSubstr("value out of range"));
}

}  // namespace
}  // namespace fq::expr

namespace fq::expr {
namespace {

// An expression over an item reads {"item": data}; handed the item's map alone it must answer
// exactly what it answers over the built variables, in both languages, errors included.
TEST(Manager, ItemMapAnswersAsTheBuiltVariables) {
  const fq::ValueMap data{{"level", fq::Value("error")},
                          {"n", fq::Value::Int64(2)},
                          {"_fq", fq::Value(fq::ValueMap{{"host", fq::Value("h")}})}};
  const fq::Value vars = Item(data);
  auto text = [](const auto& r) { return r ? std::string(*r ? "1" : "0") : r.error().message(); };
  // The prefix keeps a failure from passing as a successful evaluation whose text happens to equal
  // the message.
  auto str = [](const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); };
  // Each expression is asked for both a bool and a string, so at least one of the two requests
  // fails on kind. That makes the error texts part of the comparison, as with 42, which is
  // neither.
  const std::string_view exprs[] = {
      "item.level == 'error' && item.n > 1",
      "item._fq.host == 'h'",
      "item.missing == 'x'",
      "item.level",
      "has(item.n) ? 'yes' : 'no'",
      "% gotemplate\n{{ .item.level }}",
      "% gotemplate\n{{ .item.nope.deeper }}",
      "% gotemplate\ntrue",
      "'a literal'",
      "true",
      "42",
  };
  for (std::string_view e : exprs) {
    SCOPED_TRACE(e);
    auto m = NewManager("n", e);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(text((*m)->EvalItemToBool(data)), text((*m)->EvalToBool(vars)));
    EXPECT_EQ(str((*m)->EvalItemToString(data)), str((*m)->EvalToString(vars)));
  }
}

// A field compared with a text literal answers over the item map as the full evaluation does,
// whatever the field holds: absent, text (equal, unequal, empty, longer), a statistic's name,
// bytes, numbers, null, lists, maps; in either order, with == and !=, and fields whose names
// need quoting.
TEST(Manager, FieldComparisonAnswersAsTheEvaluation) {
  // The statistic's name and the bytes hold the same characters as the literal under another kind,
  // so a comparison that looked at characters alone could part from the full evaluation.
  const fq::Value values[] = {
      fq::Value("error"),
      fq::Value("errors"),
      fq::Value(""),
      fq::Value("a text longer than any inline storage would hold"),
      fq::Value::StatType("error"),
      fq::Value::Bytes("error"),
      fq::Value::Int64(1),
      fq::Value(1.5),
      fq::Value(true),
      fq::Value(),
      fq::Value(fq::TextList{"error"}),
      fq::Value(fq::ValueMap{{"level", fq::Value("error")}}),
  };
  // No variable called value is supplied, so that case compares two lookup errors. In the last one
  // CEL lets true on one side of || absorb an error on the other, so an absent level still gives
  // true.
  const std::string_view exprs[] = {
      "item.level == 'error'",
      "'error' == item.level",
      "item.level != 'error'",
      "\"error\" != item.level",
      "item.level == ''",
      "item.`level` == 'error'",
      "item.missing == 'error'",
      "value.level == 'error'",
      "item.level == 'error' || true",
  };
  auto text = [](const auto& r) { return r ? std::string(*r ? "1" : "0") : r.error().message(); };
  for (std::string_view e : exprs) {
    // One manager serves all twelve values, with and without the field, so state carried over from
    // an earlier item would show up as a mismatch.
    auto m = NewManager("n", e);
    ASSERT_TRUE(m) << e << ": " << m.error().message();
    for (const auto& v : values) {
      for (const bool with_field : {true, false}) {
        // The same text under another key keeps the map from being empty and exposes a match made
        // on the wrong field.
        fq::ValueMap data{{"other", fq::Value("error")}};
        if (with_field) data.Set("level", v);
        SCOPED_TRACE(std::string(e) + " over " + fq::Sprintf("%v", fq::Value(data)));
        EXPECT_EQ(text((*m)->EvalItemToBool(data)), text((*m)->EvalToBool(Item(data))));
      }
    }
  }
}

// A text literal answers every evaluation to a text, and a caller may read it without one;
// anything that reads the data, or is not a text, has no constant text.
TEST(Manager, OnlyTextLiteralsHaveAConstantText) {
  const fq::ValueMap data{{"level", fq::Value("error")}};
  struct Case {
    std::string_view expression;
    // A pointer rather than a string view, so that no constant stays distinct from the empty
    // constant that '' must give.
    const char* constant;  // nullptr: none
  };
  // Joining 'pro' and 'd' always evaluates to prod, yet it is not a single literal and so reports
  // none. A template without actions reports none either, although its output never changes.
  const Case cases[] = {
      {"\"/var/log/a-path-longer-than-inline.log\"", "/var/log/a-path-longer-than-inline.log"},
      {"'prod'", "prod"},
      {"''", ""},
      {"item.level", nullptr},
      {"'pro' + 'd'", nullptr},
      {"true", nullptr},
      {"7", nullptr},
      {"% gotemplate\nprod", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto m = NewManager("n", c.expression);
    ASSERT_TRUE(m) << m.error().message();
    const std::string* constant = (*m)->ConstantText();
    if (c.constant == nullptr) {
      EXPECT_EQ(constant, nullptr);
      continue;
    }
    // Stops the test before the pointer is read.
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(*constant, c.constant);
    EXPECT_EQ(*(*m)->EvalItemToString(data), c.constant);
    // A null value stands in for the variables, which works because a literal never looks at them.
    EXPECT_EQ(*(*m)->EvalToString(fq::Value()), c.constant);
    // still a text, not a bool or a number
    EXPECT_FALSE((*m)->EvalItemToBool(data));
    EXPECT_FALSE((*m)->EvalToFloat64(fq::Value()));
  }
}

}  // namespace
}  // namespace fq::expr
