/*
 * Prepares single log messages for ingestion: one function picks the ingester a message goes to,
 * the other puts the current time into its JSON. The second runs a Compactor over the line, which
 * checks the whole text, writes it without the whitespace between tokens and records where the
 * top-level values lie in that output. The timestamp is then spliced in at those offsets, so the
 * other tokens keep their exact spelling and no document tree is built. An empty result from
 * either function means that the message is to be skipped.
 */
#include "fq/ingest/common.h"

#include <cstdint>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace fq::ingest {

// Gives the ingester registered for the detected source, or the caller's own with a null source
// when detection is not set up, or is optional and finds nothing. The result is empty only when
// detection is required and fails.
std::optional<DetectedRoute> ProcessLogWithSourceDetection(
    runtime::Logger& logger, std::shared_ptr<model::Ingester> ingester,
    model::SourceGenerator* generator, const model::Message& message,
    const model::SourceDef& source) {
  if (generator == nullptr || source.SourceDetection == nullptr) {
    return DetectedRoute{std::move(ingester), nullptr};
  }
  const auto& detection = *source.SourceDetection;
  auto registered = generator->RegisterIfNewSrc(
      std::span<const uint8_t>(message.Data.data(), message.Data.size()), detection,
      source.GroupName(), /*from_parent_source=*/false);
  // A successful call may still carry no ingester. That case and an error both fall through to the
  // Optional check, and the warnings below tell them apart.
  if (registered && registered->ingester) {
    return DetectedRoute{registered->ingester, std::move(registered->source)};
  }
  if (!detection.Optional) {
    if (registered) {
      logger.Warn("Skipping this log due to inability to fetch source information from this log");
    } else {
      logger.Warn("Obtained error whilst registering a new source, err: %v",
                  registered.error().message());
    }
    return std::nullopt;
  }
  return DetectedRoute{std::move(ingester), nullptr};
}

namespace {

// A validating JSON scanner that writes the document compacted, every token as written, and
// notes where the top-level members or elements sit in the output.
class Compactor {
 public:
  // Keeps only a view, so the text must outlive this object.
  explicit Compactor(std::string_view in) : in_(in) {}

  // The offsets hold until `out` is edited: a replacement of another length shifts what follows
  // it.
  struct Member {
    std::string key;     // decoded (objects only)
    size_t value_begin;  // in out
    size_t value_end;
  };

  // Meant for one call per object, since pos_, out and members are not reset. After an error `out`
  // holds only part of the document.
  Result<void> Run() {
    SkipSpace();
    if (auto r = ScanValue(0); !r) return r;
    SkipSpace();
    if (pos_ != in_.size()) return Fail("after top-level value");
    return Ok();
  }

  std::string out;
  char top = 0;  // '{', '[' or 0 for a scalar
  std::vector<Member> members;

 private:
  // Limits the recursion of ScanValue, which goes one call deeper for each level of nesting: depth
  // 10000 is accepted, 10001 is refused.
  static constexpr int kMaxDepth = 10000;

