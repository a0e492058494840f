// The standard functions and operators: declarations for the checker and their evaluation.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/regex.h"
#include "fq/base/utf8.h"
#include "fq/expr/cel/env.h"
#include "fq/expr/cel/time.h"

namespace fq::expr::cel {
namespace {

using T = Type;
using Args = std::span<const Val>;

// Evaluation failures are returned as error values, not thrown, so every implementation below
// reports overflow through its ordinary result.
Val IntOverflow() { return Val::Errf("integer overflow"); }
Val UintOverflow() { return Val::Errf("unsigned integer overflow"); }

// Both bounds are inclusive. The check runs on the finished result, so callers do their arithmetic
// in Nanos first and rely on that type to hold it.
Val CheckTimestamp(Nanos ns) {
  if (ns < kMinTimestamp || ns > kMaxTimestamp) return Val::Errf("timestamp out of range");
  return Val::Timestamp(ns);
}
Val CheckDuration(Nanos ns) {
  if (ns < kMinDuration || ns > kMaxDuration) return Val::Errf("duration out of range");
  return Val::Duration(ns);
}

// Builds a new list and leaves both operands as they were. The cost is linear in the two sizes
// together, so a chain of additions copies the earlier elements again at each step.
Val Concat(const Val& a, const Val& b) {
  std::vector<Val> items;
  items.reserve(a.Size() + b.Size());
  for (size_t i = 0; i < a.Size(); ++i) items.push_back(a.At(i));
  for (size_t i = 0; i < b.Size(); ++i) items.push_back(b.At(i));
  return Val::List(std::move(items));
}

// Picks the operation from the run-time kinds: equal kinds first, then the two mixed timestamp and
// duration orders. Numeric kinds are not mixed, so an int plus a uint falls through to the
// missing-overload error, as does timestamp plus timestamp.
Val AddImpl(Args a) {
  const Val& x = a[0];
  const Val& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::kInt: {
        int64_t r;
        // The builtin returns true when the exact sum does not fit, which avoids undefined signed
        // overflow: 9223372036854775807 + 1 becomes an error, not a wrapped value.
        if (__builtin_add_overflow(x.AsInt(), y.AsInt(), &r)) return IntOverflow();
        return Val::Int(r);
      }
      case Kind::kUint: {
        uint64_t r;
        if (__builtin_add_overflow(x.AsUint(), y.AsUint(), &r)) return UintOverflow();
        return Val::Uint(r);
      }
      // Doubles are not range-checked; a sum that is too large becomes an infinity under IEEE
      // rules.
      case Kind::kDouble:
        return Val::Double(x.AsDouble() + y.AsDouble());
      case Kind::kString: {
        std::string s;
        s.reserve(x.AsText().size() + y.AsText().size());
        s.append(x.AsText()).append(y.AsText());
        return Val::String(std::move(s));
      }
      case Kind::kBytes:
        return Val::Bytes(std::string(x.AsText()) + std::string(y.AsText()));
      case Kind::kList:
        return Concat(x, y);
      case Kind::kDuration:
        return CheckDuration(x.AsNanos() + y.AsNanos());
      default:
        break;
    }
  }
  if (x.kind() == Kind::kTimestamp && y.kind() == Kind::kDuration) {
    return CheckTimestamp(x.AsNanos() + y.AsNanos());
  }
  if (x.kind() == Kind::kDuration && y.kind() == Kind::kTimestamp) {
    return CheckTimestamp(x.AsNanos() + y.AsNanos());
  }
  return Val::NoSuchOverload("_+_");
}

// Unlike addition, the operand order matters: a timestamp minus a duration is a timestamp, but a
// duration minus a timestamp has no overload.
Val SubImpl(Args a) {
  const Val& x = a[0];
  const Val& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::kInt: {
        int64_t r;
        if (__builtin_sub_overflow(x.AsInt(), y.AsInt(), &r)) return IntOverflow();
        return Val::Int(r);
      }
      case Kind::kUint: {
        uint64_t r;
        // A negative difference counts as overflow: 3u - 5u is an error and does not wrap to a
        // huge value.
        if (__builtin_sub_overflow(x.AsUint(), y.AsUint(), &r)) return UintOverflow();
        return Val::Uint(r);
      }
      case Kind::kDouble:
        return Val::Double(x.AsDouble() - y.AsDouble());
      case Kind::kDuration:
        return CheckDuration(x.AsNanos() - y.AsNanos());
      // The distance between two timestamps is a duration, so it is held to the duration bounds
      // and not the timestamp ones.
      case Kind::kTimestamp:
        return CheckDuration(x.AsNanos() - y.AsNanos());
      default:
        break;
    }
  }
  if (x.kind() == Kind::kTimestamp && y.kind() == Kind::kDuration) {
    return CheckTimestamp(x.AsNanos() - y.AsNanos());
  }
  return Val::NoSuchOverload("_-_");
}

