// Static types of the CEL checker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fq::expr::cel {

// A static type as a tree: k selects the form and params holds the nested types, so a list of maps
// from string to int has one param, a map with two params of its own. The factory functions keep
// the number of params in step with k.
struct Type {
  enum class K : uint8_t {
    kDyn,
    kAny,  // google.protobuf.Any: assignable both ways, like dyn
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
    kParam,  // a type parameter of an overload signature
  };
  K k = K::kDyn;
  std::vector<Type> params;  // list: element; map: key, value
  std::string name;          // type parameters

  static Type Dyn() { return {K::kDyn, {}, {}}; }
  static Type Any() { return {K::kAny, {}, {}}; }
  static Type Null() { return {K::kNull, {}, {}}; }
  static Type Bool() { return {K::kBool, {}, {}}; }
  static Type Int() { return {K::kInt, {}, {}}; }
  static Type Uint() { return {K::kUint, {}, {}}; }
  static Type Double() { return {K::kDouble, {}, {}}; }
  static Type String() { return {K::kString, {}, {}}; }
  static Type Bytes() { return {K::kBytes, {}, {}}; }
  static Type TypeType() { return {K::kType, {}, {}}; }
  static Type Timestamp() { return {K::kTimestamp, {}, {}}; }
  static Type Duration() { return {K::kDuration, {}, {}}; }
  static Type Error() { return {K::kError, {}, {}}; }
  static Type List(Type elem) { return {K::kList, {std::move(elem)}, {}}; }
  static Type Map(Type key, Type value) {
    return {K::kMap, {std::move(key), std::move(value)}, {}};
  }
  static Type Param(std::string n) { return {K::kParam, {}, std::move(n)}; }

  // An error type counts as dynamic too, so code that lets dynamic operands through also lets an
  // already failed one through.
  bool IsDynLike() const { return k == K::kDyn || k == K::kAny || k == K::kError; }
  std::string Text() const;
  // Compares the whole tree, so a list of dyn and a list of int differ; no dynamic matching
  // happens here.
  bool operator==(const Type&) const = default;
};

}  // namespace fq::expr::cel
