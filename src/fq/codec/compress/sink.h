// Where the compression streams, the Parquet writer and the Avro container writer put their
// bytes: a growable memory buffer or a file, behind one small interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::codec {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes every byte or fails; a failed write may have kept a prefix.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

// Appends to a string the caller owns (and may read, empty or swap between writes).
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Result<void> Write(std::string_view bytes) override {
    out_->append(bytes);
    return Ok();
  }
  std::string* buffer() const { return out_; }

 private:
  std::string* out_;
};

// Passes bytes on and counts what reached the wrapped sink.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink* next) : next_(next) {}
  Result<void> Write(std::string_view bytes) override {
    auto r = next_->Write(bytes);
    if (r) count_ += static_cast<int64_t>(bytes.size());
    return r;
  }
  int64_t count() const { return count_; }

 private:
  ByteSink* next_;
  int64_t count_ = 0;
};

}  // namespace fq::codec