  // Describes the byte at pos_, so callers leave pos_ on the character they object to. At the end
  // of the text `where` is ignored.
  Error Fail(std::string_view where) const {
    if (pos_ >= in_.size()) return Errorf("unexpected end of JSON input");
    return Errorf("invalid character %q %s at offset %d", std::string(1, in_[pos_]), where, pos_);
  }
  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  // Splits the code point into groups of six bits behind a lead byte that marks the length: 0x20AC
  // becomes E2 82 AC.
  static void AppendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Moves pos_ only on success, so the caller can still report or resume from where it was.
  bool Hex4(uint32_t& v) {
    if (pos_ + 4 > in_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    pos_ += 4;
    return true;
  }
  // Copies the string token; `decoded`, when given, receives its value.
  Result<void> ScanString(std::string* decoded) {
    // Expects pos_ on the opening quote. The token is copied from there with its escapes
    // untouched; only `decoded` receives resolved characters.
    const size_t start = pos_++;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out.append(in_.substr(start, pos_ - start));
        return Ok();
      }
      // JSON requires control characters in strings to be escaped, so a raw newline or tab is
      // refused.
      if (c < 0x20) return Fail("in string literal");
      if (c != '\\') {
        if (decoded) *decoded += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= in_.size()) break;
      const char e = in_[pos_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return Fail("in \\u hexadecimal character escape");
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' &&
              in_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo = 0;
            if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // What follows is no low surrogate, so it is left for the main loop to read as an
              // escape of its own.
              pos_ = save;
            }
          }
          if (decoded) AppendUtf8(*decoded, cp);
          // The code point is already appended; going on to the end of the loop would add the zero
          // in `plain` as well.
          continue;
        }
        default:
          // pos_ has passed the character after the backslash; stepping back lets Fail name it.
          --pos_;
          return Fail("in string escape code");
      }
      if (decoded) *decoded += plain;
    }
    return std::unexpected(Errorf("unexpected end of JSON input"));
  }
  Result<void> ScanNumber() {
    const size_t start = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    if (Peek('-')) ++pos_;
    // Nothing but a fraction or exponent may follow a leading zero. For "01" the scan stops after
    // "0", and the caller then refuses the "1".
    if (Peek('0')) {
      ++pos_;
    } else if (digits() == 0) {
      return Fail("in numeric literal");
    }
    if (Peek('.')) {
      ++pos_;
      if (digits() == 0) return Fail("after decimal point in numeric literal");
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (digits() == 0) return Fail("in exponent of numeric literal");
    }
    // The number is copied as text and never converted, so long integers and forms such as 1.0
    // come out unchanged.
    out.append(in_.substr(start, pos_ - start));
    return Ok();
  }
  Result<void> ScanLiteral(std::string_view word) {
    // Near the end of the text substr returns what is left, so "tru" compares unequal without
    // reading past the end.
    if (in_.substr(pos_, word.size()) != word) return Fail("looking for beginning of value");
    pos_ += word.size();
    out.append(word);
    return Ok();
  }
  // Appends the one value that starts at pos_ and stops right behind it. Spaces before and after
  // are the caller's to skip, and what may follow is the caller's to check.
  Result<void> ScanValue(int depth) {
    if (depth > kMaxDepth) return std::unexpected(Errorf("exceeded max depth"));
    if (pos_ >= in_.size()) return std::unexpected(Errorf("unexpected end of JSON input"));
    const char c = in_[pos_];
    if (depth == 0 && (c == '{' || c == '[')) top = c;
    if (c == '{') {
      ++pos_;
      out += '{';
      SkipSpace();
      if (Peek('}')) {
        ++pos_;
        out += '}';
        return Ok();
      }
      for (;;) {
        SkipSpace();
        // Also reached after a comma, which is why a trailing comma as in {"a":1,} is an error.
        if (!Peek('"')) return Fail("looking for beginning of object key string");
        std::string key;
        if (auto r = ScanString(depth == 0 ? &key : nullptr); !r) return r;
        SkipSpace();
        if (!Peek(':')) return Fail("after object key");
        ++pos_;
        out += ':';
        SkipSpace();
        // Taken after the colon is written, so the range covers the value alone: {"a": 1} compacts
        // to {"a":1} with begin 5 and end 6.
        const size_t begin = out.size();
        if (auto r = ScanValue(depth + 1); !r) return r;
        if (depth == 0) members.push_back({std::move(key), begin, out.size()});
        SkipSpace();
        if (Peek(',')) {
          ++pos_;
          out += ',';
          continue;
        }
        if (Peek('}')) {
          ++pos_;
          out += '}';
          return Ok();
        }
        return Fail("after object key:value pair");
      }
    }
    if (c == '[') {
      ++pos_;
      out += '[';
      SkipSpace();
      if (Peek(']')) {
        ++pos_;
        out += ']';
        return Ok();
      }
      for (;;) {
        SkipSpace();
        const size_t begin = out.size();
        // After a comma a value must follow, so [1,] fails here on the bracket.
        if (auto r = ScanValue(depth + 1); !r) return r;
        if (depth == 0) members.push_back({std::string(), begin, out.size()});
        SkipSpace();
        if (Peek(',')) {
          ++pos_;
          out += ',';
          continue;
        }
        if (Peek(']')) {
          ++pos_;
          out += ']';
          return Ok();
        }
        return Fail("after array element");
      }
    }
    if (c == '"') return ScanString(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return ScanNumber();
    if (c == 't') return ScanLiteral("true");
    if (c == 'f') return ScanLiteral("false");
    if (c == 'n') return ScanLiteral("null");
    return Fail("looking for beginning of value");
  }

  std::string_view in_;
  size_t pos_ = 0;
};

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!ascii::IsSpace(c)) return false;
  }
  return true;
}

