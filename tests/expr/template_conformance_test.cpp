// Behaviour of the template engine against the documented rules of Go's text/template: one
// table of texts, data, options and the exact output or error text each must give.
#include <gtest/gtest.h>

#include <optional>

#include "fq/expr/template/library.h"
#include "fq/expr/template/template.h"

namespace fq::expr::tmpl {
namespace {

// A record with named fields; an unknown field is an error, as for a struct.
class SampleRecord final : public ValueObject {
 public:
  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<SampleRecord>(*this);
  }
  // This name reaches the user: it is printed in the error for an unknown field, as the {{.Nope}}
  // row expects.
  std::string_view TypeName() const override { return "models.TriggerCustomTemplateData"; }
  // Returning nullopt says that the field does not exist, which fails the execution even under
  // MissingKey::kDefault, where a map without the key would print "<no value>". Epoch is zero but
  // present, so it must print 0.
  std::optional<Value> Field(std::string_view name) const override {
    if (name == "Tag") return Value("Tag");
    if (name == "Host") return Value("HOST");
    if (name == "Epoch") return Value::Int64(0);
    return std::nullopt;
  }
};

Value ItemData() {
  // Small differences between the entries carry the tests. "none" exists but is null, unlike a key
  // that is absent; "_raw" prints as a list of byte numbers until toString is applied; "m" and
  // "tags" are written out of key order, so the sorted output cannot come from insertion order.
  // "tags" is a map of texts, whose zero value is empty text, while the zero value of a map of
  // arbitrary values prints as "<no value>".
  return ValueMap{
      {"level", Value("info")},
      {"host", Value("web-1")},
      {"_raw", Value::Bytes(std::string_view("hi"))},
      {"count", Value::Int(3)},
      {"ok", Value(true)},
      {"empty", Value("")},
      {"none", Value()},
      {"list", ValueList{Value::Int(1), Value::Int(2), Value::Int(3)}},
      {"texts", TextList{"a", "b"}},
      {"m", ValueMap{{"b", Value::Int(2)}, {"a", Value::Int(1)}, {"c", Value::Int(3)}}},
      {"tags", TextMap{{"env", "prod"}, {"app", "api"}}},
  };
}

Value RootData() {
  // n is negative and u is unsigned so that comparisons have to respect the sign: lt .n .u must be
  // true for -2 and 5, which a plain conversion of -2 to unsigned would turn into false. html
  // holds the five characters that the html function escapes.
  return ValueMap{
      {"item", ItemData()},
      {"value", Value(2.5)},
      {"html", Value("<a href='x'>&\"")},
      {"n", Value::Int(-2)},
      {"u", Value::Uint64(5)},
      {"fn", FuncValue(Func(2, false,
                            [](Args a) -> Result<Value> {
                              // Both arguments must be integers that widen to a signed value,
                              // since the results are dereferenced directly. The table calls it
                              // with 2 and 3, and the arity of exactly two guarantees that a[0]
                              // and a[1] exist.
                              return Value::Int(*a[0].WidenSigned() + *a[1].WidenSigned());
                            }))},
  };
}

// The data a configuration document is expanded with: each reference maps to its own text.
Value EscapeData() {
  // Because each value is the text of its own reference, expanding a document leaves these
  // references as they were. It also shows that inserted text is not expanded a second time.
  return ValueMap{
      {"Title", Value("{{.Title}}")},
      {"Labels", TextMap{{"app", "{{ index .Labels \"app\" }}"}}},
  };
}

// Stand-ins for the configuration's Env and Param functions.
FuncMap TestFuncs() {
  // Starts from the library functions, so rows can use toString and the like next to Env and
  // Param.
  FuncMap f = LibraryFuncs();
  f.emplace(
      "Env", Func([](Args a) -> Result<Value> {
        // The function is registered without an arity, so it has to check for an absent argument
        // itself. That is why {{ Env }} reports its own hint after "error calling Env:" and not
        // "wrong number of args".
        if (a.empty()) {
          return Error("missing required variable name argument. Hint: {{ Env \"VAR_NAME\" }}");
        }
        if (!a[0].IsText()) return Errorf("invalid variable name %v", a[0]);
        return Value("from-env");
      }));
  // Rebuilds the call from its evaluated arguments, so the output has normal spacing whatever the
  // source had: {{Param   "region"}} comes back as {{ Param "region" }}. Quote restores the
  // quotation marks that parsing removed.
  f.emplace("Param", Func([](Args a) -> Result<Value> {
              std::string out = "{{ Param ";
              for (size_t i = 0; i < a.size(); ++i) {
                if (!a[i].IsText()) return Error("wrong argument");
                if (i > 0) out.push_back(' ');
                out += Quote(*a[i].AsText());
              }
              return Value(out + " }}");
            }));
  return f;
}

enum class Data { kRoot, kRecord, kEscape, kNull };

// Rows are filled in by position, so a row that sets a late member has to spell out those before
// it, and a new member belongs at the end, with a default, to keep the existing rows valid.
struct Case {
  std::string_view text;
  std::string_view want;  // the output, or the whole error text when `fails`
  bool fails = false;
  // What a map without the key yields: "<no value>" by default, the zero value of the map's
  // element type with kZero, an error with kError. For tags, a map of texts, kZero therefore
  // prints nothing between the brackets of "[]".
  MissingKey missing = MissingKey::kDefault;
  Data data = Data::kRoot;
  // With other delimiters the usual braces are plain text, so "{{ x" is copied to the output
  // instead of being an unclosed action.
  std::string_view left = "{{";
  std::string_view right = "}}";
  // Printed between "template: " and the line number. With the empty default the errors read
  // "template: :1", with "notify" they read "template: notify:1".
  std::string_view name = "";
};

// Gives the positional bool a readable name in the rows.
constexpr bool kFails = true;

// Parse errors give a line only; execution errors give line and column, with the column counted
// from 0. For a chain of fields it points at the last one evaluated: in "  {{ .item.nope }}" the
// dot of .nope is at 10. In the loop row, 2 is skipped by continue and 3 ends the range, so only 1
// is printed. The row with index 99 passes only because "or" stops at its first true argument;
// evaluating the index would fail. print puts a space only between operands that are both not
// text, hence "1 2a3".
const Case kCases[] = {
    // text, fields and printing
    {"plain text", "plain text"},
    {"{{ .item.level }}", "info"},
    {"{{ .item.level }}-{{ .item.host | toString }}", "info-web-1"},
    {"{{ .item._raw }}", "[104 105]"},
    {"{{ .item._raw | toString }}", "hi"},
    {"{{ .item.m }}", "map[a:1 b:2 c:3]"},
    {"{{ .item.list }} {{ .item.texts }}", "[1 2 3] [a b]"},
    {"{{ .value }} {{ .item.ok }} {{ .n }}", "2.5 true -2"},
    {"{{ .item.none }}", "<no value>"},
    {"{{ .item.tags }}", "map[app:api env:prod]"},
    // missing keys in each mode
    {"{{ .item.missing }}", "<no value>"},
    {"{{ .item.missing }}", "<no value>", false, MissingKey::kZero},
    {"{{ .item.tags.missing }}", "<no value>"},
    {"[{{ .item.tags.missing }}]", "[]", false, MissingKey::kZero},
    {"{{ .item.missing }}",
     "template: :1:8: executing \"\" at <.item.missing>: map has no entry for key \"missing\"",
     kFails, MissingKey::kError},
    {"line one\n  {{ .item.nope }}",
     "template: :2:10: executing \"\" at <.item.nope>: map has no entry for key \"nope\"", kFails,
     MissingKey::kError},
    {"{{ .x }}", "<no value>", false, MissingKey::kDefault, Data::kNull},
    {"{{ .x }}", "template: :1:3: executing \"\" at <.x>: nil data; no entry for key \"x\"", kFails,
     MissingKey::kError, Data::kNull},
    {"{{ .item.missing.deeper }}", "<no value>"},
    // trim markers and comments
    {"{{23 -}} < {{- 45}}", "23<45"},
    {"a  {{- /* a comment */ -}}  b", "ab"},
    {"{{/* a comment */}}x", "x"},
    {"x\n  {{- .item.level -}}\n  y", "xinfoy"},
    {"{{- 3 }}", "3"},
    // range
    {"{{ range $k, $v := .item.m }}{{ $k }}={{ $v }};{{ end }}", "a=1;b=2;c=3;"},
    {"{{ range .item.m }}{{ . }}{{ end }}", "123"},
    {"{{ range $i, $e := .item.texts }}{{ $i }}:{{ $e }} {{ end }}", "0:a 1:b "},
    {"{{ range .item.missing }}x{{ else }}none{{ end }}", "none"},
    {"{{ range .item.list }}{{ if eq . 2 }}{{ continue }}{{ end }}{{ if eq . 3 }}{{ break }}"
     "{{ end }}{{ . }}{{ end }}",
     "1"},
    {"{{ range 3 }}{{ . }}{{ end }}", "012"},
    {"{{ range .item.tags }}{{ . }},{{ end }}", "api,prod,"},
    {"{{ range .item.list }}{{ $.value }} {{ end }}", "2.5 2.5 2.5 "},
    {"{{ range .item.level }}{{ end }}",
     "template: :1:14: executing \"\" at <.item.level>: range can't iterate over info", kFails},
    // if, with, variables
    {"{{ if .item.empty }}A{{ else if .item.ok }}B{{ else }}C{{ end }}", "B"},
    {"{{ if .item.missing }}A{{ else }}C{{ end }}", "C"},
    {"{{ with .item.tags }}{{ .env }}{{ end }}", "prod"},
    {"{{ with .item.missing }}x{{ else }}none{{ end }}", "none"},
    {"{{ with .item.missing }}x{{ else with .item.level }}{{ . }}{{ end }}", "info"},
    {"{{ $x := 1 }}{{ $x = 2 }}{{ $x }}", "2"},
    {"{{ $x := 1 }}{{ if true }}{{ $x = 2 }}{{ end }}{{ $x }}", "2"},
    {"{{ with $x := .item.level }}{{ $x }}{{ end }}", "info"},
    // define, template, block
    {"{{ define \"T\" }}[{{ . }}]{{ end }}{{ template \"T\" .item.level }}", "[info]"},
    {"{{ block \"B\" .item.host }}<{{ . }}>{{ end }}", "<web-1>"},
    {"{{ define \"T\" }}{{ $ }}{{ end }}{{ template \"T\" 5 }}", "5"},
    // parentheses and pipelines
    {"{{ (index .item.list 1) }}", "2"},
    {"{{ printf \"%d-%s\" (len .item.list) .item.level }}", "3-info"},
    {"{{ .item.level | printf \"%s-%s\" \"x\" }}", "x-info"},
    {"{{ .item.count | printf \"%03d\" }}", "003"},
    {"{{ (.item).level }}", "info"},
    // literals
    {"{{ \"a\\tb\" }}", "a\tb"},
    {"{{ `raw\\n` }}", "raw\\n"},
    {"{{ 'a' }} {{ 1e3 }} {{ 0x1F }} {{ 1.5 }} {{ -7 }} {{ 1_000 }} {{ 0o17 }}",
     "97 1000 31 1.5 -7 1000 15"},
    {"{{ true }} {{ false }}", "true false"},
    {"{{ nil }}", "template: :1:3: executing \"\" at <nil>: nil is not a command", kFails},
    // and, or, not
    {"{{ and 1 0 2 }} {{ and 1 2 }}", "0 2"},
    {"{{ or 0 \"\" \"x\" }} {{ or 0 \"\" }}", "x "},
    {"{{ or 1 (index .item.list 99) }}", "1"},
    {"{{ not .item.empty }} {{ not 1 }}", "true false"},
    // len, index, slice
    {"{{ len .item.m }} {{ len .item.level }} {{ len .item._raw }}", "3 4 2"},
    {"{{ index .item.tags \"env\" }}|{{ index .item.tags \"nope\" }}", "prod|"},
    {"{{ index .item.m \"nope\" }}", "<no value>"},
    {"{{ index .item \"list\" 2 }} {{ index .item.level 0 }}", "3 105"},
    {"{{ index .item.list 3 }}",
     "template: :1:3: executing \"\" at <index .item.list 3>: error calling index: index out of "
     "range: 3",
     kFails},
    {"{{ slice .item.level 1 3 }} {{ slice .item.list 1 }}", "nf [2 3]"},
    {"{{ len 3 }}", "template: :1:3: executing \"\" at <len 3>: error calling len: len of type int",
     kFails},
    // print, printf, println
    {"{{ print 1 2 \"a\" 3 }}", "1 2a3"},
    {"{{ println 1 \"a\" }}", "1 a\n"},
    {"{{ printf \"%5.2f|%q|%v\" .value .item.level .item.list }}", " 2.50|\"info\"|[1 2 3]"},
    {"{{ printf \"%s\" .item.missing }}", "%!s(<nil>)"},
    {"{{ printf \"%T %T\" .item.count .item.m }}", "int map[string]interface {}"},
    // comparisons
    {"{{ eq .item.level \"warn\" \"info\" }}", "true"},
    {"{{ eq .u 5 }} {{ ne 1 2 }} {{ lt .n .u }} {{ le 2 2 }} {{ gt 1.5 2.5 }} {{ ge \"b\" \"a\" }}",
     "true true true true false true"},
    {"{{ eq .item.missing \"x\" }}", "false"},
    {"{{ eq 1 \"a\" }}",
     "template: :1:3: executing \"\" at <eq 1 \"a\">: error calling eq: incompatible types for "
     "comparison",
     kFails},
    {"{{ lt .item.list 1 }}",
     "template: :1:3: executing \"\" at <lt .item.list 1>: error calling lt: invalid type for "
     "comparison",
     kFails},
    // escaping
    {"{{ html .html }}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
    {"{{ js \"a'b\\\"c<d>&=\\\\ \\n é\\x01\" }}",
     "a\\'b\\\"c\\u003Cd\\u003E\\u0026\\u003D\\\\ \\u000A é\\u0001"},
    {"{{ urlquery \"a b&c=d/é\" }}", "a+b%26c%3Dd%2F%C3%A9"},
    {"{{ .item.missing | html }}", "&lt;no value&gt;"},
    {"{{ call .fn 2 3 }}", "5"},
    // parse errors
    {"{{ now }}", "template: :1: function \"now\" not defined", kFails},
    {"{{ Env", "template: :1: unclosed action", kFails},
    {"a\n{{ if true }}x", "template: :2: unexpected EOF", kFails},
    {"{{ end }}", "template: :1: unexpected {{end}}", kFails},
    {"{{ $y }}", "template: :1: undefined variable \"$y\"", kFails},
    {"{{ break }}", "template: :1: {{break}} outside {{range}}", kFails},
    {"{{ if }}{{ end }}", "template: :1: missing value for if", kFails},
    {"{{ .a | \"x\" }}", "template: :1: non executable command in pipeline stage 2", kFails},
    {"{{ .x.y", "template: notify:1: unclosed action", kFails, MissingKey::kDefault, Data::kRoot,
     "{{", "}}", "notify"},
    {"{{ \"unterminated }}", "template: :1: unterminated quoted string", kFails},
    {"{{ 3 ) }}", "template: :1: unexpected right paren", kFails},
    // execution errors
    {"{{ template \"nope\" }}",
     "template: :1:12: executing \"\" at <{{template \"nope\"}}>: template \"nope\" not defined",
     kFails},
    {"{{ 1 2 }}", "template: :1:3: executing \"\" at <1>: can't give argument to non-function 1",
     kFails},
    {"{{ not 1 2 }}",
     "template: :1:3: executing \"\" at <not>: wrong number of args for not: want 1 got 2", kFails},
    {"{{ .item.level.x }}",
     "template: :1:8: executing \"\" at <.item.level.x>: can't evaluate field x in type string",
     kFails},
    {"{{ define \"T\" }}{{ .nope.x }}{{ end }}{{ template \"T\" .item }}",
     "template: :1:24: executing \"T\" at <.nope.x>: map has no entry for key \"nope\"", kFails,
     MissingKey::kError},
    // records: a missing field is an error
    {"{{ .Tag }}-{{ .Host }}-{{ .Epoch }}", "Tag-HOST-0", false, MissingKey::kDefault,
     Data::kRecord},
    {"{{.Nope}}",
     "template: :1:2: executing \"\" at <.Nope>: can't evaluate field Nope in type "
     "models.TriggerCustomTemplateData",
     kFails, MissingKey::kDefault, Data::kRecord},
    // configuration expansion: references reproduce themselves, functions run
    {"title: {{.Title}}\napp: {{ index .Labels \"app\" }}\nenv: {{ Env \"HOME\" }}",
     "title: {{.Title}}\napp: {{ index .Labels \"app\" }}\nenv: from-env", false,
     MissingKey::kDefault, Data::kEscape},
    {"{{Param   \"region\"}} {{ Param \"p\" \"d\" }}",
     "{{ Param \"region\" }} {{ Param \"p\" \"d\" }}", false, MissingKey::kDefault, Data::kEscape},
    {"{{ Env 5 }}",
     "template: :1:3: executing \"\" at <Env 5>: error calling Env: invalid variable name 5",
     kFails, MissingKey::kDefault, Data::kEscape},
    {"{{ Env }}",
     "template: :1:3: executing \"\" at <Env>: error calling Env: missing required variable name "
     "argument. Hint: {{ Env \"VAR_NAME\" }}",
     kFails, MissingKey::kDefault, Data::kEscape},
    {"{{ Param 5 }}",
     "template: :1:3: executing \"\" at <Param 5>: error calling Param: wrong argument", kFails,
     MissingKey::kDefault, Data::kEscape},
    // other delimiters: the braces become plain text
    {"[[ .item.level ]] {{ x", "info {{ x", false, MissingKey::kError, Data::kRoot, "[[", "]]"},
    {"[[- index .item.tags \"env\" -]] [[ .item.tags.nope ]]", "prod<no value>", false,
     MissingKey::kDefault, Data::kRoot, "[[", "]]"},
    {"[[/* c */]][[ .item.nope ]]",
     "template: :1:19: executing \"\" at <.item.nope>: map has no entry for key \"nope\"", kFails,
     MissingKey::kError, Data::kRoot, "[[", "]]"},
};

// Builds the data anew for each row, so no row can see changes made by another.
Value DataFor(Data d) {
  switch (d) {
    case Data::kRoot:
      return RootData();
    case Data::kRecord:
      return Value::MakeObject<SampleRecord>();
    case Data::kEscape:
      return EscapeData();
    case Data::kNull:
      // A null root is different from a map without the key: reading .x from it prints "<no
      // value>" by default, but under kError the message speaks of nil data.
      return Value();
  }
  // Reached only by a value outside the enumerators. The switch has no default label, which lets
  // compilers warn when a new enumerator is not handled.
  return Value();
}

TEST(TemplateConformance, MatchesGoTextTemplate) {
  // A floor on the number of rows, so that a table cut down by accident does not pass quietly.
  ASSERT_GE(std::size(kCases), 60u);
  for (const Case& c : kCases) {
    // All rows share the same expectation lines, so the template text is what identifies the
    // failing one.
    SCOPED_TRACE(c.text);
    Options options;
    options.name = std::string(c.name);
    options.left_delim = std::string(c.left);
    options.right_delim = std::string(c.right);
    options.missing_key = c.missing;
    // Filled in again for each row because the options are moved into Parse.
    options.funcs = TestFuncs();
    Value data = DataFor(c.data);
    auto t = Template::Parse(c.text, std::move(options));
    // A row marked as failing may fail here or in Execute; the position in its expected message
    // shows which. There is no template to run after a parse error, so the loop goes on with the
    // next row, and a row that should have rendered is reported without stopping the others.
    if (!t) {
      EXPECT_TRUE(c.fails) << t.error().message();
      EXPECT_EQ(t.error().message(), c.want);
      continue;
    }
    auto out = t->Execute(data);
    if (c.fails) {
      // The ASSERT forms guard the access to the error or the value that follows. They also leave
      // the test body, so a wrong outcome at this point keeps the later rows from running.
      ASSERT_FALSE(out) << "rendered: " << *out;
      EXPECT_EQ(out.error().message(), c.want);
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(TemplateConformance, FunctionErrorsKeepTheirCause) {
  // Being static, the sentinel can be used in the lambda without a capture.
  static const Error kCause = Error::Sentinel("boom");
  FuncMap funcs;
  funcs.emplace("fail", Func([](Args) -> Result<Value> { return kCause; }));
  auto t = Template::Parse("x{{ fail }}", {.funcs = std::move(funcs)});
  ASSERT_TRUE(t);
  std::string out;
  // This overload writes into the caller's string, which is needed to observe partial output after
  // a failure; the other overload returns either the text or the error.
  auto r = t->Execute(out, Value());
  ASSERT_FALSE(r);
  // The identity of the cause has to survive the wrapping, so that callers can test for a
  // particular error instead of comparing messages. The message adds the position: after "x{{ "
  // the name fail starts at column 4.
  EXPECT_TRUE(r.error().Is(kCause));
  EXPECT_EQ(r.error().message(),
            "template: :1:4: executing \"\" at <fail>: error calling fail: boom");
  EXPECT_EQ(out, "x");  // what was rendered before the error stays
}

TEST(TemplateConformance, CallerFunctionsWinOverBuiltins) {
  FuncMap funcs;
  // The built-in len rejects an integer, as a row of the table shows, so getting "mine" for len 1
  // proves that the caller's function ran in its place.
  funcs.emplace("len", Func([](Args) -> Result<Value> { return Value("mine"); }));
  auto t = Template::Parse("{{ len 1 }}", {.funcs = std::move(funcs)});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute(Value()), "mine");
}

TEST(TemplateConformance, ArityOfCallerFunctions) {
  FuncMap funcs;
  // The number is the count of fixed parameters and the flag allows more: "two" takes exactly two
  // arguments, "many" takes one or more and returns how many it received.
  funcs.emplace("two", Func(2, false, [](Args) -> Result<Value> { return Value(); }));
  funcs.emplace("many", Func(1, true, [](Args a) -> Result<Value> {
                  return Value::Int(static_cast<int64_t>(a.size()));
                }));
  // Parsing succeeds although "two 1" lacks an argument, because the count is checked when the
  // call is executed. The map is copied into the options, not moved, since it is used again below.
  auto t = Template::Parse("{{ many 1 2 3 }}|{{ 3 | many 1 }}|{{ two 1 }}", {.funcs = funcs});
  ASSERT_TRUE(t);
  auto r = t->Execute(Value());
  ASSERT_FALSE(r);
  // The first two actions run without error and the third fails at its function name: two actions
  // of 16 characters, two bars and "{{ " put it at column 37.
  EXPECT_EQ(r.error().message(),
            "template: :1:37: executing \"\" at <two>: wrong number of args for two: want 2 got 1");
  auto ok = Template::Parse("{{ many 1 2 3 }}|{{ 3 | many 1 }}", {.funcs = funcs});
  // A piped value is passed as an additional last argument and counts towards the arity, so 3 |
  // many 1 receives two arguments.
  EXPECT_EQ(*ok->Execute(Value()), "3|2");
  auto few = Template::Parse("{{ many }}", {.funcs = funcs});
  // For a variadic function the text says "want at least", with the number of fixed parameters.
  EXPECT_EQ(few->Execute(Value()).error().message(),
            "template: :1:3: executing \"\" at <many>: wrong number of args for many: want at "
            "least 1 got 0");
}

TEST(TemplateConformance, NamedTemplatesAndRedefinition) {
  auto t = Template::Parse("{{ define \"a\" }}A{{ . }}{{ end }}main", {.name = "root"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name(), "root");
  EXPECT_TRUE(t->HasTemplate("a"));
  std::string out;
  // Runs only the named body with "x" as its dot, so the surrounding "main" does not appear in the
  // output.
  ASSERT_TRUE(t->ExecuteTemplate(out, "a", Value("x")));
  EXPECT_EQ(out, "Ax");
  // An unknown name is an error that gives both the name asked for and the name of the root
  // template, but no position, since no action in a template made the call.
  EXPECT_EQ(t->ExecuteTemplate(out, "b", Value()).error().message(),
            "template: no template \"b\" associated with template \"root\"");
  // Within one text a second definition of the same name is refused at parse time; it does not
  // replace the first one.
  auto twice = Template::Parse("{{ define \"a\" }}1{{ end }}{{ define \"a\" }}2{{ end }}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "template: :1: template: multiple definition of template \"a\"");
}

}  // namespace
}  // namespace fq::expr::tmpl
