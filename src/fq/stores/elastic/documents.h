// The documents the agent keeps in Elasticsearch (log, metric, partial log update), the bulk
// answer of one document and the bulk indexers' counters.
//
//   elastic::Log doc{.Timestamp = ms, .OrgID = "o1", .Message = "GET /"};
//   auto bytes = doc.ByteSize();          // the estimate destinations add up, no encoding
//   std::string text = doc.String();      // its JSON
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/alert.h"
#include "fq/model/health_records.h"
#include "fq/model/records.h"
#include "fq/model/source_tags.h"

namespace fq::codec {
class JsonWriter;
}

namespace fq::stores::elastic {

// A log line, anomaly capture, pattern sample, finding or other event record. Every key is left
// out of the JSON when empty; the optional numbers are written whenever present.
struct Log {
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string IP;
  std::string OrgID;
  std::string ConfID;
  std::string Tag;
  std::string Host;
  std::string SourceType;
  std::string SourceName;
  model::DataSetType Type;
  std::string Name;
  std::string Message;
  std::optional<double> Value;
  std::optional<double> Score;
  std::string FqacID;
  std::string FqacPath;
  std::string StatType;
  std::map<std::string, std::string> CustomLabels;
  model::DataSetSubType SubType;
  std::string Title;
  std::string Properties;
  std::string LogicalSource;
  model::CustomSourceTags CustomSourceTags;  // its keys sit at the top level
  int64_t TimestampEnd = 0;
  std::string AlertDefID;
  std::string AlertDefName;
  std::string GroupID;
  std::string MergeLevel;
  std::string EventID;
  std::optional<double> BaselineValue;
  std::string ThresholdDescription;
  std::string ThresholdType;
  std::string CaptureFlushMode;
  std::optional<int64_t> CaptureBytesize;
  int64_t CaptureSize = 0;
  std::string CaptureDuration;
  std::string Environment;
  std::string App;
  std::string Region;

  // The JSON text; empty when the document has no JSON form (a NaN value).
  std::string String() const;
  // 784 plus the lengths of the identifying texts and the first eleven source tags: what
  // destinations count as written, without encoding the document.
  int64_t ByteSize() const;
  model::FindingRecord ToFindingRecord() const;
  // %v prints the JSON text.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};
const codec::Record<Log>& DescribeRecord(const Log*);

// A metric data point. "value" is left out when 0.
struct Metric {
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string OrgID;
  std::string ConfID;
  std::string Tag;
  std::string Host;
  std::string SourceType;
  std::string SourceName;
  std::string ParentSourceType;
  std::string ParentSourceName;
  double Value = 0;
  std::string StatType;
  std::string MetricName;
  std::string Reason;
  std::string BuildVersion;
  std::string EnvID;
  std::string Properties;
  std::string LogicalSource;
  model::CustomSourceTags CustomSourceTags;
  std::map<std::string, std::string> CustomLabels;
  std::string Environment;
  std::string App;
  std::string Region;

  bool operator==(const Metric&) const = default;
  // %v prints the JSON text.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};
const codec::Record<Metric>& DescribeRecord(const Metric*);

struct LogUpdateDocument {
  std::optional<double> Score;
  int64_t TimestampEnd = 0;
};
const codec::Record<LogUpdateDocument>& DescribeRecord(const LogUpdateDocument*);

// The body of a partial update of a stored log document: {"doc": {...}}.
struct LogUpdate {
  LogUpdateDocument Doc;
};
const codec::Record<LogUpdate>& DescribeRecord(const LogUpdate*);

// Where a stored log document lives, as a search returned it; kept for later updates.
struct LogMetadata {
  std::string LogID;
  std::string Index;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The answer of the store for one document of a bulk request.
struct BulkResponseItem {
  std::string Index;
  std::string DocumentID;
  int64_t Version = 0;
  std::string Result;
  int Status = 0;
  int64_t SeqNo = 0;
  int64_t PrimTerm = 0;
  struct Shards {
    int Total = 0;
    int Successful = 0;
    int Failed = 0;
  } Shards;
  struct Error {
    std::string Type;
    std::string Reason;
    struct Cause {
      std::string Type;
      std::string Reason;
    } Cause;
  } Error;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The counters of one bulk indexer. Added counts every document queued; flushed the ones the
// store accepted; failed the refused ones and those of requests that failed as a whole.
struct BulkIndexerStats {
  uint64_t NumAdded = 0;
  uint64_t NumFlushed = 0;
  uint64_t NumFailed = 0;
  uint64_t NumIndexed = 0;
  uint64_t NumCreated = 0;
  uint64_t NumUpdated = 0;
  uint64_t NumDeleted = 0;
  uint64_t NumRequests = 0;

  // Every added document has its outcome.
  bool Settled() const { return NumFlushed + NumFailed == NumAdded; }
  // %+v: {NumAdded:1 NumFlushed:1 ...}
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// An entry of any shape for the custom bulk writer, written by its own encoder.
class CustomEntry {
 public:
  virtual ~CustomEntry() = default;
  // Records an encoding failure in the writer.
  virtual void WriteJson(codec::JsonWriter& w) const = 0;
};
using CustomEntryRef = std::shared_ptr<const CustomEntry>;
// A value written in the agent's JSON form.
CustomEntryRef ValueEntry(fq::Value v);
// A log document.
CustomEntryRef LogEntry(Log doc);

// Appends one bulk "create" action line and the document's JSON line. False (nothing
// appended) when the document has no JSON form; `error` then says why.
bool AppendCreate(std::string& out, const Log& doc, std::optional<Error>* error = nullptr);
bool AppendCreate(std::string& out, const Metric& doc, std::optional<Error>* error = nullptr);
bool AppendCreate(std::string& out, const model::HealthEntry& doc,
                  std::optional<Error>* error = nullptr);
bool AppendCreate(std::string& out, const CustomEntry& doc, std::optional<Error>* error = nullptr);

}  // namespace fq::stores::elastic
