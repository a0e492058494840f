// The planner turns a checked tree into a tree of evaluation nodes; evaluation walks it with
// all per-evaluation state on the stack.
#include <array>
#include <string>

#include "fq/base/format.h"
#include "fq/expr/cel/ast.h"
#include "fq/expr/cel/env.h"

namespace fq::expr::cel {

// What the nodes share during one evaluation: the variable lookup and the slots of the iteration
// variables. Both are borrowed for the length of Program::Eval, and locals is null when the
// program has no slots.
struct Frame {
  const Activation* activation;
  Val* locals;
};

// Eval is const and keeps its working state in the Frame or on the stack, so one planned tree can
// be evaluated again and again. Failures are returned as error values, so a parent has to look at
// the kind of a child's result before using it.
class Node {
 public:
  virtual ~Node() = default;
  virtual Val Eval(Frame& f) const = 0;
};

namespace {

// Call it only with a value already found not to be a bool. An error passes through unchanged,
// which keeps the first cause; another kind, such as an int, becomes an overload error that names
// it.
Val NotBool(const Val& v) {
  if (v.IsError()) return v;
  return Val::Errf("no such overload: expected bool, got %s", KindName(v.kind()));
}

// For text and bytes, value_ points into owned_, so a result taken from here depends on this node
// staying alive at its address. Planner::Add puts nodes on the heap for the life of the Program.
class ConstNode final : public Node {
 public:
  explicit ConstNode(Val owned) : owned_(std::move(owned)) {
    // Hand out a borrowing copy so evaluations do not touch the shared reference count.
    switch (owned_.kind()) {
      case Kind::kString:
        value_ = Val::StringRef(owned_.AsText());
        break;
      case Kind::kBytes:
        value_ = Val::BytesRef(owned_.AsText());
        break;
      default:
        value_ = owned_;
        break;
    }
  }
  Val Eval(Frame&) const override { return value_; }
  // NewProgram stores the address of this value when the whole program is one constant.
  const Val& value() const { return value_; }

 private:
  Val owned_;
  Val value_;
};

// The name is looked up at evaluation time, because the same program can run against different
// activations. A name that is not found gives an error value, which a surrounding && or || may
// still absorb.
class VarNode final : public Node {
 public:
  explicit VarNode(std::string name) : name_(std::move(name)) {}
  Val Eval(Frame& f) const override {
    Val out;
    if (f.activation->Find(name_, &out)) return out;
    return Val::Errf("no such attribute: %s", name_);
  }

 private:
  std::string name_;
};

// Reads what an enclosing ComprehensionNode::Run last stored in the slot. The slot must be below
// max_locals_, the size of the array behind f.locals.
class LocalNode final : public Node {
 public:
  explicit LocalNode(int slot) : slot_(slot) {}
  Val Eval(Frame& f) const override { return f.locals[slot_]; }

 private:
  int slot_;
};

// Selecting a field is a map lookup with the field name as a string key. With test_only_ set, as
// has() does, a missing key gives false instead of an error, but an operand that is not a map is
// an error either way.
class SelectNode final : public Node {
 public:
  SelectNode(const Node* operand, std::string field, bool test_only)
      : operand_(operand), field_(std::move(field)), test_only_(test_only) {}
  Val Eval(Frame& f) const override {
    Val m = operand_->Eval(f);
    if (m.kind() != Kind::kMap) {
      if (m.IsError()) return m;
      return Val::Errf("type '%s' does not support field selection", KindName(m.kind()));
    }
    Val out;
    bool found = m.Find(Val::StringRef(field_), &out);
    if (test_only_) return Val::Bool(found);
    if (!found) return Val::Errf("no such key: %s", field_);
    return out;
  }

