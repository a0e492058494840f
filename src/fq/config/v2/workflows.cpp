/*
 * Maps workflows and their run conditions to document keys, and answers the questions asked of a
 * decoded workflow: has it expired, and which of the given inputs and threshold definitions does
 * it use. IsActive relies on ParseExpiry, which accepts one fixed time format. The two lookups
 * pick from maps supplied by the caller and skip names they do not find.
 */
#include "fq/config/v2/workflows.h"

#include <chrono>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/config/v2/describe.h"
#include "fq/config/v2/messages.h"
#include "fq/model/pipeline_def.h"
#include "fq/runtime/logger.h"

namespace fq::config::v2 {

const codec::Record<WorkflowConfig>& DescribeRecord(const WorkflowConfig*) {
  using R = WorkflowConfig;
  static const auto r = codec::Record<R>("WorkflowConfig")
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("description", Description))
                            .Field(FQ_F("input_labels", InputLabels))
                            .Field(FQ_F("processors", Processors))
                            .Field(FQ_F("destinations", Destinations))
                            .Field(FQ_F("thresholds", Thresholds))
                            .Field(FQ_F("filters", Filters))
                            .Field(FQ_F("expires_in", ExpiresIn))
                            .Field(FQ_F("enabled_hosts", EnabledHosts))
                            .Field(FQ_F("conditions", Conditions))
                            .Field(FQ_F("filter", Filter))
                            .Field(FQ_F("cluster_agent_only", ClusterAgentOnly))
                            .Done();
  return r;
}

const codec::Record<WorkflowCondition>& DescribeRecord(const WorkflowCondition*) {
  using R = WorkflowCondition;
  // The name is written even when it is empty, unlike the type.
  static const auto r = codec::Record<R>("WorkflowCondition")
                            .Field(FQ_F("type", Type))
                            .Field(FQ_F("name", Name), codec::kAlwaysWrite)
                            .Done();
  return r;
}

namespace {

// Doubles as a mask in ParseExpiry: a digit here admits any digit, and any other character must
// match itself.
constexpr std::string_view kExpiryLayout = "2006-01-02T15:04:05.000Z";

// "2024-03-01T12:00:00.000Z" exactly: a UTC time with milliseconds.
// Kept in milliseconds: expiries far in the future ("2999-...") lie beyond the nanosecond
// clock's range.
using ExpiryTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Checks the shape first and the ranges second, with a different error for each. "2024-3-1" fails
// on its length; "2024-02-30T00:00:00.000Z" has the right shape but is out of range.
Result<ExpiryTime> ParseExpiry(std::string_view text) {
  auto bad = [&]() {
    return Errorf("parsing time %q as %q: cannot parse %q as %q", text, kExpiryLayout, text,
                  kExpiryLayout);
  };
  if (text.size() != kExpiryLayout.size()) return bad();
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = kExpiryLayout[i];
    if (ascii::IsDigit(want) ? !ascii::IsDigit(text[i]) : text[i] != want) return bad();
  }
  // Needs no checks of its own, since the mask loop has proved that these positions hold digits.
  // The offsets follow the layout: num(20, 3) reads the milliseconds after the dot.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                     day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2), ms = num(20, 3);
  // ok() knows month lengths and leap years. A leap second, written as 60, is refused.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) {
    return Errorf("parsing time %q: day or time out of range", text);
  }
  return ExpiryTime(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
}

}  // namespace

bool WorkflowConfig::IsActive(const Clock& clock, const Environment& env) const {
  // A blank expiry means that the workflow never expires.
  if (ascii::TrimSpace(ExpiresIn).empty()) return true;
  auto expiry = ParseExpiry(ExpiresIn);
  if (!expiry) {
    env.Log().Error(msg::kBadExpiresIn, ExpiresIn, Name, expiry.error());
    return false;
  }
  // Strictly later: a workflow is already expired in the very millisecond it names. The clock is
  // rounded down to the precision of the expiry.
  return *expiry > std::chrono::floor<std::chrono::milliseconds>(clock.Now());
}

std::vector<Inputs> WorkflowConfig::GetSources(const std::map<std::string, Inputs>& groups) const {
  std::vector<Inputs> out;
  for (const auto& label : InputLabels) {
    // Copies the group, so a label listed twice gives it twice; an unknown label is left out
    // without an error.
    if (auto it = groups.find(label); it != groups.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<model::ThresholdDef> WorkflowConfig::GetThresholdDefs(
    const std::map<std::string, model::ThresholdDef>& defs) const {
  std::vector<model::ThresholdDef> out;
  for (const auto& name : Thresholds) {
    // Unknown names are passed over here; reporting them belongs to the validation.
    if (auto it = defs.find(name); it != defs.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace fq::config::v2