Val MulImpl(Args a) {
  const Val& x = a[0];
  const Val& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::kInt: {
        int64_t r;
        if (__builtin_mul_overflow(x.AsInt(), y.AsInt(), &r)) return IntOverflow();
        return Val::Int(r);
      }
      case Kind::kUint: {
        uint64_t r;
        if (__builtin_mul_overflow(x.AsUint(), y.AsUint(), &r)) return UintOverflow();
        return Val::Uint(r);
      }
      case Kind::kDouble:
        return Val::Double(x.AsDouble() * y.AsDouble());
      default:
        break;
    }
  }
  return Val::NoSuchOverload("_*_");
}

// Integer division truncates toward zero, so -7 / 2 is -3. Both operands must have the same kind.
Val DivImpl(Args a) {
  const Val& x = a[0];
  const Val& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::kInt:
        if (y.AsInt() == 0) return Val::Errf("division by zero");
        // The exact quotient would be 2^63, one more than int64 can hold, and the division itself
        // would be undefined behaviour. This test has to come before it.
        if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) {
          return IntOverflow();
        }
        return Val::Int(x.AsInt() / y.AsInt());
      case Kind::kUint:
        if (y.AsUint() == 0) return Val::Errf("division by zero");
        return Val::Uint(x.AsUint() / y.AsUint());
      // No zero test here: a double divided by zero gives an infinity or NaN, not an error.
      case Kind::kDouble:
        return Val::Double(x.AsDouble() / y.AsDouble());
      default:
        break;
    }
  }
  return Val::NoSuchOverload("_/_");
}

// The result takes the sign of the left operand: -7 % 3 is -1. Doubles have no modulus and reach
// the missing-overload error.
Val ModImpl(Args a) {
  const Val& x = a[0];
  const Val& y = a[1];
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case Kind::kInt:
        if (y.AsInt() == 0) return Val::Errf("modulus by zero");
        // The remainder would be 0 in mathematics, but C++ leaves it undefined because the
        // matching quotient does not fit, so it is reported as overflow just as in DivImpl.
        if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) {
          return IntOverflow();
        }
        return Val::Int(x.AsInt() % y.AsInt());
      case Kind::kUint:
        if (y.AsUint() == 0) return Val::Errf("modulus by zero");
        return Val::Uint(x.AsUint() % y.AsUint());
      default:
        break;
    }
  }
  return Val::NoSuchOverload("_%_");
}

Val NegImpl(Args a) {
  switch (a[0].kind()) {
    case Kind::kInt:
      // The smallest int64 has no positive counterpart, so negating it would overflow.
      if (a[0].AsInt() == std::numeric_limits<int64_t>::min()) return IntOverflow();
      return Val::Int(-a[0].AsInt());
    case Kind::kDouble:
      return Val::Double(-a[0].AsDouble());
    case Kind::kDuration:
      return CheckDuration(-a[0].AsNanos());
    default:
      return Val::NoSuchOverload("-_");
  }
}

Val NotImpl(Args a) {
  if (a[0].kind() != Kind::kBool) return Val::NoSuchOverload("!_");
  return Val::Bool(!a[0].AsBool());
}

// One template serves the four orderings. Compare returns an error, or an int whose sign gives the
// order, with 2 set aside for operands that have none.
template <int kOp>  // 0 <, 1 <=, 2 >, 3 >=
Val RelImpl(Args a) {
  Val c = Compare(a[0], a[1]);
  // An error from Compare is the result itself; reading it as an int below would lose the message.
  if (c.IsError()) return c;
  int64_t r = c.AsInt();
  // This must stay ahead of the switch: 2 is positive, so > and >= would otherwise come out true
  // for NaN.
  if (r == 2) return Val::Bool(false);  // NaN is unordered
  switch (kOp) {
    case 0:
      return Val::Bool(r < 0);
    case 1:
      return Val::Bool(r <= 0);
    case 2:
      return Val::Bool(r > 0);
    default:
      return Val::Bool(r >= 0);
  }
}

