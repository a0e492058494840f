// A body that hands out fuzzer bytes in reads of a chosen size, so a reader meets every way a
// stream can be cut into reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "fq/net/http.h"

namespace fq::fuzz {

class ChunkedBody final : public net::Body {
 public:
  // Reads of at most `chunk` bytes (at least 1).
  ChunkedBody(std::string_view data, size_t chunk) : data_(data), chunk_(std::max<size_t>(chunk, 1)) {}
  Result<size_t> Read(std::span<char> out) override {
    if (closed_) return Error("read on a closed body");
    const size_t n = std::min({out.size(), chunk_, data_.size()});
    if (n > 0) std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::string_view data_;
  size_t chunk_;
  bool closed_ = false;
};

}  // namespace fq::fuzz
