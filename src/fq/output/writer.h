// Byte sinks the payload strategies write to: a connection, a request body, a counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::output {

class Writer {
 public:
  virtual ~Writer() = default;
  // The count written; a failure may follow a partial write.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Result<void> Close() = 0;
};

// Passes bytes on and adds what the wrapped writer reports written, also on failure.
struct CountingWriter final : Writer {
  explicit CountingWriter(Writer& w) : writer(&w) {}
  Result<size_t> Write(std::string_view bytes) override {
    auto n = writer->Write(bytes);
    Count += n ? static_cast<int64_t>(*n) : 0;
    return n;
  }
  Writer* writer;
  int64_t Count = 0;
};

// An in-memory buffer that can stand where a closable writer is expected; Close does nothing.
struct CloserBuffer final : WriteCloser {
  Result<size_t> Write(std::string_view bytes) override {
    Buffer.append(bytes);
    return bytes.size();
  }
  Result<void> Close() override { return Ok(); }
  std::string Buffer;
};

}  // namespace fq::output