// Kinds that may be used to look into a map. Doubles are let through as well; InImpl and IndexImpl
// both ask here before they call Find.
bool IsMapKeyKind(Kind k) {
  return k == Kind::kBool || k == Kind::kInt || k == Kind::kUint || k == Kind::kString ||
         k == Kind::kDouble;
}

// A list is scanned in order up to the first equal element, so the cost grows with its length and
// an empty list gives false. A map is asked directly through Find.
Val InImpl(Args a) {
  const Val& x = a[0];
  const Val& c = a[1];
  if (c.kind() == Kind::kList) {
    size_t n = c.Size();
    for (size_t i = 0; i < n; ++i) {
      if (Equals(x, c.At(i))) return Val::Bool(true);
    }
    return Val::Bool(false);
  }
  if (c.kind() == Kind::kMap) {
    // A value that cannot be a key is simply not in the map. IndexImpl treats the same case as an
    // error.
    if (!IsMapKeyKind(x.kind())) return Val::Bool(false);
    // Find needs somewhere to put the value; only its yes or no is used here.
    Val out;
    return Val::Bool(c.Find(x, &out));
  }
  return Val::NoSuchOverload("@in");
}

// List indexes of all three numeric kinds are first brought to one int64, then share a single
// bounds check. Maps are looked up by the key as given.
Val IndexImpl(Args a) {
  const Val& c = a[0];
  const Val& i = a[1];
  if (c.kind() == Kind::kList) {
    int64_t index;
    switch (i.kind()) {
      case Kind::kInt:
        index = i.AsInt();
        break;
      case Kind::kUint:
        // Casting such a value to int64 would not keep it, so -1 stands in and the bounds check
        // below rejects it; the message then shows -1.
        if (i.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          index = -1;
        } else {
          index = static_cast<int64_t>(i.AsUint());
        }
        break;
      case Kind::kDouble: {
        double d = i.AsDouble();
        // Only whole numbers pass: 2.0 selects element 2, while 2.5 is refused. NaN fails the
        // first test because it never equals itself, and infinities fail the second. The limit of
        // 9.2e18 lies just below 2^63, which keeps the cast defined.
        if (d != std::trunc(d) || !(d > -9.2e18 && d < 9.2e18)) {
          return Val::Errf("unsupported index value %v in list", i);
        }
        index = static_cast<int64_t>(d);
        break;
      }
      default:
        return Val::Errf("unsupported index type '%s' in list", KindName(i.kind()));
    }
    size_t n = c.Size();
    // Negative indexes do not count from the end. Testing the sign first makes the unsigned
    // comparison exact, and with an empty list every index is out of range.
    if (index < 0 || static_cast<uint64_t>(index) >= n) {
      return Val::Errf("index '%d' out of range in list size '%d'", index, n);
    }
    return c.At(static_cast<size_t>(index));
  }
  if (c.kind() == Kind::kMap) {
    if (!IsMapKeyKind(i.kind())) return Val::Errf("unsupported key type: %s", KindName(i.kind()));
    Val out;
    if (c.Find(i, &out)) return out;
    // A missing key is an error and not a null value, so expressions that are unsure have to test
    // with the in operator first.
    return Val::Errf("no such key: %v", i);
  }
  return Val::NoSuchOverload("_[_]");
}

// Code points; ASCII texts, the common case, are counted without decoding.
int64_t TextSize(std::string_view s) {
  size_t i = 0;
  // Tests eight bytes at a time; the memcpy allows a load from an unaligned address. On leaving
  // the loop, i still points to the start of the first word not known to be ASCII.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The mask picks the top bit of each byte, which is set in every byte of a multi-byte UTF-8
    // sequence.
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return static_cast<int64_t>(s.size());
  // Everything before i is ASCII, so the rest starts on a character boundary. For "abcdé", six
  // bytes, i stops at 4 and the remaining two bytes count as one: 5 in total.
  return static_cast<int64_t>(i + utf8::RuneCount(s.substr(i)));
}

