/*
 * Turns expression text into a planned CEL program and evaluates it against caller data.
 * NewProgram applies the options to a new ProgramState, declares the functions and variables on a
 * standard environment, then compiles and plans the text. The function bodies reach the
 * configuration through raw pointers, so the Program holds the state together with the plan. Both
 * regex functions have a plan-time and a call-time path that end in the same lambda. Failures
 * inside a function travel as error values, and Eval turns them into a failed Result.
 */
#include "fq/expr/program.h"

#include <cstdlib>

#include "fq/base/regex.h"
#include "fq/codec/json.h"
#include "fq/expr/cel/native.h"
#include "fq/expr/pattern.h"

namespace fq::expr {
namespace {

using cel::Kind;
using cel::Type;
using cel::Val;

// For a (subject, pattern) function: when the program writes the pattern as a constant, compiles
// it once at plan time and hands the result to `run` on every call. A constant that does not
// compile is left to the evaluation-time path, which reports the error as before.
template <class Compile, class Run>
cel::Specializer PlanConstantPattern(Compile compile, Run run) {
  return [compile, run](std::span<const Val* const> constants) -> Result<cel::FunctionImpl> {
    // A null entry stands for an argument whose value is not known at plan time. Only the pattern,
    // argument 1, has to be constant; the subject may vary from call to call.
    if (constants.size() != 2 || constants[1] == nullptr || constants[1]->kind() != Kind::kString) {
      return cel::FunctionImpl();
    }
    auto built = compile(constants[1]->AsText());
    if (!built) return cel::FunctionImpl();
    // The closure owns the compiled pattern and passes `run` a copy of the pointer on each call.
    // The arguments swap places here: `run` takes the pattern text before the subject.
    return cel::FunctionImpl([run, compiled = std::move(*built)](std::span<const Val> a) {
      return run(compiled, a[1].AsText(), a[0]);
    });
  };
}

// Accepts strings and bytes only. On false `*out` is left as it was, so callers must test the
// result before using it.
bool SubjectText(const Val& v, std::string_view* out) {
  if (v.kind() != Kind::kString && v.kind() != Kind::kBytes) return false;
  *out = v.AsText();
  return true;
}

// Numbers become doubles, as an untyped JSON reader gives them.
Val JsonAny(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return Val::Err(v.error());
  // The parsed document is a local that dies on return, so the result is detached from it first.
  return cel::FromValue(*v).Detached();
}

}  // namespace

struct ProgramState {
  ProgramConfig config;
};

namespace {

// Leaves `impl` and `specialize` unset; Declare and the loop in DeclareAll fill them in before the
// environment receives the overload.
cel::Overload Global(std::string id, std::vector<Type> args, Type result) {
  cel::Overload o;
  o.id = std::move(id);
  o.args = std::move(args);
  o.result = std::move(result);
  return o;
}

Result<void> Declare(cel::Env& env, std::string name, cel::Overload overload,
                     cel::FunctionImpl impl) {
  overload.impl = std::move(impl);
  cel::FunctionDecl decl;
  decl.name = std::move(name);
  decl.overloads.push_back(std::move(overload));
  return env.AddFunction(std::move(decl));
}

// The lambdas capture `st`, not the shared pointer, so they do not keep the state alive
// themselves. Whoever holds the planned program must hold the state too.
Result<void> DeclareAll(cel::Env& env, const std::shared_ptr<ProgramState>& state) {
  const Type dyn = Type::Dyn(), str = Type::String();
  ProgramState* st = state.get();

  // A constant pattern is compiled once when the program is planned; a pattern computed at
  // evaluation goes through the program's pattern factory. A constant that does not compile
  // keeps the evaluation-time error.
  auto match_with = [st](std::shared_ptr<const PatternMatcher> m, std::string_view pattern,
                         const Val& subject_value) {
    // A null matcher means the call-time path: the factory then runs on every such evaluation. The
    // plan-time path arrives with its matcher and skips this block.
    if (m == nullptr) {
      auto built = st->config.pattern_factory(pattern);
      if (!built)
        return Val::Errf("failed to compile given regex: %s, err: %v", pattern, built.error());
      m = std::move(*built);
    }
    std::string_view subject;
    if (!SubjectText(subject_value, &subject)) {
      return Val::Errf("unsupported val type for regex match");
    }
    return Val::Bool(m->Match(subject));
  };
  auto regex_match = [match_with](std::span<const Val> a) {
    return match_with(nullptr, a[1].AsText(), a[0]);
  };
  auto regex_match_constant = PlanConstantPattern(
      [st](std::string_view pattern) { return st->config.pattern_factory(pattern); }, match_with);

  // Works like match_with, but on fq::Regex directly, because PatternMatcher can only answer yes
  // or no and a capture needs the groups. The configured pattern factory therefore has no
  // influence on regex_capture.
  auto capture_with = [](std::shared_ptr<const fq::Regex> re, std::string_view pattern,
                         const Val& subject_value) {
    if (re == nullptr) {
      auto built = fq::CachedRegex(pattern);
      if (!built)
        return Val::Errf("failed to compile given regex: %s, err: %v", pattern, built.error());
      re = std::move(*built);
    }
    std::string_view subject;
    if (!SubjectText(subject_value, &subject)) {
      return Val::Errf("unsupported val type for regex match");
    }
    fq::Regex::Groups groups;
    if (!re->FindSubmatch(subject, &groups)) return Val::Errf("no match found");
    const auto& names = re->GroupNames();
    std::vector<std::pair<Val, Val>> entries;
    // Keeps keys unique: a name that occurs again replaces the earlier text and keeps its place in
    // the list.
    auto set = [&](const std::string& key, std::string_view text) {
      for (auto& e : entries) {
        if (e.first.AsText() == key) {
          e.second = Val::String(std::string(text));
          return;
        }
      }
      entries.emplace_back(Val::String(key), Val::String(std::string(text)));
    };
    // Group 0, the whole match, is left out. Group 1 is kept even without a name, under its empty
    // name, while later unnamed groups are dropped: `(\d+)-(\w+)-(?P<unit>\w+)` on "42-x-ms" gives
    // two entries, "42" and unit "ms". A pattern without groups gives an empty map.
    for (size_t i = 1; i < groups.size(); ++i) {
      if (i > 1 && names[i].empty()) continue;
      set(names[i], groups[i] ? *groups[i] : std::string_view());
    }
    return Val::Map(std::move(entries));
  };
  auto regex_capture = [capture_with](std::span<const Val> a) {
    return capture_with(nullptr, a[1].AsText(), a[0]);
  };
  auto regex_capture_constant = PlanConstantPattern(
      [](std::string_view pattern) { return fq::Regex::Compile(pattern); }, capture_with);

  auto env_fn = [](std::span<const Val> a) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
    // unset variable yields the fallback text below, not an error.
    std::string name(a[0].AsText());
    const char* v = std::getenv(name.c_str());
    return Val::String(v == nullptr ? "" : v);
  };

