// What the S3-through-SQS input reads from outside: the notification JSON of an SQS message
// and the object keys it names, and an object's content by log type. The first byte picks the
// log type ("alb" and "cloudtrail" are gzip; any other is plain text).
#include <string>

#include "fq/codec/json.h"
#include "fq/ingest/cloud/s3_notification.h"
#include "harness.h"

namespace cloud = fq::ingest::cloud;

FQ_FUZZ_TARGET(s3_notification) {
  if (size < 1) return;
  static constexpr std::string_view kTypes[] = {"alb", "cloudtrail", "text"};
  std::string_view log_type = kTypes[data[0] % 3];
  std::string_view rest = fq::fuzz::Text(data + 1, size - 1);

  if (auto event = fq::codec::ParseJson(rest)) {
    for (const auto& record : cloud::S3NotificationRecords(*event)) {
      auto key = cloud::DecodeS3EventKey(record.raw_key);
      FQ_FUZZ_CHECK(!key || key->size() <= record.raw_key.size(), "a decoded key grew");
    }
  }
  auto key = cloud::DecodeS3EventKey(rest);
  FQ_FUZZ_CHECK(!key || key->size() <= rest.size(), "a decoded key grew");

  constexpr size_t kMaxInflated = 1 << 20;
  auto lines = cloud::S3ObjectLines("fuzz", log_type, rest, kMaxInflated);
  if (!lines) return;
  size_t total = 0;
  for (const auto& line : *lines) {
    FQ_FUZZ_CHECK(!line.empty(), "an object gave an empty line");
    if (log_type != "cloudtrail") {
      FQ_FUZZ_CHECK(line.find('\n') == std::string::npos, "a line holds a line feed");
    }
    total += line.size();
  }
  if (log_type == "text") FQ_FUZZ_CHECK(total <= rest.size(), "plain lines outgrew the object");
}