 private:
  const Node* operand_;
  std::string field_;
  bool test_only_;
};

// A false on either side decides the result, even when the other side is an error or not a bool:
// error && false is false, while error && true is the error. A false on the left skips the right
// side.
class AndNode final : public Node {
 public:
  AndNode(const Node* a, const Node* b) : a_(a), b_(b) {}
  Val Eval(Frame& f) const override {
    Val l = a_->Eval(f);
    if (l.kind() == Kind::kBool && !l.AsBool()) return l;
    Val r = b_->Eval(f);
    if (r.kind() == Kind::kBool) {
      if (!r.AsBool()) return r;
      if (l.kind() == Kind::kBool) return r;
    }
    // Neither side was false and at least one is not a bool. If both are not, the left one is
    // reported.
    if (l.kind() != Kind::kBool) return NotBool(l);
    return NotBool(r);
  }

 private:
  const Node* a_;
  const Node* b_;
};

// The mirror image of AndNode with true as the deciding value: error || true is true, error ||
// false is the error, and a true on the left skips the right side.
class OrNode final : public Node {
 public:
  OrNode(const Node* a, const Node* b) : a_(a), b_(b) {}
  Val Eval(Frame& f) const override {
    Val l = a_->Eval(f);
    if (l.kind() == Kind::kBool && l.AsBool()) return l;
    Val r = b_->Eval(f);
    if (r.kind() == Kind::kBool) {
      if (r.AsBool()) return r;
      if (l.kind() == Kind::kBool) return r;
    }
    if (l.kind() != Kind::kBool) return NotBool(l);
    return NotBool(r);
  }

 private:
  const Node* a_;
  const Node* b_;
};

// Evaluates just the chosen branch, so an error in the other one cannot surface. If the condition
// is not a bool, neither branch runs.
class CondNode final : public Node {
 public:
  CondNode(const Node* c, const Node* y, const Node* n) : c_(c), y_(y), n_(n) {}
  Val Eval(Frame& f) const override {
    Val c = c_->Eval(f);
    if (c.kind() != Kind::kBool) return NotBool(c);
    return c.AsBool() ? y_->Eval(f) : n_->Eval(f);
  }

 private:
  const Node* c_;
  const Node* y_;
  const Node* n_;
};

// Errors are passed on before the comparison, left operand first, so an error does not count as a
// value that is merely unequal.
class EqNode final : public Node {
 public:
  EqNode(const Node* a, const Node* b, bool negate) : a_(a), b_(b), negate_(negate) {}
  Val Eval(Frame& f) const override {
    Val l = a_->Eval(f);
    if (l.IsError()) return l;
    Val r = b_->Eval(f);
    if (r.IsError()) return r;
    // Comparing with negate_ flips the answer for !=: equal operands give true != false, which is
    // true, for == and true != true, which is false, for !=.
    return Val::Bool(Equals(l, r) != negate_);
  }

 private:
  const Node* a_;
  const Node* b_;
  bool negate_;
};

// A call whose arguments are all evaluated first; an error argument is the result.
class CallNode final : public Node {
 public:
  // Both pointers are borrowed from the function declarations. impl is the overload's own
  // implementation or the one shared by the function, as PlanCall picked it.
  struct Candidate {
    const Overload* overload;
    const FunctionImpl* impl;
  };
  // With check_kinds false and specialized empty, candidates must hold at least one entry, since
  // Invoke then calls the first without looking further.
  CallNode(std::string name, std::vector<const Node*> args, std::vector<Candidate> candidates,
           FunctionImpl specialized, bool check_kinds)
      : name_(std::move(name)),
        args_(std::move(args)),
        candidates_(std::move(candidates)),
        specialized_(std::move(specialized)),
        check_kinds_(check_kinds) {}

