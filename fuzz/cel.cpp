// The CEL engine: the expression is parsed, checked and planned in the standard environment
// with the agent's variables (built once, as the agent builds it once per program), then
// evaluated against a fixed item. Compilation either succeeds or reports its issues;
// evaluation returns a value or an error value.
#include "fq/base/value.h"
#include "fq/expr/cel/env.h"
#include "fq/expr/cel/native.h"
#include "harness.h"

namespace {

namespace cel = fq::expr::cel;

const fq::ValueMap& Variables() {
  static const fq::ValueMap vars = [] {
    fq::Value item = fq::ValueMap{
        {"level", fq::Value("error")},
        {"message", fq::Value("disk /var is 97% full")},
        {"count", fq::Value::Int(3)},
        {"big", fq::Value::Uint64(18446744073709551615u)},
        {"ratio", fq::Value(0.5)},
        {"ok", fq::Value(false)},
        {"raw", fq::Value::Bytes(std::string_view("\x00\xff", 2))},
        {"tags", fq::ValueList{fq::Value("a"), fq::Value("b"), fq::Value::Int(7)}},
        {"attrs", fq::TextMap{{"host", "h1"}, {"env", "prod"}}},
        {"nested", fq::ValueMap{{"inner", fq::ValueMap{{"x", fq::Value::Int32(-1)}}}}},
        {"none", fq::Value()},
    };
    return fq::ValueMap{{"item", item}, {"value", fq::Value::Int(42)}};
  }();
  return vars;
}

const cel::Env& Environment() {
  static const std::shared_ptr<cel::Env> env = [] {
    auto e = cel::Env::NewStandard();
    (void)e->AddVariable("item", cel::Type::Map(cel::Type::String(), cel::Type::Dyn()));
    (void)e->AddVariable("value", cel::Type::Dyn());
    return e;
  }();
  return *env;
}

}  // namespace

FQ_FUZZ_TARGET(cel) {
  const cel::Env& env = Environment();
  auto ast = env.Compile(fq::fuzz::Text(data, size));
  if (!ast) {
    FQ_FUZZ_CHECK(!ast.error().message().empty(), "a compile error without text");
    return;
  }
  auto program = env.NewProgram(*ast);
  if (!program) return;
  cel::Val v = (*program)->Eval(cel::ValueActivation(Variables()));
  if (v.IsError()) FQ_FUZZ_CHECK(!v.AsError().message().empty(), "an error value without text");
}
