/*
 * Parses a template with a field and a two-variable range, runs it, and checks that list indexes
 * start at 0.
 */
#include <gtest/gtest.h>
#include "fq/expr/template/template.h"
namespace fq::expr::tmpl {
TEST(TemplateSmoke, Basic) {
  auto t = Template::Parse("a{{ .x }}b{{ range $i, $e := .l }}[{{$i}}={{$e}}]{{end}}");
  ASSERT_TRUE(t) << t.error().message();
  Value data = ValueMap{{"x", Value("X")}, {"l", ValueList{Value("p"), Value::Int(3)}}};
  auto r = t->Execute(data);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "aXb[0=p][1=3]");
}
}
