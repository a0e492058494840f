// Execution of parsed templates.
#include <boost/container/small_vector.hpp>
#include <memory>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/utf8.h"
#include "fq/expr/template/parse.h"
#include "fq/expr/template/template.h"

namespace fq::expr::tmpl {

// Parses template text once into a shared Impl, then executes its trees against a Value, appending
// the output to a string. Parse fills the tree set; Execute and ExecuteTemplate look up a tree and
// hand it to a State that lives for that one run. State walks statement nodes, which evaluate
// pipelines, which run commands, fields and functions. Values travel between these steps as Slots,
// which record whether a value is borrowed or owned. Failures inside State are thrown as
// ExecFailure and turned back into an error Result at the public entry points. The escaping and
// printing helpers at the end serve the builtins.
struct Template::Impl {
  internal::TreeSet set;
  // Parse gives the parser the address of this map, and FindFunc returns pointers to its entries,
  // so it must not change once parsing has begun.
  FuncMap funcs;
  MissingKey missing_key = MissingKey::kDefault;
};

namespace {

using namespace internal;

// Template calls, nested control structures and parenthesised pipelines together may not
// nest deeper than this during one execution, so recursion cannot exhaust the stack.
constexpr int kMaxExecDepth = 1000;

// Gives Slot::ptr() an address to return when a slot holds nothing, so functions receive a null
// Value and not a null pointer.
const Value kNullValue;

// Carries a Func inside a Value, so that data can hold functions. FuncValue wraps one, and the
// call builtin unwraps it through AsFunc.
class FuncObject final : public ValueObject {
 public:
  explicit FuncObject(Func f) : func_(std::move(f)) {}
  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<FuncObject>(func_);
  }
  std::string_view TypeName() const override { return "func"; }
  // Used when a function is formatted as part of something else. PrintValue refuses a function
  // that is itself the result of an action.
  void FormatValue(std::string& out, const FormatSpec&) const override { out.append("func"); }
  const Func& func() const { return func_; }

 private:
  Func func_;
};

// Gives null when v is not a FuncObject; callers use that as the type test.
const FuncObject* AsFunc(const Value& v) { return v.AsObjectOf<FuncObject>(); }

// The result of evaluating an expression: no value, a value lent by the data or the tree
// (stable for the whole execution), a value lent by a variable or an enclosing evaluation
// (transient: valid only while that owner lives), or a value of its own.
class Slot {
 public:
  enum class Mode : uint8_t { kInvalid, kStable, kTransient, kOwned };

  Slot() = default;
  static Slot Stable(const Value* v) { return Slot(Mode::kStable, v); }
  static Slot Transient(const Value* v) { return Slot(Mode::kTransient, v); }
  // ptr_ points at the slot's own member here, so each move of the slot has to point it again.
  static Slot Own(Value v) {
    Slot s;
    s.mode_ = Mode::kOwned;
    s.owned_ = std::move(v);
    s.ptr_ = &s.owned_;
    return s;
  }

  Slot(Slot&& o) noexcept : mode_(o.mode_), ptr_(o.ptr_), owned_(std::move(o.owned_)) {
    // The copied ptr_ still refers to o.owned_, which dies with o; an owned value has to be
    // addressed in its new place.
    if (mode_ == Mode::kOwned) ptr_ = &owned_;
  }
  Slot& operator=(Slot&& o) noexcept {
    // Self-assignment is skipped because it would move owned_ into itself.
    if (this != &o) {
      mode_ = o.mode_;
      owned_ = std::move(o.owned_);
      ptr_ = mode_ == Mode::kOwned ? &owned_ : o.ptr_;
    }
    return *this;
  }
  // A memberwise copy would leave ptr_ aimed at the other slot's owned_. Sharing goes through
  // Ref() and copying through Independent() or Result().
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  bool valid() const { return mode_ != Mode::kInvalid; }
  Mode mode() const { return mode_; }
  // Requires valid(): ptr_ is null in an empty slot. Use ptr() where a missing value may be read
  // as null.
  const Value& get() const { return *ptr_; }
  // The value, or null when there is none (what a function receives).
  const Value* ptr() const { return mode_ == Mode::kInvalid ? &kNullValue : ptr_; }

  // A view of this slot for use while it lives.
  Slot Ref() const {
    switch (mode_) {
      case Mode::kInvalid:
        return Slot();
      case Mode::kStable:
        return Stable(ptr_);
      // An owned value becomes transient in the view, since it now depends on this slot staying
      // alive.
      default:
        return Transient(ptr_);
    }
  }
  // A part of this slot's value that outlives this slot.
  Slot Part(const Value* part) const {
    switch (mode_) {
      case Mode::kStable:
        return Stable(part);
      case Mode::kTransient:
        return Transient(part);
      // The part lies inside owned_, which is destroyed with this slot, so it must be copied. The
      // transient case can go on borrowing because the owner is elsewhere.
      default:
        return Own(*part);
    }
  }
  // A part that must also survive the owner of a transient value.
  Slot Result(const Value* part) const {
    // Only stable values may be passed on by pointer. A transient list lent by a variable would
    // have its element copied here, whereas Part would still lend it.
    return mode_ == Mode::kStable ? Stable(part) : Own(*part);
  }
  // A slot that depends on no other owner (for variables and new dots).
  Slot Independent() const {
    switch (mode_) {
      case Mode::kInvalid:
        return Slot();
      case Mode::kStable:
        return Stable(ptr_);
      // Transient and owned values are both copied; this slot keeps its own value.
      default:
        return Own(*ptr_);
    }
  }

