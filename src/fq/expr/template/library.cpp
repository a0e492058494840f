/*
 * Builds the table of helper functions that templates can call by name. LibraryFuncs wraps small
 * lambdas in Func objects through Fixed and AtLeast, which state the argument count. The lambdas
 * convert their arguments themselves: text functions through ToString, numeric ones through
 * ToNumber, which keeps integers as int64_t and falls back to double. Arithmetic and Extremum
 * create the numeric functions from one shared body each. Failures in parsing, arithmetic,
 * decoding or a pattern come back as the error of the Result.
 */
#include "fq/expr/template/library.h"

#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <variant>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/regex.h"
#include "fq/base/utf8.h"
#include "fq/codec/json.h"

namespace fq::expr::tmpl {
namespace {

// ---- argument helpers -------------------------------------------------------------------------

Func Fixed(int n, Func::Fn fn) { return Func(n, false, std::move(fn)); }
// The lambdas index their first n arguments without checking the size, so n must cover each index
// used unconditionally.
Func AtLeast(int n, Func::Fn fn) { return Func(n, true, std::move(fn)); }

using Number = std::variant<int64_t, double>;

// fn is the function name passed to Checked along with the text; ToNumber gives "ParseInt" and
// atoi gives "Atoi".
Result<int64_t> ParseInteger(std::string_view text, std::string_view fn) {
  return number::ParseInt(text).Checked(fn, text);
}

Result<double> ParseDouble(std::string_view text) {
  return number::ParseFloat(text).Checked("ParseFloat", text);
}

// A number from a numeric argument, or from the text of a number.
Result<Number> ToNumber(const Value& v) {
  // Signed integers come first so that they stay exact instead of passing through double.
  if (auto i = v.WidenSigned()) return Number(*i);
  if (auto u = v.WidenUnsigned()) {
    // An unsigned value above INT64_MAX has no int64_t form and continues as a double, which may
    // round it.
    if (*u > static_cast<uint64_t>(INT64_MAX)) return Number(static_cast<double>(*u));
    return Number(static_cast<int64_t>(*u));
  }
  if (auto f = v.WidenFloat()) return Number(*f);
  // Booleans and null count as numbers: true is 1, false and null are 0.
  if (v.IsBool()) return Number(int64_t{*v.AsBool() ? 1 : 0});
  if (v.IsNull()) return Number(int64_t{0});
  if (v.IsText() || v.IsTagged()) {
    std::string text = ToString(v);
    // The integer parser goes first, so "12" stays an integer and "1.5" becomes a double. If both
    // parsers refuse the text, the error of the second is the one returned.
    if (auto i = ParseInteger(text, "ParseInt")) return Number(*i);
    auto d = ParseDouble(text);
    if (!d) return d.error();
    return Number(*d);
  }
  return Errorf("cannot use %s as a number", v.TypeName());
}

// Integers beyond 2^53 in magnitude may be rounded here.
double AsDouble(const Number& n) {
  return std::holds_alternative<int64_t>(n) ? static_cast<double>(std::get<int64_t>(n))
                                            : std::get<double>(n);
}

Value NumberValue(const Number& n) {
  if (std::holds_alternative<int64_t>(n)) return Value::Int(std::get<int64_t>(n));
  return Value(std::get<double>(n));
}

enum class Op { kAdd, kSub, kMul, kDiv, kMod };

// Two integers give a checked integer result; one double on either side makes the whole operation
// floating point. So 7 / 2 is 3, while 7 / 2.0 is 3.5.
Result<Number> Apply(Op op, const Number& a, const Number& b) {
  if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
    int64_t x = std::get<int64_t>(a);
    int64_t y = std::get<int64_t>(b);
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case Op::kAdd:
        overflow = __builtin_add_overflow(x, y, &r);
        break;
      case Op::kSub:
        overflow = __builtin_sub_overflow(x, y, &r);
        break;
      case Op::kMul:
        overflow = __builtin_mul_overflow(x, y, &r);
        break;
      case Op::kDiv:
      case Op::kMod:
        if (y == 0) return Error("integer divide by zero");
        // The quotient would be 2^63, one more than int64_t holds, and C++ leaves both / and %
        // undefined for this pair. Division therefore reports overflow, while the remainder is
        // truly 0.
        if (x == INT64_MIN && y == -1) {
          overflow = op == Op::kDiv;
          r = 0;
        } else {
          // Truncates toward zero, so the remainder takes the sign of x: -7 / 3 is -2 and -7 % 3
          // is -1.
          r = op == Op::kDiv ? x / y : x % y;
        }
        break;
    }
    if (overflow) return Errorf("integer overflow: %d and %d", x, y);
    return Number(r);
  }
  double x = AsDouble(a);
  double y = AsDouble(b);
  switch (op) {
    case Op::kAdd:
      return Number(x + y);
    case Op::kSub:
      return Number(x - y);
    case Op::kMul:
      return Number(x * y);
    case Op::kDiv:
      // Unlike the integer branch, a zero divisor is no error here: the result is an infinity or
      // NaN, and fmod below gives NaN.
      return Number(x / y);
    case Op::kMod:
      return Number(std::fmod(x, y));
  }
  return Number(0.0);
}

