// Record descriptors: one declaration per record lists its fields (YAML key, JSON key, field
// name for validation paths, flags), and strict YAML decoding, YAML rendering, JSON, deep
// equality and masked printing work from it generically.
//
//   struct Logs { std::string level; bool secure_logging = false; };
//   const codec::Record<Logs>& DescribeRecord(const Logs*) {
//     static const auto r = codec::Record<Logs>("FQLogs")
//                               .Field("level", "Level", &Logs::level, codec::kAlwaysWrite)
//                               .Field("secure_logging", "SecureLogging", &Logs::secure_logging)
//                               .Done();
//     return r;
//   }
//
// DescribeRecord is found by argument-dependent lookup, so it lives in the record's namespace.
// Keys are omitted when empty unless flagged kAlwaysWrite. An inline field's keys sit at the
// level of the record that holds it; Done() aborts when two keys collide after inlining, so a
// faulty declaration stops the agent at start-up (see FQ_CHECK_RECORD).
//
// Field types: std::string, bool, integers, float/double, fq::Duration (duration text in
// YAML, integer nanoseconds in JSON), std::chrono::system_clock::time_point (RFC 3339),
// fq::Value (any shape), std::optional<T> (absent differs from zero), std::vector<T>,
// std::map<std::string, T>, codec::OrderedMap<T> (document order), described records, and any
// type with a codec::TextCodec<T> (unit texts such as data sizes).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "fq/codec/node.h"
#include "fq/codec/yaml.h"

namespace fq::codec {

enum FieldFlag : uint32_t {
  kOptional = 1u << 0,       // informational: the member is a std::optional
  kOmitEmpty = 1u << 1,      // the default; spelled out where a declaration wants to say so
  kAlwaysWrite = 1u << 2,    // written even when empty
  kNullWhenEmpty = 1u << 3,  // JSON: an empty list, map or absent optional is written as null
  kInline = 1u << 4,         // set by Inline()
  kSecret = 1u << 5,         // printed as "********"
  kYamlOnly = 1u << 6,       // no JSON form
  kJsonOnly = 1u << 7,       // no YAML form (neither decoded nor written)
  kNeverWrite = 1u << 8,     // decoded but never written
};

enum class Format : uint8_t { kYaml, kJson };

inline constexpr std::string_view kMask = "********";

// A mapping that keeps document order (for keys whose order matters to the user).
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> entries;
  bool empty() const { return entries.empty(); }
  bool operator==(const OrderedMap&) const = default;
};

// Text forms of unit types: specialize with
//   static Result<T> Parse(std::string_view);  static std::string Format(const T&);
//   static bool IsZero(const T&);
template <class T>
struct TextCodec;
// Data sizes are unit text ("16MiB", "256 KB"); a bare number is an error.
template <>
struct TextCodec<Size> {
  static Result<Size> Parse(std::string_view text) { return ParseDataSize(text); }
  static std::string Format(const Size& v) { return v.String(); }
  static bool IsZero(const Size& v) { return v.Bytes() == 0; }
};

template <class T>
concept HasTextCodec = requires(std::string_view s, const T& v) {
  { TextCodec<T>::Parse(s) } -> std::same_as<Result<T>>;
  { TextCodec<T>::Format(v) } -> std::convertible_to<std::string>;
  { TextCodec<T>::IsZero(v) } -> std::convertible_to<bool>;
};

// Collects decoding errors with the line and the field path.
class DecodeContext {
 public:
  explicit DecodeContext(Format format) : format_(format) {}
  Format format() const { return format_; }
  bool strict() const { return format_ == Format::kYaml; }

  // A failure at `line` (0: none); `readable` is how a person reads it, without the line
  // ("nodes[0].interval: ..."), the message itself when empty.
  void Fail(int line, std::string message, std::string readable = {});
  void Mismatch(const Node& node, std::string_view want);
  // A key not declared at this level; `known` are the keys that are, for a "did you mean".
  void UnknownKey(int line, std::string_view key, std::string_view type_name,
                  const std::vector<std::string>& known);
  // `part` names the field in the record ("Port"), `key` as the document writes it ("port");
  // an inline record's fields sit at its holder's level, so it pushes no key.
  void Push(std::string_view part, std::string_view key = {}) {
    path_.push_back({std::string(part), std::string(key)});
  }
  // Inside a secret field a mismatch names the value's kind, never its text.
  void EnterSecret() { ++secret_depth_; }
  void LeaveSecret() { --secret_depth_; }
  void PushIndex(size_t i) {
    std::string part = Sprintf("[%d]", i);
    path_.push_back({part, part});
  }
  void Pop() { path_.pop_back(); }
  // The value as a message may show it: quoted, or only its kind inside a secret field.
  std::string Shown(const Node& node) const;
  // "Nodes[0].Port"
  std::string Path() const;
  // "nodes[0].port": the place in the document's own keys.
  std::string DocumentPath() const;

  bool ok() const { return errors_.empty(); }
  // One error holding every problem, in document order; its detail (fq::Problems) has the
  // readable lines ("line 5: nodes[0].port: 'syslog' is not a number").
  Error ToError() const;

 private:
  struct Part {
    std::string name;
    std::string key;
  };
  Format format_;
  int secret_depth_ = 0;
  std::vector<Part> path_;
  std::vector<std::string> errors_;
  std::vector<std::string> readable_;
};

template <class T>
struct FieldTraits;  // specializations below: Decode, Encode, IsEmpty, Equal, Print, kKind