// Strings are measured in code points and bytes values in bytes, so the size of "é" is 1 as a
// string and 2 once converted to bytes.
Val SizeImpl(Args a) {
  switch (a[0].kind()) {
    case Kind::kString:
      return Val::Int(TextSize(a[0].AsText()));
    case Kind::kBytes:
      return Val::Int(static_cast<int64_t>(a[0].AsText().size()));
    case Kind::kList:
    case Kind::kMap:
      return Val::Int(static_cast<int64_t>(a[0].Size()));
    default:
      return Val::NoSuchOverload("size");
  }
}

// The comparisons are made on bytes and are case-sensitive. An empty second operand gives true in
// all three.
template <int kOp>  // 0 contains, 1 startsWith, 2 endsWith
Val TextTestImpl(Args a) {
  if (a[0].kind() != Kind::kString || a[1].kind() != Kind::kString) {
    return Val::NoSuchOverload(kOp == 0 ? "contains" : (kOp == 1 ? "startsWith" : "endsWith"));
  }
  std::string_view s = a[0].AsText(), p = a[1].AsText();
  switch (kOp) {
    case 0:
      return Val::Bool(s.find(p) != std::string_view::npos);
    case 1:
      return Val::Bool(s.starts_with(p));
    default:
      return Val::Bool(s.ends_with(p));
  }
}

// Used when the pattern is not known before evaluation, so it is looked up on every call. A
// pattern that does not compile makes the result an error.
Val MatchesImpl(Args a) {
  if (a[0].kind() != Kind::kString || a[1].kind() != Kind::kString) {
    return Val::NoSuchOverload("matches");
  }
  auto re = fq::CachedRegex(a[1].AsText());
  if (!re) return Val::Err(re.error());
  return Val::Bool((*re)->Match(a[0].AsText()));
}

// Prepares a version of matches for a pattern that is a constant, so it is compiled once and not
// looked up per evaluation. An empty FunctionImpl means there is nothing to specialize, and a bad
// pattern is reported as an error right here.
Result<FunctionImpl> MatchesSpecialize(std::span<const Val* const> constants) {
  if (constants.size() != 2 || constants[1] == nullptr || constants[1]->kind() != Kind::kString) {
    return FunctionImpl();
  }
  auto re = fq::Regex::Compile(constants[1]->AsText());
  if (!re) return re.error();
  // The compiled pattern is copied into the closure because the local result goes away on return.
  // The closure ignores a[1], whose text is already built in.
  return FunctionImpl([re = *re](Args a) {
    if (a[0].kind() != Kind::kString) return Val::NoSuchOverload("matches");
    return Val::Bool(re->Match(a[0].AsText()));
  });
}

// Go's strconv errors, so conversion messages read the way operators know them.
Val ParseError(std::string_view fn, std::string_view text, bool range) {
  // The range flag tells a well-formed number that does not fit from text that is no number at
  // all; fn is the Go function named in the message.
  return Val::Errf("strconv.%s: parsing %s: %s", fn, Quote(text),
                   range ? "value out of range" : "invalid syntax");
}

Val IntImpl(Args a) {
  const Val& x = a[0];
  switch (x.kind()) {
    case Kind::kInt:
      return x;
    case Kind::kUint:
      if (x.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Val::Errf("integer overflow");
      }
      return Val::Int(static_cast<int64_t>(x.AsUint()));
    case Kind::kDouble: {
      double d = x.AsDouble();
      // Written as a negated conjunction so that NaN, for which both comparisons are false, is
      // refused too. Both limits are exclusive: 2^63 does not fit, and -2^63 is turned away with
      // it. What passes is truncated toward zero, so -1.9 becomes -1.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return Val::Errf("integer overflow");
      }
      return Val::Int(static_cast<int64_t>(d));
    }
    case Kind::kString: {
      const auto i = number::ParseInt(x.AsText());
      if (!i) return ParseError("ParseInt", x.AsText(), i.failure == number::Failure::kRange);
      return Val::Int(*i);
    }
    case Kind::kTimestamp: {
      Nanos ns = x.AsNanos();
      Nanos s = ns / kNanosPerSecond;
      // Division truncates toward zero, so times before the epoch need a step down to get the
      // floor: -1,500,000,000 ns gives -1 with a negative remainder, and becomes -2.
      if (ns % kNanosPerSecond < 0) s -= 1;
      return Val::Int(static_cast<int64_t>(s));
    }
    default:
      return Val::NoSuchOverload("int");
  }
}