  // The argument is declared as Type::Any(), so the list check happens here at evaluation.
  // Elements that are not strings are passed over without an error: [1, "", "b", "c"] gives "b".
  auto first_non_empty = [](std::span<const Val> a) {
    const Val& list = a[0];
    if (list.kind() != Kind::kList) {
      return Val::Errf("first_non_empty expects a list, instead got: %v of type %s", list,
                       list.NativeTypeName());
    }
    size_t n = list.Size();
    for (size_t i = 0; i < n; ++i) {
      Val e = list.At(i);
      if (e.kind() == Kind::kString && !e.AsText().empty()) return e;
    }
    return Val::StringRef("");
  };

  // Reads the Poder through `st` on each call; argument 0 is the pod identifier and argument 1 the
  // attribute.
  auto from_k8s = [st](std::span<const Val> a) {
    auto v = st->config.poder->GetValue(a[0].AsText(), a[1].AsText());
    if (!v) return Val::Err(v.error());
    return Val::String(std::move(*v));
  };

  // Builds the body for both cloud lookups. The getter pointer is taken while the functions are
  // being declared, so replacing the getter in the configuration later would leave this one
  // dangling.
  auto metadata = [](MetadataGetter* getter, std::string_view what) {
    return [getter, what](std::span<const Val> a) {
      std::string_view key = a[0].AsText();
      auto v = getter->Get(Background(), key);
      if (!v)
        return Val::Errf("failed to get %s metadata for key: %s, err: %v", what, key, v.error());
      return Val::String(std::move(*v));
    };
  };

  auto json = [](std::span<const Val> a) {
    std::string_view text;
    if (!SubjectText(a[0], &text)) return Val::Errf("unsupported val type for json");
    return JsonAny(text);
  };