 private:
  Slot(Mode m, const Value* v) : mode_(m), ptr_(v) {}
  Mode mode_ = Mode::kInvalid;
  const Value* ptr_ = nullptr;
  // Holds a value in kOwned mode only; in the other modes ptr_ refers elsewhere or is null.
  Value owned_;
};

using Slots = boost::container::small_vector<Slot, 4>;
using NodeSpan = std::span<Node* const>;

// Thrown by the Fail helpers to unwind the recursive walk in one step. The message already carries
// the template position, so the catching side returns it as it is.
struct ExecFailure {
  Error error;
};

// What a walked node asks of its surroundings. Lists stop and pass on anything but kNormal, and
// the nearest enclosing range consumes it.
enum class Flow { kNormal, kBreak, kContinue };

// The groups within which Eq and Lt compare directly. Values of any width share a group, and the
// only mix allowed across groups is kInt with kUint.
enum class BasicKind { kOther, kBool, kInt, kUint, kFloat, kString };

BasicKind KindOf(const Value& v) {
  if (v.IsSignedInteger()) return BasicKind::kInt;
  if (v.IsUnsignedInteger()) return BasicKind::kUint;
  if (v.IsFloat()) return BasicKind::kFloat;
  // Tagged text counts as a string, so it compares by content with plain text.
  if (v.IsText() || v.IsTagged()) return BasicKind::kString;
  if (v.IsBool()) return BasicKind::kBool;
  return BasicKind::kOther;
}

// The bytes of a plain or tagged text, as a view into v. Callers establish first that v is one of
// the two.
std::string_view TextOf(const Value& v) {
  if (auto t = v.AsText()) return *t;
  return v.AsTagged(v.Tag()).value_or(std::string_view());
}

bool IsTextual(const Value& v) { return v.IsText() || v.IsTagged(); }

const Error kErrBadComparison("incompatible types for comparison");
const Error kErrBadComparisonType("invalid type for comparison");
const Error kErrNoComparison("missing argument for comparison");

// True as soon as one of the others equals a. Order matters for errors: 1 against (1, "x") returns
// true before "x" is looked at, while 1 against ("x", 1) fails on "x".
Result<bool> Eq(const Value& a, std::span<const Value* const> others) {
  if (others.empty()) return kErrNoComparison;
  BasicKind k1 = KindOf(a);
  for (const Value* bp : others) {
    const Value& b = *bp;
    BasicKind k2 = KindOf(b);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        // The sign is tested before the cast, because -1 cast to uint64_t would equal
        // 18446744073709551615.
        truth =
            *a.WidenSigned() >= 0 && static_cast<uint64_t>(*a.WidenSigned()) == *b.WidenUnsigned();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth =
            *b.WidenSigned() >= 0 && *a.WidenUnsigned() == static_cast<uint64_t>(*b.WidenSigned());
      } else if (!a.IsNull() && !b.IsNull()) {
        // Reached for mixes such as an integer with a float. If either side is null the pair is
        // merely unequal, and truth stays false.
        return kErrBadComparison;
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = *a.AsBool() == *b.AsBool();
          break;
        case BasicKind::kInt:
          truth = *a.WidenSigned() == *b.WidenSigned();
          break;
        case BasicKind::kUint:
          truth = *a.WidenUnsigned() == *b.WidenUnsigned();
          break;
        case BasicKind::kFloat:
          truth = *a.WidenFloat() == *b.WidenFloat();
          break;
        case BasicKind::kString:
          truth = TextOf(a) == TextOf(b);
          break;
        case BasicKind::kOther:
          // Two nulls are equal, and null differs from a list, map or object.
          if (a.IsNull() || b.IsNull()) {
            truth = a.IsNull() == b.IsNull();
          } else if (a.IsObject() && b.IsObject()) {
            // Objects are left to the equality of Value itself; lists and maps have no comparison
            // here and fall through to the errors below.
            truth = a == b;
          } else if (a.TypeName() != b.TypeName()) {
            return Errorf("non-comparable types %v: %s, %s", a, a.TypeName(), b.TypeName());
          } else {
            // Both sides have the same type name, for example two lists, so the message names the
            // type once.
            return Errorf("non-comparable type %v: %s", b, b.TypeName());
          }
          break;
      }
    }
    if (truth) return true;
  }
  return false;
}

// Orders a before b. Stricter than Eq: null belongs to kOther, so a null on either side is an
// error here, not a false result.
Result<bool> Lt(const Value& a, const Value& b) {
  BasicKind k1 = KindOf(a);
  BasicKind k2 = KindOf(b);
  if (k1 == BasicKind::kOther || k2 == BasicKind::kOther) return kErrBadComparisonType;
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative number is below every unsigned one, and testing it first keeps the cast from
      // turning it into a huge value. For -1 and 3 the left test already gives true.
      return *a.WidenSigned() < 0 || static_cast<uint64_t>(*a.WidenSigned()) < *b.WidenUnsigned();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      // The mirror case: nothing unsigned is below a negative b. For 3 and 5 both tests hold, so
      // the result is true.
      return *b.WidenSigned() >= 0 && *a.WidenUnsigned() < static_cast<uint64_t>(*b.WidenSigned());
    }
    return kErrBadComparison;
  }
  switch (k1) {
    case BasicKind::kFloat:
      return *a.WidenFloat() < *b.WidenFloat();
    case BasicKind::kInt:
      return *a.WidenSigned() < *b.WidenSigned();
    case BasicKind::kUint:
      return *a.WidenUnsigned() < *b.WidenUnsigned();
    case BasicKind::kString:
      // Compares byte by byte, so "Z" sorts before "a".
      return TextOf(a) < TextOf(b);
    // Two bools arrive here: they can be equal but have no order.
    default:
      return kErrBadComparisonType;
  }
}

// Turns an index argument into a number from 0 to cap, with cap itself allowed. Slicing needs that
// upper end; Index makes its own stricter check afterwards.
Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x = 0;
  if (auto s = index.WidenSigned()) {
    x = *s;
  } else if (auto u = index.WidenUnsigned()) {
    // A value above the int64_t maximum wraps to a negative number and is then rejected by the
    // range test below.
    x = static_cast<int64_t>(*u);
  } else if (index.IsNull()) {
    return Error("cannot index slice/array with nil");
  } else {
    return Errorf("cannot index slice/array with type %s", index.TypeName());
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Errorf("index out of range: %d", x);
  return x;
}

// The text of html, js and urlquery arguments: a lone text as it is, anything else printed
// with "<no value>" for a missing one.
std::string EscaperArgs(std::span<const Value* const> args) {
  // Tagged text does not take this shortcut and is formatted by Sprint.
  if (args.size() == 1 && args[0]->IsText()) return std::string(*args[0]->AsText());
  static const Value kNoValue("<no value>");
  // Works on a copy of the pointer list so that nulls can be replaced without changing the
  // caller's arguments.
  std::vector<const Value*> shown(args.begin(), args.end());
  for (auto& a : shown) {
    if (a->IsNull()) a = &kNoValue;
  }
  return Sprint(shown);
}

// The state of one execution. It writes straight into out_, so output from before a failure
// remains there, and it must not be used again after a throw, because depth_, vars_ and root_ are
// then left as they were.
class State {
 public:
  State(const Template::Impl& impl, std::string& out, const ListNode* tree, std::string_view name)
      : impl_(impl), out_(out), tree_(tree), tree_name_(name) {}

  void Run(const Value& data) {
    // Null data becomes an empty slot, so field access on it follows the missing-value path in
    // EvalField. Other data is stable because the caller holds it until the run ends.
    Slot root = data.IsNull() ? Slot() : Slot::Stable(&data);
    // Points at a local, so $ can be resolved only while Run is active.
    root_ = &root;
    Walk(root, tree_);
  }

 private:
  // A variable in scope. Its value has to be independent, since it may outlive the pipeline that
  // produced it.
  struct Var {
    std::string_view name;
    Slot value;
  };

  // ---- errors ----------------------------------------------------------------------------
  void At(const Node* n) { node_ = n; }

