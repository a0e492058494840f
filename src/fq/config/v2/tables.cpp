#include "fq/config/v2/tables.h"

#include <memory>
#include <set>

#include "fq/base/regex.h"
#include "fq/model/core.h"
#include "fq/model/records.h"

namespace fq::config::v2 {
namespace {

using TextSet = std::set<std::string, std::less<>>;

}  // namespace

const Regex& APIKeyPattern() {
  static const auto re =
      Regex::MustCompile(R"(^[0-9a-f]{8}\-[0-9a-f]{4}\-[0-9a-f]{4}\-[0-9a-f]{4}\-[0-9a-f]{12}$)");
  return *re;
}

const Regex& PlainReferencePattern() {
  static const auto re = Regex::MustCompile(R"({{\s*\.(?P<field>[\w.]+)\s*}})");
  return *re;
}

const Regex& IndexReferencePattern() {
  static const auto re = Regex::MustCompile(
      R"({{\s*index\s+\.(?P<field>[\w.]+)\s+("|')(?P<sub_field>[\w.-]+)("|')\s*}})");
  return *re;
}

const Regex& ParamPlaceholderPattern() {
  static const auto re = Regex::MustCompile(R"({{ *Param +(\w+|("|')\w+("|')) *}})");
  return *re;
}

const AllowedSet& ComparisonOperators() {
  static const AllowedSet s = {{"==", true}, {">", true}, {">=", true}, {"<", true}, {"<=", true}};
  return s;
}

const AllowedSet& ThresholdJoinOperators() {
  static const AllowedSet s = {{"and", true}};
  return s;
}

const AllowedSet& FilterJoinOperators() {
  static const AllowedSet s = {{"and", true}, {"or", true}};
  return s;
}

const AllowedSet& EnrichmentFailureBehaviors() {
  static const AllowedSet s = {
      {"skip_failing_fields", true}, {"stop_enrichment", true}, {"drop_source", true}};
  return s;
}

bool IsS3LogType(std::string_view t) {
  static const TextSet s = {"", "alb", "cloudtrail"};
  return s.contains(t);
}

bool IsOTLPDataType(std::string_view t) {
  static const TextSet s = {"trace", "log", "metric"};
  return s.contains(t);
}

bool IsReservedFieldName(std::string_view name) { return model::QueryFieldAliases().contains(name); }

bool IsCaptureFlushMode(std::string_view mode) {
  static const TextSet s = {std::string(model::kCaptureFlushLocalPerSource),
                            std::string(model::kCaptureFlushCustomLocalPerGroup),
                            std::string(model::kCaptureFlushLocalAll),
                            std::string(model::kCaptureFlushTagPerSource),
                            std::string(model::kCaptureFlushTagAll)};
  return s.contains(mode);
}

}  // namespace fq::config::v2
