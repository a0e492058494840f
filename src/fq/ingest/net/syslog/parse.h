// Syslog messages: the RFC 5424 and RFC 3164 parsers, the one line a parsed message is
// rendered as, and the framing of a TCP stream (octet-counted frames or a token splitter).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/base/regex.h"

namespace fq::ingest::net::syslog {

// A time with the UTC offset it was written with. Kept as seconds since the Unix epoch and the
// nanoseconds into that second, which hold every year a message can name (0000-9999); a
// WallTime counts nanoseconds and ends in 2262.
struct ZonedTime {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;  // 0 to 999,999,999
  int offset_seconds = 0;

  ZonedTime() = default;
  ZonedTime(int64_t unix_seconds, int32_t nanos, int offset_seconds)
      : unix_seconds(unix_seconds), nanos(nanos), offset_seconds(offset_seconds) {}
  ZonedTime(WallTime t, int offset_seconds);
  bool operator==(const ZonedTime&) const = default;
};

// The parts of one message; what the parser could not fill stays absent. A message that
// does not parse whole keeps the parts read before the fault, with `error` set. `Text` is
// std::string for parts of their own, std::string_view for parts read in place.
template <class Text>
struct BasicParts {
  bool rfc5424 = false;
  std::optional<int> priority, facility, severity, version;
  std::optional<ZonedTime> timestamp;
  std::optional<Text> hostname;
  // RFC 5424
  std::optional<Text> app_name, proc_id, msg_id, structured_data, message;
  // RFC 3164
  std::optional<Text> tag, content;
  // Added by the receiver: the peer's "ip:port" and the TLS peer's verified name or "unknown".
  Text client;
  Text tls_peer;
  std::optional<std::string> error;
};
using Parts = BasicParts<std::string>;
// Views into the message text, valid while it is.
using PartsView = BasicParts<std::string_view>;

// RFC 5424 when the message begins with a priority in angle brackets followed directly by one
// version digit and a blank; RFC 3164 otherwise (a time without a zone is UTC, and without a
// year takes the year of `now`).
Parts Parse(std::string_view message, WallTime now);
// The same parts read in place, without a copy.
PartsView ParseInPlace(std::string_view message, WallTime now);

// "timestamp:... hostname:... ..." with a newline, in the form of the message's RFC; absent
// parts print as <nil>.
std::string Render(const Parts& parts);

// Render's line appended to `out`. Consecutive messages mostly carry the same time: the text
// of the last one is kept and written again.
class LineRenderer {
 public:
  void Append(const PartsView& parts, std::string& out);

 private:
  std::optional<ZonedTime> last_time_;
  std::string last_text_;
};

// A time as "2024-03-02 10:20:31.5 +0000 UTC": the fraction's trailing zeros cut, the offset,
// then the zone's name ("UTC" for a zero offset, else the offset again).
std::string FormatTime(const ZonedTime& t);

// Splits a stream into messages: the leftmost match of `pattern` ends a token that keeps the
// match's first byte (an unmatched rest at the end is dropped); without a pattern a newline
// ends a token (a carriage return before it is dropped) and a rest at the end is the last one.
class Splitter {
 public:
  Splitter() = default;
  explicit Splitter(RegexPtr pattern) : pattern_(std::move(pattern)) {}
  bool has_pattern() const { return pattern_ != nullptr; }
  // The length of the token at the front of `data` and how many bytes it consumes; nothing
  // when more bytes are needed (at the end: when nothing is left to emit).
  struct Token {
    size_t length;
    size_t consumed;
  };
  std::optional<Token> Next(std::string_view data, bool at_end) const;

 private:
  RegexPtr pattern_;
};

// One frame at the front of a TCP stream's unread bytes: octet-counted ("LEN SP MSG", LEN of at
// most kMaxLengthDigits digits) when they start with a digit, else the splitter's token.
inline constexpr size_t kMaxLengthDigits = 9;
struct Frame {
  enum class Status { kFrame, kNeedMore, kRefused };
  Status status = Status::kNeedMore;
  std::string_view message;  // kFrame: the message, inside the data
  size_t consumed = 0;       // kFrame: the bytes it takes from the front of the data
  std::string refusal;       // kRefused: why the stream cannot be read on
  bool over_limit = false;   // kRefused: for a message larger than `max_bytes`
};
// `at_end`: no more bytes come. kNeedMore also when nothing is left.
Frame NextFrame(std::string_view data, bool at_end, const Splitter& splitter, size_t max_bytes);

}  // namespace fq::ingest::net::syslog
