// Gradual type checking: declared variables and functions are enforced, dyn defers the check
// to evaluation.
#include <algorithm>
#include <map>
#include <string>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/expr/cel/ast.h"
#include "fq/expr/cel/env.h"
#include "fq/expr/cel/parser.h"

namespace fq::expr::cel {

// Walks a parsed expression tree, writes a type on the nodes it resolves and collects the problems
// it finds, and also holds the environment's declarations that names are resolved against. Compile
// drives it: the text is parsed, one Checker walks the tree from the root, and either the joined
// issue texts come back as the error or the annotated tree becomes the Ast. Literals give types
// upward, names are looked up among comprehension variables and then the environment, and calls
// keep the overloads whose parameters accept their arguments. Variables and functions have to be
// declared before the expressions that use them are compiled.
std::string Type::Text() const {
  switch (k) {
    case K::kDyn:
      return "dyn";
    case K::kAny:
      return "google.protobuf.Any";
    case K::kNull:
      return "null_type";
    case K::kBool:
      return "bool";
    case K::kInt:
      return "int";
    case K::kUint:
      return "uint";
    case K::kDouble:
      return "double";
    case K::kString:
      return "string";
    case K::kBytes:
      return "bytes";
    case K::kList:
      // Reads params[0], and the map case params[1] too, so a list type must carry one parameter
      // and a map type two. A nested type prints recursively, as in map(string, list(int)).
      return "list(" + params[0].Text() + ")";
    case K::kMap:
      return "map(" + params[0].Text() + ", " + params[1].Text() + ")";
    case K::kType:
      return "type";
    case K::kTimestamp:
      return "google.protobuf.Timestamp";
    case K::kDuration:
      return "google.protobuf.Duration";
    case K::kError:
      return "*error*";
    case K::kParam:
      return name;
  }
  return "?";
}

namespace {

using Subst = std::map<std::string, Type>;

// Replaces type parameters by what Assignable bound them to: with T bound to int, list(T) becomes
// list(int). A parameter that no argument bound becomes dyn, so a call's result type keeps no
// parameter of the declaration.
Type Substitute(const Type& t, const Subst& s) {
  if (t.k == Type::K::kParam) {
    auto it = s.find(t.name);
    return it == s.end() ? Type::Dyn() : it->second;
  }
  Type out = t;
  for (auto& p : out.params) p = Substitute(p, s);
  return out;
}

// Whether a value of type `arg` may be passed where `param` is declared, binding parameters.
bool Assignable(const Type& param, const Type& arg, Subst& s) {
  if (param.k == Type::K::kParam) {
    auto it = s.find(param.name);
    if (it == s.end()) {
      // The first argument to meet a parameter fixes its type; later ones are compared with that
      // binding and do not widen it. With T bound to int, a string argument is refused, while a
      // dyn one passes and leaves T as int.
      s.emplace(param.name, arg);
      return true;
    }
    if (it->second.IsDynLike()) return true;
    if (arg.IsDynLike()) return true;
    // The bound type is itself matched as a declaration here, so it gets its own map and the
    // caller's bindings stay as they were.
    Subst scratch;
    if (Assignable(it->second, arg, scratch)) return true;
    return false;
  }
  if (param.IsDynLike() || arg.IsDynLike()) return true;
  if (param.k != arg.k) return false;
  // Element types are matched with the same bindings, which is how passing list(int) for list(T)
  // binds T to int. A mismatch further on leaves earlier bindings in `s`, so a caller trying
  // several overloads needs a fresh map for each.
  for (size_t i = 0; i < param.params.size() && i < arg.params.size(); ++i) {
    if (!Assignable(param.params[i], arg.params[i], s)) return false;
  }
  return true;
}

// Inside nested list and map literals the element type of an empty literal is left open, so
// that it takes the type it is joined with: [[], [[]]] is list(list(list(dyn))). Open types
// never leave a literal; the literal's own type closes them to dyn.
Type Open() { return Type::Param("*open*"); }
bool IsOpen(const Type& t) { return t.k == Type::K::kParam && t.name == "*open*"; }
Type Close(Type t) {
  if (IsOpen(t)) return Type::Dyn();
  for (auto& p : t.params) p = Close(std::move(p));
  return t;
}

// The common type of two branches: equal types stay, anything else is dyn.
Type Join(const Type& a, const Type& b) {
  if (IsOpen(a)) return b;
  if (IsOpen(b)) return a;
  if (a == b) return a;
  // Null gives way to the other type, so [1, null] is list(int) rather than list(dyn).
  if (a.k == Type::K::kNull) return b;
  if (b.k == Type::K::kNull) return a;
  // Containers of the same kind are joined parameter by parameter, which keeps the outer shape:
  // list(int) with list(string) gives list(dyn), not plain dyn.
  if (a.k == b.k && (a.k == Type::K::kList || a.k == Type::K::kMap)) {
    Type out = a;
    for (size_t i = 0; i < a.params.size(); ++i) out.params[i] = Join(a.params[i], b.params[i]);
    return out;
  }
  return Type::Dyn();
}

// Matches the full name as written. Callers do not put the container in front, so a bare Timestamp
// is no type name even in container google.protobuf.
bool IsTypeDenotation(std::string_view name) {
  static constexpr std::string_view kNames[] = {"int",
                                                "uint",
                                                "double",
                                                "bool",
                                                "string",
                                                "bytes",
                                                "list",
                                                "map",
                                                "null_type",
                                                "type",
                                                "dyn",
                                                "google.protobuf.Timestamp",
                                                "google.protobuf.Duration"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The nodes of a dotted name `a.b.c` (plain selections on an identifier, no parentheses
// inside), the identifier first; false when `e` is no such chain.
bool DottedName(Expr& e, std::vector<Expr*>* chain) {
  Expr* at = &e;
  while (at->op == Expr::Op::kSelect) {
    // A has() test or a back-quoted field selects a field and is not part of a name. Parentheses
    // around the whole chain do no harm, but inside it they cut the name: (a.b) is a chain,
    // (a.b).c is not. After a false return `chain` may hold some nodes and must not be used.
    if (at->test_only || at->quoted || !at->target || (at != &e && at->parenthesized)) {
      return false;
    }
    chain->push_back(at);
    at = at->target.get();
  }
  if (at->op != Expr::Op::kIdent || (at != &e && at->parenthesized)) return false;
  chain->push_back(at);
  std::reverse(chain->begin(), chain->end());
  return true;
}

}  // namespace

// One instance serves one expression: issues_ and max_locals_ accumulate over the walk and are not
// reset. Checking goes on after an issue, so one run can report several.
class Checker {
 public:
  Checker(const Env& env, std::string_view src) : env_(env), src_(src) {}

  void Check(Expr& e) {
    switch (e.op) {
      case Expr::Op::kConst:
        e.type = ConstType(e.constant);
        return;
      case Expr::Op::kIdent:
        CheckIdent(e);
        return;
      case Expr::Op::kSelect:
        CheckSelect(e);
        return;
      case Expr::Op::kCall:
        CheckCall(e);
        return;
      case Expr::Op::kList:
      case Expr::Op::kMap:
        // The outermost literal is closed here. CheckLiteral calls itself for nested ones, since
        // going through Check would turn their open element types into dyn before they could be
        // joined.
        e.type = Close(CheckLiteral(e));
        return;
      case Expr::Op::kComprehension:
        CheckComprehension(e);
        return;
    }
  }

  const std::string& Issues() const { return issues_; }
  int MaxLocals() const { return max_locals_; }

 private:
  static Type ConstType(const Val& v) {
    switch (v.kind()) {
      case Kind::kNull:
        return Type::Null();
      case Kind::kBool:
        return Type::Bool();
      case Kind::kInt:
        return Type::Int();
      case Kind::kUint:
        return Type::Uint();
      case Kind::kDouble:
        return Type::Double();
      case Kind::kString:
        return Type::String();
      case Kind::kBytes:
        return Type::Bytes();
      default:
        return Type::Dyn();
    }
  }

  void Issue(const Expr& at, std::string_view message) {
    if (!issues_.empty()) issues_ += '\n';
    issues_ += FormatIssue(src_, at.offset, message);
  }

  // Searches from the innermost comprehension outwards, so an inner variable hides an outer one of
  // the same name. `slot` is written only on a match, and the result points into locals_, so it is
  // good until that vector next changes.
  const Type* FindLocal(std::string_view name, int* slot) const {
    for (int i = static_cast<int>(locals_.size()) - 1; i >= 0; --i) {
      if (locals_[i].first == name) {
        *slot = i;
        return &locals_[i].second;
      }
    }
    return nullptr;
  }

  // Checks a list or map literal and returns its type with the element types of empty
  // literals inside it still open.
  Type CheckLiteral(Expr& e) {
    auto element = [&](Expr& a) {
      if (a.op == Expr::Op::kList || a.op == Expr::Op::kMap) {
        Type open = CheckLiteral(a);
        // The nested node itself gets the closed type while the open one goes up for joining. In
        // [[], [1]] the first element is typed list(dyn), yet list(*open*) joined with list(int)
        // makes the whole literal list(list(int)).
        a.type = Close(open);
        return open;
      }
      Check(a);
      return a.type;
    };
    if (e.op == Expr::Op::kList) {
      Type elem = Open();
      for (auto& a : e.args) elem = Join(elem, element(*a));
      return Type::List(elem);
    }
    Type key = Open(), value = Open();
    for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
      Type kt = element(*e.args[i]);
      // A dyn key passes here because its kind is known only at evaluation; double, null, bytes,
      // lists and the rest are refused.
      if (!kt.IsDynLike() && kt.k != Type::K::kBool && kt.k != Type::K::kInt &&
          kt.k != Type::K::kUint && kt.k != Type::K::kString) {
        Issue(*e.args[i], Sprintf("unsupported map key type: %s", Close(kt).Text()));
      }
      key = Join(key, kt);
      value = Join(value, element(*e.args[i + 1]));
    }
    return Type::Map(key, value);
  }

  // The order decides what hides what: a comprehension variable comes before a declared variable,
  // and that before a type name, so a variable declared as "int" hides the type. A leading dot
  // skips the comprehension variables.
  void CheckIdent(Expr& e) {
    int slot = -1;
    if (!e.root_scoped) {
      if (const Type* t = FindLocal(e.name, &slot)) {
        e.type = *t;
        e.local_slot = slot;
        return;
      }
    }
    if (const Type* t = ResolveVariable(e.name, e.root_scoped, &e.var)) {
      e.type = *t;
      return;
    }
    if (IsTypeDenotation(e.name)) {
      e.type = Type::TypeType();
      e.type_name = true;
      return;
    }
    Undeclared(e, e.name);
  }

  void Undeclared(Expr& e, std::string_view name) {
    e.type = Type::Error();
    Issue(e, Sprintf("undeclared reference to '%s' (in container '%s')", name, env_.Container()));
  }

  // The declared variable `name` stands for, as names resolve in the environment's container
  // ("x.y": x.y.name, x.name, name); a name written with a leading dot only as it stands.
  const Type* ResolveVariable(std::string_view name, bool root_scoped, std::string* var) const {
    if (!root_scoped) {
      std::string_view scope = env_.Container();
      while (!scope.empty()) {
        std::string candidate = Sprintf("%s.%s", scope, name);
        if (const Type* t = env_.FindVariable(candidate)) {
          *var = std::move(candidate);
          return t;
        }
        size_t dot = scope.rfind('.');
        // Drops the last part of the scope. When no dot is left the scope becomes empty, which
        // ends the loop and leaves the bare name for the lookup below.
        scope = scope.substr(0, dot == std::string_view::npos ? 0 : dot);
      }
    }
    const Type* t = env_.FindVariable(name);
    if (t != nullptr) *var = std::string(name);
    return t;
  }

  void CheckSelect(Expr& e) {
    // A dotted name whose first part is no comprehension variable: its longest prefix that
    // names a declared variable is that variable, and the parts after it select its fields
    // (x.y.z with "x.y" declared is field z of x.y); with no such prefix it may be a type
    // name such as google.protobuf.Timestamp.
    std::vector<Expr*> chain;
    int slot;
    if (DottedName(e, &chain) &&
        (chain[0]->root_scoped || FindLocal(chain[0]->name, &slot) == nullptr)) {
      std::string name = chain[0]->name;
      // For a.b.c the ends are 1, 3 and 5, so that each prefix is a slice of the one string
      // `name`.
      std::vector<size_t> ends{name.size()};  // where the name of each prefix ends
      for (size_t i = 1; i < chain.size(); ++i) {
        name += '.';
        name += chain[i]->name;
        ends.push_back(name.size());
      }
      // A longer prefix wins over a shorter one in whatever scope it is found. In container "x",
      // a.b is tried as x.a.b and a.b before a is tried as x.a and a.
      for (size_t n = chain.size(); n >= 1; --n) {
        Expr& prefix = *chain[n - 1];
        const Type* t = ResolveVariable(std::string_view(name).substr(0, ends[n - 1]),
                                        chain[0]->root_scoped, &prefix.var);
        if (t == nullptr) continue;
        // The variable's type and name go on the node that ends the prefix. Nodes below it in the
        // chain are left without a type, as they are mere parts of the name; those above it are
        // typed from the inside out, because SelectField reads its operand's type.
        prefix.type = *t;
        for (size_t i = n; i < chain.size(); ++i) {
          if (!SelectField(*chain[i])) return;
        }
        return;
      }
      if (IsTypeDenotation(name)) {
        e.type = Type::TypeType();
        e.type_name = true;
        return;
      }
      Undeclared(e, name);
      return;
    }
    Check(*e.target);
    SelectField(e);
  }

  // Types the selection of a field of `e`'s checked operand; false after an issue.
  bool SelectField(Expr& e) {
    const Type& t = e.target->type;
    if (t.IsDynLike()) {
      e.type = Type::Dyn();
    } else if (t.k == Type::K::kMap) {
      // Selecting a field of a map gives the map's value type; whether the key exists is not known
      // here.
      e.type = t.params[1];
    } else {
      e.type = Type::Error();
      Issue(e, Sprintf("type '%s' does not support field selection", t.Text()));
      return false;
    }
    // has() yields bool whatever the field's type, but its operand must still support field
    // selection, so this comes after the test above.
    if (e.test_only) e.type = Type::Bool();
    return true;
  }

  void CheckComprehension(Expr& e) {
    // The range is checked before the variable is pushed, so in x.all(x, x > 0) the first x is
    // looked up outside the comprehension.
    Check(*e.target);
    const Type& range = e.target->type;
    Type elem;
    if (range.IsDynLike())
      elem = Type::Dyn();
    else if (range.k == Type::K::kList || range.k == Type::K::kMap)
      elem = range.params[0];
    else {
      Issue(*e.target,
            Sprintf("expression of type '%s' cannot be range of a comprehension (must be list, "
                    "map, or dynamic)",
                    range.Text()));
      // The body is still checked after a bad range, with the variable as dyn.
      elem = Type::Dyn();
    }
    locals_.emplace_back(e.name, elem);
    // A slot is an index into the stack, so the maximum is the nesting depth, not the number of
    // comprehensions: two side by side both use slot 0 and need 1, one inside the other needs 2.
    max_locals_ = std::max(max_locals_, static_cast<int>(locals_.size()));
    for (auto& a : e.args) Check(*a);
    locals_.pop_back();
    auto want_bool = [&](const Expr& p) {
      Subst s;
      if (!Assignable(Type::Bool(), p.type, s)) {
        Issue(p, Sprintf("expected type 'bool' but found '%s'", p.type.Text()));
      }
    };
    switch (e.macro) {
      case MacroKind::kAll:
      case MacroKind::kExists:
      case MacroKind::kExistsOne:
        want_bool(*e.args[0]);
        e.type = Type::Bool();
        break;
      case MacroKind::kMap:
        e.type = Type::List(e.args[0]->type);
        break;
      // The filtering form of map holds the predicate in args[0] and the transform in args[1]; the
      // plain form has its transform in args[0].
      case MacroKind::kMapFilter:
        want_bool(*e.args[0]);
        e.type = Type::List(e.args[1]->type);
        break;
      case MacroKind::kFilter:
        want_bool(*e.args[0]);
        // The elements pass through unchanged, so the result lists the variable's type. Over a map
        // that is the key type.
        e.type = Type::List(elem);
        break;
    }
  }

  void CheckCall(Expr& e) {
    if (e.target) Check(*e.target);
    for (auto& a : e.args) Check(*a);
    const FunctionDecl* fn = env_.FindFunction(e.name);
    if (fn == nullptr) {
      e.type = Type::Error();
      Undeclared(e, e.name);
      return;
    }
    std::vector<const Type*> arg_types;
    // The receiver goes first to line up with the argument list of member overloads.
    if (e.target) arg_types.push_back(&e.target->type);
    for (auto& a : e.args) arg_types.push_back(&a->type);
    bool member = e.target != nullptr;
    Type result;
    bool first = true;
    for (const Overload& o : fn->overloads) {
      if (o.member != member || o.args.size() != arg_types.size()) continue;
      Subst s;
      bool ok = true;
      for (size_t i = 0; i < arg_types.size() && ok; ++i)
        ok = Assignable(o.args[i], *arg_types[i], s);
      if (!ok) continue;
      // With dyn arguments several overloads can fit, so all of them are kept. The pointers lead
      // into the environment's vector of overloads, so further overloads of a function must be
      // added before expressions using it are compiled.
      e.overloads.push_back(&o);
      Type r = Substitute(o.result, s);
      // The first result replaces the default-made Type instead of being joined with it. Later
      // ones are joined: candidates returning int and string make the call dyn.
      result = first ? r : Join(result, r);
      first = false;
    }
    if (e.overloads.empty()) {
      std::string types;
      for (size_t i = 0; i < arg_types.size(); ++i) {
        if (i > 0) types += ", ";
        types += arg_types[i]->Text();
      }
      e.type = Type::Error();
      if (member) {
        Issue(e,
              Sprintf("found no matching overload for '%s' applied to '%s.(%s)'", e.name,
                      arg_types[0]->Text(),
                      types.substr(arg_types[0]->Text().size() + (arg_types.size() > 1 ? 2 : 0))));
      } else {
        Issue(e, Sprintf("found no matching overload for '%s' applied to '(%s)'", e.name, types));
      }
      return;
    }
    e.type = result;
  }

  const Env& env_;
  // A view, so the source text must outlive the checker; Compile passes the copy held by the Ast.
  std::string_view src_;
  std::string issues_;
  std::vector<std::pair<std::string, Type>> locals_;
  int max_locals_ = 0;
};

// Defined here because env.h only forward-declares Expr, and destroying the unique_ptr to it needs
// the complete type.
Ast::~Ast() = default;
const Type& Ast::ResultType() const { return root_->type; }

// The constructor is private, which rules out make_shared. Compile calls shared_from_this, so an
// Env has to be owned by a shared_ptr.
std::shared_ptr<Env> Env::NewEmpty() { return std::shared_ptr<Env>(new Env()); }

std::shared_ptr<Env> Env::NewStandard() {
  auto env = NewEmpty();
  AddStandardLibrary(*env);
  return env;
}

Result<void> Env::AddVariable(std::string name, Type type) {
  if (name.empty()) return Errorf("variable name must not be empty");
  if (variables_.contains(name)) return Errorf("overlapping identifier for name '%s'", name);
  variables_.emplace(std::move(name), std::move(type));
  return Ok();
}

Result<void> Env::AddFunction(FunctionDecl decl) {
  // Ids must be unique across all functions, not just within one name. The scan runs before
  // anything is stored, so a collision leaves the environment unchanged.
  for (const auto& [_, fn] : functions_) {
    for (const auto& o : fn->overloads) {
      for (const auto& n : decl.overloads) {
        if (o.id == n.id) return Errorf("overload signature collision for id '%s'", n.id);
      }
    }
  }
  auto it = functions_.find(decl.name);
  if (it != functions_.end()) {
    // A further declaration of a function adds overloads; each keeps its implementation.
    for (auto& o : decl.overloads) {
      // The stored declaration keeps the implementation it was first added with, so these
      // overloads must take their own shared one along or they would fall back to that.
      if (!o.impl) o.impl = decl.impl;
      it->second->overloads.push_back(std::move(o));
    }
    return Ok();
  }
  // The name is copied out first because `decl` is moved from in the same call that uses it as the
  // key.
  std::string name = decl.name;
  functions_.emplace(std::move(name), std::make_unique<FunctionDecl>(std::move(decl)));
  return Ok();
}

Result<void> Env::SetContainer(std::string name) {
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    bool ident = !part.empty() && ascii::IsIdentStart(part[0]) &&
                 std::all_of(part.begin(), part.end(), [](char c) { return ascii::IsWord(c); });
    // A trailing dot needs its own test: for "a." the rest after the dot is empty, which would end
    // the loop as if the name were complete. "a..b" fails on its empty middle part.
    if (!ident || (dot != std::string_view::npos && dot + 1 == rest.size())) {
      return Errorf("invalid container name %q", name);
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // Assigned after the whole name has passed, so a failure keeps the previous container. An empty
  // name skips the loop and selects the root.
  container_ = std::move(name);
  return Ok();
}

const FunctionDecl* Env::FindFunction(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second.get();
}

const Type* Env::FindVariable(std::string_view name) const {
  auto it = variables_.find(name);
  return it == variables_.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<const Ast>> Env::Compile(std::string_view text) const {
  auto root = Parse(text);
  if (!root) return root.error();
  std::shared_ptr<Ast> ast(new Ast());
  // Keeps the environment alive as long as the Ast, whose call nodes point at its overloads.
  ast->env_ = shared_from_this();
  ast->source_ = std::string(text);
  ast->root_ = std::move(*root);
  Checker checker(*this, ast->source_);
  checker.Check(*ast->root_);
  if (!checker.Issues().empty()) return Error(checker.Issues());
  ast->max_locals_ = checker.MaxLocals();
  return std::shared_ptr<const Ast>(std::move(ast));
}

}  // namespace fq::expr::cel
