#include "fq/config/v2/templating.h"

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/tables.h"

namespace fq::config::v2 {
namespace {

using expr::tmpl::Args;
using expr::tmpl::Func;

// The name argument common to every function but the placeholder.
Result<std::string> VariableName(const Args& args, std::string_view missing) {
  if (args.empty()) return Errorf(missing);
  auto name = args[0].AsText();
  if (!name) return Errorf(msg::kInvalidVariableName, args[0]);
  return std::string(*name);
}

// Every match of `re` in `text` with its groups.
template <class Fn>
void ForEachMatch(const Regex& re, std::string_view text, Fn&& fn) {
  Regex::Groups groups;
  size_t pos = 0;
  while (pos <= text.size() && re.FindSubmatchAt(text, pos, &groups)) {
    const std::string_view whole = *groups[0];
    fn(groups);
    pos = static_cast<size_t>(whole.data() - text.data()) + std::max<size_t>(whole.size(), 1);
  }
}

}  // namespace

Func GetEnvOrDefault(const Environment& env) {
  return Func([env](Args args) -> Result<Value> {
    auto name = VariableName(args, msg::kEnvMissingName);
    if (!name) return name.error();
    std::string value = env.Process(*name);
    if (value.empty() && args.size() > 1) {
      auto def = args[1].AsText();
      if (!def) return Errorf(msg::kInvalidDefault, args[1]);
      return Value(*def);
    }
    return Value(value);
  });
}

Func GetOrgVarOrSelfFunc(const std::vector<OrgVariable>& vars) {
  std::map<std::string, std::string> table;
  for (const auto& v : vars) table[v.Key] = v.Value;  // a later entry wins
  return Func([table = std::move(table)](Args args) -> Result<Value> {
    auto name = VariableName(args, msg::kEnvMissingName);
    if (!name) return name.error();
    if (auto it = table.find(*name); it != table.end() && !it->second.empty()) {
      return Value(it->second);
    }
    // Kept for an expansion where the variable is known.
    if (args.size() == 1) return Value(Sprintf("{{ Env %q }}", *name));
    return Value(Sprintf("{{ Env %q %q }}", args[0], args[1]));
  });
}

Func GetParamOrDefault(const ImportParams& params) {
  return Func([params](Args args) -> Result<Value> {
    auto name = VariableName(args, msg::kParamMissingName);
    if (!name) return name.error();
    if (auto it = params.find(*name); it != params.end() && !it->second.empty()) {
      return Value(it->second);
    }
    if (args.size() == 1) return Value(Sprintf("{{ Param %q }}", *name));
    if (auto def = args[1].AsText()) return Value(*def);
    return Value(Sprintf("{{ Param %q %q }}", args[0], args[1]));
  });
}

Func NoOpTempFunc(std::string name) {
  return Func([name = std::move(name)](Args args) -> Result<Value> {
    std::string quoted;
    for (size_t i = 0; i < args.size(); ++i) {
      auto text = args[i].AsText();
      if (!text) return Errorf(msg::kWrongArgument);
      if (i > 0) quoted.push_back(' ');
      quoted += Sprintf("%q", *text);
    }
    return Value(Sprintf("{{ %s %s }}", name, quoted));
  });
}

Func GetDummy() {
  return Func([](Args args) -> Result<Value> {
    if (args.empty()) return Errorf(msg::kDummyMissingName);
    return Value("0");
  });
}

Result<Value> GetEscapeVariables(std::string_view text) {
  ValueMap escapes;
  const Regex& plain = PlainReferencePattern();
  const int plain_field = plain.GroupIndex("field");
  ForEachMatch(plain, text,
               [&](const Regex::Groups& g) { escapes.Set(*g[plain_field], Value(*g[0])); });
  const Regex& index = IndexReferencePattern();
  const int index_field = index.GroupIndex("field");
  const int sub_field = index.GroupIndex("sub_field");
  std::optional<Error> conflict;
  ForEachMatch(index, text, [&](const Regex::Groups& g) {
    const std::string_view name = *g[index_field];
    Value* entry = escapes.Find(name);
    if (entry == nullptr) {
      escapes.Set(name, Value(TextMap()));
      entry = escapes.Find(name);
    }
    TextMap* keys = entry->MutableTextMap();
    if (keys == nullptr) {
      if (!conflict) conflict = Errorf(msg::kReferenceBothWays, name);
      return;
    }
    keys->Set(*g[sub_field], std::string(*g[0]));
  });
  if (conflict) return *conflict;
  return Value(std::move(escapes));
}

Result<std::string> ReplaceEnvVarsAndParams(std::string_view text,
                                            const std::optional<std::vector<OrgVariable>>& org_vars,
                                            const std::optional<ImportParams>& params,
                                            bool placeholder, const Environment& env) {
  // Without an action there is nothing to expand.
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  expr::tmpl::FuncMap funcs;
  if (placeholder) {
    funcs.insert_or_assign("Env", GetDummy());
    funcs.insert_or_assign("Param", GetDummy());
  } else {
    funcs.insert_or_assign("Env", org_vars ? GetOrgVarOrSelfFunc(*org_vars) : GetEnvOrDefault(env));
    funcs.insert_or_assign("Param", params ? GetParamOrDefault(*params) : NoOpTempFunc("Param"));
  }
  auto escapes = GetEscapeVariables(text);
  if (!escapes) return Errorf(msg::kApplyTemplate, escapes.error());
  expr::tmpl::Options options;
  options.funcs = std::move(funcs);
  auto tmpl = expr::tmpl::Template::Parse(text, std::move(options));
  if (!tmpl) return Errorf(msg::kParseTemplate, tmpl.error());
  std::string out;
  out.reserve(text.size());
  if (auto r = tmpl->Execute(out, *escapes); !r) return Errorf(msg::kApplyTemplate, r.error());
  return out;
}

}  // namespace fq::config::v2