class RecordBase;

// What a field holds, for operations that walk records known only at run time (flattening,
// conversion to and from dynamic values).
enum class FieldKind : uint8_t {
  kSigned,
  kUnsigned,
  kFloat,
  kBool,
  kText,
  kRecord,     // a described record
  kList,       // std::vector
  kMap,        // std::map, OrderedMap
  kReference,  // std::optional: holds something or nothing
  kAny,        // fq::Value
  kOther,      // durations, times, unit texts
};

template <class T>
concept Described = requires(const T* p) {
  { DescribeRecord(p) } -> std::convertible_to<const RecordBase&>;
};

// The type-erased part of a descriptor.
class RecordBase {
 public:
  struct FieldInfo {
    std::string yaml_key;
    std::string json_key;
    std::string name;
    uint32_t flags = 0;
    // The key as the JSON writer writes it, quotes and colon included (set at Done()).
    std::string json_key_token;
    // record -> member: the member pointer kept as its bytes beside a plain function, so that
    // reaching a member costs one direct call.
    struct MemberAccess {
      void* (*fn)(void* record, const unsigned char* member) = nullptr;
      alignas(8) unsigned char member[16] = {};
      void* operator()(void* record) const { return fn(record, member); }
    };
    MemberAccess access;
    bool (*decode)(const Node&, void*, DecodeContext&) = nullptr;
    Result<Node> (*encode)(const void*, Format) = nullptr;
    bool (*is_empty)(const void*) = nullptr;
    bool (*equal)(const void*, const void*) = nullptr;
    void (*print)(std::string&, const FormatSpec&, const void*) = nullptr;
    const RecordBase* (*inline_record)() = nullptr;
    FieldKind kind = FieldKind::kOther;
    std::string_view kind_name;  // Go's kind name for messages: "int64", "bool", "slice" ...
    size_t width = 0;            // the member's in-memory size
    Value (*get)(const void*) = nullptr;
    // Stores v converted to the member's type; false (member unchanged) when it does not convert.
    bool (*set)(void*, const Value&) = nullptr;
    const RecordBase* (*record)() = nullptr;  // the descriptor of a nested record
    // The descriptor of the record an optional or a list holds (for walking a document's keys).
    const RecordBase* (*element_record)() = nullptr;
    // What an optional holds.
    FieldKind element_kind = FieldKind::kOther;
    // What a value of kind kOther is, in words: "duration", "size", "time" (of an optional's
    // value too).
    std::string_view other_kind;
    // Writes the member as JSON straight into a writer (no document tree in between).
    void (*write_json)(JsonWriter&, const void*) = nullptr;

    bool WrittenIn(Format f) const {
      if (flags & kNeverWrite) return false;
      return f == Format::kYaml ? !(flags & kJsonOnly) && !yaml_key.empty()
                                : !(flags & kYamlOnly) && !json_key.empty();
    }
    bool ReadIn(Format f) const {
      return f == Format::kYaml ? !(flags & kJsonOnly) && !yaml_key.empty()
                                : !(flags & kYamlOnly) && !json_key.empty();
    }
  };

  // The flattened key tables point into fields_, so a descriptor moves but never copies.
  RecordBase(const RecordBase&) = delete;
  RecordBase& operator=(const RecordBase&) = delete;
  RecordBase(RecordBase&&) = default;
  RecordBase& operator=(RecordBase&&) = default;
  virtual ~RecordBase() = default;

  std::string_view type_name() const { return type_name_; }
  size_t record_size() const { return record_size_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }

  bool Decode(const Node& node, void* record, DecodeContext& ctx) const;
  Result<Node> Encode(const void* record, Format format) const;
  // The JSON form that Encode gives, written straight into `w`; an encoding error is recorded
  // in the writer (JsonWriter::error()).
  void WriteJson(JsonWriter& w, const void* record) const;
  bool IsEmpty(const void* record) const;
  bool Equal(const void* a, const void* b) const;
  // Go's %v ("{a b}") and %+v ("{Name:a Other:b}") with secrets masked.
  void Print(std::string& out, const FormatSpec& spec, const void* record) const;

 protected:
  explicit RecordBase(std::string type_name) : type_name_(std::move(type_name)) {}
  // Appends a field with its keys and flags; the caller sets how it is reached and handled.
  FieldInfo& AddField(std::string_view yaml_key, std::string_view json_key, std::string_view name,
                      uint32_t flags);
  // Flattens inline fields and checks that no two keys collide; aborts when they do.
  void Finalize();

  struct FlatField {
    const FieldInfo* field;
    std::vector<const FieldInfo*> chain;  // inline fields leading to it
  };
  const FlatField* Lookup(std::string_view key, Format format) const;

  std::string type_name_;
  size_t record_size_ = 0;
  std::vector<FieldInfo> fields_;
  std::map<std::string, FlatField, std::less<>> yaml_keys_;
  std::map<std::string, FlatField, std::less<>> json_keys_;
  bool finalized_ = false;
};

// ---- run-time reflection of members -----------------------------------------------------------

