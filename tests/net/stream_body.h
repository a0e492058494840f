// A request body read once from a string: no length given and no way to replay it, as a
// caller's stream would be.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "fq/net/http.h"

namespace fq::net::testing {

class StreamBody final : public Body {
 public:
  explicit StreamBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  Result<void> Close() override { return Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace fq::net::testing
