// How the agent names its statistics: the StatType vocabulary, the piped metric name
// "<source>|<name>.<type>" and its parsed form, metric-friendly names and the alert records that
// threshold checks raise for a metric.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/format.h"

namespace fq::metrics {

// One statistic's name ("count", "p95", "anomaly1", ...).
class StatType {
 public:
  StatType() = default;
  explicit StatType(std::string name) : name_(std::move(name)) {}

  const std::string& str() const { return name_; }
  // True exactly for "anomaly1", "anomaly2" and "anomalymin".
  bool IsAnomaly() const;
  // 0 when equal to `text`, -1 when this name sorts before it in byte order, 1 when after.
  int Compare(std::string_view text) const;

  friend bool operator==(const StatType&, const StatType&) = default;
  friend auto operator<=>(const StatType&, const StatType&) = default;
  std::string String() const { return name_; }

 private:
  std::string name_;
};

inline const StatType kCount{"count"};
inline const StatType kSum{"sum"};
inline const StatType kMin{"min"};
inline const StatType kMax{"max"};
inline const StatType kAvg{"avg"};
inline const StatType kStddev{"stddev"};
inline const StatType kP25{"p25"};
inline const StatType kP50{"p50"};
inline const StatType kP75{"p75"};
inline const StatType kP95{"p95"};
inline const StatType kP99{"p99"};
inline const StatType kAnomaly1{"anomaly1"};
inline const StatType kAnomaly2{"anomaly2"};
inline const StatType kAnomalyMin{"anomalymin"};

// The quantile names and their fractions: p25 0.25 ... p99 0.99.
const std::map<std::string, double, std::less<>>& QuantileFractions();

// A parsed piped metric name.
struct Metric {
  std::string Source;
  std::string Name;
  std::string Type;
  std::string SourceType;
  std::string SourceName;
  std::string VisibleName;
  std::string FullName;

  // FullName when set, else "<Source>|<Name>.<Type>".
  std::string String() const;
};

// Parses "<source>|<name>.<type>" at the last "|" and the last "." after it. A name without "|"
// gets an empty source (and so an empty SourceType).
Metric MetricFromPipedFormat(std::string_view name);

// Lower case, runs of characters other than ASCII letters and digits become one "_", cut to
// 1000 bytes, then one leading and one trailing "_" removed.
std::string ToMetricFriendlyName(std::string_view text);

// The sources of the agent's own counters and gauges.
std::string AgentCounterSource(std::string_view tag, std::string_view host);
std::string AgentGaugeSource(std::string_view tag, std::string_view host);

struct TriggeredMetric {
  std::shared_ptr<metrics::Metric> Metric;
  std::optional<double> Val;
  int64_t Timestamp = 0;  // Unix nanoseconds
  std::string Description;
  double Threshold = 0;
  std::string ThresholdType;

  // The record with its metric's fields; %+v names the fields.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

struct Alert {
  std::vector<TriggeredMetric> Metrics;
  bool SkipNotify = false;
  bool SkipContextLogFlush = false;
  std::string FQAC;

  // The record with its triggered metrics; %+v names the fields.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual void EnqueueAlert(std::shared_ptr<Alert> alert) = 0;
};

}  // namespace fq::metrics
