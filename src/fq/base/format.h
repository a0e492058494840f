// Go-style text formatting: Sprintf with the verbs %v %+v %#v %s %d %q %x %X %o %b %c %U
// %e %f %g %t %T %p %% and the flags, widths and precisions of the Go fmt package, so that
// message formats read in the code exactly as they print.
//
// Values are formatted through GoFormatter<T>. Built in: text, integers, floats, bool, char,
// fq::Error, std::chrono durations (duration text), nullptr/nullopt ("<nil>"), std::optional,
// pointers to formattable values, sequences ("[a b]"), maps ("map[k:v]" sorted by key) and
// pairs. A type can take part by
//   - a member `void GoFormat(std::string& out, const fq::FormatSpec& spec) const`
//     (and optionally `static std::string_view GoTypeName()`), or
//   - a member `std::string String() const` (used for %v %s %q %x %X, like Go's Stringer), or
//   - a specialization of fq::GoFormatter<T> (which may add
//     `static std::string_view DynamicTypeName(const T&)` when %T depends on the value).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fq/base/error.h"

namespace fq {

// One conversion of a format string: %[flags][width][.precision]verb.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+': sign always; %+v field names; %+q ASCII only
  bool minus = false;  // '-': pad on the right
  bool sharp = false;  // '#': alternate form; %#v Go-syntax form
  bool space = false;  // ' '
  bool zero = false;   // '0': pad numbers with leading zeros
  int width = -1;
  int precision = -1;
};

template <class T>
struct GoFormatter;  // specializations: static void Format(std::string&, const FormatSpec&, const T&)
                     //                  static std::string_view TypeName()

namespace fmt_internal {

// Writes "%!<verb>(<type>=<value %v>)" for a verb that the value's kind does not take.
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name,
             std::string_view value_text);

void FormatText(std::string& out, const FormatSpec& spec, std::string_view text,
                std::string_view type_name = "string");
void FormatBytes(std::string& out, const FormatSpec& spec, std::span<const uint8_t> bytes);
void FormatSigned(std::string& out, const FormatSpec& spec, int64_t v, std::string_view type_name);
void FormatUnsigned(std::string& out, const FormatSpec& spec, uint64_t v,
                    std::string_view type_name);
void FormatFloat(std::string& out, const FormatSpec& spec, double v, int bits,
                 std::string_view type_name);
void FormatBool(std::string& out, const FormatSpec& spec, bool v);
void FormatNil(std::string& out, const FormatSpec& spec);
void FormatDurationValue(std::string& out, const FormatSpec& spec, std::chrono::nanoseconds d);
// Pads `text` (already formatted) to spec.width, counting runes.
void Pad(std::string& out, const FormatSpec& spec, std::string_view text);

