/*
 * Converts byte counts to and from text with a unit, and builds for each test struct the table
 * that ties its members to document keys. Callers reach a table through an overload of
 * DescribeRecord picked by pointer type, and get a reference to one static object built on the
 * first call. The tables nest as the structs do: Config leads to Link, Node and Settings, and
 * those lead to the rest. Parse and Format are a pair: whatever unit Format picks must be one that
 * Parse accepts.
 */
#include "codec/records.h"

#include <charconv>

namespace fq::codec {

Result<testing::ByteCount> TextCodec<testing::ByteCount>::Parse(std::string_view text) {
  int64_t n = 0;
  // from_chars skips no leading space and takes no plus sign, but does take a minus. It stops at
  // the first character that is not a digit: for "256 KB" n is 256 and r.ptr points at the space.
  // With no digits at all r.ptr stays at the start, and on overflow it stands behind the digits
  // with n unchanged; r.ec tells both cases from success.
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // The rest of the text is the unit. r.ptr lies within the text or at its end, so the offset is
  // in range for substr, and "16" simply leaves an empty unit.
  std::string_view unit = text.substr(static_cast<size_t>(r.ptr - text.data()));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  // A missing number, a number too large for int64_t and a missing unit share one error, which
  // quotes the whole input. Text such as "1.5MiB" passes this check with n = 1 and unit ".5MiB",
  // and is refused as an unknown unit at the end.
  if (r.ec != std::errc() || unit.empty()) {
    return Errorf("invalid data size %q, expected '{number: integer} {unit: string}'", text);
  }
  // Units match exactly, case included, and only spaces before the unit were removed: "16mib" and
  // "16MiB " are both refused.
  if (unit == "B") return testing::ByteCount{n};
  // KB counts in thousands and KiB in 1024s, so "256 KB" is 256000 bytes while "256KiB" is 262144.
  if (unit == "KB") return testing::ByteCount{n * 1000};
  if (unit == "KiB") return testing::ByteCount{n * 1024};
  if (unit == "MiB") return testing::ByteCount{n * 1024 * 1024};
  return Errorf("invalid data size unit %q", unit);
}

std::string TextCodec<testing::ByteCount>::Format(const testing::ByteCount& v) {
  // The largest unit that divides the count without remainder is used, so no bytes are lost:
  // 16777216 becomes "16MiB", and 1536 stays "1536B". Zero divides by everything, so it is
  // excluded here and below and comes out as "0B".
  if (v.bytes != 0 && v.bytes % (1024 * 1024) == 0)
    return Sprintf("%dMiB", v.bytes / (1024 * 1024));
  // KB is read but never written. "256 KB" parses to 256000, which is 250 * 1024, and is written
  // back as "250KiB": the same count in other text.
  if (v.bytes != 0 && v.bytes % 1024 == 0) return Sprintf("%dKiB", v.bytes / 1024);
  return Sprintf("%dB", v.bytes);
}

}  // namespace fq::codec

