// Small helpers every stores test uses.
#pragma once

#include <string_view>

#include "fq/base/error.h"

namespace fq::stores::test {

// Whether the error's text holds `what`.
inline bool ErrorHas(const Error& e, std::string_view what) {
  return e.message().find(what) != std::string::npos;
}

}  // namespace fq::stores::test
