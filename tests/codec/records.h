// A representative record tree for the codec tests: a graph-style document with agent
// settings, inline sections, optional fields, always-written keys, secrets, durations, sizes,
// values of any shape and an ordered mapping.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/codec/record.h"

namespace fq::codec::testing {

// Stands in for a data-size type: a byte count written as unit text ("16MiB", "256 KB").
struct ByteCount {
  int64_t bytes = 0;
  bool operator==(const ByteCount&) const = default;
};

struct Logs {
  std::string level;
  bool secure_logging = false;
};

struct AnomalySettings {
  std::optional<Duration> anomaly_capture_window;
  std::optional<ByteCount> anomaly_capture_byte_size;
  bool anomaly_capture_flush_mode = false;
};

struct Settings {
  std::string tag;
  Logs log;
  std::optional<Duration> source_discovery_interval;
  std::optional<ByteCount> archive_max_byte_limit;
  AnomalySettings anomaly;  // inline
  std::optional<int64_t> multiline_max_size;
};

struct Tls {
  bool ignore_certificate_check = false;
  std::string ca_file;
  std::string crt_file;
  std::string key_password;  // secret, written even when empty
  std::string min_version;
};

struct RuleCommons {
  Duration interval{};
  Duration retention{};
};

struct RoutePath {
  std::string path;
  std::string condition;
  bool exit_if_matched = false;
};

struct Node {
  std::string name;
  std::string type;
  std::optional<Tls> tls;
  uint16_t port = 0;
  RuleCommons commons;  // inline
  std::vector<std::string> group_by;
  std::vector<RoutePath> paths;
  Value operand;
  std::map<std::string, std::string> mask_captured;
  OrderedMap<std::string> custom_fields;
  std::string api_key;  // secret
  double score = 0;
  std::optional<int64_t> capture_bytesize;  // JSON: null when absent
  std::string updated;                      // JSON only
  std::string replaced_type;                // never written
};

struct Link {
  std::string from;
  std::string path;
  std::string to;
};

struct Config {
  std::vector<Link> links;
  std::vector<Node> nodes;
  std::string version;
  Settings settings;
  std::chrono::system_clock::time_point last_updated;  // decoded, never written
  std::string org_id;                                  // decoded, never written
};

const Record<Logs>& DescribeRecord(const Logs*);
const Record<AnomalySettings>& DescribeRecord(const AnomalySettings*);
const Record<Settings>& DescribeRecord(const Settings*);
const Record<Tls>& DescribeRecord(const Tls*);
const Record<RuleCommons>& DescribeRecord(const RuleCommons*);
const Record<RoutePath>& DescribeRecord(const RoutePath*);
const Record<Node>& DescribeRecord(const Node*);
const Record<Link>& DescribeRecord(const Link*);
const Record<Config>& DescribeRecord(const Config*);

}  // namespace fq::codec::testing

namespace fq::codec {
template <>
struct TextCodec<testing::ByteCount> {
  static Result<testing::ByteCount> Parse(std::string_view text);
  static std::string Format(const testing::ByteCount& v);
  static bool IsZero(const testing::ByteCount& v) { return v.bytes == 0; }
};
}  // namespace fq::codec
