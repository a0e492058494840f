/*
 * Builds, compares, prints and looks inside CEL values. Owned text, items, entries or an error sit
 * in a shared constant object held by obj_; a string, bytes, list or map without one refers to
 * data kept elsewhere, and such lists and maps are read through a table of native operations.
 * Container access tests obj_ first, so both forms look alike to callers. Errors travel as
 * ordinary values that Equal and Compare pass on, while Equals is the plain test beneath Equal and
 * the scan in Find.
 */
#include "fq/expr/cel/value.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "fq/base/duration.h"
#include "fq/expr/cel/time.h"

namespace fq::expr::cel {
namespace {

struct TextObj final : Obj {
  explicit TextObj(std::string t) : text(std::move(t)) {}
  std::string text;
};

struct ListObj final : Obj {
  explicit ListObj(std::vector<Val> v) : items(std::move(v)) {}
  std::vector<Val> items;
};

struct MapObj final : Obj {
  explicit MapObj(std::vector<std::pair<Val, Val>> e) : entries(std::move(e)) {
    if (entries.size() > 8) {
      for (size_t i = 0; i < entries.size(); ++i) {
        // The index holds views of the key texts, not copies, so entries must not change after
        // construction. emplace keeps the first of duplicate keys, the same one a scan would find.
        if (entries[i].first.kind() == Kind::kString) by_text.emplace(entries[i].first.AsText(), i);
      }
    }
  }
  std::vector<std::pair<Val, Val>> entries;
  std::unordered_map<std::string_view, size_t> by_text;  // string keys of larger maps
};

struct ErrorObj final : Obj {
  explicit ErrorObj(Error e) : err(std::move(e)) {}
  Error err;
};

bool IsNumber(Kind k) { return k == Kind::kInt || k == Kind::kUint || k == Kind::kDouble; }

// Three-way numeric comparison across int, uint and double; 2 when unordered (NaN). An integer
// meets a double as the double nearest to it, as the language defines, so
// 9223372036854775807 and 9223372036854775808.0 compare equal. Integers of the two integer
// kinds compare exactly.
int CompareNumbers(const Val& a, const Val& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  auto int_double = [&](int64_t i, double d) -> int {
    // NaN must be caught first, because cmp would report it as equal to everything.
    if (std::isnan(d)) return 2;
    return cmp(static_cast<double>(i), d);
  };
  auto uint_double = [&](uint64_t u, double d) -> int {
    if (std::isnan(d)) return 2;
    return cmp(static_cast<double>(u), d);
  };
  auto int_uint = [&](int64_t i, uint64_t u) -> int {
    // A negative int is below every uint; without this test the cast would wrap -1 to
    // 18446744073709551615.
    if (i < 0) return -1;
    return cmp(static_cast<uint64_t>(i), u);
  };
  switch (a.kind()) {
    case Kind::kInt:
      if (b.kind() == Kind::kInt) return cmp(a.AsInt(), b.AsInt());
      if (b.kind() == Kind::kUint) return int_uint(a.AsInt(), b.AsUint());
      return int_double(a.AsInt(), b.AsDouble());
    case Kind::kUint:
      if (b.kind() == Kind::kUint) return cmp(a.AsUint(), b.AsUint());
      // Operands are swapped and the sign turned back. int_uint never returns 2, so plain negation
      // is enough here.
      if (b.kind() == Kind::kInt) return -int_uint(b.AsInt(), a.AsUint());
      return uint_double(a.AsUint(), b.AsDouble());
    // Takes a double on the left. Callers check both sides with IsNumber first, since other kinds
    // would end up here too.
    default: {
      double d = a.AsDouble();
      if (b.kind() == Kind::kDouble) {
        if (std::isnan(d) || std::isnan(b.AsDouble())) return 2;
        return cmp(d, b.AsDouble());
      }
      int c = b.kind() == Kind::kInt ? int_double(b.AsInt(), d) : uint_double(b.AsUint(), d);
      // 2 has no direction, so it must not turn into -2.
      return c == 2 ? 2 : -c;
    }
  }
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kType:
      return "type";
    case Kind::kTimestamp:
      return "google.protobuf.Timestamp";
    case Kind::kDuration:
      return "google.protobuf.Duration";
    case Kind::kError:
      return "error";
  }
  return "unknown";
}

// The text is moved into the shared object first and the view is taken from there. A view of s
// would dangle on return, while moving the pointer into obj_ leaves the text where it is.
Val Val::TextOwned(Kind k, std::string s) {
  auto obj = std::make_shared<const TextObj>(std::move(s));
  Val v = TextRef(k, obj->text);
  v.obj_ = std::move(obj);
  return v;
}

Val Val::List(std::vector<Val> items) {
  Val v(Kind::kList);
  v.obj_ = std::make_shared<const ListObj>(std::move(items));
  return v;
}

Val Val::Map(std::vector<std::pair<Val, Val>> entries) {
  Val v(Kind::kMap);
  v.obj_ = std::make_shared<const MapObj>(std::move(entries));
  return v;
}

Val Val::Err(Error err) {
  Val v(Kind::kError);
  v.obj_ = std::make_shared<const ErrorObj>(std::move(err));
  return v;
}

Val Val::NoSuchOverload(std::string_view function) {
  return Errf("no such overload: %s", function);
}

const Error& Val::AsError() const { return static_cast<const ErrorObj&>(*obj_).err; }

// For lists and maps only: without obj_ the native table answers, otherwise kind_ decides which
// object type the cast may assume.
size_t Val::Size() const {
  if (!obj_) return u_.nat.ops->size(u_.nat.p);
  if (kind_ == Kind::kList) return static_cast<const ListObj&>(*obj_).items.size();
  return static_cast<const MapObj&>(*obj_).entries.size();
}

// For lists only. An owned list does no bounds check, so index must be below Size().
Val Val::At(size_t index) const {
  if (!obj_) return u_.nat.ops->at(u_.nat.p, index);
  return static_cast<const ListObj&>(*obj_).items[index];
}

bool Val::Find(const Val& key, Val* out) const {
  if (!obj_) return u_.nat.ops->find(u_.nat.p, key, out);
  const auto& m = static_cast<const MapObj&>(*obj_);
  // A string key can equal only another string key, so a miss in the index is final and no scan is
  // needed. Maps without an index fall through to the scan.
  if (!m.by_text.empty() && key.kind() == Kind::kString) {
    auto it = m.by_text.find(key.AsText());
    if (it == m.by_text.end()) return false;
    *out = m.entries[it->second].second;
    return true;
  }
  for (const auto& [k, v] : m.entries) {
    // Equals matches across numeric kinds, so key 1 also finds an entry stored under 1u or 1.0.
    // The first match wins, and out is left alone on a miss.
    if (Equals(k, key)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// fn returns false to stop early. Owned entries are visited in the order they were given to Map.
void Val::ForEachImpl(void* ctx, bool (*fn)(void*, const Val&, const Val&)) const {
  if (!obj_) {
    u_.nat.ops->for_each(u_.nat.p, ctx, fn);
    return;
  }
  for (const auto& [k, v] : static_cast<const MapObj&>(*obj_).entries) {
    if (!fn(ctx, k, v)) return;
  }
}

// Looks for a string, bytes, list or map without its own object, at any depth. An owned list still
// borrows if one string inside it does, hence the recursion.
bool Val::Borrows() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
      return !obj_;
    case Kind::kList: {
      if (!obj_) return true;
      for (const auto& v : static_cast<const ListObj&>(*obj_).items) {
        if (v.Borrows()) return true;
      }
      return false;
    }
    case Kind::kMap: {
      if (!obj_) return true;
      for (const auto& [k, v] : static_cast<const MapObj&>(*obj_).entries) {
        if (k.Borrows() || v.Borrows()) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Moves borrowed data into owned objects. A value that borrows nothing is returned as it is and
// keeps sharing its object; otherwise a container is rebuilt, and inside it only the borrowing
// parts are copied.
Val Val::Detached() const {
  if (!Borrows()) return *this;
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
      return TextOwned(kind_, std::string(AsText()));
    case Kind::kList: {
      std::vector<Val> items;
      size_t n = Size();
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) items.push_back(At(i).Detached());
      return List(std::move(items));
    }
    case Kind::kMap: {
      std::vector<std::pair<Val, Val>> entries;
      ForEach([&](const Val& k, const Val& v) {
        entries.emplace_back(k.Detached(), v.Detached());
        return true;
      });
      return Map(std::move(entries));
    }
    default:
      return *this;
  }
}

// Writes the value in the style of Go's fmt package. Containers pass the same spec on to each
// element, giving for example [1 2 3] or map[a:1 b:2], with map entries in ForEach order.
void Val::GoFormat(std::string& out, const FormatSpec& spec) const {
  switch (kind_) {
    case Kind::kNull:
      fmt_internal::FormatNil(out, spec);
      return;
    case Kind::kBool:
      fmt_internal::FormatBool(out, spec, AsBool());
      return;
    case Kind::kInt:
      fmt_internal::FormatSigned(out, spec, AsInt(), "int64");
      return;
    case Kind::kUint:
      fmt_internal::FormatUnsigned(out, spec, AsUint(), "uint64");
      return;
    case Kind::kDouble:
      GoFormatter<double>::Format(out, spec, AsDouble());
      return;
    case Kind::kString:
    case Kind::kType:
      fmt_internal::FormatText(out, spec, AsText(), "string");
      return;
    case Kind::kBytes: {
      auto t = AsText();
      fmt_internal::FormatBytes(
          out, spec,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
      return;
    }
    case Kind::kList: {
      out += '[';
      size_t n = Size();
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        At(i).GoFormat(out, spec);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      ForEach([&](const Val& k, const Val& v) {
        if (!first) out += ' ';
        first = false;
        k.GoFormat(out, spec);
        out += ':';
        v.GoFormat(out, spec);
        return true;
      });
      out += ']';
      return;
    }
    case Kind::kTimestamp:
      fmt_internal::Pad(out, spec, FormatTimestamp(AsNanos()));
      return;
    case Kind::kDuration: {
      Nanos ns = AsNanos();
      // Nanos can hold more than 64 bits, and the cast below keeps its value only inside this
      // range. A longer duration is printed as seconds instead.
      if (ns >= std::numeric_limits<int64_t>::min() && ns <= std::numeric_limits<int64_t>::max()) {
        fmt_internal::Pad(out, spec, FormatDuration(fq::Duration(static_cast<int64_t>(ns))));
      } else {
        fmt_internal::Pad(out, spec, FormatDurationText(ns));
      }
      return;
    }
    case Kind::kError:
      fmt_internal::Pad(out, spec, AsError().message());
      return;
  }
}

// The name depends on the kind alone, so a map gives the same name whatever its keys are.
std::string_view Val::NativeTypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kType:
      return "*types.Type";
    case Kind::kTimestamp:
      return "time.Time";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kError:
      return "*errors.errorString";
  }
  return "unknown";
}

bool Equals(const Val& a, const Val& b) {
  // Comes before the kind test so that 1, 1u and 1.0 are equal. NaN compares as 2 and so equals
  // nothing, itself included.
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return CompareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kType:
      return a.AsText() == b.AsText();
    case Kind::kTimestamp:
    case Kind::kDuration:
      return a.AsNanos() == b.AsNanos();
    case Kind::kList: {
      size_t n = a.Size();
      if (n != b.Size()) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!Equals(a.At(i), b.At(i))) return false;
      }
      return true;
    }
    // Entry order does not matter, because each key of a is looked up in b. eq is also the
    // callback's result, so the first mismatch ends the walk.
    case Kind::kMap: {
      if (a.Size() != b.Size()) return false;
      bool eq = true;
      a.ForEach([&](const Val& k, const Val& v) {
        Val other;
        if (!b.Find(k, &other) || !Equals(v, other)) eq = false;
        return eq;
      });
      return eq;
    }
    // Errors land here and are unequal even to themselves; Equal returns them before it gets this
    // far.
    default:
      return false;
  }
}

Val Equal(const Val& a, const Val& b) {
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  return Val::Bool(Equals(a, b));
}

// Yields an int value of -1, 0 or 1, or 2 when a NaN is involved, so a caller must test for 2
// before reading the sign as an order.
Val Compare(const Val& a, const Val& b) {
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  auto cmp = [](auto x, auto y) { return Val::Int(x < y ? -1 : (x > y ? 1 : 0)); };
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return Val::Int(CompareNumbers(a, b));
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::kBool:
        return cmp(a.AsBool(), b.AsBool());
      case Kind::kString:
      case Kind::kBytes:
        return cmp(a.AsText(), b.AsText());
      case Kind::kTimestamp:
      case Kind::kDuration:
        return cmp(a.AsNanos(), b.AsNanos());
      default:
        break;
    }
  }
  // Reached for mixed kinds that are not both numbers, and for kinds without an order, such as
  // null, list, map and type.
  return Val::Errf("no such overload: %s < %s", KindName(a.kind()), KindName(b.kind()));
}

}  // namespace fq::expr::cel
