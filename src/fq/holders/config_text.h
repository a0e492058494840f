// "%+v" text of the settings records, as the runtime holders log them.
#pragma once

#include <string>
#include <string_view>

#include "fq/base/format.h"
#include "fq/model/records.h"

namespace fq::holders::internal {

// Appends "Name:value" pairs inside braces, separated by spaces.
class StructText {
 public:
  explicit StructText(std::string& out) : out_(out) { out_.push_back('{'); }
  ~StructText() { out_.push_back('}'); }

  template <class T>
  StructText& Field(std::string_view name, const T& value) {
    Sep(name);
    Append(value);
    return *this;
  }

 private:
  void Sep(std::string_view name) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_.append(name).push_back(':');
  }
  template <class T>
  void Append(const T& value) {
    // "+" asks nested records for their field names; numbers keep their plain form.
    if constexpr (fmt_internal::HasGoFormat<T>) {
      AppendF(out_, "%+v", value);
    } else {
      AppendF(out_, "%v", value);
    }
  }
  template <class T>
  void Append(const std::optional<T>& value) {
    if (value) {
      Append(*value);
    } else if constexpr (fmt_internal::MapLike<T>) {
      out_.append("map[]");  // an absent map prints as an empty one
    } else {
      out_.append("<nil>");
    }
  }
  void Append(const model::CaptureFlushCustom& v);
  void Append(const model::DataPreferences& v);
  void Append(const model::SentimentWords& v);

  std::string& out_;
  bool first_ = true;
};

}  // namespace fq::holders::internal
