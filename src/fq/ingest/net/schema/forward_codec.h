// The MessagePack side of the forward protocol: an incremental reader that tells a value cut
// short from a malformed one (so a stream can be read message by message), the decoding of a
// message in its three modes, and the handshake's digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/ingest/net/types.h"

namespace fq::ingest::net::forward {

// One MessagePack value; text, bin and extension data point into the buffer it was read from.
struct MpValue {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kStr, kBin, kArray, kMap, kExt };
  Kind kind = Kind::kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view bytes;
  int8_t ext_type = 0;
  std::vector<MpValue> items;  // an array's elements; a map's keys and values in turn

  bool IsText() const { return kind == Kind::kStr || kind == Kind::kBin; }
};

enum class ReadStatus { kOk, kNeedMore, kInvalid };

// Reads one value from data[pos...]; on kOk `pos` moves past it. Nesting is limited to 64
// levels, and a count no buffer of `max_bytes` could hold is invalid. On kNeedMore `want`
// (when given) is a size the data must reach before another attempt can get further.
ReadStatus ReadValue(std::string_view data, size_t& pos, MpValue& out, size_t max_bytes,
                     std::string& err, size_t* want = nullptr);

// Options of a message: "size" a capacity hint (at most 65536), "chunk" the ack wanted.
// "failed to convert size to int: %v" when "size" is not an integer.
Result<size_t> SizeHint(const ValueMap& options);

// The message a decoded array holds: Message ([tag, time, record, options?]), Forward
// ([tag, [[time, record]...], options?]) or PackedForward ([tag, packed entries as str or bin,
// options?], gzip-compressed when "compressed" is "gzip").
Result<FluentdForward> DecodeMessage(const MpValue& message, size_t max_bytes);

// The time of an entry in Unix nanoseconds: EventTime (extension 0 of seconds and nanoseconds)
// or integer seconds, alone or as [time, {metadata}] (the metadata left out); any other array
// is refused by name.
Result<int64_t> EventTime(const MpValue& v);

// A record's value as the agent keeps it (bin as text, so JSON shows its bytes).
Value ToValue(const MpValue& v);

// Lower-case hex SHA-512 of the parts joined.
std::string HexSha512(std::initializer_list<std::string_view> parts);

// "2024-03-02T10:20:31.500Z": milliseconds cut, not rounded.
std::string FormatTimestamp(int64_t unix_nanos);

}  // namespace fq::ingest::net::forward