// Folds from left to right and stops at the first error. With 1, 2.5 and 3 the sum goes from 1 to
// 3.5 to 6.5; once a double appears, the rest is floating point. An integer overflow midway fails
// even if a later argument would bring the total back into range.
Func Arithmetic(Op op, bool variadic) {
  // op is captured by value because the Func is called long after Arithmetic has returned.
  return Func(2, variadic, [op](Args args) -> Result<Value> {
    auto acc = ToNumber(args[0]);
    if (!acc) return acc.error();
    for (size_t i = 1; i < args.size(); ++i) {
      auto n = ToNumber(args[i]);
      if (!n) return n.error();
      auto r = Apply(op, *acc, *n);
      if (!r) return r.error();
      acc = *r;
    }
    return NumberValue(*acc);
  });
}

// Returns the winning argument as a number, so text such as "7" comes back as the integer 7.
Func Extremum(bool want_max) {
  return AtLeast(1, [want_max](Args args) -> Result<Value> {
    auto best = ToNumber(args[0]);
    if (!best) return best.error();
    for (size_t i = 1; i < args.size(); ++i) {
      auto n = ToNumber(args[i]);
      if (!n) return n.error();
      // Two integers are compared as integers, since large neighbours can become equal as doubles.
      bool both_int = std::holds_alternative<int64_t>(*best) && std::holds_alternative<int64_t>(*n);
      bool greater = both_int ? std::get<int64_t>(*n) > std::get<int64_t>(*best)
                              : AsDouble(*n) > AsDouble(*best);
      bool less = both_int ? std::get<int64_t>(*n) < std::get<int64_t>(*best)
                           : AsDouble(*n) < AsDouble(*best);
      // The comparison is strict, so on a tie the earlier argument stays: the maximum of 1 and 1.0
      // is the integer 1. A NaN compares false both ways: in first place it stays, later it is
      // passed over.
      if (want_max ? greater : less) best = *n;
    }
    return NumberValue(*best);
  });
}

// ---- text helpers -----------------------------------------------------------------------------

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  std::string out;
  // With "-" as the replacement, "ab" becomes "-a-b-" and empty text becomes "-".
  if (old.empty()) {
    // Like Go: the replacement goes before every rune and at the end.
    for (size_t i = 0; i < s.size();) {
      out.append(repl);
      // A width of at least 1 guarantees progress through the loop whatever the decoder returns.
      size_t w = std::max<size_t>(1, utf8::DecodeRune(s.substr(i)).second);
      out.append(s.substr(i, w));
      i += w;
    }
    out.append(repl);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t x = s.find(old, pos);
    if (x == std::string_view::npos) break;
    out.append(s.substr(pos, x - pos));
    out.append(repl);
    // The search resumes after the match in the source, so replacements are not searched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    pos = x + old.size();
  }
  out.append(s.substr(pos));
  return out;
}

// An empty separator splits into runes, and empty text then gives an empty list. Otherwise n
// matches give n + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b", and empty text
// gives one empty piece.
TextList Split(std::string_view s, std::string_view sep) {
  TextList out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w = std::max<size_t>(1, utf8::DecodeRune(s.substr(i)).second);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t x = s.find(sep, pos);
    if (x == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, x - pos));
    pos = x + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

// cutset is a set of bytes, not a prefix or suffix: "xyabcyx" with "xy" gives "abc". Text made up
// of these bytes alone ends as an empty string, as b and e meet.
std::string Trim(std::string_view s, std::string_view cutset) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && cutset.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && cutset.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string ToString(const Value& v) {
  if (auto t = v.AsText()) return std::string(*t);
  if (auto b = v.AsBytesView()) return std::string(*b);
  // The value's own tag is passed back in, so the lookup asks for the tag it carries.
  if (v.IsTagged()) return std::string(*v.AsTagged(v.Tag()));
  return v.String();
}

// An object never counts as empty, whatever IsTrue says of it. The default, empty and coalesce
// functions share this rule.
bool IsEmpty(const Value& v) { return !IsTrue(v) && !v.IsObject(); }

