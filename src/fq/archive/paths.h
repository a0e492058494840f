// Archive path templates: each record gets an object path template built from a format and an
// ordered list of placeholder names, and all records with the same template share an archive.
// The time placeholders ("{YEAR}", "{MONTH}", "{DAY}", "{HOUR}", "{MINUTE:<n>}") stay in the
// template until the destination builds the object key at upload time.
//
// Values taken from records (tags, host, source tags, other tags, log fields) are outside input:
// each becomes exactly one path segment ("/" and "\" become "_", a value "." or ".." becomes
// "_", control characters are dropped). The configured format keeps its own "/" levels.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/contracts.h"

namespace fq::archive {

// The read view of an archived log line.
class ArchivePayload {
 public:
  virtual ~ArchivePayload() = default;
  virtual std::string GetDockerContainerName() const = 0;
  virtual std::string GetDockerImageName() const = 0;
  virtual std::string GetECSCluster() const = 0;
  virtual std::string GetECSContainerName() const = 0;
  virtual std::string GetECSTaskFamily() const = 0;
  virtual std::string GetECSTaskVersion() const = 0;
  virtual std::string GetHost() const = 0;
  virtual std::string GetK8sContainerImage() const = 0;
  virtual std::string GetK8sContainerName() const = 0;
  virtual std::string GetK8sControllerKind() const = 0;
  virtual std::string GetK8sControllerLogicalName() const = 0;
  virtual std::string GetK8sNamespace() const = 0;
  virtual std::string GetK8sPodName() const = 0;
  virtual std::map<std::string, std::string> GetLogFields() const = 0;
  virtual std::map<std::string, std::string> GetOtherTags() const = 0;
  virtual std::string GetRaw() const = 0;
  virtual std::string GetTag() const = 0;
  virtual int64_t GetTimestamp() const = 0;
};

using OrderFn = std::function<std::string(const ArchivePayload&)>;

struct OrderingFuncs {
  std::vector<OrderFn> Funcs;  // in the order of the names understood
  std::vector<std::string> Unknown;  // the names that gave no function
};

// The first generation's names: "Year", "Month", "Day", "Hour", "Tag", "Host", "ECSCluster" ...
// "DockerImageName", "OtherTags.<key>", "LogFields.<key>" and "<digits>Minute".
OrderingFuncs PrepareOrderingFuncs(const std::vector<std::string>& names);

// The format filled with each function's value in order (an empty value becomes "no_value");
// without a format or functions, "{YEAR}/{MONTH}/{DAY}/{HOUR}/" and the record's tag. A format
// with more verbs than values shows the formatter's missing-argument marker.
std::string GetArchiveLogPayloadPath(const ArchivePayload& record,
                                     const std::vector<OrderFn>& funcs, std::string_view format);

// One path segment of a value taken from a record.
std::string PathSegment(std::string_view value);

// The function for a name shared by both name tables: "OtherTags..." and "LogFields..." read
// the record's maps, "<digits>Minute" gives the minute placeholder; none for other names.
OrderFn SharedOrderFn(std::string_view name);

}  // namespace fq::archive
