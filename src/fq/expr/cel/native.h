// Reads fq::Value data in place as CEL values: texts, lists and maps are borrowed, never
// copied, so an item's data map costs nothing to hand to an expression.
#pragma once

#include <string_view>

#include "fq/base/value.h"
#include "fq/expr/cel/env.h"
#include "fq/expr/cel/value.h"

namespace fq::expr::cel {

// The CEL view of `v`; it borrows from `v`, which must outlive it. Records (objects) are
// converted through their plain form and owned by the result.
Val FromValue(const fq::Value& v);

// The CEL view of a map, borrowed as FromValue borrows a map value.
Val FromMap(const fq::ValueMap& m);

// The variables of one evaluation: the entries of a map (variable name to value), by
// reference.
class ValueActivation final : public Activation {
 public:
  explicit ValueActivation(const fq::ValueMap& vars) : vars_(&vars) {}
  bool Find(std::string_view name, Val* out) const override {
    const fq::Value* v = vars_->Find(name);
    if (v == nullptr) return false;
    *out = FromValue(*v);
    return true;
  }

 private:
  const fq::ValueMap* vars_;
};

// One variable bound by reference, without building a map ({"item": data}).
class SingleActivation final : public Activation {
 public:
  SingleActivation(std::string_view name, const fq::Value& value) : name_(name), value_(&value) {}
  bool Find(std::string_view name, Val* out) const override {
    if (name != name_) return false;
    *out = FromValue(*value_);
    return true;
  }

 private:
  std::string_view name_;
  const fq::Value* value_;
};

// One variable bound to a map by reference ({"item": data} without building either map).
class MapVarActivation final : public Activation {
 public:
  MapVarActivation(std::string_view name, const fq::ValueMap& map) : name_(name), map_(&map) {}
  bool Find(std::string_view name, Val* out) const override {
    if (name != name_) return false;
    *out = FromMap(*map_);
    return true;
  }

 private:
  std::string_view name_;
  const fq::ValueMap* map_;
};

}  // namespace fq::expr::cel
