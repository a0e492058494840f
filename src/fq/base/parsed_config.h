// What a registry of types hands from a type's parse to the same type's create, and the
// signature reading its registration helpers use to learn a constructor's view and settings
// types.
//
//   auto parsed = ParsedConfig::Of(MaskSettings{...});   // in the type's parse
//   const MaskSettings* s = parsed.Find<MaskSettings>();  // in its create; null for another type
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace fq {

// A configuration validated into the settings record of one registered type: what the type's
// parse made, handed unchanged to the same type's create, which alone reads it back.
class ParsedConfig {
 public:
  ParsedConfig() = default;

  template <class T>
  static ParsedConfig Of(T value) {
    ParsedConfig parsed;
    parsed.value_ = std::make_shared<const T>(std::move(value));
    parsed.type_ = &kTypeTag<T>;
    return parsed;
  }

  // The record when it is a T, else null.
  template <class T>
  const T* Find() const {
    return type_ == &kTypeTag<T> ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  template <class T>
  static constexpr char kTypeTag = 0;  // one address per type

  std::shared_ptr<const void> value_;
  const void* type_ = nullptr;
};

// The return type and argument types of a function, a function pointer or a lambda.
namespace parsed_config_detail {
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
}  // namespace parsed_config_detail

template <class F>
using ReturnOf = typename parsed_config_detail::Signature<std::decay_t<F>>::Return;
template <class F, size_t N>
using ArgOf = std::remove_cvref_t<
    std::tuple_element_t<N, typename parsed_config_detail::Signature<std::decay_t<F>>::Args>>;

}  // namespace fq