Val UintImpl(Args a) {
  const Val& x = a[0];
  switch (x.kind()) {
    case Kind::kUint:
      return x;
    case Kind::kInt:
      if (x.AsInt() < 0) return Val::Errf("unsigned integer overflow");
      return Val::Uint(static_cast<uint64_t>(x.AsInt()));
    case Kind::kDouble: {
      double d = x.AsDouble();
      // Values above -1 truncate to zero, so -0.5 becomes 0 while -1.0 is an overflow. NaN fails
      // the comparisons and is refused as well.
      if (!(d > -1.0 && d < 18446744073709551616.0)) return Val::Errf("unsigned integer overflow");
      return Val::Uint(static_cast<uint64_t>(d));
    }
    case Kind::kString: {
      const auto u = number::ParseUint(x.AsText());
      if (!u) return ParseError("ParseUint", x.AsText(), u.failure == number::Failure::kRange);
      return Val::Uint(*u);
    }
    default:
      return Val::NoSuchOverload("uint");
  }
}

Val DoubleImpl(Args a) {
  const Val& x = a[0];
  switch (x.kind()) {
    case Kind::kDouble:
      return x;
    case Kind::kInt:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return Val::Double(static_cast<double>(x.AsInt()));
    case Kind::kUint:
      return Val::Double(static_cast<double>(x.AsUint()));
    case Kind::kString: {
      const auto d = number::ParseFloat(x.AsText());
      if (!d) return ParseError("ParseFloat", x.AsText(), d.failure == number::Failure::kRange);
      return Val::Double(*d);
    }
    default:
      return Val::NoSuchOverload("double");
  }
}

Val StringImpl(Args a) {
  const Val& x = a[0];
  switch (x.kind()) {
    case Kind::kString:
      return x;
    case Kind::kInt:
      return Val::String(std::to_string(x.AsInt()));
    case Kind::kUint:
      return Val::String(std::to_string(x.AsUint()));
    case Kind::kDouble:
      return Val::String(FormatFloatShortest(x.AsDouble()));
    case Kind::kBool:
      // The literals live as long as the program, so a value that merely refers to them stays
      // valid.
      return Val::StringRef(x.AsBool() ? "true" : "false");
    case Kind::kBytes:
      // Strings are read as UTF-8 elsewhere, for instance when TextSize counts code points, so
      // bytes that do not decode must not become one.
      if (!utf8::Valid(x.AsText()))
        return Val::Errf("invalid UTF-8 in bytes, cannot convert to string");
      return Val::String(std::string(x.AsText()));
    case Kind::kTimestamp:
      return Val::String(FormatTimestamp(x.AsNanos()));
    case Kind::kDuration:
      return Val::String(FormatDurationText(x.AsNanos()));
    default:
      return Val::NoSuchOverload("string");
  }
}

Val BytesImpl(Args a) {
  const Val& x = a[0];
  if (x.kind() == Kind::kBytes) return x;
  if (x.kind() == Kind::kString) return Val::Bytes(std::string(x.AsText()));
  return Val::NoSuchOverload("bytes");
}

// Accepts exactly the spellings listed, with no trimming or case folding: "True" works, while
// "tRue" and "yes" are errors.
Val BoolImpl(Args a) {
  const Val& x = a[0];
  if (x.kind() == Kind::kBool) return x;
  if (x.kind() == Kind::kString) {
    std::string_view s = x.AsText();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      return Val::Bool(true);
    }
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      return Val::Bool(false);
    }
    return Val::Errf("strconv.ParseBool: parsing %s: invalid syntax", Quote(s));
  }
  return Val::NoSuchOverload("bool");
}

Val TypeImpl(Args a) {
  // Type values need their own case: type(1) yields a type value, and type(type(1)) then yields
  // the type named "type".
  if (a[0].kind() == Kind::kType) return Val::Type("type");
  return Val::Type(KindName(a[0].kind()));
}