  // One or two arguments live on the stack, which saves a vector allocation; other counts, zero
  // included, take the default path. Arguments run from left to right, and those after the first
  // error are not evaluated.
  Val Eval(Frame& f) const override {
    switch (args_.size()) {
      case 1: {
        Val a = args_[0]->Eval(f);
        if (a.IsError()) return a;
        return Invoke(std::span<const Val>(&a, 1));
      }
      case 2: {
        Val v[2];
        v[0] = args_[0]->Eval(f);
        if (v[0].IsError()) return v[0];
        v[1] = args_[1]->Eval(f);
        if (v[1].IsError()) return v[1];
        return Invoke(std::span<const Val>(v, 2));
      }
      default: {
        std::vector<Val> vals(args_.size());
        for (size_t i = 0; i < args_.size(); ++i) {
          vals[i] = args_[i]->Eval(f);
          if (vals[i].IsError()) return vals[i];
        }
        return Invoke(vals);
      }
    }
  }

  // A specialized implementation wins, then the first candidate if no kind test is needed, then
  // the first candidate whose declared types accept the arguments. check_kinds_ is not consulted
  // for specialized_, so that function has to carry its own test.
  Val Invoke(std::span<const Val> span) const {
    if (specialized_) return specialized_(span);
    if (!check_kinds_) return (*candidates_[0].impl)(span);
    for (const auto& c : candidates_) {
      if (Accepts(*c.overload, span)) return (*c.impl)(span);
    }
    return Val::NoSuchOverload(name_);
  }

  // Compares the outer kind only: a parameter declared as a list of ints also accepts a list of
  // strings, because elements are not inspected. Dynamic types and type parameters accept every
  // value.
  static bool Matches(const Type& t, const Val& v) {
    switch (t.k) {
      case Type::K::kDyn:
      case Type::K::kAny:
      case Type::K::kParam:
      case Type::K::kError:
        return true;
      case Type::K::kNull:
        return v.kind() == Kind::kNull;
      case Type::K::kBool:
        return v.kind() == Kind::kBool;
      case Type::K::kInt:
        return v.kind() == Kind::kInt;
      case Type::K::kUint:
        return v.kind() == Kind::kUint;
      case Type::K::kDouble:
        return v.kind() == Kind::kDouble;
      case Type::K::kString:
        return v.kind() == Kind::kString;
      case Type::K::kBytes:
        return v.kind() == Kind::kBytes;
      case Type::K::kList:
        return v.kind() == Kind::kList;
      case Type::K::kMap:
        return v.kind() == Kind::kMap;
      case Type::K::kType:
        return v.kind() == Kind::kType;
      case Type::K::kTimestamp:
        return v.kind() == Kind::kTimestamp;
      case Type::K::kDuration:
        return v.kind() == Kind::kDuration;
    }
    return false;
  }

  // o.args needs at least as many entries as args. For a member call the receiver is entry 0, the
  // order in which PlanCall lists the arguments.
  static bool Accepts(const Overload& o, std::span<const Val> args) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (!Matches(o.args[i], args[i])) return false;
    }
    return true;
  }

 private:
  std::string name_;
  std::vector<const Node*> args_;
  std::vector<Candidate> candidates_;
  // Empty unless the overload supplied a version prepared from its constant arguments.
  FunctionImpl specialized_;
  bool check_kinds_;
};

// The first element that evaluates to an error becomes the result, and the elements after it are
// not evaluated.
class ListNode final : public Node {
 public:
  explicit ListNode(std::vector<const Node*> items) : items_(std::move(items)) {}
  Val Eval(Frame& f) const override {
    std::vector<Val> out;
    out.reserve(items_.size());
    for (const Node* n : items_) {
      Val v = n->Eval(f);
      if (v.IsError()) return v;
      out.push_back(std::move(v));
    }
    return Val::List(std::move(out));
  }

 private:
  std::vector<const Node*> items_;
};

