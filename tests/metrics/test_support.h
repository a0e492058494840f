// A runtime view with a fixed tag.
#pragma once

#include <string>
#include <utility>

#include "fq/metrics/instruments.h"

namespace fq::metrics::testing {

class TagRuntime final : public GaugeRuntime {
 public:
  explicit TagRuntime(std::string tag) : tag_(std::move(tag)) {}
  std::string GetTag() const override { return tag_; }

 private:
  std::string tag_;
};

}  // namespace fq::metrics::testing
