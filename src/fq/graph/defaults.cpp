/*
 * Builds the lists of key defaults that node types share, each made afresh by its call. A fixed
 * default goes in `value`; one that depends on other settings or needs explaining goes in `words`.
 * Buffer, archive and anomaly figures are formatted from the constants of the headers included
 * here, so the texts follow when a constant changes.
 */
#include "fq/graph/defaults.h"

#include <chrono>

#include "fq/base/format.h"
#include "fq/config/v3/config.h"
#include "fq/output/outputbuffer/client.h"

namespace fq::graph {

// Takes the largest unit that divides the seconds exactly: 7200 s gives "2h", 5400 s gives "90m",
// 90 s stays "90s". The cast drops fractions of a second, so 1500 ms reads "1s".
std::string DurationValue(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Zero is divisible by 3600 too; without the `s != 0` test it would read "0h" instead of "0s".
  if (s != 0 && s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s != 0 && s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

// Exact multiples alone take a larger unit, so no digits are lost: 1572864 bytes is not a whole
// number of MiB and gives "1536KiB". Zero and negative sizes fail both tests and stay in bytes.
std::string SizeValue(int64_t bytes) {
  if (bytes > 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + "MiB";
  if (bytes > 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + "KiB";
  return std::to_string(bytes) + "B";
}

std::vector<KeyDefault> TlsDefaults() {
  return {{.key = "tls.client_auth_type", .value = "noclientcert"},
          {.key = "tls.min_version", .value = "TLSv1_2"},
          {.key = "tls.max_version", .value = "TLSv1_3"}};
}

std::vector<KeyDefault> BufferDefaults() {
  return {
      {.key = "buffer_path", .words = "none: a send that still fails after its retries is dropped"},
      {.key = "buffer_ttl", .value = DurationValue(output::outputbuffer::kDefaultTTL)},
      {.key = "buffer_max_bytesize", .words = "no limit"}};
}

std::vector<KeyDefault> ArchiveDefaults() {
  return {
      {.key = "encoding", .value = "json"},
      {.key = "compression", .value = "gzip"},
      {.key = "features", .value = "archive"},
      {.key = "flush_interval",
       .words = Sprintf("the settings' `archive_flush_interval` (%s by default)",
                        DurationValue(config::v3::kDefaultArchiveFlushInterval))},
      {.key = "max_byte_limit",
       .words = Sprintf("the settings' `archive_max_byte_limit` (%s by default)",
                        SizeValue(config::v3::kDefaultArchiveMaxByteLimit))},
      {.key = "path_prefix",
       .words = "folders by UTC date and hour, then tag and host (`2026/12/28/21/shop/web1/`); "
                "in archiver and compactor mode without the host (`2026/12/28/21/shop/`)"},
  };
}

std::vector<KeyDefault> AnomalyDefaults(const std::string& prefix) {
  namespace c = config;
  // With a prefix, the text points at the node's own key and `value` goes unused. The prefix is
  // joined as it is, so it must bring its own dot: "dimension_groups[]." gives the key
  // "dimension_groups[].anomaly_tolerance".
  auto from = [&](const char* key, const std::string& value) {
    if (!prefix.empty())
      return KeyDefault{.key = prefix + key, .words = Sprintf("the node's `%s`", key)};
    return KeyDefault{.key = key,
                      .words = Sprintf("the settings' `%s` (%s by default)", key, value)};
  };
  return {from("anomaly_confidence_period", DurationValue(c::kDefaultAnomalyConfidencePeriod)),
          from("anomaly_tolerance", Sprintf("%v", c::kDefaultAnomalyTolerance)),
          from("anomaly_coefficient", Sprintf("%v", c::kDefaultAnomalyCoefficient)),
          from("skip_empty_intervals", c::kDefaultSkipEmptyIntervals ? "true" : "false"),
          from("only_report_nonzeros", c::kDefaultOnlyReportNonZero ? "true" : "false")};
}

KeyDefault AllFeatures() {
  return {.key = "features", .words = "every kind the output takes (`all`)"};
}

KeyDefault ListenDefault() {
  return {.key = "listen", .words = "`0.0.0.0`: every IPv4 address of the host"};
}

}  // namespace fq::graph