// In most text functions the text to work on is the last argument and the options come first, as
// in trimPrefix, replace and split. Keep that order when adding one.
FuncMap LibraryFuncs() {
  FuncMap m;
  m.emplace("toString", Fixed(1, [](Args a) -> Result<Value> { return Value(ToString(a[0])); }));
  m.emplace("lower", Fixed(1, [](Args a) -> Result<Value> {
              std::string s = ToString(a[0]);
              for (char& c : s) c = ascii::ToLower(c);
              return Value(s);
            }));
  m.emplace("upper", Fixed(1, [](Args a) -> Result<Value> {
              std::string s = ToString(a[0]);
              for (char& c : s) c = ascii::ToUpper(c);
              return Value(s);
            }));
  m.emplace("title", Fixed(1, [](Args a) -> Result<Value> {
              std::string s = ToString(a[0]);
              bool start = true;
              for (char& c : s) {
                if (start) c = ascii::ToUpper(c);
                // Only the first letter of each word changes and the rest keeps its case: "foo-bar
                // bAZ" becomes "Foo-Bar BAZ".
                start = ascii::IsSpace(c) || c == '-' || c == '_';
              }
              return Value(s);
            }));
  m.emplace("trim", Fixed(1, [](Args a) -> Result<Value> {
              // The std::string is built while the temporary from ToString is still alive, so a
              // view into that temporary is copied in time.
              return Value(std::string(ascii::TrimSpace(ToString(a[0]))));
            }));
  m.emplace("trimAll", Fixed(2, [](Args a) -> Result<Value> {
              return Value(Trim(ToString(a[1]), ToString(a[0])));
            }));
  m.emplace("trimPrefix", Fixed(2, [](Args a) -> Result<Value> {
              std::string p = ToString(a[0]);
              std::string s = ToString(a[1]);
              // Removes the prefix once, not repeatedly: "aab" without "a" is "ab".
              if (s.starts_with(p)) s.erase(0, p.size());
              return Value(s);
            }));
  m.emplace("trimSuffix", Fixed(2, [](Args a) -> Result<Value> {
              std::string x = ToString(a[0]);
              std::string s = ToString(a[1]);
              // ends_with guarantees that the subtraction cannot wrap below zero.
              if (s.ends_with(x)) s.erase(s.size() - x.size());
              return Value(s);
            }));
  m.emplace("replace", Fixed(3, [](Args a) -> Result<Value> {
              // Templates pass the old text, the new text and then the subject; ReplaceAll takes
              // the subject first.
              return Value(ReplaceAll(ToString(a[2]), ToString(a[0]), ToString(a[1])));
            }));
  m.emplace("contains", Fixed(2, [](Args a) -> Result<Value> {
              return Value(ToString(a[1]).find(ToString(a[0])) != std::string::npos);
            }));
  m.emplace("hasPrefix", Fixed(2, [](Args a) -> Result<Value> {
              return Value(ToString(a[1]).starts_with(ToString(a[0])));
            }));
  m.emplace("hasSuffix", Fixed(2, [](Args a) -> Result<Value> {
              return Value(ToString(a[1]).ends_with(ToString(a[0])));
            }));

  m.emplace("default", AtLeast(1, [](Args a) -> Result<Value> {
              // The fallback comes first and the tested value last. With a single argument there
              // is no value to test, so the fallback is returned.
              if (a.size() < 2 || IsEmpty(a[a.size() - 1])) return a[0];
              return a[a.size() - 1];
            }));
  m.emplace("empty", Fixed(1, [](Args a) -> Result<Value> { return Value(IsEmpty(a[0])); }));
  m.emplace("coalesce", AtLeast(0, [](Args a) -> Result<Value> {
              for (size_t i = 0; i < a.size(); ++i) {
                if (!IsEmpty(a[i])) return a[i];
              }
              // Reached with no arguments or with empty ones only.
              return Value();
            }));
  m.emplace("ternary",
            Fixed(3, [](Args a) -> Result<Value> { return IsTrue(a[2]) ? a[0] : a[1]; }));

  m.emplace("split", Fixed(2, [](Args a) -> Result<Value> {
              return Value(Split(ToString(a[1]), ToString(a[0])));
            }));
  m.emplace("join", Fixed(2, [](Args a) -> Result<Value> {
              std::string sep = ToString(a[0]);
              const Value& list = a[1];
              std::string out;
              if (const TextList* texts = list.AsTextList()) {
                for (size_t i = 0; i < texts->size(); ++i) {
                  if (i > 0) out.append(sep);
                  out.append((*texts)[i]);
                }
              } else if (const ValueList* values = list.AsList()) {
                for (size_t i = 0; i < values->size(); ++i) {
                  if (i > 0) out.append(sep);
                  out.append(ToString((*values)[i]));
                }
              } else {
                // A value that is no list becomes its own text, and the separator goes unused.
                out = ToString(list);
              }
              return Value(out);
            }));
  m.emplace("quote", AtLeast(0, [](Args a) -> Result<Value> {
              std::string out;
              for (size_t i = 0; i < a.size(); ++i) {
                if (i > 0) out.push_back(' ');
                // Each argument is quoted on its own, with one space between them; no arguments
                // give an empty string.
                out.append(Quote(ToString(a[i])));
              }
              return Value(out);
            }));
  m.emplace("squote", AtLeast(0, [](Args a) -> Result<Value> {
              std::string out;
              for (size_t i = 0; i < a.size(); ++i) {
                if (i > 0) out.push_back(' ');
                out.append("'").append(ToString(a[i])).append("'");
              }
              return Value(out);
            }));

  m.emplace("atoi", Fixed(1, [](Args a) -> Result<Value> {
              // Uses the integer parser alone, without the fallback to double that ToNumber gives
              // the int function.
              auto v = ParseInteger(ToString(a[0]), "Atoi");
              if (!v) return v.error();
              return Value::Int(*v);
            }));
  // Shared by int and int64, which differ just in the kind of Value they return.
  auto to_int = [](bool int64_kind) {
    return Fixed(1, [int64_kind](Args a) -> Result<Value> {
      auto n = ToNumber(a[0]);
      if (!n) return n.error();
      int64_t i = 0;
      if (std::holds_alternative<int64_t>(*n)) {
        i = std::get<int64_t>(*n);
      } else {
        double d = std::get<double>(*n);
        // The constant is 2^63 as a double. It is excluded above, since int64_t ends at 2^63 - 1,
        // but allowed below, where -2^63 fits exactly. Casting a value outside this range, or a
        // NaN, would be undefined behaviour.
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
          return Errorf("%v is out of the integer range", a[0]);
        }
        // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
        i = static_cast<int64_t>(d);
      }
      return int64_kind ? Value::Int64(i) : Value::Int(i);
    });
  };
  m.emplace("int", to_int(false));
  m.emplace("int64", to_int(true));
  m.emplace("float64", Fixed(1, [](Args a) -> Result<Value> {
              // Text goes straight to the float parser, without the integer attempt in ToNumber.
              // Other values take that route and are widened afterwards, so true gives 1.0.
              if (a[0].IsText()) {
                auto d = ParseDouble(*a[0].AsText());
                if (!d) return d.error();
                return Value(*d);
              }
              auto n = ToNumber(a[0]);
              if (!n) return n.error();
              return Value(AsDouble(*n));
            }));
  // add and mul take two or more arguments; sub, div and mod take exactly two.
  m.emplace("add", Arithmetic(Op::kAdd, true));
  m.emplace("sub", Arithmetic(Op::kSub, false));
  m.emplace("mul", Arithmetic(Op::kMul, true));
  m.emplace("div", Arithmetic(Op::kDiv, false));
  m.emplace("mod", Arithmetic(Op::kMod, false));
  m.emplace("max", Extremum(true));
  m.emplace("min", Extremum(false));

  m.emplace("toJson", Fixed(1, [](Args a) -> Result<Value> {
              auto json = codec::ToJson(a[0]);
              if (!json) return json.error();
              return Value(*json);
            }));
  m.emplace("b64enc", Fixed(1, [](Args a) -> Result<Value> {
              return Value(codec::EncodeBase64(ToString(a[0])));
            }));
  m.emplace("b64dec", Fixed(1, [](Args a) -> Result<Value> {
              auto d = codec::DecodeBase64(ToString(a[0]));
              if (!d) return d.error();
              return Value(*d);
            }));

  // Templates call the same few patterns for every item: the shared cache compiles each once.
  m.emplace("regexMatch", Fixed(2, [](Args a) -> Result<Value> {
              auto re = fq::CachedRegex(ToString(a[0]));
              // A pattern that cannot be compiled surfaces here, as an error of the call.
              if (!re) return re.error();
              return Value((*re)->Match(ToString(a[1])));
            }));
  m.emplace("regexFind", Fixed(2, [](Args a) -> Result<Value> {
              auto re = fq::CachedRegex(ToString(a[0]));
              if (!re) return re.error();
              const std::string s = ToString(a[1]);
              // No match gives an empty string, so a template cannot tell it from a match of empty
              // text.
              return Value((*re)->Find(s).value_or(""));
            }));
  m.emplace("regexReplaceAll", Fixed(3, [](Args a) -> Result<Value> {
              auto re = fq::CachedRegex(ToString(a[0]));
              if (!re) return re.error();
              // The last two arguments are passed on in template order, whereas replace takes its
              // subject last.
              return Value((*re)->ReplaceAll(ToString(a[1]), ToString(a[2])));
            }));
  return m;
}

}  // namespace fq::expr::tmpl