namespace record_internal {
// What a value of kind kOther is, in words.
template <class T>
constexpr std::string_view OtherKind() {
  if constexpr (std::is_same_v<T, Duration>) return "duration";
  if constexpr (std::is_same_v<T, Size>) return "size";
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) return "time";
  return "";
}
// The described record an optional or a list holds.
template <class T>
struct HeldRecord : std::false_type {};
template <Described T>
struct HeldRecord<std::optional<T>> : std::true_type {
  static const RecordBase* Descriptor() { return &DescribeRecord(static_cast<const T*>(nullptr)); }
};
template <Described T>
struct HeldRecord<std::vector<T>> : std::true_type {
  static const RecordBase* Descriptor() { return &DescribeRecord(static_cast<const T*>(nullptr)); }
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsMap<OrderedMap<T>> : std::true_type {};

template <class M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, bool>)
    return FieldKind::kBool;
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>)
    return FieldKind::kSigned;
  else if constexpr (std::is_integral_v<M>)
    return FieldKind::kUnsigned;
  else if constexpr (std::is_floating_point_v<M>)
    return FieldKind::kFloat;
  else if constexpr (std::is_same_v<M, std::string>)
    return FieldKind::kText;
  else if constexpr (std::is_same_v<M, Value>)
    return FieldKind::kAny;
  else if constexpr (IsOptional<M>::value || IsShared<M>::value)
    return FieldKind::kReference;
  else if constexpr (IsVector<M>::value)
    return FieldKind::kList;
  else if constexpr (IsMap<M>::value)
    return FieldKind::kMap;
  else if constexpr (Described<M> && !HasTextCodec<M>)
    return FieldKind::kRecord;
  else
    return FieldKind::kOther;
}

template <class M>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<M, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<M>) {
    constexpr std::string_view s[] = {"int8", "int16", "int32", "int64"};
    constexpr std::string_view u[] = {"uint8", "uint16", "uint32", "uint64"};
    constexpr size_t i = sizeof(M) == 1 ? 0 : sizeof(M) == 2 ? 1 : sizeof(M) == 4 ? 2 : 3;
    return std::is_signed_v<M> ? s[i] : u[i];
  } else if constexpr (std::is_floating_point_v<M>)
    return sizeof(M) == 4 ? "float32" : "float64";
  else if constexpr (std::is_same_v<M, std::string>)
    return "string";
  else if constexpr (std::is_same_v<M, Duration>)
    return "int64";
  else if constexpr (std::is_same_v<M, Value>)
    return "interface";
  else if constexpr (IsOptional<M>::value || IsShared<M>::value)
    return "ptr";
  else if constexpr (IsVector<M>::value)
    return "slice";
  else if constexpr (IsMap<M>::value)
    return "map";
  else
    return "struct";
}

// A described record as a map keyed by JSON key names (declared names where a field has none).
Value RecordToValue(const RecordBase& d, const void* record);

template <class M>
Value ToValue(const M& v) {
  if constexpr (std::is_same_v<M, bool> || std::is_floating_point_v<M> ||
                std::is_same_v<M, std::string> || std::is_same_v<M, Value>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    if constexpr (sizeof(M) == 1)
      return Value::Int8(v);
    else if constexpr (sizeof(M) == 2)
      return Value::Int16(v);
    else if constexpr (sizeof(M) == 4)
      return Value::Int32(v);
    else
      return Value::Int64(v);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (sizeof(M) == 1)
      return Value::Uint8(v);
    else if constexpr (sizeof(M) == 2)
      return Value::Uint16(v);
    else if constexpr (sizeof(M) == 4)
      return Value::Uint32(v);
    else
      return Value::Uint64(v);
  } else if constexpr (std::is_same_v<M, Duration>) {
    return Value::Int64(v.count());
  } else if constexpr (std::is_same_v<M, std::chrono::system_clock::time_point>) {
    return Value(FormatTime(v));
  } else if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (IsVector<M>::value) {
    ValueList out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(ToValue(e));
    return Value(std::move(out));
  } else if constexpr (IsMap<M>::value) {
    ValueMap out;
    if constexpr (requires { v.entries; }) {
      for (const auto& [k, e] : v.entries) out.Set(k, ToValue(e));
    } else {
      for (const auto& [k, e] : v) out.Set(k, ToValue(e));
    }
    return Value(std::move(out));
  } else if constexpr (HasTextCodec<M>) {
    return Value(TextCodec<M>::Format(v));
  } else if constexpr (Described<M>) {
    return RecordToValue(DescribeRecord(static_cast<const M*>(nullptr)), &v);
  } else {
    return Value();
  }
}

// Numbers convert into any numeric member (the fraction dropped toward zero); a number that
// does not fit is refused rather than wrapped.
template <class I>
bool NumberInto(I& out, const Value& v) {
  if (auto f = v.WidenFloat()) {
    if constexpr (std::is_integral_v<I>) {
      double t = std::trunc(*f);
      // 2^digits is exact as a double, unlike max() of the 64-bit types; NaN fails both.
      if (!(t >= static_cast<double>(std::numeric_limits<I>::min()) &&
            t < std::ldexp(1.0, std::numeric_limits<I>::digits))) {
        return false;
      }
      out = static_cast<I>(t);
    } else {
      out = static_cast<I>(*f);
    }
    return true;
  }
  if (auto s = v.WidenSigned()) {
    if constexpr (std::is_integral_v<I>) {
      if (!std::in_range<I>(*s)) return false;
    }
    out = static_cast<I>(*s);
    return true;
  }
  if (auto u = v.WidenUnsigned()) {
    if constexpr (std::is_integral_v<I>) {
      if (!std::in_range<I>(*u)) return false;
    }
    out = static_cast<I>(*u);
    return true;
  }
  return false;
}