// kv_ alternates keys and values in source order: {a: b, c: d} arrives as a, b, c, d and gives two
// entries.
class MapNode final : public Node {
 public:
  explicit MapNode(std::vector<const Node*> kv) : kv_(std::move(kv)) {}
  Val Eval(Frame& f) const override {
    std::vector<std::pair<Val, Val>> out;
    out.reserve(kv_.size() / 2);
    for (size_t i = 0; i + 1 < kv_.size(); i += 2) {
      Val k = kv_[i]->Eval(f);
      if (k.IsError()) return k;
      Val v = kv_[i + 1]->Eval(f);
      if (v.IsError()) return v;
      // The key's kind is tested after the value has run, so an error in the value is reported
      // ahead of an unsupported key. Doubles, for example, are refused as keys.
      switch (k.kind()) {
        case Kind::kBool:
        case Kind::kInt:
        case Kind::kUint:
        case Kind::kString:
          break;
        default:
          return Val::Errf("unsupported key type: %s", KindName(k.kind()));
      }
      // Keys can be computed, so repeats are looked for during evaluation. Each key is compared
      // with those before it, which makes the work grow with the square of the entry count.
      for (const auto& e : out) {
        if (Equals(e.first, k)) return Val::Errf("Failed with repeated key: %v", k);
      }
      out.emplace_back(std::move(k), std::move(v));
    }
    return Val::Map(std::move(out));
  }

 private:
  std::vector<const Node*> kv_;
};

// One node type serves all the macros. a_ is the predicate, or the transform in two-argument map;
// b_ is non-null only for three-argument map, where a_ filters and b_ transforms.
class ComprehensionNode final : public Node {
 public:
  ComprehensionNode(MacroKind kind, int slot, const Node* range, const Node* a, const Node* b)
      : kind_(kind), slot_(slot), range_(range), a_(a), b_(b) {}

  // The range is evaluated before Run touches the slot, because it lies outside the iteration
  // variable's scope and may hold a comprehension that uses the same slot.
  Val Eval(Frame& f) const override {
    Val range = range_->Eval(f);
    if (range.IsError()) return range;
    if (range.kind() == Kind::kList) {
      size_t n = range.Size();
      return Run(f, n, [&](size_t i) { return range.At(i); });
    }
    if (range.kind() == Kind::kMap) {
      // Run fetches elements by index, which a map does not offer, so its keys are gathered first.
      // Iterating over a map binds its keys, not its values; returning true from the callback
      // keeps ForEach going.
      std::vector<Val> keys;
      keys.reserve(range.Size());
      range.ForEach([&](const Val& k, const Val&) {
        keys.push_back(k);
        return true;
      });
      return Run(f, keys.size(), [&](size_t i) { return keys[i]; });
    }
    return Val::Errf("no such overload: cannot iterate over %s", KindName(range.kind()));
  }

 private:
  // Binds each element to the slot, evaluates a_ and combines the results by macro. all and exists
  // hold an error back in case a later element decides the outcome; the other macros return the
  // first error at once.
  template <class Get>
  Val Run(Frame& f, size_t n, Get&& get) const {
    Val& var = f.locals[slot_];
    Val saved = var;
    // Puts the old slot value back on each way out, the early returns in the loop included. saved
    // is declared before restore and so is still alive when the destructor reads it.
    struct Restore {
      Val& var;
      Val& saved;
      ~Restore() { var = saved; }
    } restore{var, saved};
    Val first_error;
    bool have_error = false;
    int64_t count = 0;
    std::vector<Val> out;
    for (size_t i = 0; i < n; ++i) {
      var = get(i);
      Val p = a_->Eval(f);
      switch (kind_) {
        case MacroKind::kAll:
        case MacroKind::kExists: {
          // all stops at a false and exists at a true. Over the results [error, true], exists
          // answers true; over [error, false] it returns the error.
          bool stop_on = kind_ == MacroKind::kExists;
          if (p.kind() == Kind::kBool) {
            if (p.AsBool() == stop_on) return p;
          } else if (!have_error) {
            first_error = NotBool(p);
            have_error = true;
          }
          break;
        }
        case MacroKind::kExistsOne:
          // A second match does not end the loop, so an error at a later element still takes
          // precedence over the answer false.
          if (p.kind() != Kind::kBool) return NotBool(p);
          count += p.AsBool();
          break;
        case MacroKind::kMap:
          if (p.IsError()) return p;
          out.push_back(std::move(p));
          break;
        case MacroKind::kMapFilter:
        case MacroKind::kFilter: {
          if (p.kind() != Kind::kBool) return NotBool(p);
          // This break leaves the switch, not the loop, which goes on with the next element.
          if (!p.AsBool()) break;
          if (kind_ == MacroKind::kFilter) {
            // var still holds this element after the predicate has run, since a comprehension
            // nested in the predicate is given a different slot.
            out.push_back(var);
          } else {
            Val t = b_->Eval(f);
            if (t.IsError()) return t;
            out.push_back(std::move(t));
          }
          break;
        }
      }
    }
    // No element ended the loop early. An empty range gives true for all, false for exists and
    // exists_one, and an empty list for map and filter.
    switch (kind_) {
      case MacroKind::kAll:
        return have_error ? first_error : Val::Bool(true);
      case MacroKind::kExists:
        return have_error ? first_error : Val::Bool(false);
      case MacroKind::kExistsOne:
        return Val::Bool(count == 1);
      default:
        return Val::List(std::move(out));
    }
  }

