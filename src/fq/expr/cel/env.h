// CEL environments, compilation and programs.
//
//   auto env = Env::NewStandard();
//   env->AddVariable("item", Type::Map(Type::String(), Type::Dyn()));
//   auto ast = env->Compile("item.level == 'error'");      // parse and type-check
//   auto program = env->NewProgram(*ast);                   // plan once
//   Val v = (*program)->Eval(activation);                   // from any number of threads
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/expr/cel/types.h"
#include "fq/expr/cel/value.h"

namespace fq::expr::cel {

struct Expr;

// The implementation of a function: receives the evaluated arguments (the receiver first for
// member calls), none of which is an error value. Must be safe to call from many threads.
using FunctionImpl = std::function<Val(std::span<const Val> args)>;

// Prepares an implementation at plan time from the arguments that are constants (null for the
// others), e.g. to compile a constant pattern once. An error fails program creation.
using Specializer = std::function<Result<FunctionImpl>(std::span<const Val* const> constants)>;

struct Overload {
  std::string id;
  bool member = false;
  std::vector<Type> args;  // the receiver first for member overloads
  Type result;
  FunctionImpl impl;       // empty: the function's own implementation
  Specializer specialize;  // optional
};

struct FunctionDecl {
  std::string name;
  std::vector<Overload> overloads;
  FunctionImpl impl;  // shared by overloads without their own
};

// Variables bound for one evaluation.
class Activation {
 public:
  virtual ~Activation() = default;
  // The value of the variable `name`; false when the activation does not bind it.
  virtual bool Find(std::string_view name, Val* out) const = 0;
};

// A few variables held by value.
class MapActivation final : public Activation {
 public:
  MapActivation() = default;
  MapActivation(std::initializer_list<std::pair<std::string, Val>> vars) : vars_(vars) {}
  void Set(std::string name, Val v) { vars_.emplace_back(std::move(name), std::move(v)); }
  bool Find(std::string_view name, Val* out) const override {
    for (const auto& [n, v] : vars_) {
      if (n == name) {
        *out = v;
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::pair<std::string, Val>> vars_;
};

class Env;

// A parsed and type-checked expression.
class Ast {
 public:
  ~Ast();
  const Type& ResultType() const;
  std::string_view Source() const { return source_; }

 private:
  friend class Env;
  friend class Checker;
  Ast() = default;
  std::shared_ptr<const Env> env_;
  std::string source_;
  std::unique_ptr<Expr> root_;
  int max_locals_ = 0;
};

class Node;

// A planned program. Immutable: evaluate it from any number of threads at once.
class Program {
 public:
  ~Program();
  // The result, or an error value. It may refer to the activation's data and to the program's
  // constants: use it while both live, or take Val::Detached().
  Val Eval(const Activation& activation) const;
  // The value every evaluation gives when the expression is one literal, else nullptr.
  const Val* Constant() const { return constant_; }
  // An expression that compares a field of a variable with a text literal, `var.field == "t"`
  // (or `!=`, the literal on either side): what it compares. Where the field holds a string
  // the result is (string == text) != negate; any other evaluation is the program's.
  struct FieldText {
    std::string var;
    std::string field;
    std::string text;
    bool negate = false;
  };
  const FieldText* FieldComparison() const { return field_text_.get(); }

 private:
  friend class Env;
  friend class Planner;
  Program() = default;
  std::shared_ptr<const Env> env_;
  std::shared_ptr<const Ast> ast_;
  std::vector<std::unique_ptr<Node>> nodes_;  // owns every node of the plan
  const Node* root_ = nullptr;
  const Val* constant_ = nullptr;  // the root's value when the root is a literal
  std::unique_ptr<const FieldText> field_text_;
  int max_locals_ = 0;
};

class Env : public std::enable_shared_from_this<Env> {
 public:
  // The standard library and no variables.
  static std::shared_ptr<Env> NewStandard();
  // Nothing at all (for building special-purpose environments).
  static std::shared_ptr<Env> NewEmpty();

  // A variable's name may hold dots ("x.y"): a dotted name in an expression names the
  // variable declared for its longest prefix and selects fields of it with the rest.
  Result<void> AddVariable(std::string name, Type type);
  // The namespace names are resolved in: in container "x.y" a name `n` is looked up as
  // "x.y.n", then "x.n", then "n"; `.n` is looked up as "n" only. Empty (the root) by default.
  // Fails unless the name is identifiers joined by dots.
  Result<void> SetContainer(std::string name);
  std::string_view Container() const { return container_; }
  // Fails when an overload id is already declared or a function name is redeclared.
  Result<void> AddFunction(FunctionDecl decl);

  // Parses and checks; the error text lists the issues, one "ERROR: <input>:l:c: ..." each.
  Result<std::shared_ptr<const Ast>> Compile(std::string_view text) const;
  Result<std::shared_ptr<const Program>> NewProgram(const std::shared_ptr<const Ast>& ast) const;

  const FunctionDecl* FindFunction(std::string_view name) const;
  const Type* FindVariable(std::string_view name) const;

 private:
  Env() = default;
  std::map<std::string, Type, std::less<>> variables_;
  std::string container_;
  std::map<std::string, std::unique_ptr<FunctionDecl>, std::less<>> functions_;
};

// Declares the standard functions and operators in `env`.
void AddStandardLibrary(Env& env);

}  // namespace fq::expr::cel