// A non-negative decimal index, as array positions are named.
std::optional<size_t> ParseIndex(std::string_view s) {
  // Six digits allow positions up to 999999. Leading zeros are accepted, so "007" is 7.
  if (s.empty() || s.size() > 6) return std::nullopt;  // bounds the null padding
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

}  // namespace

// Returns the compacted line with the time in seconds at `field`, which names a member of an
// object or a position in an array. A line that does not parse is passed on or dropped, as
// skip_on_failure says.
std::optional<std::string> AddIngestionTimestamp(runtime::Logger& logger, Clock& clock,
                                                 std::string_view field, std::string_view line,
                                                 bool skip_on_failure) {
  Compactor doc(line);
  if (auto parsed = doc.Run(); !parsed) {
    if (skip_on_failure) {
      logger.Debug(
          "Failed to parse JSON while trying to add ingestion time, since "
          "SkipIngestionTimeOnFailure is set tailer will process without adding ingest "
          "timestamp, err: %v",
          parsed.error());
      // The line goes on exactly as it came, since the compacted text is incomplete after an
      // error.
      return std::string(line);
    }
    logger.Error(
        "Failed to parse JSON while trying to add ingestion time and this log raw message will "
        "be skipped, err: %v",
        parsed.error());
    if (logger.TraceOn()) {
      logger.Trace("Failed to parse JSON while trying to add ingestion time, content: %s", line);
    }
    return std::nullopt;
  }
  // An empty or all-blank field name selects the default one.
  const std::string name(IsBlank(field) ? kIngestionTimestampField : field);
  const std::string secs = Sprintf(
      "%d",
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  // A reference to a member, so the returns below need std::move to hand the text over without
  // copying it.
  std::string& out = doc.out;
  if (doc.top == '{') {
    for (auto it = doc.members.rbegin(); it != doc.members.rend(); ++it) {
      if (it->key == name) {  // the last duplicate is the one readers keep
        // The value goes in as a bare number. Returning right after this one edit matters, because
        // the remaining offsets may no longer fit; earlier duplicates keep their values.
        out.replace(it->value_begin, it->value_end - it->value_begin, secs);
        return std::move(out);
      }
    }
    std::string member;
    codec::AppendJsonString(member, name);
    member += ':';
    member += secs;
    // The output ends in "}", so the member goes just before it. With field "t" and time
    // 1700000000, {} becomes {"t":1700000000} and {"a":1} becomes {"a":1,"t":1700000000}.
    out.insert(out.size() - 1, doc.members.empty() ? member : "," + member);
    return std::move(out);
  }
  if (doc.top == '[') {
    auto index = ParseIndex(name);
    // A name that is not a position leaves the array without a timestamp; it is still returned
    // compacted.
    if (!index) return std::move(out);
    if (*index < doc.members.size()) {
      auto& m = doc.members[*index];
      out.replace(m.value_begin, m.value_end - m.value_begin, secs);
      return std::move(out);
    }
    std::string tail;
    // Fills the gap up to the position with nulls: [1] with index 3 becomes [1,null,null,secs].
    // The comma is left out only before the first element of an empty array, so [] with index 1
    // becomes [null,secs].
    for (size_t i = doc.members.size(); i < *index; ++i) {
      if (!tail.empty() || !doc.members.empty()) tail += ',';
      tail += "null";
    }
    if (!tail.empty() || !doc.members.empty()) tail += ',';
    tail += secs;
    out.insert(out.size() - 1, tail);
    return std::move(out);
  }
  // A scalar has no place for a timestamp and is returned with only the surrounding whitespace
  // removed.
  return std::move(out);
}

}  // namespace fq::ingest
