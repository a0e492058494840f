// Records that both configuration generations declare alike: the logging block of the agent
// settings, the cursor persistence block, the archive path prefix and the connection settings
// of an object-store session.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/backend.h"
#include "fq/model/config.h"
#include "fq/model/records.h"

namespace fq::config {

struct FQLogs {
  std::string Level;
  bool SecureLogging = false;
};

struct PersistingCursorSettings {
  std::optional<std::string> Path;
  std::optional<std::string> FileName;
  std::optional<Duration> FlushInterval;
};

// The cursor folder is the Windows one on every platform: documents written for one host keep
// their meaning on another.
inline constexpr std::string_view kDefaultCursorPath = "C:\\var\\lib\\fernquill";
inline constexpr std::string_view kDefaultCursorFileName = "cursor.json";

// The agent-wide anomaly scoring that the settings of both generations give when silent.
inline constexpr double kDefaultAnomalyTolerance = 0.01;
inline constexpr Duration kDefaultAnomalyConfidencePeriod = std::chrono::minutes(30);
inline constexpr bool kDefaultSkipEmptyIntervals = true;
inline constexpr double kDefaultAnomalyCoefficient = 10;
inline constexpr bool kDefaultOnlyReportNonZero = true;

// The folder layout of archive objects: the fields in order and the format they fill.
struct PathPrefix {
  std::vector<std::string> Order;
  std::string Format;
  // The order joined by ",", then "#", then the format: "a,b#f"; empty ones give "#".
  std::string Serialize() const;
};

// The public S3-interoperable endpoint of Google Cloud Storage.
inline constexpr std::string_view kGCSEndpoint = "https://storage.googleapis.com";

// A storage client's connection settings; an absent flag leaves the client's default.
struct S3SessionSettings {
  std::optional<model::S3Endpoint> Endpoint;  // archive destinations set none
  std::optional<bool> DisableSSL;
  std::optional<bool> ForcePathStyle;
  std::optional<model::TLS> TLSConfig;
};

// The sections of a document in `order`, each written as a one-key YAML mapping of its own;
// sections without content are left out and the rest joined by line feeds (so an empty line
// stands between two sections). A document with none of them gives the empty text.
Result<std::string> RenderSections(const codec::RecordBase& descriptor, const void* record,
                                   std::span<const std::string_view> order);

// The concrete type of a configuration behind the interface ("fq::config::v3::Config").
std::string ConfigTypeName(const model::IConfig& config);

const codec::Record<FQLogs>& DescribeRecord(const FQLogs*);
const codec::Record<PersistingCursorSettings>& DescribeRecord(const PersistingCursorSettings*);
const codec::Record<PathPrefix>& DescribeRecord(const PathPrefix*);

}  // namespace fq::config