Val TimestampImpl(Args a) {
  const Val& x = a[0];
  switch (x.kind()) {
    case Kind::kTimestamp:
      return x;
    case Kind::kString: {
      auto ns = ParseTimestamp(x.AsText());
      if (!ns) return Val::Err(ns.error());
      return Val::Timestamp(*ns);
    }
    case Kind::kInt:
      // The int counts seconds since the epoch. It is widened to Nanos before the multiplication,
      // so the product is formed in that type and then checked against the timestamp bounds.
      return CheckTimestamp(Nanos(x.AsInt()) * kNanosPerSecond);
    default:
      return Val::NoSuchOverload("timestamp");
  }
}

Val DurationImpl(Args a) {
  const Val& x = a[0];
  switch (x.kind()) {
    case Kind::kDuration:
      return x;
    case Kind::kString: {
      auto ns = ParseDurationText(x.AsText());
      if (!ns) return Val::Err(ns.error());
      return Val::Duration(*ns);
    }
    case Kind::kInt:
      // Here an int counts nanoseconds, whereas TimestampImpl reads one as seconds.
      return Val::Duration(Nanos(x.AsInt()));
    default:
      return Val::NoSuchOverload("duration");
  }
}

// Chooses the field at compile time, giving each accessor its own AccessorImpl. Only the last four
// apply to durations.
enum class Part {
  kFullYear,
  kMonth,
  kDate,
  kDayOfMonth,
  kDayOfWeek,
  kDayOfYear,
  kHours,
  kMinutes,
  kSeconds,
  kMillis
};

// The same accessor means different things for the two kinds. On a duration it converts the whole
// length, so 90 minutes gives 90 for kMinutes and 1 for kHours; on a timestamp it reads one field
// of the civil time, so 01:30 gives 30 and 1.
template <Part kPart>
Val AccessorImpl(Args a) {
  const Val& x = a[0];
  // A duration takes no zone. With a second argument it skips this branch and is refused by the
  // timestamp test below.
  if (x.kind() == Kind::kDuration && a.size() == 1) {
    Nanos ns = x.AsNanos();
    switch (kPart) {
      case Part::kHours:
        // Partial units are cut off toward zero, so minus 90 minutes is -1 hours.
        return Val::Int(static_cast<int64_t>(ns / (3600 * kNanosPerSecond)));
      case Part::kMinutes:
        return Val::Int(static_cast<int64_t>(ns / (60 * kNanosPerSecond)));
      case Part::kSeconds:
        return Val::Int(static_cast<int64_t>(ns / kNanosPerSecond));
      case Part::kMillis:
        return Val::Int(static_cast<int64_t>(ns / 1'000'000));
      default:
        return Val::NoSuchOverload("duration accessor");
    }
  }
  if (x.kind() != Kind::kTimestamp) return Val::NoSuchOverload("timestamp accessor");
  std::string_view zone;
  if (a.size() == 2) {
    if (a[1].kind() != Kind::kString) return Val::NoSuchOverload("timestamp accessor");
    zone = a[1].AsText();
  }
  // The zone affects every field, so the conversion comes first; if it fails, its error becomes
  // the result.
  auto c = ToCivil(x.AsNanos(), zone);
  if (!c) return Val::Err(c.error());
  switch (kPart) {
    case Part::kFullYear:
      return Val::Int(c->year);
    // Months are returned from zero: civil month 1 becomes 0.
    case Part::kMonth:
      return Val::Int(c->month - 1);
    case Part::kDate:
      return Val::Int(c->day);
    // Counts from zero, unlike kDate just above: the 15th gives 14 here and 15 there.
    case Part::kDayOfMonth:
      return Val::Int(c->day - 1);
    case Part::kDayOfWeek:
      return Val::Int(c->weekday);
    case Part::kDayOfYear:
      return Val::Int(c->yearday);
    case Part::kHours:
      return Val::Int(c->hour);
    case Part::kMinutes:
      return Val::Int(c->minute);
    case Part::kSeconds:
      return Val::Int(c->second);
    case Part::kMillis:
      // Only the part within the current second: 1.5 s past the minute gives 500, where a duration
      // of 1.5 s gives 1500.
      return Val::Int(c->nanos / 1'000'000);
  }
  return Val::NoSuchOverload("timestamp accessor");
}

// The value passes through untouched; the effect lies in the declared result type, which is dyn
// whatever the argument was.
Val DynImpl(Args a) { return a[0]; }