  MacroKind kind_;
  int slot_;
  const Node* range_;
  const Node* a_;
  const Node* b_;
};

}  // namespace

// Plans children before their parent, which then holds plain pointers to them. The Program owns
// the nodes, so those pointers last as long as it does. slot_depth_ tracks the scope during the
// walk, so each program needs its own Planner.
class Planner {
 public:
  explicit Planner(Program& p) : p_(p) {}

  Result<const Node*> Plan(const Expr& e) {
    switch (e.op) {
      case Expr::Op::kConst:
        return Add<ConstNode>(e.constant);
      case Expr::Op::kIdent:
        // Tested first, so an iteration variable takes precedence over a type or a declared
        // variable.
        if (e.local_slot >= 0) return Add<LocalNode>(e.local_slot);
        if (e.type_name) return Add<ConstNode>(Val::Type(TypeValueName(e.name)));
        return Add<VarNode>(e.var);
      case Expr::Op::kSelect: {
        if (e.type_name) {
          return Add<ConstNode>(Val::Type(TypeValueName(QualifiedName(e))));
        }
        // The dotted name of a declared variable, as the checker resolved it.
        if (!e.var.empty()) return Add<VarNode>(e.var);
        auto operand = Plan(*e.target);
        if (!operand) return operand;
        return Add<SelectNode>(*operand, e.name, e.test_only);
      }
      case Expr::Op::kList:
      case Expr::Op::kMap: {
        std::vector<const Node*> items;
        for (const auto& a : e.args) {
          auto n = Plan(*a);
          if (!n) return n;
          items.push_back(*n);
        }
        if (e.op == Expr::Op::kList) return Add<ListNode>(std::move(items));
        return Add<MapNode>(std::move(items));
      }
      case Expr::Op::kComprehension: {
        // Planned before the depth rises: in a.map(x, x).all(y, y) both comprehensions use slot 0,
        // since the map has finished before all starts to iterate. In a.all(x, b.exists(y, y)), x
        // has slot 0 and y slot 1.
        auto range = Plan(*e.target);
        if (!range) return range;
        // The iteration variable's slot is the number of enclosing comprehensions.
        int slot = slot_depth_++;
        auto a = Plan(*e.args[0]);
        Result<const Node*> b = static_cast<const Node*>(nullptr);
        if (a && e.args.size() > 1) b = Plan(*e.args[1]);
        // Lowered before the results are examined, so the count stays balanced when planning
        // fails.
        --slot_depth_;
        if (!a) return a;
        if (!b) return b;
        return Add<ComprehensionNode>(e.macro, slot, *range, *a, *b);
      }
      case Expr::Op::kCall:
        return PlanCall(e);
    }
    return Errorf("unknown expression");
  }

