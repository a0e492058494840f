// What the S3-through-SQS input reads from outside: the JSON of an S3 event notification (the
// body of an SQS message), the form-encoded object keys it names, and the objects' content by
// log type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::ingest::cloud {

// One entry of a notification's "Records"; a field that is absent or not text is empty.
struct S3NotificationRecord {
  std::string event_source;  // "eventSource": "aws:s3" for the events the input reads
  std::string event_name;    // "eventName": "ObjectCreated:Put" ...
  std::string bucket;        // "s3"."bucket"."name"
  std::string raw_key;       // "s3"."object"."key", form-encoded
};

// The records of a decoded notification, in order; none when "Records" is not a list.
std::vector<S3NotificationRecord> S3NotificationRecords(const Value& event);

// Form-decodes an object key as S3 notifications carry it ("a+b%2Cc" is "a b,c").
Result<std::string> DecodeS3EventKey(std::string_view key);

// The lines of an object by log type; "<tailer> failed to decompress gzip data. Skipping, err:
// %v" and "<tailer> failed to unmarshal CloudTrailEvent. Skipping, err: %v" for objects that do
// not read.
Result<std::vector<std::string>> S3ObjectLines(std::string_view tailer, std::string_view log_type,
                                               std::string_view content, size_t max_inflated_bytes);

}  // namespace fq::ingest::cloud
