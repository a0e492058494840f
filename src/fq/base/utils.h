// Small shared operations: depth-limited deep copy, sorted key lists, statistic keys, report
// intervals, hour buckets, numeric coercion of dynamic values and an atomic last error.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/atomic_shared.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::utils {

// Tag keys the agent sets itself; users may not choose them for custom tags.
inline constexpr std::array<std::string_view, 3> kReservedTagKeys = {"env", "tag", "host"};
bool IsReservedTagKey(std::string_view key);

// Copies maps and lists so that the copy shares no storage with `v`, down to depth 99; the
// value met at depth 100 is shared (copy-on-write keeps that safe).
Value DeepCopy(const Value& v, int depth = 0);

// The keys in ascending byte order and the values in the same order.
template <class M>
std::pair<std::vector<std::string>, std::vector<std::string>> MapToListKeySorted(const M& m) {
  std::vector<std::pair<std::string, std::string>> entries(m.begin(), m.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  out.first.reserve(entries.size());
  out.second.reserve(entries.size());
  for (auto& [k, v] : entries) {
    out.first.push_back(std::move(k));
    out.second.push_back(std::move(v));
  }
  return out;
}

// The keys of a text-keyed map (or set) in ascending byte order.
template <class M>
std::vector<std::string> MapKeysListSorted(const M& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& e : m) {
    if constexpr (requires { e.first; }) {
      keys.emplace_back(e.first);
    } else {
      keys.emplace_back(e);
    }
  }
  std::stable_sort(keys.begin(), keys.end());
  return keys;
}

struct MultiDimKey {
  std::string key;  // the dimension values joined with "##"
  std::vector<std::pair<std::string, std::string>> dim_values;  // name -> value, in list order
  bool ok = false;
};
// Asks `value_at(i)` for each dimension; one missing value gives {"", {}, false}.
MultiDimKey GetMultiDimStatHistogramKeyAndDimValMap(
    std::span<const std::string> dims,
    const std::function<std::optional<std::string>(size_t)>& value_at);

// The CRC-32 (IEEE) of "group|rule|index" in lower-case hexadecimal without leading zeros.
std::string GetStatAggKey(std::string_view group, std::string_view rule, int32_t index);
uint32_t Crc32Ieee(std::string_view bytes);

// The report interval of a processor-mode agent, in whole seconds.
Duration CalcProcessorReportInterval(double min_seconds, double interval_seconds);

// "0h-1h" style labels of `d` in buckets of `width_hours`, "6h+" beyond `largest_hour`.
std::string BucketizeTimeRange(Duration d, int64_t width_hours, int64_t largest_hour);

// Numbers from dynamic values: floats and float text only.
std::optional<double> TryToFloat64(const Value& v);
// Integers of any width (unsigned above the signed maximum wrap) and decimal integer text.
std::optional<int64_t> TryToInt(const Value& v);
// TryToFloat64, else TryToInt widened.
std::optional<double> TryConvertingToFloat64(const Value& v);
// A float text as number::ParseFloat reads it.
std::optional<double> ParseFloatText(std::string_view text);

// A value that is nothing, or a handle that holds nothing.
inline bool IsNilOrNilPtrValue(const Value& v) { return v.IsNull(); }
template <class T>
bool IsNilOrNilPtrValue(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <class T>
bool IsNilOrNilPtrValue(const T* p) {
  return p == nullptr;
}

// The last error of a component, replaced atomically.
class AtomicError {
 public:
  std::optional<Error> Get() const {
    auto p = ptr_.load();
    if (!p) return std::nullopt;
    return *p;
  }
  std::shared_ptr<const Error> Load() const { return ptr_.load(); }
  void Store(std::shared_ptr<const Error> e) { ptr_.store(std::move(e)); }
  void Store(const Error& e) { ptr_.store(std::make_shared<const Error>(e)); }
  std::shared_ptr<const Error> Swap(std::shared_ptr<const Error> e) {
    return ptr_.exchange(std::move(e));
  }
  bool CompareAndSwap(std::shared_ptr<const Error> old_value,
                      std::shared_ptr<const Error> new_value) {
    return ptr_.compare_exchange_strong(old_value, std::move(new_value));
  }

 private:
  AtomicShared<const Error> ptr_;
};

}  // namespace fq::utils