namespace fq::codec::testing {

// The pointer has no name and is never read; its type alone selects the overload, so a null
// pointer of the right type is enough. The other overloads follow the same pattern.
const Record<Logs>& DescribeRecord(const Logs*) {
  // A function-local static is initialised once, even with concurrent first calls, and lives until
  // the program ends, so the returned reference may be kept.
  static const auto r = Record<Logs>("FQLogs")
                            .Field("level", "Level", &Logs::level, kAlwaysWrite)
                            .Field("secure_logging", "SecureLogging", &Logs::secure_logging)
                            .Done();
  return r;
}

const Record<AnomalySettings>& DescribeRecord(const AnomalySettings*) {
  // The two members marked kOptional are std::optional in the struct, which keeps "not given"
  // apart from a zero duration or size. The flush mode is a plain bool and cannot make that
  // distinction.
  static const auto r = Record<AnomalySettings>("AnomalySettings")
                            .Field("anomaly_capture_window", "AnomalyCaptureWindow",
                                   &AnomalySettings::anomaly_capture_window, kOptional)
                            .Field("anomaly_capture_byte_size", "AnomalyCaptureByteSize",
                                   &AnomalySettings::anomaly_capture_byte_size, kOptional)
                            .Field("anomaly_capture_flush_mode", "AnomalyCaptureFlushMode",
                                   &AnomalySettings::anomaly_capture_flush_mode)
                            .Done();
  return r;
}

const Record<Settings>& DescribeRecord(const Settings*) {
  // Inline puts the keys of AnomalySettings next to "tag" and "log" instead of under a key of
  // their own, so no key may appear in both tables.
  static const auto r = Record<Settings>("FQSetting")
                            .Field("tag", "Tag", &Settings::tag)
                            .Field("log", "Logs", &Settings::log)
                            .Field("source_discovery_interval", "SourceDiscoveryInterval",
                                   &Settings::source_discovery_interval, kOptional)
                            .Field("archive_max_byte_limit", "ArchiveMaxByteLimit",
                                   &Settings::archive_max_byte_limit, kOptional)
                            .Inline("AnomalySettings", &Settings::anomaly)
                            .Field("multiline_max_size", "", "MultilineMaxSize",
                                   &Settings::multiline_max_size, kOptional)
                            .Done();
  return r;
}

const Record<Tls>& DescribeRecord(const Tls*) {
  // The flags are bits joined with |, so key_password carries both. min_version has no flag,
  // unlike its four neighbours.
  static const auto r =
      Record<Tls>("TLS")
          .Field("ignore_certificate_check", "IgnoreCertificateCheck",
                 &Tls::ignore_certificate_check, kAlwaysWrite)
          .Field("ca_file", "CAFile", &Tls::ca_file, kAlwaysWrite)
          .Field("crt_file", "CRTFile", &Tls::crt_file, kAlwaysWrite)
          .Field("key_password", "KeyPassword", &Tls::key_password, kAlwaysWrite | kSecret)
          .Field("min_version", "MinVersion", &Tls::min_version)
          .Done();
  return r;
}

const Record<RuleCommons>& DescribeRecord(const RuleCommons*) {
  // Node takes this table in with Inline, so "interval" and "retention" share one level with the
  // node's own keys and must stay distinct from them.
  static const auto r = Record<RuleCommons>("RuleCommons")
                            .Field("interval", "Interval", &RuleCommons::interval)
                            .Field("retention", "Retention", &RuleCommons::retention)
                            .Done();
  return r;
}

const Record<RoutePath>& DescribeRecord(const RoutePath*) {
  static const auto r = Record<RoutePath>("RoutePath")
                            .Field("path", "Path", &RoutePath::path, kAlwaysWrite)
                            .Field("condition", "Condition", &RoutePath::condition)
                            .Field("exit_if_matched", "ExitIfMatched", &RoutePath::exit_if_matched)
                            .Done();
  return r;
}

const Record<Node>& DescribeRecord(const Node*) {
  // Fields with three strings give separate keys before the member's name, and an empty string
  // leaves that key out. "updated" has only the second key, in line with kJsonOnly, and
  // ReplacedNodeType has neither.
  static const auto r = Record<Node>("Node")
                            .Field("name", "Name", &Node::name)
                            .Field("type", "Type", &Node::type)
                            .Field("tls", "TLS", &Node::tls, kOptional)
                            .Field("port", "Port", &Node::port)
                            .Inline("RuleCommons", &Node::commons)
                            .Field("group_by", "GroupBy", &Node::group_by)
                            .Field("paths", "Paths", &Node::paths)
                            .Field("operand", "Operand", &Node::operand)
                            .Field("mask_captured", "MaskCaptured", &Node::mask_captured)
                            .Field("custom_fields", "CustomFields", &Node::custom_fields)
                            .Field("api_key", "APIKey", &Node::api_key, kSecret)
                            .Field("score", "Score", &Node::score)
                            .Field("capture_bytesize", "CaptureBytesize", &Node::capture_bytesize,
                                   kOptional | kNullWhenEmpty)
                            .Field("", "updated", "Updated", &Node::updated, kJsonOnly)
                            .Field("", "", "ReplacedNodeType", &Node::replaced_type)
                            .Done();
  return r;
}

const Record<Link>& DescribeRecord(const Link*) {
  static const auto r = Record<Link>("Link")
                            .Field("from", "", "From", &Link::from)
                            .Field("path", "", "Path", &Link::path)
                            .Field("to", "", "To", &Link::to)
                            .Done();
  return r;
}

const Record<Config>& DescribeRecord(const Config*) {
  // The keys here are in the first position only. The two kNeverWrite members are filled by
  // reading, so a document that is read and written back loses them.
  static const auto r =
      Record<Config>("Config")
          .Field("links", "", "Links", &Config::links)
          .Field("nodes", "", "Nodes", &Config::nodes)
          .Field("version", "", "Version", &Config::version)
          .Field("settings", "", "FQSettings", &Config::settings)
          .Field("last_updated", "", "LastUpdated", &Config::last_updated, kNeverWrite)
          .Field("org_id", "", "OrgID", &Config::org_id, kNeverWrite)
          .Done();
  return r;
}

// Only the root is named. Its members lead to every other record above: Tls, RuleCommons and
// RoutePath through Node, Logs and AnomalySettings through Settings.
FQ_CHECK_RECORD(Config);

}  // namespace fq::codec::testing
