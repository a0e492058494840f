// The data of an event: any value, shared between deliveries without copying, with a text
// form for trace lines that never shows secret fields.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "fq/base/format.h"
#include "fq/codec/record.h"  // described records print with their secrets masked

namespace fq::model {

// How a payload of type T prints in the bus's trace line. Records described for the codecs
// print through their descriptor, which masks the fields flagged secret; specialize this for
// any other type whose text form would show a secret.
template <class T>
struct PayloadText {
  static void Format(std::string& out, const FormatSpec& spec, const T& v) {
    if constexpr (fmt_internal::Formattable<T>) {
      GoFormatter<T>::Format(out, spec, v);
    } else {
      (void)spec;
      (void)v;
      out.append("{...}");
    }
  }
};

class Payload {
 public:
  Payload() = default;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Payload>)
      Payload(T&& value)  // NOLINT(google-explicit-constructor): payloads are given as plain values
      : value_(std::make_shared<const Stored<T>>(std::forward<T>(value))),
        ops_(&OpsFor<Stored<T>>::kOps) {}

  // A payload that holds `value` itself rather than a copy of what it points to: As<T> gives
  // that very object, so a record kept elsewhere is handed out without copying it.
  template <class T>
  static Payload Shared(std::shared_ptr<const T> value) {
    Payload p;
    if (value) {
      p.value_ = std::move(value);
      p.ops_ = &OpsFor<T>::kOps;
    }
    return p;
  }

  bool empty() const { return value_ == nullptr; }

  // The value when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    if (ops_ == nullptr || *ops_->type != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }

  // The name of the held type as the runtime reports it ("" when empty).
  std::string_view TypeName() const { return ops_ ? ops_->type->name() : ""; }

  // "<nil>" when empty; otherwise the value's text, secret fields masked.
  void GoFormat(std::string& out, const FormatSpec& spec) const {
    if (ops_ == nullptr) {
      fmt_internal::FormatNil(out, spec);
    } else {
      ops_->format(out, spec, value_.get());
    }
  }

 private:
  struct Ops {
    const std::type_info* type;
    void (*format)(std::string&, const FormatSpec&, const void*);
  };
  // Text given as a literal or a character pointer is kept as a std::string.
  template <class T>
  using Stored = std::conditional_t<std::is_array_v<std::remove_cvref_t<T>> ||
                                        std::is_same_v<std::decay_t<T>, const char*> ||
                                        std::is_same_v<std::decay_t<T>, char*>,
                                    std::string, std::remove_cvref_t<T>>;

  template <class T>
  struct OpsFor {
    static constexpr Ops kOps = {
        &typeid(T),
        [](std::string& out, const FormatSpec& spec, const void* p) {
          PayloadText<T>::Format(out, spec, *static_cast<const T*>(p));
        },
    };
  };

  std::shared_ptr<const void> value_;
  const Ops* ops_ = nullptr;
};

}  // namespace fq::model
