/*
 * Collects stateless helpers for copying and converting dynamic values and for building statistic
 * keys, intervals and time labels. The numeric conversions build on each other:
 * TryConvertingToFloat64 tries TryToFloat64 first and then TryToInt. GetStatAggKey formats its
 * parts into one text and hashes it with Crc32Ieee, so a change to either alters the keys.
 */
#include "fq/base/utils.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"

namespace fq::utils {

bool IsReservedTagKey(std::string_view key) {
  return std::find(kReservedTagKeys.begin(), kReservedTagKeys.end(), key) != kReservedTagKeys.end();
}

Value DeepCopy(const Value& v, int depth) {
  constexpr int kMaxDepth = 100;
  // Stops the recursion by returning an ordinary copy, which shares any heap storage with v.
  if (depth == kMaxDepth) return v;
  if (const ValueList* list = v.AsList()) {
    ValueList copy;
    copy.reserve(list->capacity());
    for (const Value& e : *list) copy.push_back(DeepCopy(e, depth + 1));
    return Value(std::move(copy));
  }
  if (const ValueMap* map = v.AsMap()) {
    ValueMap::Entries entries;
    entries.reserve(map->size());
    for (const auto& [k, e] : *map) entries.emplace_back(k, DeepCopy(e, depth + 1));
    return Value(ValueMap(std::move(entries)));
  }
  // These kinds are copied by Value's own DeepCopy, which knows no depth limit. What remains is
  // copied as a plain Value, so long text still shares its counted buffer.
  if (v.IsTextList() || v.IsTextMap() || v.IsObject()) return v.DeepCopy();
  return v;
}

MultiDimKey GetMultiDimStatHistogramKeyAndDimValMap(
    std::span<const std::string> dims,
    const std::function<std::optional<std::string>(size_t)>& value_at) {
  MultiDimKey out;
  for (size_t i = 0; i < dims.size(); ++i) {
    std::optional<std::string> value = value_at(i);
    // Drops the key and values gathered so far, so a caller never sees a partial key.
    if (!value) return MultiDimKey{};
    if (i > 0) out.key.append("##");
    out.key.append(*value);
    out.dim_values.emplace_back(dims[i], std::move(*value));
  }
  out.ok = true;
  return out;
}

uint32_t Crc32Ieee(std::string_view bytes) {
  // Built once, on the first call; later calls only read it.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string GetStatAggKey(std::string_view group, std::string_view rule, int32_t index) {
  return Sprintf("%x", Crc32Ieee(Sprintf("%s|%s|%d", group, rule, index)));
}

Duration CalcProcessorReportInterval(double min_seconds, double interval_seconds) {
  double r = std::round(interval_seconds / min_seconds);
  // With a minimum of 10, an interval of 60 gives r = 6 and 12 seconds, while 30 gives r = 3 and
  // the minimum, 10.
  double seconds = r < 5 ? std::ceil(min_seconds) : std::round(interval_seconds / 5);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string BucketizeTimeRange(Duration d, int64_t width_hours, int64_t largest_hour) {
  const Duration width = std::chrono::hours(width_hours);
  if (width > Duration::zero()) d -= d % width;  // % keeps the sign of d
  int64_t h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // Compares the bucket's start, not d. For 7h30m and width 2 the start is 6h: the label is
  // "6h-8h", or "5h+" when the largest hour is 5.
  if (largest_hour < h) return Sprintf("%dh+", largest_hour);
  return Sprintf("%dh-%dh", h, h + width_hours);
}

std::optional<double> ParseFloatText(std::string_view text) {
  return number::ParseFloat(text).opt();
}

std::optional<double> TryToFloat64(const Value& v) {
  if (auto f = v.WidenFloat()) return f;
  if (auto text = v.AsText()) return ParseFloatText(*text);
  return std::nullopt;
}

std::optional<int64_t> TryToInt(const Value& v) {
  if (auto i = v.WidenSigned()) return i;
  if (auto u = v.WidenUnsigned()) return static_cast<int64_t>(*u);
  if (auto text = v.AsText()) return number::ParseInt(*text).opt();
  return std::nullopt;
}

std::optional<double> TryConvertingToFloat64(const Value& v) {
  if (auto f = TryToFloat64(v)) return f;
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (auto i = TryToInt(v)) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace fq::utils
