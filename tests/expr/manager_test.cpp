// Expression managers: header parsing, the CEL evaluator's exact result kinds and the
// template evaluator's handling of rendered text.
#include "fq/expr/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::expr {
namespace {

using ::testing::HasSubstr;

fq::ValueMap Item(fq::ValueMap item) { return fq::ValueMap{{"item", fq::Value(std::move(item))}}; }

TEST(Manager, HeaderSelectsTheLanguage) {
  struct Case {
    std::string_view text;
    std::string_view type;        // "" when NewManager fails
    std::string_view expression;  // or the error fragment
  };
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
  EXPECT_EQ(eval("[1]", 'b'),
            "evaluation of the expression resulted in type: []interface {}, not in bool");
  EXPECT_EQ(
      eval("{'a': 1}", 's'),
      "evaluation of the expression resulted in type: map[string]interface {}, not in string");
  EXPECT_THAT(eval("item.missing == 'x'", 'b'), HasSubstr("no such key: missing"));
  auto m = NewManager("n", "value > 1.0");
  ASSERT_TRUE(m);
  auto r = (*m)->EvalToBool(Item({}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("no such attribute: value"));
  EXPECT_TRUE((*m)->Start());
  EXPECT_TRUE((*m)->Stop());
}

TEST(Manager, CelOptionsReachTheProgram) {
  class Pods final : public Poder {
   public:
    Result<std::string> GetValue(std::string_view pod, std::string_view attr) override {
      return std::string(pod) + ":" + std::string(attr);
    }
  };
  auto m = NewManager("n", "from_k8s('p', 'a')",
                      {WithCELOptions({WithPoder(std::make_shared<Pods>())})});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*(*m)->EvalToString(Item({})), "p:a");
}

// A stand-in engine: replaces "<left> .item.KEY <right>" by the key's text.
class FakeTemplate final : public TextTemplate {
 public:
  FakeTemplate(std::string text, TemplateSettings s) : text_(std::move(text)), s_(std::move(s)) {}
  Result<void> Execute(const fq::ValueMap& data, std::string& out) const override {
    std::string_view t = text_;
    while (true) {
      size_t open = t.find(s_.left_delim);
      if (open == std::string_view::npos) break;
      size_t close = t.find(s_.right_delim, open);
      out.append(t.substr(0, open));
      std::string_view action =
          t.substr(open + s_.left_delim.size(), close - open - s_.left_delim.size());
      std::string key(action.substr(action.find(".item.") + 6));
      key = key.substr(0, key.find(' '));
      const fq::Value* item = data.Find("item");
      const fq::Value* v = item ? item->Find(key) : nullptr;
      if (v == nullptr) return Errorf("map has no entry for key %q", key);
      out += v->String();
      t = t.substr(close + s_.right_delim.size());
    }
    out.append(t);
    return Ok();
  }

 private:
  std::string text_;
  TemplateSettings s_;
};

TEST(Manager, TemplateEvaluator) {
  std::vector<TemplateSettings> seen;
  SetTemplateParser([&](std::string_view text,
                        const TemplateSettings& s) -> Result<std::unique_ptr<const TextTemplate>> {
    seen.push_back(s);
    if (text.find("{{ bad") != std::string_view::npos) return Errorf("unexpected bad");
    return std::unique_ptr<const TextTemplate>(
        std::make_unique<FakeTemplate>(std::string(text), s));
  });
  auto data = Item({{"level", fq::Value("error")},
                    {"ok", fq::Value("true")},
                    {"nl", fq::Value("true\n")},
                    {"n", fq::Value("1.5e3")},
                    {"sp", fq::Value(" 1")}});

  auto m = NewManager("n", "% gotemplate\n{{ .item.level }}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->ExpressionType(), "gotemplate");
  EXPECT_EQ((*m)->Expression(), "{{ .item.level }}");
  EXPECT_EQ(*(*m)->EvalToString(data), "error");
  EXPECT_EQ(seen.back().left_delim, "{{");
  EXPECT_TRUE(seen.back().missing_key_error);

  auto sq = NewManager("n", "% GoTemplate\n[[ .item.level ]] {{");
  ASSERT_TRUE(sq);
  EXPECT_EQ(seen.back().left_delim, "[[");
  EXPECT_EQ(*(*sq)->EvalToString(data), "error {{");
  auto half = NewManager("n", "% gotemplate\n[[ {{ .item.level }}");
  ASSERT_TRUE(half);
  EXPECT_EQ(seen.back().left_delim, "{{");

  auto eval_bool = [&](std::string_view key) {
    auto mm = NewManager("n", Sprintf("%% gotemplate\n{{ .item.%s }}", key));
    auto r = (*mm)->EvalToBool(data);
    return r ? (*r ? std::string("true") : std::string("false")) : r.error().message();
  };
  EXPECT_EQ(eval_bool("ok"), "true");
  EXPECT_EQ(eval_bool("nl"),
            "failed to parse string result to bool, err: strconv.ParseBool: parsing \"true\\n\": "
            "invalid syntax");
  EXPECT_EQ(eval_bool("missing"),
            "failed to render Go template, err: map has no entry for key \"missing\"");

  auto num = NewManager("n", "% gotemplate\n{{ .item.n }}");
  EXPECT_EQ(*(*num)->EvalToFloat64(data), 1500.0);
  auto spaced = NewManager("n", "% gotemplate\n{{ .item.sp }}");
  auto r = (*spaced)->EvalToFloat64(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to parse string result to float64, err: strconv.ParseFloat: parsing \" 1\": "
            "invalid syntax");

  auto bad = NewManager("n", "% gotemplate\n{{ bad }}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "failed to initialize expression evaluator for \"gotemplate\", err: failed to parse given "
      "Go template expression, err: unexpected bad");
  SetTemplateParser(nullptr);
}

TEST(Manager, RenderedTextParsing) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBoolText(t), true) << t;
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBoolText(t), false) << t;
  for (std::string_view t : {"yes", "tRue", " true", ""}) EXPECT_FALSE(ParseBoolText(t)) << t;
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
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
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_TRUE(std::isinf(*ParseFloatText("+Inf")));
  EXPECT_THAT(ParseFloatText("1e999").error().message(), HasSubstr("value out of range"));
}

}  // namespace
}  // namespace fq::expr
