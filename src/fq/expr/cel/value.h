// Runtime values of the CEL interpreter.
//
// A Val is small and cheap to copy: scalars live inline, texts and containers either borrow
// storage that outlives the evaluation (program constants, the caller's data) or share an
// immutable heap object. Native containers of the caller are read in place through a table
// of functions, so an evaluation never copies the data it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/format.h"

namespace fq::expr::cel {

enum class Kind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kList,
  kMap,
  kType,
  kTimestamp,
  kDuration,
  kError,
};

// CEL's name of a kind ("int", "string", "google.protobuf.Timestamp", ...).
std::string_view KindName(Kind kind);

class Val;

// Read access to a container that the caller owns. `self` is the caller's object.
struct NativeOps {
  size_t (*size)(const void* self);
  // Lists: the element at `index` (index < size).
  Val (*at)(const void* self, size_t index);
  // Maps: the value under `key`; false when absent.
  bool (*find)(const void* self, const Val& key, Val* out);
  // Maps: calls `fn(ctx, key, value)` for each entry until it returns false.
  void (*for_each)(const void* self, void* ctx,
                   bool (*fn)(void* ctx, const Val& key, const Val& value));
};

// Base of the shared heap objects a Val can hold.
struct Obj {
  virtual ~Obj() = default;
};

// Timestamps are nanoseconds since the Unix epoch, durations nanoseconds; 128 bits hold the
// whole range of both (years 1 to 9999, about ten thousand years).
using Nanos = __int128;

class Val {
 public:
  Val() = default;

  static Val Null() { return Val(); }
  static Val Bool(bool b) {
    Val v(Kind::kBool);
    v.u_.b = b;
    return v;
  }
  static Val Int(int64_t i) {
    Val v(Kind::kInt);
    v.u_.i = i;
    return v;
  }
  static Val Uint(uint64_t u) {
    Val v(Kind::kUint);
    v.u_.u = u;
    return v;
  }
  static Val Double(double d) {
    Val v(Kind::kDouble);
    v.u_.d = d;
    return v;
  }
  // A text whose storage outlives the value (a program constant, the caller's data).
  static Val StringRef(std::string_view s) { return TextRef(Kind::kString, s); }
  static Val BytesRef(std::string_view s) { return TextRef(Kind::kBytes, s); }
  // A text the value owns.
  static Val String(std::string s) { return TextOwned(Kind::kString, std::move(s)); }
  static Val Bytes(std::string s) { return TextOwned(Kind::kBytes, std::move(s)); }
  static Val List(std::vector<Val> items);
  // Entries with distinct keys; the map keeps their order for iteration.
  static Val Map(std::vector<std::pair<Val, Val>> entries);
  static Val NativeList(const void* self, const NativeOps* ops) {
    Val v(Kind::kList);
    v.u_.nat = {self, ops};
    return v;
  }
  static Val NativeMap(const void* self, const NativeOps* ops) {
    Val v(Kind::kMap);
    v.u_.nat = {self, ops};
    return v;
  }
  // `name` must be static or outlive the value.
  static Val Type(std::string_view name) {
    Val v(Kind::kType);
    v.u_.s = {name.data(), name.size()};
    return v;
  }
  static Val Timestamp(Nanos ns) {
    Val v(Kind::kTimestamp);
    v.u_.ns = ns;
    return v;
  }
  static Val Duration(Nanos ns) {
    Val v(Kind::kDuration);
    v.u_.ns = ns;
    return v;
  }
  static Val Err(Error err);
  template <class... Args>
  static Val Errf(std::string_view format, const Args&... args) {
    return Err(Errorf(format, args...));
  }
  static Val NoSuchOverload(std::string_view function);

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::kError; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsDouble() const { return u_.d; }
  std::string_view AsText() const { return {u_.s.p, u_.s.n}; }  // string, bytes, type name
  Nanos AsNanos() const { return u_.ns; }
  const Error& AsError() const;

  // Containers.
  size_t Size() const;                        // list or map
  Val At(size_t index) const;                 // list
  bool Find(const Val& key, Val* out) const;  // map; key kinds per CEL's heterogeneous rules
  template <class F>  // F: bool(const Val& key, const Val& value); false stops
  void ForEach(F&& fn) const {
    ForEachImpl(
        &fn, [](void* ctx, const Val& k, const Val& v) { return (*static_cast<F*>(ctx))(k, v); });
  }

  // A copy that refers to nothing borrowed (texts and native containers are copied).
  Val Detached() const;
  // Whether the value, or anything in it, borrows storage.
  bool Borrows() const;

  // Go's %v text, and the Go type name of the native form (%T).
  void GoFormat(std::string& out, const FormatSpec& spec) const;
  std::string_view NativeTypeName() const;

 private:
  explicit Val(Kind k) : kind_(k) {}
  static Val TextRef(Kind k, std::string_view s) {
    Val v(k);
    v.u_.s = {s.data(), s.size()};
    return v;
  }
  static Val TextOwned(Kind k, std::string s);
  void ForEachImpl(void* ctx, bool (*fn)(void*, const Val&, const Val&)) const;

  Kind kind_ = Kind::kNull;
  union U {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    Nanos ns;
    struct {
      const char* p;
      size_t n;
    } s;
    struct {
      const void* p;
      const NativeOps* ops;
    } nat;
  } u_{};
  std::shared_ptr<const Obj> obj_;
};

// CEL equality across kinds: numbers compare by value, other kinds must match, lists and maps
// compare deeply. An error operand yields that error.
Val Equal(const Val& a, const Val& b);
// Like Equal for non-error operands; errors compare unequal.
bool Equals(const Val& a, const Val& b);
// Ordering: -1, 0, 1, or an error value for kinds without an order between them (NaN compares
// neither smaller nor greater: the result is 2).
Val Compare(const Val& a, const Val& b);

// Map key lookup helper usable by native maps: the key as text when it is a string.
inline bool KeyText(const Val& key, std::string_view* out) {
  if (key.kind() != Kind::kString) return false;
  *out = key.AsText();
  return true;
}

}  // namespace fq::expr::cel