template <class M>
bool FromValue(M& out, const Value& v) {
  if constexpr (std::is_same_v<M, Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    auto b = v.AsBool();
    if (b) out = *b;
    return b.has_value();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return NumberInto(out, v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    auto t = v.AsText();
    if (!t) t = v.AsBytesView();
    if (t) out.assign(*t);
    return t.has_value();
  } else if constexpr (std::is_same_v<M, std::vector<uint8_t>>) {
    auto t = v.AsText();
    if (t) out.assign(t->begin(), t->end());
    return t.has_value();
  } else if constexpr (std::is_same_v<M, Duration>) {
    int64_t n = 0;
    if (!NumberInto(n, v)) return false;
    out = Duration(n);
    return true;
  } else if constexpr (IsOptional<M>::value) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    typename M::value_type inner{};
    if (!FromValue(inner, v)) return false;
    out = std::move(inner);
    return true;
  } else {
    return false;
  }
}
}  // namespace record_internal

namespace record_internal {
// The JSON of a member without a document tree for the common kinds; other kinds go through
// their encoder.
template <class M>
void WriteJsonOf(JsonWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<M>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<M, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<M, double> || std::is_same_v<M, float>) {
    w.Float(v, std::is_same_v<M, float> ? 32 : 64);
  } else if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    if (!v) {
      w.Null();
    } else {
      WriteJsonOf(w, *v);
    }
  } else if constexpr (IsVector<M>::value && !std::is_same_v<M, std::vector<uint8_t>>) {
    w.BeginArray();
    for (const auto& e : v) WriteJsonOf(w, e);
    w.EndArray();
  } else if constexpr (IsMap<M>::value) {
    w.BeginObject();
    if constexpr (requires { v.entries; }) {
      for (const auto& [k, e] : v.entries) {
        w.Key(k);
        WriteJsonOf(w, e);
      }
    } else {
      for (const auto& [k, e] : v) {
        w.Key(k);
        WriteJsonOf(w, e);
      }
    }
    w.EndObject();
  } else if constexpr (Described<M> && !HasTextCodec<M>) {
    DescribeRecord(static_cast<const M*>(nullptr)).WriteJson(w, &v);
  } else {
    auto node = FieldTraits<M>::Encode(v, Format::kJson);
    if (!node) {
      w.Fail(node.error());
      w.Null();
      return;
    }
    WriteJsonNode(w, *node);
  }
}

// The type-erased operations on a member of type M, shared by every field of that type (a
// field's descriptor points at them), so each member type's code is generated once.
template <class M>
struct FieldOps {
  static bool Decode(const Node& n, void* p, DecodeContext& ctx);
  static Result<Node> Encode(const void* p, Format format);
  static bool IsEmpty(const void* p);
  static bool Equal(const void* a, const void* b);
  static void Print(std::string& out, const FormatSpec& spec, const void* p);
  static Value Get(const void* p);
  static bool Set(void* p, const Value& v);
  static void WriteJson(JsonWriter& w, const void* p);
  static const RecordBase* Descriptor() requires Described<M>;
};
}  // namespace record_internal

template <class T>
class Record : public RecordBase {
 public:
  explicit Record(std::string type_name) : RecordBase(std::move(type_name)) {
    record_size_ = sizeof(T);
  }

  // A field whose YAML and JSON keys are the same.
  template <class M>
  Record&& Field(std::string_view key, std::string_view name, M T::*member, uint32_t flags = 0) && {
    return std::move(*this).Field(key, key, name, member, flags);
  }
  // Distinct keys; an empty key leaves the field out of that format.
  template <class M>
  Record&& Field(std::string_view yaml_key, std::string_view json_key, std::string_view name,
                 M T::*member, uint32_t flags = 0) && {
    FieldInfo& f = AddField(yaml_key, json_key, name, flags);
    static_assert(sizeof(member) <= sizeof(f.access.member));
    std::memcpy(f.access.member, &member, sizeof(member));
    f.access.fn = [](void* r, const unsigned char* bytes) -> void* {
      M T::*m;
      std::memcpy(&m, bytes, sizeof(m));
      return &(static_cast<T*>(r)->*m);
    };
    using Ops = record_internal::FieldOps<M>;
    f.decode = &Ops::Decode;
    f.encode = &Ops::Encode;
    f.is_empty = &Ops::IsEmpty;
    f.equal = &Ops::Equal;
    f.print = &Ops::Print;
    f.kind = record_internal::KindOf<M>();
    f.kind_name = record_internal::KindName<M>();
    f.width = sizeof(M);
    f.get = &Ops::Get;
    f.set = &Ops::Set;
    f.write_json = &Ops::WriteJson;
    if constexpr (Described<M>) f.record = &Ops::Descriptor;
    if constexpr (record_internal::HeldRecord<M>::value) {
      f.element_record = &record_internal::HeldRecord<M>::Descriptor;
    }
    if constexpr (record_internal::IsOptional<M>::value) {
      f.element_kind = record_internal::KindOf<typename M::value_type>();
      f.other_kind = record_internal::OtherKind<typename M::value_type>();
    } else {
      f.other_kind = record_internal::OtherKind<M>();
    }
    return std::move(*this);
  }
  // An embedded record whose keys sit at this record's level.
  template <Described M>
  Record&& Inline(std::string_view name, M T::*member, uint32_t flags = 0) && {
    std::move(*this).Field("", "", name, member, flags | kInline);
    fields_.back().inline_record = [] {
      return static_cast<const RecordBase*>(&DescribeRecord(static_cast<const M*>(nullptr)));
    };
    return std::move(*this);
  }
  // Ends the declaration: flattens inline fields and checks for colliding keys.
  Record Done() && {
    Finalize();
    return std::move(*this);
  }
};

