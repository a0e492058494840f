// The general-purpose function library.
#include <gtest/gtest.h>

#include "fq/expr/template/library.h"

namespace fq::expr::tmpl {
namespace {

// Each case is parsed with the library functions and run against the one shared data value. The
// ASSERT checks leave the test at the first case that fails them, so later cases are then not run.
TEST(TemplateLibrary, Functions) {
  struct Case {
    std::string_view text;
    std::string_view want;  // output, or the tail of the error text
    // When set, the text must still parse and only execution may fail, so a bad regular expression
    // or a wrong argument count is expected at run time.
    bool fails = false;
  };
  // A pipe hands its value over as the last argument: .host | replace "-" "_" runs replace "-" "_"
  // "web-1" and prints web_1, and atoi "12" | add 1 prints 13.
  const Case cases[] = {
      {"{{ .host | toString }} {{ .raw | toString }} {{ .n | toString }}", "web-1 hi 42"},
      {"{{ .host | upper }} {{ \"MiXed\" | lower }} {{ \"hello big-world\" | title }}",
       "WEB-1 mixed Hello Big-World"},
      {"[{{ \"  a b \\n\" | trim }}] [{{ trimAll \"x\" \"xxaxx\" }}]", "[a b] [a]"},
      {"{{ .host | trimPrefix \"web\" }} {{ .host | trimSuffix \"-1\" }}", "-1 web"},
      {"{{ .host | replace \"-\" \"_\" }} {{ replace \"\" \".\" \"ab\" }}", "web_1 .a.b."},
      {"{{ contains \"eb\" .host }} {{ hasPrefix \"web\" .host }} {{ hasSuffix \"2\" .host }}",
       "true true false"},
      {"{{ .missing | default \"d\" }} {{ .host | default \"d\" }} {{ default \"d\" 0 }}",
       "d web-1 d"},
      {"{{ empty .empty }} {{ empty .host }} {{ empty .list }}", "true false false"},
      {"{{ coalesce .missing .empty .host }} {{ ternary \"y\" \"n\" true }}", "web-1 y"},
      {"{{ split \",\" \"a,b,,c\" }} {{ join \"-\" .list }} {{ split \",\" \"a,b\" | join \"+\" }}",
       "[a b  c] 1-x a+b"},
      {"{{ quote .host \"a\\\"b\" }} {{ squote .host }}", "\"web-1\" \"a\\\"b\" 'web-1'"},
      {"{{ atoi \"12\" | add 1 }} {{ int \"7\" }} {{ int 2.9 }} {{ int64 .n }} {{ float64 \"1.5\" "
       "}}",
       "13 7 2 42 1.5"},
      {"{{ add 1 2 3 }} {{ sub 5 7 }} {{ mul 2 2.5 }} {{ div 7 2 }} {{ div 7.0 2 }} {{ mod 7 3 }}",
       "6 -2 5 3 3.5 1"},
      {"{{ max 3 9 4 }} {{ min 3 1.5 }}", "9 1.5"},
      {"{{ toJson .m }}", R"({"a":[1,"x\u003c"],"b":null,"c":{"k":"v"},"d":"aGk=","e":2.5})"},
      {"{{ .raw | b64enc }} {{ \"aGk=\" | b64dec }}", "aGk= hi"},
      {"{{ regexMatch \"^web-\\\\d$\" .host }} {{ regexFind \"[0-9]+\" .host }}", "true 1"},
      {"{{ regexReplaceAll \"(\\\\w+)-(?P<num>\\\\d)\" .host \"${num}:$1$$\" }}", "1:web$"},
      {"{{ regexReplaceAll \"a*\" \"baaac\" \"-\" }}", "-b-c-"},
      // errors name what is wrong
      {"{{ atoi \"x\" }}", "error calling atoi: strconv.Atoi: parsing \"x\": invalid syntax", true},
      {"{{ div 1 0 }}", "error calling div: integer divide by zero", true},
      {"{{ b64dec \"a\" }}", "error calling b64dec: illegal base64 data at input byte 1", true},
      {"{{ regexMatch \"(\" \"x\" }}",
       "error calling regexMatch: error parsing regexp: missing ): (", true},
      {"{{ replace \"a\" }}", "wrong number of args for replace: want 3 got 1", true},
      {"{{ add 1 .list }}", "error calling add: cannot use []interface {} as a number", true},
  };
  // There is deliberately no "missing" key, because the default and coalesce cases rely on its
  // absence. The list mixes a number and a text, so join prints 1-x, while add has to reject the
  // list as an operand. The bytes under "raw" and "d" print as hi through toString but become aGk=
  // in JSON.
  Value data = ValueMap{
      {"host", Value("web-1")},
      {"raw", Value::Bytes(std::string_view("hi"))},
      {"n", Value::Int64(42)},
      {"empty", Value("")},
      {"list", ValueList{Value::Int(1), Value("x")}},
      {"m", ValueMap{{"a", ValueList{Value::Int(1), Value("x<")}},
                     {"b", Value()},
                     {"c", TextMap{{"k", "v"}}},
                     {"d", Value::Bytes(std::string_view("hi"))},
                     {"e", Value(2.5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse(c.text, {.funcs = LibraryFuncs()});
    ASSERT_TRUE(t) << t.error().message();
    auto out = t->Execute(data);
    if (c.fails) {
      ASSERT_FALSE(out) << *out;
      // Only the tail is compared, so a case doesn't have to spell out the text that precedes the
      // function's own error.
      EXPECT_TRUE(out.error().message().ends_with(c.want)) << out.error().message();
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

}  // namespace
}  // namespace fq::expr::tmpl