 private:
  // Joins the names from the root outwards, so nested selects give a.b.c. The chain of targets
  // must end in an identifier.
  static std::string QualifiedName(const Expr& e) {
    if (e.op == Expr::Op::kIdent) return e.name;
    return QualifiedName(*e.target) + "." + e.name;
  }

  // The returned view refers to static storage, not to the argument, so it outlives the temporary
  // string that QualifiedName builds. A name outside the table becomes dyn.
  static std::string_view TypeValueName(std::string_view name) {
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
      if (n == name) return n;
    }
    return "dyn";
  }

  // When the vector grows, only the owning pointers move, so addresses returned earlier stay
  // valid.
  template <class T, class... Args>
  const Node* Add(Args&&... args) {
    p_.nodes_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return p_.nodes_.back().get();
  }

  // Puts the receiver and the arguments in one list, receiver first: x.f(y) is planned as [x, y].
  Result<const Node*> PlanCall(const Expr& e) {
    std::vector<const Node*> args;
    std::vector<const Expr*> arg_exprs;
    if (e.target) arg_exprs.push_back(e.target.get());
    for (const auto& a : e.args) arg_exprs.push_back(a.get());
    for (const Expr* a : arg_exprs) {
      auto n = Plan(*a);
      if (!n) return n;
      args.push_back(*n);
    }
    // These operators cannot be CallNodes, which evaluate all arguments and return the first
    // error: &&, || and ?: decide which operands run, and && and || can absorb an error. Equality
    // needs no overload choice.
    if (e.name == "_&&_") return Add<AndNode>(args[0], args[1]);
    if (e.name == "_||_") return Add<OrNode>(args[0], args[1]);
    if (e.name == "_?_:_") return Add<CondNode>(args[0], args[1], args[2]);
    if (e.name == "_==_") return Add<EqNode>(args[0], args[1], false);
    if (e.name == "_!=_") return Add<EqNode>(args[0], args[1], true);

    const FunctionDecl* fn = p_.env_->FindFunction(e.name);
    std::vector<CallNode::Candidate> candidates;
    for (const Overload* o : e.overloads) {
      // An overload without its own implementation falls back to the function's. The address is
      // stored, not a copy, so the declarations must outlive the node.
      candidates.push_back({o, o->impl ? &o->impl : &fn->impl});
    }
    bool same_impl = true;
    for (const auto& c : candidates) same_impl = same_impl && c.impl == candidates[0].impl;
    // Arguments the checker could not type (dyn) are checked against the overload at run time.
    bool dynamic_args = false;
    for (const Expr* a : arg_exprs) dynamic_args = dynamic_args || a->type.IsDynLike();
    // Several candidates need a kind test only if their implementations differ, as a shared one
    // receives the same call whichever matches. A single candidate needs it only if an argument
    // has a dynamic type.
    bool check_kinds = candidates.size() > 1 ? !same_impl : dynamic_args;
    FunctionImpl specialized;
    if (candidates.size() == 1 && candidates[0].overload->specialize) {
      std::vector<const Val*> constants;
      for (const Expr* a : arg_exprs) {
        // A null entry marks an argument whose value is not known until evaluation.
        constants.push_back(a->op == Expr::Op::kConst ? &a->constant : nullptr);
      }
      auto s = candidates[0].overload->specialize(constants);
      // An error here fails the planning, so it appears before evaluation. An empty function
      // leaves the ordinary implementation in use.
      if (!s) return s.error();
      specialized = std::move(*s);
      if (specialized && check_kinds) {
        // Keep the run-time guard in front of the specialized implementation.
        const Overload* o = candidates[0].overload;
        // The old function is moved into inner before the new lambda is assigned over it. The test
        // has to sit inside the wrapper because Invoke calls specialized_ before it looks at
        // check_kinds_.
        specialized = [o, name = e.name,
                       inner = std::move(specialized)](std::span<const Val> args) {
          if (!CallNode::Accepts(*o, args)) return Val::NoSuchOverload(name);
          return inner(args);
        };
      }
    }
    return Add<CallNode>(e.name, std::move(args), std::move(candidates), std::move(specialized),
                         check_kinds);
  }

  Program& p_;
  int slot_depth_ = 0;
};