// Builds the descriptor of T during static initialisation, so that a declaration with
// colliding keys stops the program at start-up rather than at first use. For test programs: the
// agent builds a descriptor at its first use, so that start-up touches only the records the
// configuration needs; each record's tests build its descriptor, and a collision stops them.
#define FQ_CHECK_RECORD(T)                                           \
  [[maybe_unused]] static const bool fq_record_checked_##T##_ = [] { \
    (void)DescribeRecord(static_cast<const T*>(nullptr));            \
    return true;                                                     \
  }()

template <Described T>
const RecordBase& DescriptorOf() {
  return DescribeRecord(static_cast<const T*>(nullptr));
}

// ---- entry points --------------------------------------------------------------------------

// Decodes a read YAML tree strictly into a record: unknown keys are errors with their line.
template <Described T>
Result<void> DecodeYamlNodeInto(const Node& node, T& out) {
  DecodeContext ctx(Format::kYaml);
  DescriptorOf<T>().Decode(node, &out, ctx);
  if (!ctx.ok()) return ctx.ToError();
  return Ok();
}
// Decodes YAML strictly into a record: unknown and repeated keys are errors with their line.
template <Described T>
Result<void> DecodeYamlInto(std::string_view text, T& out) {
  auto node = ParseYamlNode(text);
  if (!node) return node.error();
  return DecodeYamlNodeInto(*node, out);
}
template <Described T>
Result<T> DecodeYaml(std::string_view text) {
  T out{};
  if (auto r = DecodeYamlInto(text, out); !r) return r.error();
  return out;
}
// Renders YAML in declared order, empty keys left out.
template <Described T>
Result<std::string> RenderYaml(const T& record) {
  auto node = DescriptorOf<T>().Encode(&record, Format::kYaml);
  if (!node) return node.error();
  return EmitYaml(*node);
}
// Decodes JSON into a record; keys the record does not declare are ignored.
template <Described T>
Result<T> DecodeJson(std::string_view text) {
  auto node = ParseJsonNode(text);
  if (!node) return node.error();
  T out{};
  DecodeContext ctx(Format::kJson);
  DescriptorOf<T>().Decode(*node, &out, ctx);
  if (!ctx.ok()) return ctx.ToError();
  return out;
}
// Writes a record as JSON in declared order with embedded records flattened.
template <Described T>
Result<std::string> EncodeJson(const T& record) {
  std::string out;
  {
    JsonWriter w(out);
    DescriptorOf<T>().WriteJson(w, &record);
    if (!w.ok()) return *w.error();
  }
  return out;
}
// Deep equality of two records field by field.
template <Described T>
bool RecordEqual(const T& a, const T& b) {
  return DescriptorOf<T>().Equal(&a, &b);
}

// ---- field traits --------------------------------------------------------------------------

namespace record_internal {
// %+v asks for field names; like Go, it puts no sign on the numbers inside.
inline FormatSpec ScalarSpec(const FormatSpec& spec) {
  FormatSpec s = spec;
  if (s.verb == 'v') s.plus = false;
  return s;
}
}  // namespace record_internal