  std::string Prefix() const {
    // No node has been visited yet, so there is no position to report.
    if (node_ == nullptr) return Sprintf("template: %s: ", tree_name_);
    const std::string& text = impl_.set.text;
    // Clamped so that the view below stays inside the text.
    size_t pos = std::min(node_->pos, text.size());
    std::string_view before(text.data(), pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    std::string context = NodeString(node_);
    if (context.size() > 20) context = Sprintf("%.20s...", context);
    return Sprintf("template: %s:%d:%d: executing %q at <%s>: ", impl_.set.name, line, col,
                   tree_name_, context);
  }

  // Does not return. The position comes from node_, so callers set At first when another node
  // should be blamed.
  template <class... A>
  [[noreturn]] void Fail(std::string_view format, const A&... args) {
    throw ExecFailure{Error(Prefix() + Sprintf(format, args...))};
  }
  [[noreturn]] void FailWith(const Error& cause, std::string_view what) {
    throw ExecFailure{Error(Prefix() + Sprintf("%s: %s", what, cause.message()), cause)};
  }
  // Keeps the cause inside the new error besides quoting its message.
  [[noreturn]] void FailCall(std::string_view name, const Error& cause) {
    throw ExecFailure{
        Error(Prefix() + Sprintf("error calling %s: %s", name, cause.message()), cause)};
  }

  // Evaluating arguments moves node_ to the last one visited; this puts the position back on the
  // command before failing.
  [[noreturn]] void FailCallAt(const Node* cmd, std::string_view name, const Error& cause) {
    At(cmd);
    FailCall(name, cause);
  }

  // Counts one nesting level for as long as it lives. Level 1000 is accepted and level 1001 fails.
  // When the constructor throws, its destructor does not run and the count stays raised, which
  // does no harm because the failure ends the State.
  struct DepthGuard {
    explicit DepthGuard(State& s) : s_(s) {
      if (++s_.depth_ > kMaxExecDepth)
        s_.Fail("exceeded maximum template depth (%d)", kMaxExecDepth);
    }
    ~DepthGuard() { --s_.depth_; }
    State& s_;
  };

  // ---- variables -------------------------------------------------------------------------
  size_t Mark() const { return vars_.size(); }
  void Pop(size_t mark) { vars_.resize(mark); }
  void Push(std::string_view name, Slot value) {
    // Each variable has its own heap allocation, so slots lent by VarValue stay valid when vars_
    // grows.
    vars_.push_back(std::make_unique<Var>(Var{name, std::move(value)}));
  }
  void SetVar(std::string_view name, Slot value) {
    // Searches from the newest down, so an assignment reaches the innermost variable of that name
    // and leaves the ones it shadows alone.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i]->name == name) {
        vars_[i]->value = std::move(value);
        return;
      }
    }
    Fail("undefined variable: %s", name);
  }
  // Counts from the top: n = 1 is the variable pushed last. There must be at least n variables.
  void SetTopVar(size_t n, Slot value) { vars_[vars_.size() - n]->value = std::move(value); }
  Slot VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      // Lends the value without copying it. An owned value comes back as transient and is valid
      // until the variable is assigned or popped.
      if (vars_[i]->name == name) return vars_[i]->value.Ref();
    }
    // $ is not pushed onto vars_; it is resolved from the root of the template now running.
    if (name == "$") return root_->Ref();
    Fail("undefined variable: %s", name);
  }

  // ---- walking ---------------------------------------------------------------------------
  Flow Walk(const Slot& dot, const Node* n) {
    switch (n->type) {
      case NodeType::kText:
        out_.append(static_cast<const TextNode*>(n)->text);
        return Flow::kNormal;
      case NodeType::kAction: {
        auto* a = static_cast<const ActionNode*>(n);
        Slot v = EvalPipeline(dot, a->pipe);
        // An action that declares or assigns a variable prints nothing.
        if (a->pipe->decl.empty()) PrintValue(a, v);
        return Flow::kNormal;
      }
      case NodeType::kList:
        for (const Node* c : static_cast<const ListNode*>(n)->nodes) {
          Flow f = Walk(dot, c);
          // Skips the rest of the list, so a break inside an if also leaves the statements after
          // that if.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith: {
        // Lives until the whole construct has been walked, so nested constructs add up.
        DepthGuard guard(*this);
        return WalkIfOrWith(dot, static_cast<const BranchNode*>(n));
      }
      case NodeType::kRange: {
        DepthGuard guard(*this);
        return WalkRange(dot, static_cast<const BranchNode*>(n));
      }
      case NodeType::kTemplate: {
        DepthGuard guard(*this);
        WalkTemplate(dot, static_cast<const TemplateNode*>(n));
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      default:
        return Flow::kNormal;
    }
  }

  Flow WalkIfOrWith(const Slot& dot, const BranchNode* b) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone after them.
    size_t mark = Mark();
    Slot val = EvalPipeline(dot, b->pipe);
    // A missing value counts as false.
    bool truth = val.valid() && IsTrue(val.get());
    Flow f = Flow::kNormal;
    if (truth) {
      if (b->type == NodeType::kWith) {
        // The new dot must not lean on a variable, because the body may assign to that variable
        // while dot is still in use.
        Slot inner = val.Independent();
        f = Walk(inner, b->list);
      } else {
        f = Walk(dot, b->list);
      }
    } else if (b->else_list != nullptr) {
      // The else branch of a with keeps the outer dot, as the tested value was empty.
      f = Walk(dot, b->else_list);
    }
    Pop(mark);
    return f;
  }

  // One pass of a range body; false when the body asked to break.
  bool Iterate(const BranchNode* r, size_t mark, Slot index, Slot elem) {
    const PipeNode* p = r->pipe;
    if (!p->decl.empty()) {
      // Declared loop variables were already pushed by EvalPipeline and are overwritten by
      // position; assigned ones live in an outer scope and have to be found by name.
      if (p->is_assign) {
        if (p->decl.size() > 1) {
          SetVar(p->decl[0]->ident[0], index.Independent());
        } else {
          // A single variable receives the element; the index is delivered only when there are
          // two.
          SetVar(p->decl[0]->ident[0], elem.Independent());
        }
      } else {
        // EvalPipeline pushes in declaration order, so the last variable, which takes the element,
        // is at the top and the index is one below it.
        SetTopVar(1, elem.Independent());
      }
    }
    if (p->decl.size() > 1) {
      if (p->is_assign) {
        SetVar(p->decl[1]->ident[0], elem.Independent());
      } else {
        SetTopVar(2, std::move(index));
      }
    }
    Flow f = Walk(elem, r->list);
    // Removes what the body declared. The loop variables lie below mark and survive into the next
    // pass.
    Pop(mark);
    // A continue has already cut the body short, so it counts as an ordinary end of the pass.
    return f != Flow::kBreak;
  }

  // Iterates over lists, bytes, maps and integer counts, running the else branch if there was no
  // pass. It absorbs break and continue from its own body.
  Flow WalkRange(const Slot& dot, const BranchNode* r) {
    At(r);
    size_t outer = Mark();
    // Detached from variables, because the body may reassign the one that supplied the collection
    // while it is being iterated.
    Slot val = EvalPipeline(dot, r->pipe).Independent();
    // Two marks are needed: this one lies above the loop variables and is used between passes,
    // while outer lies below them and is used at the end.
    size_t mark = Mark();
    bool iterated = false;
    if (val.valid()) {
      const Value& v = val.get();
      auto lend = [&](const Value* part) {
        // An element of stable data stays stable and need not be copied into variables. Otherwise
        // it is lent from val, which lives until the loop is over.
        return val.mode() == Slot::Mode::kStable ? Slot::Stable(part) : Slot::Transient(part);
      };
      switch (v.Kind()) {
        case ValueKind::kList: {
          const ValueList& list = *v.AsList();
          for (size_t i = 0; i < list.size(); ++i) {
            // Set before the body runs, so a break in the first pass does not trigger the else
            // branch.
            iterated = true;
            if (!Iterate(r, mark, Slot::Own(Value::Int(static_cast<int64_t>(i))), lend(&list[i]))) {
              break;
            }
          }
          break;
        }
        case ValueKind::kTextList: {
          const TextList& list = *v.AsTextList();
          for (size_t i = 0; i < list.size(); ++i) {
            iterated = true;
            if (!Iterate(r, mark, Slot::Own(Value::Int(static_cast<int64_t>(i))),
                         Slot::Own(Value(list[i])))) {
              break;
            }
          }
          break;
        }
        case ValueKind::kBytes: {
          std::string_view bytes = *v.AsBytesView();
          for (size_t i = 0; i < bytes.size(); ++i) {
            iterated = true;
            if (!Iterate(r, mark, Slot::Own(Value::Int(static_cast<int64_t>(i))),
                         Slot::Own(Value::Uint8(static_cast<uint8_t>(bytes[i]))))) {
              break;
            }
          }
          break;
        }
        case ValueKind::kMap:
          for (const auto& [key, elem] : *v.AsMap()) {
            iterated = true;
            if (!Iterate(r, mark, Slot::Own(Value(key)), lend(&elem))) break;
          }
          break;
        case ValueKind::kTextMap:
          for (const auto& [key, elem] : *v.AsTextMap()) {
            iterated = true;
            if (!Iterate(r, mark, Slot::Own(Value(key)), Slot::Own(Value(elem)))) break;
          }
          break;
        // A null collection counts as empty and leads to the else branch.
        case ValueKind::kNull:
          break;
        default: {
          // What remains must be an integer, which is taken as a count: 3 yields 0, 1, 2, and zero
          // or a negative number yields no pass.
          auto n = v.WidenSigned();
          if (!n && v.IsUnsignedInteger()) n = static_cast<int64_t>(*v.WidenUnsigned());
          if (!n) Fail("range can't iterate over %v", v);
          // A count has no separate index and element, so two variables are refused.
          if (r->pipe->decl.size() > 1) {
            Fail("can't use %v to iterate over more than one variable", v);
          }
          for (int64_t i = 0; i < *n; ++i) {
            iterated = true;
            if (!Iterate(r, mark, Slot::Own(Value::Int(i)), Slot::Own(Value::Int(i)))) break;
          }
          break;
        }
      }
    }
    if (!iterated && r->else_list != nullptr) {
      // The else branch is outside the loop, so a break in it belongs to an enclosing range and is
      // passed on.
      Flow f = Walk(dot, r->else_list);
      Pop(outer);
      return f;
    }
    Pop(outer);
    return Flow::kNormal;
  }

  // Runs another tree of the set with a fresh variable scope, then restores the caller's. A throw
  // skips the restoring, since the State is then finished.
  void WalkTemplate(const Slot& dot, const TemplateNode* t) {
    At(t);
    auto it = impl_.set.trees.find(t->name);
    if (it == impl_.set.trees.end()) Fail("template %q not defined", t->name);
    // Evaluated before the scope is swapped, because the argument may use the caller's variables.
    Slot new_dot = EvalPipeline(dot, t->pipe).Independent();
    // A called template sees none of the caller's variables; its $ is its dot.
    std::vector<std::unique_ptr<Var>> saved_vars = std::move(vars_);
    // Puts the moved-from vector into a definite empty state before the callee pushes to it.
    vars_.clear();
    const Slot* saved_root = root_;
    std::string_view saved_name = tree_name_;
    root_ = &new_dot;
    // A view of the key in the tree map, which stays in place for the run; error messages use it.
    tree_name_ = it->first;
    // The returned flow is dropped, so a break cannot pass from a called template into the
    // caller's loop.
    Walk(new_dot, it->second);
    root_ = saved_root;
    tree_name_ = saved_name;
    vars_ = std::move(saved_vars);
  }

  // Writes an action's result. Plain text is appended directly, and everything else goes through
  // the formatter with default settings.
  void PrintValue(const Node* n, const Slot& v) {
    At(n);
    if (!v.valid() || v.get().IsNull()) {
      out_.append("<no value>");
      return;
    }
    const Value& value = v.get();
    if (auto t = value.AsText()) {
      out_.append(*t);
      return;
    }
    if (AsFunc(value) != nullptr) Fail("can't print %s of type %s", NodeString(n), "func");
    value.Format(out_, FormatSpec{});
  }

  // ---- evaluation ------------------------------------------------------------------------
  Slot EvalPipeline(const Slot& dot, const PipeNode* pipe) {
    // A template call without an argument has no pipe, so the callee's dot is empty.
    if (pipe == nullptr) return Slot();
    At(pipe);
    Slot value;
    bool has_value = false;
    for (const CommandNode* cmd : pipe->cmds) {
      // has_value is kept apart from value.valid(): a command that produced nothing still passes
      // an argument on, and the next one must count it.
      Slot next = EvalCommand(dot, cmd, has_value ? &value : nullptr);
      // A null read from the data is no value at all, as an empty interface is in Go.
      if (next.valid() && next.get().IsNull()) next = Slot();
      // Destroys the previous stage's value. Commands must therefore not return a slot that
      // borrows from final, which is why the builtins copy through Result().
      value = std::move(next);
      has_value = true;
    }
    for (const VariableNode* var : pipe->decl) {
      if (pipe->is_assign) {
        // Independent() lets the variable outlive both the pipeline's temporaries and the variable
        // it may have been read from.
        SetVar(var->ident[0], value.Independent());
      } else {
        Push(var->ident[0], value.Independent());
      }
    }
    return value;
  }

  // Rejects arguments for something that cannot take them. args includes the command word itself,
  // so a size of 1 means none were written.
  void NotAFunction(NodeSpan args, const Slot* final) {
    if (args.size() > 1 || final != nullptr) {
      Fail("can't give argument to non-function %s", NodeString(args[0]));
    }
  }

  // Dispatches on the first word. The first switch covers forms that handle arguments or nested
  // pipes themselves; the second covers literals and dot, which take none. final is the piped
  // value, or null for the first command.
  Slot EvalCommand(const Slot& dot, const CommandNode* cmd, const Slot* final) {
    const Node* first = cmd->args[0];
    NodeSpan args(cmd->args);
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final);
      case NodeType::kPipe: {
        // Checked before the inner pipeline runs, so misuse is reported without calling its
        // functions.
        NotAFunction(args, final);
        DepthGuard guard(*this);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      }
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), args, final);
      default:
        break;
    }
    At(first);
    NotAFunction(args, final);
    switch (first->type) {
      case NodeType::kBool:
        return Slot::Own(Value(static_cast<const BoolNode*>(first)->value));
      case NodeType::kDot:
        return dot.Ref();
      case NodeType::kNil:
        Fail("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        // The Value is stored in the tree node, which outlives the run, so it can be lent without
        // a copy.
        return Slot::Stable(&static_cast<const StringNode*>(first)->value);
      default:
        Fail("can't evaluate command %q", NodeString(first));
    }
  }

  Slot IdealConstant(const NumberNode* n) {
    At(n);
    const std::string& t = n->text;
    // Hex digits include e, so 0x1e would look like a float with an exponent. A p marks a real hex
    // float such as 0x1p4, which is left out of this exception.
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                   t.find_first_of("pP") == std::string::npos;
    // The spelling decides: 1.0 and 1e3 become floats, while 1 becomes an integer even if it is
    // also readable as a float. Character constants are excluded because their text may contain
    // one of these letters.
    if (n->is_float && !hex_int && !n->is_char && t.find_first_of(".eEpP") != std::string::npos) {
      return Slot::Own(Value(n->float64));
    }
    if (n->is_int) return Slot::Own(Value::Int(n->int64));
    Fail("%s overflows int", t);
  }

  Slot EvalFieldNode(const Slot& dot, const FieldNode* f, NodeSpan args, const Slot* final) {
    At(f);
    // Passes a view, so dot remains usable and stable data stays stable along the chain.
    return EvalFieldChain(dot.Ref(), f, f->ident, args, final);
  }

  Slot EvalChainNode(const Slot& dot, const ChainNode* c, NodeSpan args, const Slot* final) {
    At(c);
    // Caught here to name the whole expression; evaluated normally, the nil would fail later as a
    // field access on null.
    if (c->node->type == NodeType::kNil) {
      Fail("indirection through explicit nil in %s", NodeString(c));
    }
    // The operand may be a parenthesised pipeline whose result is owned; it is moved into the
    // chain, which keeps it alive while fields are read.
    Slot pipe = EvalArg(dot, c->node);
    return EvalFieldChain(std::move(pipe), c, c->field, args, final);
  }

  Slot EvalVariableNode(const Slot& dot, const VariableNode* v, NodeSpan args, const Slot* final) {
    (void)dot;
    At(v);
    Slot value = VarValue(v->ident[0]);
    // ident[0] is the variable name and the rest are fields, so a size of 1 is the bare variable.
    if (v->ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(std::move(value), v, std::span(v->ident).subspan(1), args, final);
  }

  // Resolves names one after another, each on the result of the one before. ident must not be
  // empty.
  Slot EvalFieldChain(Slot receiver, const Node* node, std::span<const std::string> ident,
                      NodeSpan args, const Slot* final) {
    Slot cur = std::move(receiver);
    for (size_t i = 0; i + 1 < ident.size(); ++i) {
      // Inner names get no arguments; only the last receives them. The result is complete before
      // cur is overwritten, and EvalField copies any part of an owned cur, so it does not point
      // into the old value.
      cur = EvalField(ident[i], node, {}, nullptr, cur);
    }
    return EvalField(ident.back(), node, args, final, cur);
  }

  // Applies the missing-key option. In zero mode a text map yields an empty string, but a general
  // map has no element type to take a zero from and yields no value.
  Slot MissingKey(std::string_view name, bool text_map) {
    switch (impl_.missing_key) {
      case MissingKey::kError:
        Fail("map has no entry for key %q", name);
      case MissingKey::kZero:
        if (text_map) return Slot::Own(Value(""));
        return Slot();
      default:
        return Slot();
    }
  }

  Slot EvalField(std::string_view name, const Node* node, NodeSpan args, const Slot* final,
                 const Slot& receiver) {
    // An earlier missing key ends up here, so a chain like .a.b passes the absence along unless
    // missing keys are errors.
    if (!receiver.valid()) {
      if (impl_.missing_key == MissingKey::kError) Fail("nil data; no entry for key %q", name);
      return Slot();
    }
    (void)node;
    const Value& v = receiver.get();
    // args starts with the field node itself, hence the comparison with 1.
    bool has_args = args.size() > 1 || final != nullptr;
    switch (v.Kind()) {
      case ValueKind::kMap: {
        if (has_args) Fail("%s is not a method but has arguments", name);
        // Borrows the entry when the receiver's storage allows it and copies it when the receiver
        // is a temporary.
        if (const Value* p = v.AsMap()->Find(name)) return receiver.Part(p);
        return MissingKey(name, false);
      }
      case ValueKind::kTextMap: {
        if (has_args) Fail("%s is not a method but has arguments", name);
        if (const std::string* p = v.AsTextMap()->Find(name)) return Slot::Own(Value(*p));
        return MissingKey(name, true);
      }
      case ValueKind::kObject: {
        if (auto field = v.AsObject()->Field(name)) {
          if (has_args) Fail("%s has arguments but cannot be invoked as function", name);
          return Slot::Own(std::move(*field));
        }
        // An object without this field gets the same message as types that have no fields.
        break;
      }
      case ValueKind::kNull:
        // Differs from an absent key: if .a exists but holds null, .a.b fails here, whereas a
        // missing .a gives no value under the default option.
        Fail("nil pointer evaluating interface {}.%s", name);
      default:
        break;
    }
    Fail("can't evaluate field %s in type %s", name, v.TypeName());
  }

  // Evaluates a node in argument position. Unlike EvalCommand it accepts a literal nil and has no
  // piped value to hand on.
  Slot EvalArg(const Slot& dot, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot:
        return dot.Ref();
      case NodeType::kNil:
        // A valid slot holding null, which is distinct from an empty slot.
        return Slot::Own(Value());
      case NodeType::kField: {
        // EvalField expects the field node at the front of its arguments; one entry means no real
        // arguments.
        Node* const self[] = {const_cast<Node*>(n)};
        return EvalFieldNode(dot, static_cast<const FieldNode*>(n), self, nullptr);
      }
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(n), {}, nullptr);
      case NodeType::kPipe: {
        DepthGuard guard(*this);
        return EvalPipeline(dot, static_cast<const PipeNode*>(n));
      }
      case NodeType::kIdentifier:
        // A function name used as an argument is called at once, without arguments, and serves as
        // its own command for error positions.
        return EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(n), {}, nullptr);
      case NodeType::kBool:
        return Slot::Own(Value(static_cast<const BoolNode*>(n)->value));
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString:
        return Slot::Stable(&static_cast<const StringNode*>(n)->value);
      default:
        Fail("can't handle %s for arg of type interface {}", NodeString(n));
    }
  }

  // Go's arity check: `fixed` arguments required, more only when variadic.
  void CheckArity(std::string_view name, int fixed, bool variadic, size_t given, bool has_final) {
    // A piped value counts as one more argument: two written arguments plus one from the pipe make
    // 3.
    size_t num_in = given + (has_final ? 1 : 0);
    if (variadic) {
      if (num_in < static_cast<size_t>(fixed)) {
        Fail("wrong number of args for %s: want at least %d got %d", name, fixed, given);
      }
    } else if (num_in != static_cast<size_t>(fixed)) {
      Fail("wrong number of args for %s: want %d got %d", name, fixed, num_in);
    }
  }

  // Evaluates arguments from left to right and puts the piped value last. That one is only
  // borrowed, so the result must not outlive final.
  Slots EvalArgs(const Slot& dot, NodeSpan args, const Slot* final) {
    Slots vals;
    for (const Node* a : args) vals.push_back(EvalArg(dot, a));
    if (final != nullptr) vals.push_back(final->Ref());
    return vals;
  }

  // Call this once vals is complete: growing it moves the slots, and an owned value changes its
  // address. Empty slots show up as null values.
  static boost::container::small_vector<const Value*, 4> Pointers(const Slots& vals,
                                                                  size_t from = 0) {
    boost::container::small_vector<const Value*, 4> ptrs;
    for (size_t i = from; i < vals.size(); ++i) ptrs.push_back(vals[i].ptr());
    return ptrs;
  }

  // Calls a function from the map if the identifier is bound to one, otherwise a builtin, so a
  // bound function takes precedence over a builtin of the same name.
  Slot EvalFunction(const Slot& dot, const IdentifierNode* id, const Node* cmd, NodeSpan args,
                    const Slot* final) {
    At(id);
    // Drops the function name. The list is already empty when EvalArg is the caller.
    NodeSpan arg_nodes = args.empty() ? args : args.subspan(1);
    if (id->func != nullptr) {
      const Func& f = *id->func;
      CheckArity(id->ident, f.fixed_args, f.variadic, arg_nodes.size(), final != nullptr);
      Slots vals = EvalArgs(dot, arg_nodes, final);
      auto ptrs = Pointers(vals);
      Result<Value> r = f.fn(Args(ptrs));
      if (!r) {
        // Evaluating the arguments moved the position, so it is set back to the command before the
        // error is built.
        At(cmd);
        FailCall(id->ident, r.error());
      }
      return Slot::Own(std::move(*r));
    }
    return EvalBuiltin(dot, id, cmd, arg_nodes, final);
  }

  // Runs a builtin. Evaluated arguments live in a local vals, so results must be owned or stable
  // by the time they are returned.
  Slot EvalBuiltin(const Slot& dot, const IdentifierNode* id, const Node* cmd, NodeSpan arg_nodes,
                   const Slot* final) {
    const std::string& name = id->ident;
    size_t given = arg_nodes.size();
    bool has_final = final != nullptr;
    switch (id->builtin) {
      case Builtin::kAnd:
      case Builtin::kOr: {
        CheckArity(name, 1, true, given, has_final);
        bool is_or = id->builtin == Builtin::kOr;
        Slot v;
        // Arguments are evaluated one at a time, and the first that decides the outcome is
        // returned as it is. For and with 0 and .X, 0 is false, which equals is_or, so 0 is
        // returned and .X is not evaluated. For or with 0 and 5, 0 does not decide and 5 is
        // returned.
        for (const Node* a : arg_nodes) {
          v = EvalArg(dot, a);
          bool truth = v.valid() && IsTrue(v.get());
          // v dies on return, so Result() keeps a pointer only to stable data and copies the rest.
          if (truth == is_or) return v.valid() ? v.Result(&v.get()) : Slot();
        }
        // No written argument decided, so the piped value, being the last operand, is the answer
        // whatever its truth.
        if (final != nullptr) return final->valid() ? final->Result(&final->get()) : Slot();
        return v.valid() ? v.Result(&v.get()) : Slot();
      }
      case Builtin::kNot: {
        CheckArity(name, 1, false, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        // A missing value is false, so its negation is true.
        return Slot::Own(Value(!(vals[0].valid() && IsTrue(vals[0].get()))));
      }
      case Builtin::kLen: {
        CheckArity(name, 1, false, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        // Read through ptr(), so a missing value takes the kNull case.
        const Value& v = *vals[0].ptr();
        switch (v.Kind()) {
          case ValueKind::kText:
          case ValueKind::kTagged:
          case ValueKind::kBytes:
          case ValueKind::kList:
          case ValueKind::kTextList:
          case ValueKind::kMap:
          case ValueKind::kTextMap:
            return Slot::Own(Value::Int(static_cast<int64_t>(v.Length())));
          case ValueKind::kNull:
            FailCallAt(cmd, name, Error("len of nil pointer"));
          default:
            FailCallAt(cmd, name, Errorf("len of type %s", v.TypeName()));
        }
      }
      case Builtin::kIndex: {
        CheckArity(name, 1, true, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        auto r = Index(vals);
        if (!r) FailCallAt(cmd, name, r.error());
        // Index has already detached its result from vals, so it can leave this scope.
        return std::move(*r);
      }
      case Builtin::kSlice: {
        CheckArity(name, 1, true, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        auto r = SliceOf(vals);
        if (!r) FailCallAt(cmd, name, r.error());
        return Slot::Own(std::move(*r));
      }
      case Builtin::kPrint:
      case Builtin::kPrintln: {
        // There is no arity check: without arguments print gives an empty string and println a
        // lone newline.
        Slots vals = EvalArgs(dot, arg_nodes, final);
        auto ptrs = Pointers(vals);
        return Slot::Own(Value(id->builtin == Builtin::kPrint ? Sprint(ptrs) : Sprintln(ptrs)));
      }
      case Builtin::kPrintf: {
        CheckArity(name, 1, true, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        // The format string has to be plain text; tagged text is refused just below.
        if (!vals[0].valid()) Fail("invalid value; expected string");
        if (!vals[0].get().IsText()) {
          Fail("wrong type for value; expected string; got %s", vals[0].get().TypeName());
        }
        std::vector<fmt_internal::Arg> fargs;
        fargs.reserve(vals.size() - 1);
        for (size_t i = 1; i < vals.size(); ++i)
          fargs.push_back(fmt_internal::MakeArg(*vals[i].ptr()));
        std::string text;
        fmt_internal::FormatTo(text, *vals[0].get().AsText(), fargs);
        return Slot::Own(Value(text));
      }
      case Builtin::kEq: {
        CheckArity(name, 1, true, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        // Starts at 1 to leave out the left operand. With a single argument the list is empty and
        // Eq reports the missing one, because the arity check asks for just one.
        auto ptrs = Pointers(vals, 1);
        auto r = Eq(*vals[0].ptr(), ptrs);
        if (!r) FailCallAt(cmd, name, r.error());
        return Slot::Own(Value(*r));
      }
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        CheckArity(name, 2, false, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        const Value& a = *vals[0].ptr();
        const Value& b = *vals[1].ptr();
        // Eq takes a list of candidates, so the one right operand is wrapped in an array.
        const Value* bp[] = {&b};
        Result<bool> r = false;
        // All orderings are built from Lt and Eq. An error from either is kept in r and reported
        // after the switch.
        switch (id->builtin) {
          case Builtin::kNe:
            r = Eq(a, bp);
            if (r) r = !*r;
            break;
          case Builtin::kLt:
            r = Lt(a, b);
            break;
          case Builtin::kLe:
            r = Lt(a, b);
            // Eq is asked only if a is not less, so 2 and 3 are settled by Lt alone.
            if (r && !*r) r = Eq(a, bp);
            break;
          case Builtin::kGt:
            r = Lt(a, b);
            // Greater means neither less nor equal. For 5 and 3, Lt gives false, Eq gives false,
            // and the negation gives true; for 3 and 3, Eq gives true, so the result is false.
            if (r && !*r) {
              r = Eq(a, bp);
              if (r) r = !*r;
            } else if (r) {
              r = false;
            }
            break;
          default:  // ge
            r = Lt(a, b);
            if (r) r = !*r;
            break;
        }
        if (!r) FailCallAt(cmd, name, r.error());
        return Slot::Own(Value(*r));
      }
      case Builtin::kHtml:
      case Builtin::kJs:
      case Builtin::kUrlquery: {
        Slots vals = EvalArgs(dot, arg_nodes, final);
        auto ptrs = Pointers(vals);
        std::string s = EscaperArgs(ptrs);
        if (id->builtin == Builtin::kHtml) return Slot::Own(Value(HTMLEscapeString(s)));
        if (id->builtin == Builtin::kJs) return Slot::Own(Value(JSEscapeString(s)));
        return Slot::Own(Value(URLQueryEscape(s)));
      }
      case Builtin::kCall: {
        CheckArity(name, 1, true, given, has_final);
        Slots vals = EvalArgs(dot, arg_nodes, final);
        // The source text of the callee for error messages. It is empty when the function itself
        // came through the pipe.
        std::string callee = given > 0 ? NodeString(arg_nodes[0]) : std::string();
        const Value& fv = *vals[0].ptr();
        if (fv.IsNull()) FailCallAt(cmd, name, Error("call of nil"));
        const FuncObject* fo = AsFunc(fv);
        if (fo == nullptr)
          FailCallAt(cmd, name, Errorf("non-function %s of type %s", callee, fv.TypeName()));
        const Func& f = fo->func();
        // The first value is the function, so the number of arguments is one less. They are
        // checked here because the function is known only at run time.
        size_t n = vals.size() - 1;
        if (f.variadic ? n < static_cast<size_t>(f.fixed_args)
                       : n != static_cast<size_t>(f.fixed_args)) {
          FailCallAt(cmd, name,
                     Errorf(f.variadic ? "wrong number of args for %s: got %d want at least %d"
                                       : "wrong number of args for %s: got %d want %d",
                            callee, n, f.fixed_args));
        }
        auto ptrs = Pointers(vals, 1);
        Result<Value> r = f.fn(Args(ptrs));
        if (!r) FailCallAt(cmd, name, r.error());
        return Slot::Own(std::move(*r));
      }
      case Builtin::kNone:
        break;
    }
    // Reached for an identifier that is neither bound to a function nor a builtin.
    Fail("%q is not a defined function", name);
  }

  // Applies the indexes one after another, so a list followed by 2 and "k" reads entry "k" of
  // element 2. Without indexes the base itself is returned.
  Result<Slot> Index(Slots& vals) {
    const Slot& base = vals[0];
    if (!base.valid() || base.get().IsNull()) return Error("index of untyped nil");
    // A view, so base keeps its mode; the last line needs that to decide whether to copy.
    Slot item = base.Ref();
    for (size_t i = 1; i < vals.size(); ++i) {
      const Value& index = *vals[i].ptr();
      if (!item.valid()) return Error("index of nil pointer");
      const Value& v = item.get();
      switch (v.Kind()) {
        case ValueKind::kList:
        case ValueKind::kTextList:
        case ValueKind::kText:
        case ValueKind::kTagged:
        case ValueKind::kBytes: {
          auto x = IndexArg(index, v.Length());
          if (!x) return x.error();
          // IndexArg accepts an index equal to the length, which is valid for slicing but names no
          // element.
          if (static_cast<size_t>(*x) >= v.Length()) return Errorf("index out of range: %d", *x);
          size_t at = static_cast<size_t>(*x);
          if (v.IsList()) {
            // When item is owned, Part copies the element before the assignment destroys the list
            // holding it.
            item = item.Part(&(*v.AsList())[at]);
          } else if (v.IsTextList()) {
            item = Slot::Own(Value((*v.AsTextList())[at]));
          } else {
            std::string_view bytes = v.IsBytes() ? *v.AsBytesView() : TextOf(v);
            // Indexing text yields a byte as a number, not a character: index 0 of "abc" is 97.
            item = Slot::Own(Value::Uint8(static_cast<uint8_t>(bytes[at])));
          }
          break;
        }
        case ValueKind::kMap:
        case ValueKind::kTextMap: {
          if (index.IsNull()) return Error("value is nil; should be of type string");
          if (!index.IsText()) {
            return Errorf("value has type %s; should be string", index.TypeName());
          }
          std::string_view key = *index.AsText();
          if (v.IsMap()) {
            const Value* p = v.AsMap()->Find(key);
            // A missing key ends the lookup with no value, even if more indexes follow.
            if (p == nullptr) return Slot();
            item = item.Part(p);
          } else {
            const std::string* p = v.AsTextMap()->Find(key);
            // A missing key in a text map gives an empty string, regardless of the missing-key
            // option.
            item = Slot::Own(Value(p == nullptr ? std::string_view() : std::string_view(*p)));
          }
          break;
        }
        case ValueKind::kNull:
          return Error("index of nil pointer");
        default:
          return Errorf("can't index item of type %s", v.TypeName());
      }
    }
    // The result must outlive the arguments it was read from.
    if (!item.valid()) return Slot();
    // An owned item holds its own copy already. Anything else was read from base and is copied
    // below unless base is stable.
    if (item.mode() == Slot::Mode::kOwned) return item;
    return base.Result(&item.get());
  }

  // Copies the range from the first index up to but not including the second. For "abcdef" with 1
  // and 3, idx becomes 1, 3, 6 and the result is "bc".
  Result<Value> SliceOf(const Slots& vals) {
    const Value& v = *vals[0].ptr();
    if (v.IsNull()) return Error("slice of untyped nil");
    size_t nidx = vals.size() - 1;
    if (nidx > 3) return Errorf("too many slice indexes: %d", nidx);
    bool textual = IsTextual(v);
    if (textual) {
      if (nidx == 3) return Error("cannot 3-index slice a string");
    } else if (!v.IsBytes() && !v.IsList() && !v.IsTextList()) {
      return Errorf("can't slice item of type %s", v.TypeName());
    }
    size_t len = v.Length();
    if (v.IsTextList()) len = v.AsTextList()->size();
    // Defaults for omitted indexes: the start, and twice the length.
    int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
    for (size_t i = 0; i < nidx; ++i) {
      auto x = IndexArg(*vals[i + 1].ptr(), len);
      if (!x) return x.error();
      idx[i] = *x;
    }
    if (idx[0] > idx[1]) return Errorf("invalid slice index: %d > %d", idx[0], idx[1]);
    // A third index is checked for order and range but does not alter the result.
    if (nidx == 3 && idx[1] > idx[2]) {
      return Errorf("invalid slice index: %d > %d", idx[1], idx[2]);
    }
    size_t from = static_cast<size_t>(idx[0]);
    size_t to = static_cast<size_t>(idx[1]);
    // Tagged text yields plain text here, as the tag is not carried over.
    if (textual) return Value(TextOf(v).substr(from, to - from));
    if (v.IsBytes()) return Value::Bytes(v.AsBytesView()->substr(from, to - from));
    if (v.IsList()) {
      const ValueList& l = *v.AsList();
      return Value(ValueList(l.begin() + static_cast<ptrdiff_t>(from),
                             l.begin() + static_cast<ptrdiff_t>(to)));
    }
    const TextList& l = *v.AsTextList();
    return Value(
        TextList(l.begin() + static_cast<ptrdiff_t>(from), l.begin() + static_cast<ptrdiff_t>(to)));
  }

  // Held by reference, as is out_; both must outlive the State.
  const Template::Impl& impl_;
  std::string& out_;
  const ListNode* tree_;
  std::string_view tree_name_;
  // The node blamed by Fail. It follows evaluation, so it may be deeper in the tree than the
  // construct being handled.
  const Node* node_ = nullptr;
  const Slot* root_ = nullptr;
  int depth_ = 0;
  // Variables in scope, innermost last. Searches run backwards and blocks cut the end off.
  std::vector<std::unique_ptr<Var>> vars_;
};

// Lookup callback for the parser. ctx must point to a FuncMap, as Parse arranges, and the returned
// pointer refers into that map. Null means the name is unknown.
const Func* FindFunc(const void* ctx, std::string_view name) {
  const auto* funcs = static_cast<const FuncMap*>(ctx);
  auto it = funcs->find(name);
  return it == funcs->end() ? nullptr : &it->second;
}

}  // namespace

Result<Template> Template::Parse(std::string_view text, Options options) {
  // Allocated before parsing, so the map and text have their final addresses when the parser sees
  // them.
  auto impl = std::make_shared<Impl>();
  // The source is kept after parsing because error messages compute line and column from it.
  impl->set.text = std::string(text);
  impl->funcs = std::move(options.funcs);
  impl->missing_key = options.missing_key;
  internal::ParseOptions po;
  po.name = options.name;
  po.left_delim = options.left_delim;
  po.right_delim = options.right_delim;
  po.find_func = &FindFunc;
  po.find_ctx = &impl->funcs;
  if (auto parsed = internal::Parse(impl->set, po); !parsed) return parsed.error();
  return Template(std::move(impl));
}

Result<void> Template::Execute(std::string& out, const Value& data) const {
  auto it = impl_->set.trees.find(impl_->set.name);
  // The main tree is stored under the template's own name and may be absent, for instance when
  // nothing was defined for it.
  if (it == impl_->set.trees.end()) {
    return Errorf("template: %s: %q is an incomplete or empty template", impl_->set.name,
                  impl_->set.name);
  }
  try {
    State state(*impl_, out, it->second, it->first);
    state.Run(data);
  } catch (ExecFailure& f) {
    return std::move(f.error);
  }
  return Ok();
}

Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  // On failure the partial output is discarded, unlike with the overload that appends to the
  // caller's string.
  if (auto r = Execute(out, data); !r) return r.error();
  return out;
}

// Starts at a named tree instead of the main one. $ is then data, just as in a normal run.
Result<void> Template::ExecuteTemplate(std::string& out, std::string_view name,
                                       const Value& data) const {
  auto it = impl_->set.trees.find(name);
  if (it == impl_->set.trees.end()) {
    return Errorf("template: no template %q associated with template %q", name, impl_->set.name);
  }
  try {
    State state(*impl_, out, it->second, it->first);
    state.Run(data);
  } catch (ExecFailure& f) {
    return std::move(f.error);
  }
  return Ok();
}

const std::string& Template::Name() const { return impl_->set.name; }

bool Template::HasTemplate(std::string_view name) const { return impl_->set.trees.contains(name); }

Value FuncValue(Func f) { return Value::MakeObject<FuncObject>(std::move(f)); }

// The truth used by if, with, and, or and not. Numbers are true when nonzero, objects always, and
// texts, bytes, lists and maps when they are not empty, so the text "0" is true.
bool IsTrue(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return false;
    case ValueKind::kBool:
      return *v.AsBool();
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return *v.WidenFloat() != 0;
    case ValueKind::kObject:
      return true;
    default:
      if (auto s = v.WidenSigned()) return *s != 0;
      if (auto u = v.WidenUnsigned()) return *u != 0;
      return v.Length() > 0;
  }
}

std::string Sprint(std::span<const Value* const> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = IsTextual(*args[i]);
    // A space separates two neighbours only when neither is textual: 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    args[i]->Format(out, FormatSpec{});
    prev_string = is_string;
  }
  return out;
}

std::string Sprintln(std::span<const Value* const> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Here every pair is separated, texts included: 1 and "a" give "1 a" and a newline.
    if (i > 0) out.push_back(' ');
    args[i]->Format(out, FormatSpec{});
  }
  out.push_back('\n');
  return out;
}

