/*
 * Turns what S3 and SQS deliver into plain strings: notification JSON into bucket and key records,
 * form-encoded keys into real ones, and object bytes into log lines. The tailer calls
 * S3NotificationRecords first, decodes each raw key it wants, downloads the object and passes the
 * content to S3ObjectLines, which inflates and parses according to the log type. Nothing is
 * remembered between calls. Input that does not read comes back as an error or as empty fields.
 */
#include "fq/ingest/cloud/s3_notification.h"

#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"

namespace fq::ingest::cloud {
namespace {

std::string Text(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  auto t = f != nullptr ? f->AsText() : std::nullopt;
  return t ? std::string(*t) : std::string();
}

// Gives a shared null for an absent member, so lookups chain through missing objects without a
// check at each step. The null is static because callers get a reference; otherwise the result
// points into `v` and must not outlive it.
const Value& Field(const Value& v, std::string_view key) {
  static const Value null;
  const Value* f = v.Find(key);
  return f != nullptr ? *f : null;
}

std::vector<std::string> SplitLines(std::string_view content) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty lines are dropped and the last line needs no newline: "a\n\nb\n" gives "a" and "b". A
  // "\r" before the newline stays in the line.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    if (end > start) out.emplace_back(content.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Compact JSON with "<", ">" and "&" escaped, as CloudTrail readers expect them.
std::string EscapeHtml(std::string json) {
  std::string out;
  out.reserve(json.size());
  // In JSON these three characters occur only inside strings, where the escape means the same
  // character, so replacing them over the whole text keeps the document's meaning.
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

Result<std::string> Inflate(std::string_view content, size_t max) {
  auto reader = codec::GzipReader::Open(content);
  if (!reader) return Errorf("failed to create gzip reader, err: %v", reader.error());
  auto all = reader->ReadAll(max);
  // S3SqsTailer::Receive searches for this wording to decide whether a message stays on the queue,
  // so changing the text changes what gets deleted.
  if (!all) return Errorf("failed to read gzip data, err: %v", all.error());
  return all;
}

}  // namespace

std::vector<S3NotificationRecord> S3NotificationRecords(const Value& event) {
  std::vector<S3NotificationRecord> out;
  const ValueList* list = Field(event, "Records").AsList();
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const Value& record : *list) {
    const Value& s3 = Field(record, "s3");
    // An entry lacking these members still yields a record; its empty source makes the tailer skip
    // it.
    out.push_back({.event_source = Text(record, "eventSource"),
                   .event_name = Text(record, "eventName"),
                   .bucket = Text(Field(s3, "bucket"), "name"),
                   .raw_key = Text(Field(s3, "object"), "key")});
  }
  return out;
}

Result<std::string> DecodeS3EventKey(std::string_view key) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two digits must follow: in "ab%4" the "%" is at 2, and 2 + 2 reaches the size 4, so it is
      // refused, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= key.size()) return Errorf("invalid URL escape %q", key.substr(i));
      const int hi = hex(key[i + 1]), lo = hex(key[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", key.substr(i, 3));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<std::string>> S3ObjectLines(std::string_view tailer, std::string_view log_type,
                                               std::string_view content,
                                               size_t max_inflated_bytes) {
  if (log_type == "alb") {
    auto text = Inflate(content, max_inflated_bytes);
    if (!text) {
      return Errorf("%s failed to decompress gzip data. Skipping, err: %v", tailer, text.error());
    }
    return SplitLines(*text);
  }
  if (log_type == "cloudtrail") {
    auto text = Inflate(content, max_inflated_bytes);
    if (!text) {
      return Errorf("%s failed to decompress gzip data. Skipping, err: %v", tailer, text.error());
    }
    auto doc = codec::ParseJson(*text);
    const Value* records = doc && doc->IsMap() ? doc->Find("Records") : nullptr;
    // An absent or null "Records" passes and yields no lines; other values that are not lists are
    // errors.
    if (!doc || !doc->IsMap() || (records != nullptr && !records->IsNull() && !records->AsList())) {
      return Errorf("%s failed to unmarshal CloudTrailEvent. Skipping, err: %v", tailer,
                    !doc            ? doc.error()
                    : !doc->IsMap() ? Error("the file is not a JSON object")
                                    : Error("Records is not a list"));
    }
    std::vector<std::string> lines;
    if (const ValueList* list = records != nullptr ? records->AsList() : nullptr) {
      // Every record was read from JSON just now (the parser refuses what it could not write
      // back), so writing it again cannot fail; the check stays for the writer's contract.
      for (const Value& r : *list) {
        auto json = codec::ToJson(r);
        if (!json) return Errorf("failed to marshal record of a CloudTrailEvent, err: %v", json.error());
        lines.push_back(EscapeHtml(std::move(*json)));
      }
    }
    return lines;
  }
  return SplitLines(content);
}

}  // namespace fq::ingest::cloud
