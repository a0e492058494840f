// The template engine: the text is parsed with the agent's function library and every
// missing-key mode (the first byte picks one), then executed against fixed data. Errors must
// carry the engine's "template: " prefix.
#include "fq/expr/template/template.h"

#include "fq/base/value.h"
#include "fq/expr/template/library.h"
#include "harness.h"

namespace {

const fq::Value& Data() {
  static const fq::Value data = fq::ValueMap{
      {"item", fq::ValueMap{{"level", fq::Value("warn")},
                            {"host", fq::Value("web-1")},
                            {"n", fq::Value::Int(3)},
                            {"ratio", fq::Value(2.5)},
                            {"list", fq::ValueList{fq::Value::Int(1), fq::Value("two")}},
                            {"tags", fq::TextMap{{"k", "v"}, {"env", "prod"}}},
                            {"none", fq::Value()}}},
      {"s", fq::Value("<text & more>")},
      {"t", fq::TextList{"x", "y"}},
  };
  return data;
}

}  // namespace

FQ_FUZZ_TARGET(template) {
  if (size < 1) return;
  fq::expr::tmpl::Options options;
  options.missing_key = static_cast<fq::expr::tmpl::MissingKey>(data[0] % 3);
  static const fq::expr::tmpl::FuncMap funcs = fq::expr::tmpl::LibraryFuncs();
  options.funcs = funcs;
  auto t = fq::expr::tmpl::Template::Parse(fq::fuzz::Text(data + 1, size - 1), std::move(options));
  if (!t) {
    FQ_FUZZ_CHECK(t.error().message().starts_with("template: "), "a parse error without prefix");
    return;
  }
  auto out = t->Execute(Data());
  if (!out) {
    FQ_FUZZ_CHECK(out.error().message().starts_with("template: "),
                  "an execution error without prefix");
  }
}
