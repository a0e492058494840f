// Archive path templates: each record gets an object path template built from a format and an
// ordered list of placeholder names, and all records with the same template share an archive.
// The time placeholders ("{YEAR}", "{MONTH}", "{DAY}", "{HOUR}", "{MINUTE:<n>}") stay in the
// template until the destination builds the object key at upload time.
//
// Values taken from records (tags, host, source tags, other tags, log fields) are outside input:
// each becomes exactly one path segment ("/" and "\" become "_", a value "." or ".." becomes
// "_", control characters are dropped). The configured format keeps its own "/" levels.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/contracts.h"

namespace fq::archive {

using OrderFn = std::function<std::string(const model::ArchivePayload&)>;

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
std::string GetArchiveLogPayloadPath(const model::ArchivePayload& record,
                                     const std::vector<OrderFn>& funcs, std::string_view format);

// One path segment of a value taken from a record.
std::string PathSegment(std::string_view value);

// The function for a name shared by both name tables: "OtherTags..." and "LogFields..." read
// the record's maps, "<digits>Minute" gives the minute placeholder; none for other names.
OrderFn SharedOrderFn(std::string_view name);

}  // namespace fq::archive