// Declares `name` with the given signatures; overload ids are derived from the signatures.
void Declare(Env& env, std::string name, FunctionImpl impl,
             std::vector<std::pair<std::vector<Type>, Type>> globals,
             std::vector<std::pair<std::vector<Type>, Type>> members = {},
             Specializer specialize = nullptr) {
  FunctionDecl decl;
  // Copied and not moved, because the overload ids below are still built from name.
  decl.name = name;
  // One implementation serves all overloads of a name, which is why the functions above choose by
  // the kinds of their arguments.
  decl.impl = std::move(impl);
  // Consumes the signatures it is given. That does not reach the caller, since Declare takes both
  // lists by value, so one list can be passed to several calls.
  auto add = [&](auto& sigs, bool member) {
    for (auto& [args, result] : sigs) {
      Overload o;
      // The marker keeps the global and member forms of the same signature apart: size on a string
      // exists as both and needs two ids.
      o.id = name + (member ? "_member" : "");
      for (const auto& t : args) {
        o.id += '_';
        o.id += t.Text();
      }
      o.member = member;
      // The arguments are moved out only after the loop above has read them for the id.
      o.args = std::move(args);
      o.result = std::move(result);
      o.specialize = specialize;
      decl.overloads.push_back(std::move(o));
    }
  };
  add(globals, false);
  add(members, true);
  (void)env.AddFunction(std::move(decl));
}

}  // namespace