  // One row per function. `specialize` stays null for functions that have no plan-time form.
  struct Fn {
    std::string name;
    cel::Overload overload;
    cel::FunctionImpl impl;
    cel::Specializer specialize = nullptr;
  };
  Fn fns[] = {
      {"regex_match", Global("regex_match_any_string_return_bool", {dyn, str}, Type::Bool()),
       regex_match, regex_match_constant},
      {"regex_capture",
       Global("regex_capture_any_string_return_map_string_string", {dyn, str}, Type::Map(str, str)),
       regex_capture, regex_capture_constant},
      {"env", Global("env_string_return_string", {str}, str), env_fn},
      {"first_non_empty", Global("first_non_empty_string_return_string", {Type::Any()}, str),
       first_non_empty},
      {"from_k8s", Global("from_k8s_string_string_return_string", {str, str}, str), from_k8s},
      {"ec2_metadata", Global("ec2_metadata_string_return_string", {str}, str),
       metadata(st->config.ec2_metadata_getter.get(), "ec2")},
      {"gcp_metadata", Global("gcp_metadata_string_return_string", {str}, str),
       metadata(st->config.gcp_metadata_getter.get(), "gcp")},
      {"json", Global("json_any_return_any", {dyn}, dyn), json},
  };
  // The rows are used up by the moves, and the first declaration that fails ends the setup.
  for (auto& f : fns) {
    f.overload.specialize = std::move(f.specialize);
    if (auto ok = Declare(env, f.name, std::move(f.overload), std::move(f.impl)); !ok) return ok;
  }
  // Both variables are declared for every program, whichever of them the activation later binds.
  if (auto ok = env.AddVariable("item", Type::Map(str, dyn)); !ok) return ok;
  return env.AddVariable("value", dyn);
}

}  // namespace

// Options copy the captured pointer instead of moving it out, so one Option can be applied to
// several programs, which then share the object.
Option WithPoder(std::shared_ptr<Poder> poder) {
  return [poder = std::move(poder)](ProgramConfig& c) { c.poder = poder; };
}
Option WithEC2MetadataGetter(std::shared_ptr<MetadataGetter> getter) {
  return [getter = std::move(getter)](ProgramConfig& c) { c.ec2_metadata_getter = getter; };
}
Option WithGCPMetadataGetter(std::shared_ptr<MetadataGetter> getter) {
  return [getter = std::move(getter)](ProgramConfig& c) { c.gcp_metadata_getter = getter; };
}
Option WithPatternFactory(PatternFactory factory) {
  return [factory = std::move(factory)](ProgramConfig& c) {
    // An empty factory is ignored and the one already configured stays, since an empty
    // std::function would throw when regex_match calls it.
    if (factory) c.pattern_factory = factory;
  };
}

Program::~Program() = default;

Result<std::shared_ptr<Program>> NewProgram(std::string_view name, std::string_view expression,
                                            const std::vector<Option>& options) {
  auto state = std::make_shared<ProgramState>();
  // Options must run before DeclareAll, which takes raw getter pointers out of the configuration.
  for (const auto& o : options) o(state->config);
  auto env = cel::Env::NewStandard();
  if (auto ok = DeclareAll(*env, state); !ok) {
    return Errorf("failed to create CEL environment, err: %v", ok.error());
  }
  auto ast = env->Compile(expression);
  if (!ast) return Errorf("failed to compile CEL expression, err: %v", ast.error());
  auto planned = env->NewProgram(*ast);
  if (!planned) return Errorf("failed to create CEL program, err: %v", planned.error());
  std::shared_ptr<Program> p(new Program());
  p->name_ = "CEL-Program-" + std::string(name);
  // From here the Program keeps alive the state that the planned functions point into. `state_` is
  // declared before `program_`, so the plan is released first.
  p->state_ = std::move(state);
  p->program_ = std::move(*planned);
  return p;
}

Result<cel::Val> Program::Eval(const cel::Activation& activation) const {
  Val v = program_->Eval(activation);
  if (v.IsError()) return v.AsError();
  return v;
}

Result<cel::Val> Program::Eval(const fq::ValueMap& data) const {
  return Eval(cel::ValueActivation(data));
}

Result<cel::Val> Program::Eval(const fq::Value& data) const {
  // Static because a result may refer to the map it was evaluated with; a local one would be gone
  // when the caller reads the result.
  static const fq::ValueMap kEmpty;
  const fq::ValueMap* vars = data.AsMap();
  return Eval(cel::ValueActivation(vars != nullptr ? *vars : kEmpty));
}

}  // namespace fq::expr