template <class T>
concept HasGoFormat = requires(const T& v, std::string& out, const FormatSpec& spec) {
  { v.GoFormat(out, spec) };
};
template <class T>
concept HasGoTypeName = requires {
  { T::GoTypeName() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Formattable = requires(std::string& out, const FormatSpec& spec, const T& v) {
  GoFormatter<T>::Format(out, spec, v);
};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept SequenceLike = std::ranges::input_range<T> && !MapLike<T> &&
                       !std::is_convertible_v<const T&, std::string_view>;

template <class T>
std::string_view TypeNameOf();

template <class T>
void FormatOne(std::string& out, const FormatSpec& spec, const T& v) {
  GoFormatter<T>::Format(out, spec, v);
}

// Formats a list: "[a b]" with the same verb and flags for each element.
template <class R>
void FormatSequence(std::string& out, const FormatSpec& spec, const R& range) {
  out.push_back('[');
  bool first = true;
  for (const auto& elem : range) {
    if (!first) out.push_back(' ');
    first = false;
    FormatOne(out, spec, elem);
  }
  out.push_back(']');
}

// Formats a map: "map[k:v k:v]" sorted by key.
template <class M>
void FormatMap(std::string& out, const FormatSpec& spec, const M& m) {
  using Entry = const typename M::value_type*;
  std::vector<Entry> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  if constexpr (!std::is_same_v<M, std::map<typename M::key_type, typename M::mapped_type>>) {
    std::sort(entries.begin(), entries.end(),
              [](Entry a, Entry b) { return a->first < b->first; });
  }
  out.append("map[");
  bool first = true;
  for (Entry e : entries) {
    if (!first) out.push_back(' ');
    first = false;
    FormatOne(out, spec, e->first);
    out.push_back(':');
    FormatOne(out, spec, e->second);
  }
  out.push_back(']');
}

}  // namespace fmt_internal

// ---- built-in formatters ---------------------------------------------------------------------

template <>
struct GoFormatter<std::string_view> {
  static void Format(std::string& out, const FormatSpec& spec, std::string_view v) {
    fmt_internal::FormatText(out, spec, v);
  }
  static std::string_view TypeName() { return "string"; }
};
template <>
struct GoFormatter<std::string> : GoFormatter<std::string_view> {};
template <>
struct GoFormatter<const char*> : GoFormatter<std::string_view> {
  static void Format(std::string& out, const FormatSpec& spec, const char* v) {
    fmt_internal::FormatText(out, spec, v == nullptr ? std::string_view() : std::string_view(v));
  }
};
template <>
struct GoFormatter<char*> : GoFormatter<const char*> {};
template <std::size_t N>
struct GoFormatter<char[N]> : GoFormatter<const char*> {};

template <>
struct GoFormatter<bool> {
  static void Format(std::string& out, const FormatSpec& spec, bool v) {
    fmt_internal::FormatBool(out, spec, v);
  }
  static std::string_view TypeName() { return "bool"; }
};

// C++ char prints as a rune (Go's %v of a rune is its number; text code passes strings).
template <>
struct GoFormatter<char> {
  static void Format(std::string& out, const FormatSpec& spec, char v) {
    fmt_internal::FormatSigned(out, spec, static_cast<int32_t>(v), "int32");
  }
  static std::string_view TypeName() { return "int32"; }
};

#define FQ_GO_INT_FORMATTER(T, NAME, FN)                                  \
  template <>                                                             \
  struct GoFormatter<T> {                                                 \
    static void Format(std::string& out, const FormatSpec& spec, T v) {   \
      fmt_internal::FN(out, spec, v, NAME);                               \
    }                                                                     \
    static std::string_view TypeName() { return NAME; }                   \
  };
FQ_GO_INT_FORMATTER(signed char, "int8", FormatSigned)
FQ_GO_INT_FORMATTER(short, "int16", FormatSigned)
FQ_GO_INT_FORMATTER(int, "int", FormatSigned)
FQ_GO_INT_FORMATTER(long, "int64", FormatSigned)
FQ_GO_INT_FORMATTER(long long, "int64", FormatSigned)
FQ_GO_INT_FORMATTER(unsigned char, "uint8", FormatUnsigned)
FQ_GO_INT_FORMATTER(unsigned short, "uint16", FormatUnsigned)
FQ_GO_INT_FORMATTER(unsigned int, "uint", FormatUnsigned)
FQ_GO_INT_FORMATTER(unsigned long, "uint64", FormatUnsigned)
FQ_GO_INT_FORMATTER(unsigned long long, "uint64", FormatUnsigned)
#undef FQ_GO_INT_FORMATTER

template <>
struct GoFormatter<double> {
  static void Format(std::string& out, const FormatSpec& spec, double v) {
    fmt_internal::FormatFloat(out, spec, v, 64, "float64");
  }
  static std::string_view TypeName() { return "float64"; }
};
template <>
struct GoFormatter<float> {
  static void Format(std::string& out, const FormatSpec& spec, float v) {
    fmt_internal::FormatFloat(out, spec, v, 32, "float32");
  }
  static std::string_view TypeName() { return "float32"; }
};

template <>
struct GoFormatter<std::nullptr_t> {
  static void Format(std::string& out, const FormatSpec& spec, std::nullptr_t) {
    fmt_internal::FormatNil(out, spec);
  }
  static std::string_view TypeName() { return "<nil>"; }
};
template <>
struct GoFormatter<std::nullopt_t> : GoFormatter<std::nullptr_t> {
  static void Format(std::string& out, const FormatSpec& spec, std::nullopt_t) {
    fmt_internal::FormatNil(out, spec);
  }
};

template <>
struct GoFormatter<Error> {
  static void Format(std::string& out, const FormatSpec& spec, const Error& e) {
    fmt_internal::FormatText(out, spec, e.message(), "*errors.errorString");
  }
  static std::string_view TypeName() { return "*errors.errorString"; }
};

// Durations print as duration text ("1m30s"); %d prints the nanoseconds, as Go does.
template <class Rep, class Period>
struct GoFormatter<std::chrono::duration<Rep, Period>> {
  static void Format(std::string& out, const FormatSpec& spec,
                     const std::chrono::duration<Rep, Period>& d) {
    fmt_internal::FormatDurationValue(
        out, spec, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  static std::string_view TypeName() { return "time.Duration"; }
};

template <class T>
struct GoFormatter<std::optional<T>> {
  static void Format(std::string& out, const FormatSpec& spec, const std::optional<T>& v) {
    if (v) {
      fmt_internal::FormatOne(out, spec, *v);
    } else {
      fmt_internal::FormatNil(out, spec);
    }
  }
  static std::string_view TypeName() { return fmt_internal::TypeNameOf<T>(); }
};

template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
struct GoFormatter<T*> {
  static void Format(std::string& out, const FormatSpec& spec, const T* v) {
    if (v == nullptr) {
      fmt_internal::FormatNil(out, spec);
    } else if constexpr (fmt_internal::Formattable<std::remove_cv_t<T>>) {
      fmt_internal::FormatOne(out, spec, *v);
    }
  }
  static std::string_view TypeName() { return fmt_internal::TypeNameOf<std::remove_cv_t<T>>(); }
};
template <class T>
struct GoFormatter<std::shared_ptr<T>> {
  static void Format(std::string& out, const FormatSpec& spec, const std::shared_ptr<T>& v) {
    GoFormatter<T*>::Format(out, spec, v.get());
  }
  static std::string_view TypeName() { return fmt_internal::TypeNameOf<std::remove_cv_t<T>>(); }
};
template <class T>
struct GoFormatter<std::unique_ptr<T>> {
  static void Format(std::string& out, const FormatSpec& spec, const std::unique_ptr<T>& v) {
    GoFormatter<T*>::Format(out, spec, v.get());
  }
  static std::string_view TypeName() { return fmt_internal::TypeNameOf<std::remove_cv_t<T>>(); }
};

template <class A, class B>
struct GoFormatter<std::pair<A, B>> {
  static void Format(std::string& out, const FormatSpec& spec, const std::pair<A, B>& p) {
    out.push_back('{');
    fmt_internal::FormatOne(out, spec, p.first);
    out.push_back(' ');
    fmt_internal::FormatOne(out, spec, p.second);
    out.push_back('}');
  }
  static std::string_view TypeName() { return "struct"; }
};

// Byte vectors print like Go's []byte: %v as numbers, %s and %q as text, %x as hex.
template <>
struct GoFormatter<std::vector<uint8_t>> {
  static void Format(std::string& out, const FormatSpec& spec, const std::vector<uint8_t>& v) {
    fmt_internal::FormatBytes(out, spec, v);
  }
  static std::string_view TypeName() { return "[]uint8"; }
};

template <class T>
  requires fmt_internal::HasGoFormat<T>
struct GoFormatter<T> {
  static void Format(std::string& out, const FormatSpec& spec, const T& v) { v.GoFormat(out, spec); }
  static std::string_view TypeName() {
    if constexpr (fmt_internal::HasGoTypeName<T>) {
      return T::GoTypeName();
    } else {
      return "struct";
    }
  }
};

template <class T>
  requires(fmt_internal::HasString<T> && !fmt_internal::HasGoFormat<T>)
struct GoFormatter<T> {
  static void Format(std::string& out, const FormatSpec& spec, const T& v) {
    switch (spec.verb) {
      case 'v':
      case 's':
      case 'q':
      case 'x':
      case 'X':
        fmt_internal::FormatText(out, spec, v.String(), TypeName());
        break;
      default:
        fmt_internal::BadVerb(out, spec, TypeName(), v.String());
    }
  }
  static std::string_view TypeName() {
    if constexpr (fmt_internal::HasGoTypeName<T>) {
      return T::GoTypeName();
    } else {
      return "struct";
    }
  }
};

template <class M>
  requires(fmt_internal::MapLike<M> && !fmt_internal::HasGoFormat<M> && !fmt_internal::HasString<M>)
struct GoFormatter<M> {
  static void Format(std::string& out, const FormatSpec& spec, const M& m) {
    fmt_internal::FormatMap(out, spec, m);
  }
  static std::string_view TypeName() { return "map"; }
};

template <class R>
  requires(fmt_internal::SequenceLike<R> && !fmt_internal::HasGoFormat<R> &&
           !fmt_internal::HasString<R> && !std::is_same_v<R, std::vector<uint8_t>>)
struct GoFormatter<R> {
  static void Format(std::string& out, const FormatSpec& spec, const R& r) {
    fmt_internal::FormatSequence(out, spec, r);
  }
  static std::string_view TypeName() {
    if constexpr (std::is_same_v<std::ranges::range_value_t<R>, std::string>) {
      return "[]string";
    } else {
      return "[]interface {}";
    }
  }
};

namespace fmt_internal {

template <class T>
std::string_view TypeNameOf() {
  if constexpr (requires { GoFormatter<T>::TypeName(); }) {
    return GoFormatter<T>::TypeName();
  } else {
    return "struct";
  }
}

// A type-erased argument: a pointer to the value and the functions that format it.
struct Arg {
  const void* value;
  void (*format)(std::string&, const FormatSpec&, const void*);
  std::string_view (*type_name)(const void*);
  const Error* error;  // set when the argument is an fq::Error (for %w)
  // Reads the value as an int for '*' widths; false when it is not an integer.
  bool (*as_int)(const void*, int&);
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.value = &v;
  a.format = [](std::string& out, const FormatSpec& spec, const void* p) {
    GoFormatter<U>::Format(out, spec, *static_cast<const U*>(p));
  };
  a.type_name = [](const void* p) -> std::string_view {
    if constexpr (requires(const U& u) { GoFormatter<U>::DynamicTypeName(u); }) {
      return GoFormatter<U>::DynamicTypeName(*static_cast<const U*>(p));
    } else {
      (void)p;
      return TypeNameOf<U>();
    }
  };
  if constexpr (std::is_same_v<U, Error>) {
    a.error = &v;
  } else {
    a.error = nullptr;
  }
  a.as_int = [](const void* p, int& out) {
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
      out = static_cast<int>(*static_cast<const U*>(p));
      return true;
    } else {
      (void)p;
      (void)out;
      return false;
    }
  };
  return a;
}

// Appends the formatted text to `out`. When `wrapped` is not null, the first %w argument that
// is an Error is stored there.
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args,
              const Error** wrapped = nullptr);
// Sprintf's and Errorf's bodies, compiled once rather than at every call's argument types.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

}  // namespace fmt_internal

// Sprintf("%s started", name) formats like Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmt_internal::SprintfArgs(format, {});
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    return fmt_internal::SprintfArgs(format, list);
  }
}

// Appends to `out` (no allocation when its capacity suffices).
template <class... Args>
void AppendF(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::FormatTo(out, format, {});
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::FormatTo(out, format, list);
  }
}

// The %v text of one value.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  GoFormatter<std::remove_cvref_t<T>>::Format(out, FormatSpec{}, v);
  return out;
}

// Go's fmt.Errorf: the formatted text; a %w argument (formatted like %v) becomes the cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmt_internal::ErrorfArgs(format, {});
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    return fmt_internal::ErrorfArgs(format, list);
  }
}

// Go's strconv.Quote: double-quoted with Go escapes.
std::string Quote(std::string_view text);
// Go's strconv.FormatFloat(v, 'g', -1, bits): the %v text of a float.
std::string FormatFloatShortest(double v, int bits = 64);

}  // namespace fq