// The signatures must agree with the kinds the implementations handle: an overload listed here
// without a matching case would pass the checker and then fail in evaluation with a
// missing-overload error.
void AddStandardLibrary(Env& env) {
  // A parameter repeated within a signature stands for the same type at each place, while
  // different parameters are independent of each other.
  const T a = T::Param("A"), b = T::Param("B"), c = T::Param("C");
  const T i = T::Int(), u = T::Uint(), d = T::Double(), s = T::String(), by = T::Bytes(),
          bo = T::Bool(), ts = T::Timestamp(), du = T::Duration(), dyn = T::Dyn();
  const T la = T::List(a), mab = T::Map(a, b);

  // This and the next four declarations carry a null implementation, so they supply types but
  // nothing to call. A FunctionImpl receives values already computed, so it could not skip an
  // operand as && and || or the conditional require.
  Declare(env, "_&&_", nullptr, {{{bo, bo}, bo}});
  Declare(env, "_||_", nullptr, {{{bo, bo}, bo}});
  Declare(env, "_?_:_", nullptr, {{{bo, a, a}, a}});
  // Two separate parameters let operands of different types be compared.
  Declare(env, "_==_", nullptr, {{{a, b}, bo}});
  Declare(env, "_!=_", nullptr, {{{a, b}, bo}});
  Declare(env, "!_", NotImpl, {{{bo}, bo}});
  Declare(env, "-_", NegImpl, {{{i}, i}, {{d}, d}, {{du}, du}});
  Declare(env, "_+_", AddImpl,
          {{{i, i}, i},
           {{u, u}, u},
           {{d, d}, d},
           {{s, s}, s},
           {{by, by}, by},
           {{la, la}, la},
           {{ts, du}, ts},
           {{du, ts}, ts},
           {{du, du}, du}});
  Declare(env, "_-_", SubImpl,
          {{{i, i}, i}, {{u, u}, u}, {{d, d}, d}, {{ts, ts}, du}, {{ts, du}, ts}, {{du, du}, du}});
  Declare(env, "_*_", MulImpl, {{{i, i}, i}, {{u, u}, u}, {{d, d}, d}});
  Declare(env, "_/_", DivImpl, {{{i, i}, i}, {{u, u}, u}, {{d, d}, d}});
  Declare(env, "_%_", ModImpl, {{{i, i}, i}, {{u, u}, u}});
  // Fourteen signatures shared by the four orderings: five types compared with themselves, and the
  // nine pairs of int, uint and double. Numbers may therefore be mixed in comparisons, though not
  // in arithmetic.
  std::vector<std::pair<std::vector<Type>, Type>> ordered;
  for (const T& t : {bo, s, by, ts, du}) ordered.push_back({{t, t}, bo});
  for (const T& x : {i, u, d}) {
    for (const T& y : {i, u, d}) ordered.push_back({{x, y}, bo});
  }
  Declare(env, "_<_", RelImpl<0>, ordered);
  Declare(env, "_<=_", RelImpl<1>, ordered);
  Declare(env, "_>_", RelImpl<2>, ordered);
  Declare(env, "_>=_", RelImpl<3>, ordered);
  // The type of the searched value is not tied to the element or key type, so looking for a string
  // in a list of ints passes the checker and gives false.
  Declare(env, "@in", InImpl, {{{a, T::List(b)}, bo}, {{a, T::Map(b, c)}, bo}});
  // The three list forms match the numeric cases in IndexImpl. The key parameter is separate from
  // the map's own key type.
  Declare(env, "_[_]", IndexImpl, {{{la, i}, a}, {{la, u}, a}, {{la, d}, a}, {{mab, c}, b}});
  Declare(env, "size", SizeImpl, {{{s}, i}, {{by}, i}, {{la}, i}, {{mab}, i}},
          {{{s}, i}, {{by}, i}, {{la}, i}, {{mab}, i}});
  Declare(env, "contains", TextTestImpl<0>, {}, {{{s, s}, bo}});
  Declare(env, "startsWith", TextTestImpl<1>, {}, {{{s, s}, bo}});
  Declare(env, "endsWith", TextTestImpl<2>, {}, {{{s, s}, bo}});
  // In both call forms the pattern is argument 1, since a receiver takes place 0, so a single
  // specializer fits both.
  Declare(env, "matches", MatchesImpl, {{{s, s}, bo}}, {{{s, s}, bo}}, MatchesSpecialize);
  Declare(env, "int", IntImpl, {{{i}, i}, {{u}, i}, {{d}, i}, {{s}, i}, {{ts}, i}});
  Declare(env, "uint", UintImpl, {{{i}, u}, {{u}, u}, {{d}, u}, {{s}, u}});
  Declare(env, "double", DoubleImpl, {{{i}, d}, {{u}, d}, {{d}, d}, {{s}, d}});
  Declare(env, "string", StringImpl,
          {{{i}, s}, {{u}, s}, {{d}, s}, {{s}, s}, {{by}, s}, {{bo}, s}, {{ts}, s}, {{du}, s}});
  Declare(env, "bytes", BytesImpl, {{{s}, by}, {{by}, by}});
  Declare(env, "bool", BoolImpl, {{{bo}, bo}, {{s}, bo}});
  Declare(env, "dyn", DynImpl, {{{a}, dyn}});
  Declare(env, "type", TypeImpl, {{{a}, T::TypeType()}});
  Declare(env, "timestamp", TimestampImpl, {{{s}, ts}, {{ts}, ts}, {{i}, ts}});
  Declare(env, "duration", DurationImpl, {{{s}, du}, {{du}, du}});
  // Declares the member forms only: a timestamp alone, a timestamp with a zone string, and, if
  // asked for, a duration without a zone, just as AccessorImpl expects.
  auto ts_accessor = [&](std::string name, FunctionImpl impl, bool on_duration) {
    std::vector<std::pair<std::vector<Type>, Type>> members = {{{ts}, i}, {{ts, s}, i}};
    if (on_duration) members.push_back({{du}, i});
    Declare(env, std::move(name), std::move(impl), {}, members);
  };
  ts_accessor("getFullYear", AccessorImpl<Part::kFullYear>, false);
  ts_accessor("getMonth", AccessorImpl<Part::kMonth>, false);
  ts_accessor("getDate", AccessorImpl<Part::kDate>, false);
  ts_accessor("getDayOfMonth", AccessorImpl<Part::kDayOfMonth>, false);
  ts_accessor("getDayOfWeek", AccessorImpl<Part::kDayOfWeek>, false);
  ts_accessor("getDayOfYear", AccessorImpl<Part::kDayOfYear>, false);
  // From here on durations are accepted too; the calendar fields above have no meaning for a mere
  // length of time.
  ts_accessor("getHours", AccessorImpl<Part::kHours>, true);
  ts_accessor("getMinutes", AccessorImpl<Part::kMinutes>, true);
  ts_accessor("getSeconds", AccessorImpl<Part::kSeconds>, true);
  ts_accessor("getMilliseconds", AccessorImpl<Part::kMillis>, true);
}

}  // namespace fq::expr::cel
