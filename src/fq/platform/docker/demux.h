// The engine's multiplexed stream of a container's standard output and standard error: frames
// of an 8-byte header (stream kind 1 or 2, three zero bytes, the payload length as a 32-bit
// big-endian number) and the payload. The demultiplexer hands out payload bytes of both
// streams, at most one frame's worth per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::net {
class Body;
}  // namespace fq::net

namespace fq::platform::docker {

inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint32_t kMaxFramePayload = 65536;

// Marks an error that comes from the stream's framing (an unknown stream kind, a payload over
// kMaxFramePayload, a stream that ends inside a frame) rather than from reading it: reading
// further cannot mend it.
struct DemuxErrorDetail final : ErrorDetail {};
bool IsDemuxError(const Error& err);

// Used by one task at a time; the stream must outlive it.
class StdDemuxer {
 public:
  explicit StdDemuxer(net::Body& stream) : stream_(stream) {}
  // Payload bytes (at most out.size(), never more than the rest of the current frame); 0 at a
  // clean end of the stream. A framing error stays: every later read returns it again.
  Result<size_t> Read(std::span<char> out);

 private:
  Result<void> ReadHeader(bool& clean_end);

  net::Body& stream_;
  uint8_t header_[kFrameHeaderSize] = {};
  size_t header_have_ = 0;
  uint32_t left_ = 0;  // payload bytes of the current frame not yet handed out
  bool failed_ = false;
  Error failure_{""};
};

// Writes one frame (stream kind 1 or 2) of `payload`: for fakes and benchmarks.
void AppendFrame(std::string& out, uint8_t kind, std::string_view payload);

}  // namespace fq::platform::docker