// Defined where Node is a complete type, which the owning pointers in nodes_ need in order to
// delete their nodes.
Program::~Program() = default;

namespace {

// The comparison of a variable's field with a text literal that `e` is, if it is one.
std::unique_ptr<const Program::FieldText> FieldComparisonOf(const Expr& e) {
  if (e.op != Expr::Op::kCall || e.target || e.args.size() != 2) return nullptr;
  if (e.name != "_==_" && e.name != "_!=_") return nullptr;
  // Accepts a select on a variable, such as item.kind. A select with a var of its own is the
  // dotted name of a variable, and a test_only select yields a bool, so neither counts as a field
  // read.
  auto is_field = [](const Expr& a) {
    return a.op == Expr::Op::kSelect && a.var.empty() && !a.test_only && !a.type_name && a.target &&
           !a.target->var.empty();
  };
  auto is_text = [](const Expr& a) {
    return a.op == Expr::Op::kConst && a.constant.kind() == Kind::kString;
  };
  const Expr* field = nullptr;
  const Expr* text = nullptr;
  // Equality is symmetric, so both operand orders are taken: item.kind == "a" and "a" == item.kind
  // give the same result.
  if (is_field(*e.args[0]) && is_text(*e.args[1])) {
    field = e.args[0].get();
    text = e.args[1].get();
  } else if (is_text(*e.args[0]) && is_field(*e.args[1])) {
    text = e.args[0].get();
    field = e.args[1].get();
  } else {
    return nullptr;
  }
  auto out = std::make_unique<Program::FieldText>();
  out->var = field->target->var;
  out->field = field->name;
  out->text = std::string(text->constant.AsText());
  out->negate = e.name == "_!=_";
  return out;
}

}  // namespace

// The slots belong to this one call. Without slots there is no array, up to 8 fit on the stack,
// and 9 or more cost a vector allocation.
Val Program::Eval(const Activation& activation) const {
  if (max_locals_ == 0) {
    Frame f{&activation, nullptr};
    return root_->Eval(f);
  }
  constexpr int kInlineLocals = 8;
  if (max_locals_ <= kInlineLocals) {
    std::array<Val, kInlineLocals> locals;
    Frame f{&activation, locals.data()};
    return root_->Eval(f);
  }
  std::vector<Val> locals(max_locals_);
  Frame f{&activation, locals.data()};
  return root_->Eval(f);
}

// Expects a checked tree, since planning reads the slots, variable names and overloads stored in
// it. env_ is set before planning because PlanCall looks functions up through it. On failure the
// partial Program is released with its nodes.
Result<std::shared_ptr<const Program>> Env::NewProgram(
    const std::shared_ptr<const Ast>& ast) const {
  std::shared_ptr<Program> p(new Program());
  p->env_ = shared_from_this();
  p->ast_ = ast;
  p->max_locals_ = ast->max_locals_;
  Planner planner(*p);
  auto root = planner.Plan(*ast->root_);
  if (!root) return root.error();
  p->root_ = *root;
  // Finds a program that is a single constant, either a literal or a type name. The stored pointer
  // leads into a node owned by the same Program.
  if (const auto* literal = dynamic_cast<const ConstNode*>(p->root_))
    p->constant_ = &literal->value();
  p->field_text_ = FieldComparisonOf(*ast->root_);
  return std::shared_ptr<const Program>(std::move(p));
}

}  // namespace fq::expr::cel
