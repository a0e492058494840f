/*
 * Converts metric names between their piped text and their parts, reduces free text to
 * metric-friendly names, and prints metrics and alerts. Parsing works from the right, so a source
 * may itself contain bars, and then splits the source to find its type and name. The sources made
 * here for the agent's instruments have the five fields the parser looks for, as long as tag and
 * host contain no bar.
 */
#include "fq/metrics/names.h"

#include <algorithm>

#include "fq/base/ascii.h"

namespace fq::metrics {

bool StatType::IsAnomaly() const {
  return name_ == "anomaly1" || name_ == "anomaly2" || name_ == "anomalymin";
}

int StatType::Compare(std::string_view text) const {
  const int c = std::string_view(name_).compare(text);
  // The library promises just the sign of its result, so it is folded to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const std::map<std::string, double, std::less<>>& QuantileFractions() {
  static const std::map<std::string, double, std::less<>> table = {
      {"p25", 0.25}, {"p50", 0.5}, {"p75", 0.75}, {"p95", 0.95}, {"p99", 0.99}};
  return table;
}

std::string Metric::String() const {
  if (!FullName.empty()) return FullName;
  return Sprintf("%s|%s.%s", Source, Name, Type);
}

void TriggeredMetric::GoFormat(std::string& out, const FormatSpec& spec) const {
  // A missing metric prints as "<nil>" and is not dereferenced; a present one prints its fields,
  // not its address.
  const std::string metric =
      !Metric ? std::string("<nil>")
      : spec.plus
          ? Sprintf(
                "&{Source:%s Name:%s Type:%s SourceType:%s SourceName:%s VisibleName:%s "
                "FullName:%s}",
                Metric->Source, Metric->Name, Metric->Type, Metric->SourceType, Metric->SourceName,
                Metric->VisibleName, Metric->FullName)
          : Sprintf("&{%s %s %s %s %s %s %s}", Metric->Source, Metric->Name, Metric->Type,
                    Metric->SourceType, Metric->SourceName, Metric->VisibleName, Metric->FullName);
  if (spec.plus) {
    out += Sprintf("{Metric:%s Val:%v Timestamp:%d Description:%s Threshold:%v ThresholdType:%s}",
                   metric, Val, Timestamp, Description, Threshold, ThresholdType);
  } else {
    out += Sprintf("{%s %v %d %s %v %s}", metric, Val, Timestamp, Description, Threshold,
                   ThresholdType);
  }
}

void Alert::GoFormat(std::string& out, const FormatSpec& spec) const {
  if (spec.plus) {
    out += Sprintf("{Metrics:%+v SkipNotify:%v SkipContextLogFlush:%v FQAC:%s}", Metrics,
                   SkipNotify, SkipContextLogFlush, FQAC);
  } else {
    out += Sprintf("{%v %v %v %s}", Metrics, SkipNotify, SkipContextLogFlush, FQAC);
  }
}

// "t|stat|h|agent|h|Bytes In.p95" gives the Source "t|stat|h|agent|h", the Type "p95" and the raw
// name "Bytes In". The source has five fields, so SourceType is "agent" and SourceName "h"; Name
// becomes "bytes_in" and VisibleName "bytes_in.p95". FullName stays empty, so String rebuilds the
// text with the friendly name.
Metric MetricFromPipedFormat(std::string_view name) {
  Metric m;
  std::string_view rest = name;
  if (auto bar = name.rfind('|'); bar != std::string_view::npos) {
    m.Source = std::string(name.substr(0, bar));
    rest = name.substr(bar + 1);
  }
  std::string_view raw = rest;
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) {
    raw = rest.substr(0, dot);
    m.Type = std::string(rest.substr(dot + 1));
  }
  std::vector<std::string_view> parts;
  std::string_view src = m.Source;
  // Empty fields are kept, so "a||b" has three. An empty source yields one empty field.
  for (size_t start = 0;;) {
    auto bar = src.find('|', start);
    parts.push_back(src.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() == 5) {
    m.SourceType = std::string(parts[3]);
    m.SourceName = std::string(parts[4]);
  } else {
    m.SourceType = m.Source;
  }
  m.Name = ToMetricFriendlyName(raw);
  // The dot is written even without a type: "load" becomes "load.".
  m.VisibleName = Sprintf("%s.%s", m.Name, m.Type);
  return m;
}

std::string ToMetricFriendlyName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Two non-ASCII letters lower-case to ASCII ones: dotted capital I and the Kelvin sign.
    if (text.substr(i, 2) == "\xC4\xB0") {
      c = 'i';
      // The loop's own increment passes the last byte of the sequence, so one fewer is skipped
      // here.
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 2;
    }
    if (ascii::IsAlnum(static_cast<char>(c))) {
      out.push_back(ascii::ToLower(static_cast<char>(c)));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  // Cutting comes before trimming, so a name cut just after an underscore does not end in one.
  // Runs are already collapsed, so one removal at each end is enough: "CPU  Load (%)" is
  // "cpu_load_" here and ends as "cpu_load". Text without letters or digits ends empty.
  if (out.size() > 1000) out.resize(1000);
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string AgentCounterSource(std::string_view tag, std::string_view host) {
  return Sprintf("%s|stat|%s|agent|%s", tag, host, host);
}

std::string AgentGaugeSource(std::string_view tag, std::string_view host) {
  return Sprintf("%s|systat|%s|agent|%s", tag, host, host);
}

}  // namespace fq::metrics
