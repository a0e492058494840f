// Reading figures out of a processor's health report in tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fq/base/component.h"

namespace fq::graph::processors::testing {

inline double HealthNum(const fq::Health& h, std::string_view key) {
  auto* v = h.Metrics.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->AsFloat64() ? *v->AsFloat64() : -1;
}

inline std::string HealthText(const fq::Health& h, std::string_view key) {
  auto* v = h.Metrics.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
}

}  // namespace fq::graph::processors::testing