template <>
struct FieldTraits<std::string> {
  static bool Decode(const Node& n, std::string& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    if (!n.IsScalar() || (ctx.format() == Format::kJson && n.style != Node::Style::kQuoted)) {
      ctx.Mismatch(n, "text");
      return false;
    }
    out = n.text;
    return true;
  }
  static Result<Node> Encode(const std::string& v, Format) { return Node::Text(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool Equal(const std::string& a, const std::string& b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, const std::string& v) {
    fmt_internal::FormatOne(out, record_internal::ScalarSpec(spec), v);
  }
};

template <>
struct FieldTraits<bool> {
  static bool Decode(const Node& n, bool& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    std::optional<bool> b;
    if (n.IsScalar() && n.style == Node::Style::kPlain && n.tag.empty()) b = ParseYamlBool(n.text);
    if (!b) {
      ctx.Mismatch(n, "bool");
      return false;
    }
    out = *b;
    return true;
  }
  static Result<Node> Encode(bool v, Format) { return Node::Token(v ? "true" : "false"); }
  static bool IsEmpty(bool v) { return !v; }
  static bool Equal(bool a, bool b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, bool v) {
    fmt_internal::FormatBool(out, record_internal::ScalarSpec(spec), v);
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct FieldTraits<I> {
  static bool Decode(const Node& n, I& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    const char* want = std::is_signed_v<I> ? "integer" : "unsigned integer";
    if (!n.IsScalar() || n.style != Node::Style::kPlain || !n.tag.empty()) {
      ctx.Mismatch(n, want);
      return false;
    }
    if constexpr (std::is_signed_v<I>) {
      auto v = ParseYamlInt(n.text);
      if (!v || *v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) {
        ctx.Mismatch(n, want);
        return false;
      }
      out = static_cast<I>(*v);
    } else {
      auto v = ParseYamlUint(n.text);
      if (!v || *v > std::numeric_limits<I>::max()) {
        ctx.Mismatch(n, want);
        return false;
      }
      out = static_cast<I>(*v);
    }
    return true;
  }
  static Result<Node> Encode(I v, Format) { return Node::Token(std::to_string(v)); }
  static bool IsEmpty(I v) { return v == 0; }
  static bool Equal(I a, I b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, I v) {
    fmt_internal::FormatOne(out, record_internal::ScalarSpec(spec), v);
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct FieldTraits<F> {
  static bool Decode(const Node& n, F& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    std::optional<double> v;
    if (n.IsScalar() && n.style == Node::Style::kPlain && n.tag.empty()) v = ParseYamlFloat(n.text);
    if (!v) {
      ctx.Mismatch(n, "number");
      return false;
    }
    out = static_cast<F>(*v);
    return true;
  }
  static Result<Node> Encode(F v, Format f) { return ValueToNode(Value(v), f == Format::kJson); }
  static bool IsEmpty(F v) { return v == 0; }
  static bool Equal(F a, F b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, F v) {
    fmt_internal::FormatOne(out, record_internal::ScalarSpec(spec), v);
  }
};

template <>
struct FieldTraits<Duration> {
  static bool Decode(const Node& n, Duration& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    if (!n.IsScalar()) {
      ctx.Mismatch(n, "duration");
      return false;
    }
    if (ctx.format() == Format::kJson) {
      auto v = n.style == Node::Style::kPlain ? ParseYamlInt(n.text) : std::nullopt;
      if (!v) {
        ctx.Mismatch(n, "duration (integer nanoseconds)");
        return false;
      }
      out = Duration(*v);
      return true;
    }
    auto d = ParseDuration(n.text);
    if (!d) {
      ctx.Fail(n.line, Sprintf("invalid duration for %s: %v", ctx.Path(), d.error()),
               Sprintf("%s: %s is not a duration (%v); write one such as 90s, 5m or 1h30m",
                       ctx.DocumentPath(), ctx.Shown(n), d.error()));
      return false;
    }
    out = *d;
    return true;
  }
  static Result<Node> Encode(Duration v, Format f) {
    if (f == Format::kJson) return Node::Token(std::to_string(v.count()));
    return Node::Text(FormatDuration(v));
  }
  static bool IsEmpty(Duration v) { return v.count() == 0; }
  static bool Equal(Duration a, Duration b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, Duration v) {
    fmt_internal::FormatOne(out, record_internal::ScalarSpec(spec), v);
  }
};

template <>
struct FieldTraits<std::chrono::system_clock::time_point> {
  using TP = std::chrono::system_clock::time_point;
  static bool Decode(const Node& n, TP& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    if (!n.IsScalar()) {
      ctx.Mismatch(n, "time");
      return false;
    }
    auto t = ParseTime(n.text);
    if (!t) {
      ctx.Fail(n.line, Sprintf("invalid time for %s: %v", ctx.Path(), t.error()),
               Sprintf("%s: %s is not a time (%v); write one such as 2024-03-01T12:00:00Z",
                       ctx.DocumentPath(), ctx.Shown(n), t.error()));
      return false;
    }
    out = *t;
    return true;
  }
  static Result<Node> Encode(TP v, Format) { return Node::Text(FormatTime(v)); }
  static bool IsEmpty(TP v) { return v.time_since_epoch().count() == 0; }
  static bool Equal(TP a, TP b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, TP v) {
    fmt_internal::FormatText(out, record_internal::ScalarSpec(spec), FormatTime(v), "time.Time");
  }
};

template <>
struct FieldTraits<Value> {
  static bool Decode(const Node& n, Value& out, DecodeContext& ctx) {
    auto v = ctx.format() == Format::kJson ? JsonNodeToValue(n) : YamlNodeToValue(n);
    if (!v) {
      ctx.Fail(n.line, Sprintf("%s: %v", ctx.Path(), v.error()),
               Sprintf("%s: %v", ctx.DocumentPath(), v.error()));
      return false;
    }
    out = std::move(*v);
    return true;
  }
  static Result<Node> Encode(const Value& v, Format f) {
    return ValueToNode(v, f == Format::kJson);
  }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static bool Equal(const Value& a, const Value& b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, const Value& v) {
    v.Format(out, spec);
  }
};

template <class T>
struct FieldTraits<std::optional<T>> {
  static bool Decode(const Node& n, std::optional<T>& out, DecodeContext& ctx) {
    if (n.IsNull()) {
      out.reset();
      return true;
    }
    T v{};
    if (!FieldTraits<T>::Decode(n, v, ctx)) return false;
    out = std::move(v);
    return true;
  }
  static Result<Node> Encode(const std::optional<T>& v, Format f) {
    if (!v) return Node::Null();
    return FieldTraits<T>::Encode(*v, f);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static bool Equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || FieldTraits<T>::Equal(*a, *b);
  }
  static void Print(std::string& out, const FormatSpec& spec, const std::optional<T>& v) {
    if (!v) {
      out.append("<nil>");
    } else {
      FieldTraits<T>::Print(out, spec, *v);
    }
  }
};

// Byte lists are Base64 text, as the backend's JSON carries them.
template <>
struct FieldTraits<std::vector<uint8_t>> {
  using B = std::vector<uint8_t>;
  static bool Decode(const Node& n, B& out, DecodeContext& ctx) {
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsScalar()) {
      ctx.Mismatch(n, "base64 text");
      return false;
    }
    auto bytes = DecodeBase64(n.text);
    if (!bytes) {
      ctx.Mismatch(n, "base64 text");
      return false;
    }
    out.assign(bytes->begin(), bytes->end());
    return true;
  }
  static Result<Node> Encode(const B& v, Format) {
    return Node::Text(
        EncodeBase64(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  }
  static bool IsEmpty(const B& v) { return v.empty(); }
  static bool Equal(const B& a, const B& b) { return a == b; }
  static void Print(std::string& out, const FormatSpec& spec, const B& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(' ');
      fmt_internal::FormatOne(out, record_internal::ScalarSpec(spec), v[i]);
    }
    out.push_back(']');
  }
};

// A shared reference: absent when null; decoding makes a new record, equality is deep.
template <class T>
struct FieldTraits<std::shared_ptr<T>> {
  using U = std::remove_const_t<T>;
  static bool Decode(const Node& n, std::shared_ptr<T>& out, DecodeContext& ctx) {
    if (n.IsNull()) {
      out.reset();
      return true;
    }
    auto v = std::make_shared<U>();
    if (!FieldTraits<U>::Decode(n, *v, ctx)) return false;
    out = std::move(v);
    return true;
  }
  static Result<Node> Encode(const std::shared_ptr<T>& v, Format f) {
    if (!v) return Node::Null();
    return FieldTraits<U>::Encode(*v, f);
  }
  static bool IsEmpty(const std::shared_ptr<T>& v) { return v == nullptr; }
  static bool Equal(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    if ((a == nullptr) != (b == nullptr)) return false;
    return a == nullptr || a == b || FieldTraits<U>::Equal(*a, *b);
  }
  static void Print(std::string& out, const FormatSpec& spec, const std::shared_ptr<T>& v) {
    if (!v) {
      out.append("<nil>");
    } else {
      FieldTraits<U>::Print(out, spec, *v);
    }
  }
};

template <class T>
struct FieldTraits<std::vector<T>> {
  static bool Decode(const Node& n, std::vector<T>& out, DecodeContext& ctx) {
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsSequence()) {
      ctx.Mismatch(n, "list");
      return false;
    }
    bool ok = true;
    out.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      ctx.PushIndex(i);
      T v{};
      ok = FieldTraits<T>::Decode(n.items[i], v, ctx) && ok;
      out.push_back(std::move(v));
      ctx.Pop();
    }
    return ok;
  }
  static Result<Node> Encode(const std::vector<T>& v, Format f) {
    Node n = Node::Sequence();
    for (const auto& e : v) {
      auto c = FieldTraits<T>::Encode(e, f);
      if (!c) return c.error();
      n.items.push_back(std::move(*c));
    }
    return n;
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static bool Equal(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!FieldTraits<T>::Equal(a[i], b[i])) return false;
    }
    return true;
  }
  static void Print(std::string& out, const FormatSpec& spec, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(' ');
      FieldTraits<T>::Print(out, spec, v[i]);
    }
    out.push_back(']');
  }
};

namespace record_internal {
template <class Entries, class T>
bool DecodeEntries(const Node& n, Entries& out, DecodeContext& ctx) {
  if (n.IsNull()) return true;
  if (!n.IsMapping()) {
    ctx.Mismatch(n, "map");
    return false;
  }
  bool ok = true;
  for (const auto& e : n.entries) {
    ctx.Push(Sprintf("[%s]", e.key), e.key);
    T v{};
    ok = FieldTraits<T>::Decode(e.value, v, ctx) && ok;
    if constexpr (requires { out.entries; }) {
      out.entries.emplace_back(e.key, std::move(v));
    } else {
      out.insert_or_assign(e.key, std::move(v));
    }
    ctx.Pop();
  }
  return ok;
}
template <class Range, class T>
Result<Node> EncodeEntries(const Range& r, Format f) {
  Node n = Node::Mapping();
  for (const auto& [k, v] : r) {
    auto c = FieldTraits<T>::Encode(v, f);
    if (!c) return c.error();
    n.Add(k, std::move(*c));
  }
  return n;
}
template <class Range, class T>
void PrintEntries(std::string& out, const FormatSpec& spec, const Range& r) {
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : r) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k);
    out.push_back(':');
    FieldTraits<T>::Print(out, spec, v);
  }
  out.push_back(']');
}
}  // namespace record_internal

