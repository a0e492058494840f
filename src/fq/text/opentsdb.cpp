/*
 * Converts the captured texts of a put line into typed values: ParsePut collects the timestamp and
 * value errors before deciding, and TimestampNanos picks the scale from the digit count.
 */
#include "fq/text/opentsdb.h"

#include <limits>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/utils.h"
#include "fq/runtime/key_value_pairs.h"

namespace fq::text::opentsdb {
namespace {

constexpr size_t kMillisecondDigits = 13;

}  // namespace

std::optional<int64_t> TimestampNanos(std::string_view text) {
  auto ts = utils::TryToInt(Value(text));
  if (!ts) return std::nullopt;
  const std::string_view digits =
      !text.empty() && (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
  const int64_t scale = digits.size() == kMillisecondDigits ? 1'000'000 : 1'000'000'000;
  // Tested by division before multiplying, since signed overflow is undefined: at the seconds
  // scale the largest stamp kept is 9223372036.
  if (*ts > std::numeric_limits<int64_t>::max() / scale ||
      *ts < std::numeric_limits<int64_t>::min() / scale) {
    return std::nullopt;
  }
  return *ts * scale;
}

Result<PutLine> ParsePut(std::string_view metric, std::string_view timestamp,
                         std::string_view value, std::string_view tags, runtime::Logger* logger) {
  PutLine out;
  out.metric = std::string(metric);
  multierr::Error errs;
  auto ts = TimestampNanos(timestamp);
  if (!ts) errs.Append(Errorf("invalid timestamp value: %q", timestamp));
  auto v = utils::TryConvertingToFloat64(Value(value));
  if (!v) errs.Append(Errorf("invalid metric value: %q", value));
  // Runs before the error check, so tag warnings are logged even for a line that is then refused.
  out.tags = runtime::ExtractKeyValuePairs(tags, "=", " ", logger);
  if (auto err = errs.ErrorOrNil()) return std::unexpected(*err);
  out.timestamp_ns = *ts;
  out.value = *v;
  return out;
}

}  // namespace fq::text::opentsdb
