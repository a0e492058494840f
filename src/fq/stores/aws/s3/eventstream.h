// The binary event stream of S3 Select answers: frames of a prelude (total length, headers
// length, prelude CRC-32), typed headers, a payload and a message CRC-32. Both checksums are
// verified; a damaged or truncated frame ends the stream with an error.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/net/http.h"

namespace fq::stores::aws::s3 {

struct EventMessage {
  // Header values of the string and byte-array kinds as text; the other kinds as decimal text.
  std::map<std::string, std::string> headers;
  std::string payload;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One frame in wire form (for fakes and tests).
std::string EncodeEventMessage(const EventMessage& message);

class EventStreamReader {
 public:
  // A frame larger than `max_message_bytes` is refused.
  explicit EventStreamReader(net::Body& body, size_t max_message_bytes = size_t{16} << 20)
      : body_(body), max_(max_message_bytes) {}

  // The next frame, none at the clean end of the stream, or an error naming what is damaged.
  Result<std::optional<EventMessage>> Next();

 private:
  // Reads exactly n bytes into out; false at a clean end before the first byte.
  Result<bool> ReadFull(char* out, size_t n, bool allow_eof);
  net::Body& body_;
  size_t max_;
};

}  // namespace fq::stores::aws::s3