template <class T>
struct FieldTraits<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static bool Decode(const Node& n, M& out, DecodeContext& ctx) {
    out.clear();
    return record_internal::DecodeEntries<M, T>(n, out, ctx);
  }
  static Result<Node> Encode(const M& v, Format f) {
    return record_internal::EncodeEntries<M, T>(v, f);
  }
  static bool IsEmpty(const M& v) { return v.empty(); }
  static bool Equal(const M& a, const M& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !FieldTraits<T>::Equal(ia->second, ib->second)) return false;
    }
    return true;
  }
  static void Print(std::string& out, const FormatSpec& spec, const M& v) {
    record_internal::PrintEntries<M, T>(out, spec, v);
  }
};

template <class T>
struct FieldTraits<OrderedMap<T>> {
  using M = OrderedMap<T>;
  static bool Decode(const Node& n, M& out, DecodeContext& ctx) {
    out.entries.clear();
    return record_internal::DecodeEntries<M, T>(n, out, ctx);
  }
  static Result<Node> Encode(const M& v, Format f) {
    return record_internal::EncodeEntries<decltype(v.entries), T>(v.entries, f);
  }
  static bool IsEmpty(const M& v) { return v.entries.empty(); }
  static bool Equal(const M& a, const M& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
      if (a.entries[i].first != b.entries[i].first ||
          !FieldTraits<T>::Equal(a.entries[i].second, b.entries[i].second)) {
        return false;
      }
    }
    return true;
  }
  static void Print(std::string& out, const FormatSpec& spec, const M& v) {
    record_internal::PrintEntries<decltype(v.entries), T>(out, spec, v.entries);
  }
};