std::string HTMLEscapeString(std::string_view s) {
  // The length is given explicitly because the set contains a zero byte, which would otherwise end
  // the literal. Text without any of these characters is returned unchanged.
  if (s.find_first_of(std::string_view("'\"&<>\0", 6)) == std::string_view::npos) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '\0':
        // A zero byte is replaced by the UTF-8 form of U+FFFD, the replacement character.
        out.append("\xEF\xBF\xBD");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Escapes text for use inside a JavaScript string literal. ASCII is handled byte by byte; anything
// above is decoded as UTF-8 and kept if printable.
std::string JSEscapeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out.append("\\\\");
          break;
        case '\'':
          out.append("\\'");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '<':
          // The characters < > & = are written as escapes so that the output contains none that
          // HTML would interpret.
          out.append("\\u003C");
          break;
        case '>':
          out.append("\\u003E");
          break;
        case '&':
          out.append("\\u0026");
          break;
        case '=':
          out.append("\\u003D");
          break;
        default:
          if (c < ' ') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, width] = utf8::DecodeRune(s.substr(i));
    if (utf8::IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      out.append(Sprintf("\\u%04X", r));
    }
    // Advances by the whole encoded character, so its later bytes are not escaped separately.
    i += width;
  }
  return out;
}

// Encodes text as a query component. It works on bytes, so a character of several bytes gives
// several escapes: é becomes %C3%A9.
std::string URLQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a negative char would give a negative index into kHex after the shift.
    unsigned char c = static_cast<unsigned char>(ch);
    if (ascii::IsUrlUnreserved(ch)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // Form encoding writes a space as a plus sign.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace fq::expr::tmpl
