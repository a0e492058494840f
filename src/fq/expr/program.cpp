#include "fq/expr/program.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "fq/codec/json.h"
#include "fq/expr/cel/native.h"
#include "fq/expr/cel/regex.h"
#include "fq/expr/pattern.h"

namespace fq::expr {
namespace {

using cel::Kind;
using cel::Type;
using cel::Val;

// Compiled patterns of one function of one program, keyed by the pattern text. Reads take no
// lock: they scan an immutable snapshot, and a new pattern publishes a new snapshot.
template <class T>
class PatternCache {
 public:
  const T* Find(std::string_view pattern) const {
    const Snapshot* s = current_.load(std::memory_order_acquire);
    if (s == nullptr) return nullptr;
    for (const auto& [p, v] : s->entries) {
      if (p == pattern) return v.get();
    }
    return nullptr;
  }

  // Keeps `value` for later calls unless the cache is full (patterns built from data could
  // otherwise grow it without bound); the caller uses its own reference either way.
  void Insert(std::string_view pattern, const std::shared_ptr<const T>& value) {
    std::lock_guard lock(mu_);
    const Snapshot* s = current_.load(std::memory_order_relaxed);
    auto next = std::make_unique<Snapshot>();
    if (s != nullptr) {
      for (const auto& e : s->entries) {
        if (e.first == pattern) return;
      }
      if (s->entries.size() >= kMaxPatterns) return;
      next->entries = s->entries;
    }
    next->entries.emplace_back(std::string(pattern), value);
    current_.store(next.get(), std::memory_order_release);
    snapshots_.push_back(std::move(next));
  }

 private:
  static constexpr size_t kMaxPatterns = 32;
  struct Snapshot {
    std::vector<std::pair<std::string, std::shared_ptr<const T>>> entries;
  };
  std::atomic<const Snapshot*> current_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<Snapshot>> snapshots_;  // older ones may still be read
};

bool SubjectText(const Val& v, std::string_view* out) {
  if (v.kind() != Kind::kString && v.kind() != Kind::kBytes) return false;
  *out = v.AsText();
  return true;
}

// Numbers become doubles, as an untyped JSON reader gives them.
Val JsonAny(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return Val::Err(v.error());
  return cel::FromValue(*v).Detached();
}

}  // namespace

struct ProgramState {
  ProgramConfig config;
  PatternCache<PatternMatcher> match_patterns;
  PatternCache<cel::Regex> capture_patterns;
};

namespace {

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

Result<void> DeclareAll(cel::Env& env, const std::shared_ptr<ProgramState>& state) {
  const Type dyn = Type::Dyn(), str = Type::String();
  ProgramState* st = state.get();

  auto regex_match = [st](std::span<const Val> a) {
    std::string_view pattern = a[1].AsText();
    std::shared_ptr<const PatternMatcher> owned;
    const PatternMatcher* m = st->match_patterns.Find(pattern);
    if (m == nullptr) {
      auto built = CurrentPatternFactory()(pattern);
      if (!built)
        return Val::Errf("failed to compile given regex: %s, err: %v", pattern, built.error());
      owned = std::move(*built);
      st->match_patterns.Insert(pattern, owned);
      m = owned.get();
    }
    std::string_view subject;
    if (!SubjectText(a[0], &subject)) return Val::Errf("unsupported val type for regex match");
    return Val::Bool(m->Match(subject));
  };

  auto regex_capture = [st](std::span<const Val> a) {
    std::string_view pattern = a[1].AsText();
    std::shared_ptr<const cel::Regex> owned;
    const cel::Regex* re = st->capture_patterns.Find(pattern);
    if (re == nullptr) {
      auto built = cel::Regex::Compile(pattern);
      if (!built)
        return Val::Errf("failed to compile given regex: %s, err: %v", pattern, built.error());
      owned = std::move(*built);
      st->capture_patterns.Insert(pattern, owned);
      re = owned.get();
    }
    std::string_view subject;
    if (!SubjectText(a[0], &subject)) return Val::Errf("unsupported val type for regex match");
    std::vector<std::optional<std::string_view>> groups;
    if (!re->FindSubmatch(subject, &groups)) return Val::Errf("no match found");
    const auto& names = re->GroupNames();
    std::vector<std::pair<Val, Val>> entries;
    auto set = [&](const std::string& key, std::string_view text) {
      for (auto& e : entries) {
        if (e.first.AsText() == key) {
          e.second = Val::String(std::string(text));
          return;
        }
      }
      entries.emplace_back(Val::String(key), Val::String(std::string(text)));
    };
    for (size_t i = 1; i < groups.size(); ++i) {
      if (i > 1 && names[i].empty()) continue;
      set(names[i], groups[i] ? *groups[i] : std::string_view());
    }
    return Val::Map(std::move(entries));
  };

  auto env_fn = [](std::span<const Val> a) {
    std::string name(a[0].AsText());
    const char* v = std::getenv(name.c_str());
    return Val::String(v == nullptr ? "" : v);
  };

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

  auto from_k8s = [st](std::span<const Val> a) {
    auto v = st->config.poder->GetValue(a[0].AsText(), a[1].AsText());
    if (!v) return Val::Err(v.error());
    return Val::String(std::move(*v));
  };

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

  struct Fn {
    std::string name;
    cel::Overload overload;
    cel::FunctionImpl impl;
  };
  Fn fns[] = {
      {"regex_match", Global("regex_match_any_string_return_bool", {dyn, str}, Type::Bool()),
       regex_match},
      {"regex_capture",
       Global("regex_capture_any_string_return_map_string_string", {dyn, str}, Type::Map(str, str)),
       regex_capture},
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
  for (auto& f : fns) {
    if (auto ok = Declare(env, f.name, std::move(f.overload), std::move(f.impl)); !ok) return ok;
  }
  if (auto ok = env.AddVariable("item", Type::Map(str, dyn)); !ok) return ok;
  return env.AddVariable("value", dyn);
}

}  // namespace

Option WithPoder(std::shared_ptr<Poder> poder) {
  return [poder = std::move(poder)](ProgramConfig& c) { c.poder = poder; };
}
Option WithEC2MetadataGetter(std::shared_ptr<MetadataGetter> getter) {
  return [getter = std::move(getter)](ProgramConfig& c) { c.ec2_metadata_getter = getter; };
}
Option WithGCPMetadataGetter(std::shared_ptr<MetadataGetter> getter) {
  return [getter = std::move(getter)](ProgramConfig& c) { c.gcp_metadata_getter = getter; };
}

Program::~Program() = default;

Result<std::shared_ptr<Program>> NewProgram(std::string_view name, std::string_view expression,
                                            const std::vector<Option>& options) {
  auto state = std::make_shared<ProgramState>();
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
  static const fq::ValueMap kEmpty;
  const fq::ValueMap* vars = data.AsMap();
  return Eval(cel::ValueActivation(vars != nullptr ? *vars : kEmpty));
}

}  // namespace fq::expr