template <class T>
requires HasTextCodec<T>
struct FieldTraits<T> {
  static bool Decode(const Node& n, T& out, DecodeContext& ctx) {
    if (n.IsNull()) return true;
    if (!n.IsScalar()) {
      ctx.Mismatch(n, "text");
      return false;
    }
    auto v = TextCodec<T>::Parse(n.text);
    if (!v) {
      ctx.Fail(n.line, Sprintf("invalid value for %s: %v", ctx.Path(), v.error()),
               Sprintf("%s: %s: %v", ctx.DocumentPath(), ctx.Shown(n), v.error()));
      return false;
    }
    out = std::move(*v);
    return true;
  }
  static Result<Node> Encode(const T& v, Format) { return Node::Text(TextCodec<T>::Format(v)); }
  static bool IsEmpty(const T& v) { return TextCodec<T>::IsZero(v); }
  static bool Equal(const T& a, const T& b) {
    return TextCodec<T>::Format(a) == TextCodec<T>::Format(b);
  }
  static void Print(std::string& out, const FormatSpec& spec, const T& v) {
    fmt_internal::FormatText(out, record_internal::ScalarSpec(spec), TextCodec<T>::Format(v));
  }
};

template <class T>
requires(Described<T> && !HasTextCodec<T>) struct FieldTraits<T> {
  static bool Decode(const Node& n, T& out, DecodeContext& ctx) {
    return DescriptorOf<T>().Decode(n, &out, ctx);
  }
  static Result<Node> Encode(const T& v, Format f) { return DescriptorOf<T>().Encode(&v, f); }
  static bool IsEmpty(const T& v) { return DescriptorOf<T>().IsEmpty(&v); }
  static bool Equal(const T& a, const T& b) { return DescriptorOf<T>().Equal(&a, &b); }
  static void Print(std::string& out, const FormatSpec& spec, const T& v) {
    DescriptorOf<T>().Print(out, spec, &v);
  }
};

namespace record_internal {
template <class M>
bool FieldOps<M>::Decode(const Node& n, void* p, DecodeContext& ctx) {
  return FieldTraits<M>::Decode(n, *static_cast<M*>(p), ctx);
}
template <class M>
Result<Node> FieldOps<M>::Encode(const void* p, Format format) {
  return FieldTraits<M>::Encode(*static_cast<const M*>(p), format);
}
template <class M>
bool FieldOps<M>::IsEmpty(const void* p) {
  return FieldTraits<M>::IsEmpty(*static_cast<const M*>(p));
}
template <class M>
bool FieldOps<M>::Equal(const void* a, const void* b) {
  return FieldTraits<M>::Equal(*static_cast<const M*>(a), *static_cast<const M*>(b));
}
template <class M>
void FieldOps<M>::Print(std::string& out, const FormatSpec& spec, const void* p) {
  FieldTraits<M>::Print(out, spec, *static_cast<const M*>(p));
}
template <class M>
Value FieldOps<M>::Get(const void* p) {
  return ToValue(*static_cast<const M*>(p));
}
template <class M>
bool FieldOps<M>::Set(void* p, const Value& v) {
  return FromValue(*static_cast<M*>(p), v);
}
template <class M>
void FieldOps<M>::WriteJson(JsonWriter& w, const void* p) {
  WriteJsonOf<M>(w, *static_cast<const M*>(p));
}
template <class M>
const RecordBase* FieldOps<M>::Descriptor() requires Described<M> {
  return &DescribeRecord(static_cast<const M*>(nullptr));
}

// The member types most records use have their operations compiled once, in record.cpp.
extern template struct FieldOps<std::string>;
extern template struct FieldOps<bool>;
extern template struct FieldOps<int>;
extern template struct FieldOps<int64_t>;
extern template struct FieldOps<uint32_t>;
extern template struct FieldOps<uint64_t>;
extern template struct FieldOps<double>;
extern template struct FieldOps<Duration>;
extern template struct FieldOps<std::chrono::system_clock::time_point>;
extern template struct FieldOps<Value>;
extern template struct FieldOps<Size>;
extern template struct FieldOps<std::optional<std::string>>;
extern template struct FieldOps<std::optional<bool>>;
extern template struct FieldOps<std::optional<int64_t>>;
extern template struct FieldOps<std::optional<double>>;
extern template struct FieldOps<std::optional<Duration>>;
extern template struct FieldOps<std::optional<Size>>;
extern template struct FieldOps<std::vector<std::string>>;
extern template struct FieldOps<std::vector<uint8_t>>;
extern template struct FieldOps<std::map<std::string, std::string>>;
extern template struct FieldOps<std::map<std::string, Value>>;
extern template struct FieldOps<OrderedMap<std::string>>;
}  // namespace record_internal

}  // namespace fq::codec

namespace fq {
// Described records print like Go structs: %v "{a b}", %+v "{Name:a Other:b}", %#v
// "Type{Name:\"a\", Other:\"b\"}", secrets masked.
template <class T>
requires(codec::Described<T> && !fmt_internal::HasGoFormat<T> &&
         !fmt_internal::HasString<T>) struct GoFormatter<T> {
  static void Format(std::string& out, const FormatSpec& spec, const T& v) {
    codec::DescriptorOf<T>().Print(out, spec, &v);
  }
  static std::string_view TypeName() { return codec::DescriptorOf<T>().type_name(); }
};
}  // namespace fq
