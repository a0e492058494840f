/*
 * Turns peeked statistics into alerts. Process splits each key into a metric, compares it with the
 * rule thresholds that SetThreshold registered and then with the configured definitions, and gives
 * hits to Send. Two kinds of state outlive a batch: the counters behind "N times in a row", kept
 * in the expiring cache, and the conditions of the "and" thresholds, which Start lays out and a
 * timed flush at the end of Process resets. The rule map has its own lock, so rules can be
 * registered while Process runs; the "and" state has none and relies on Start and Process not
 * overlapping.
 */
#include "fq/workflow/statprocessors/threshold_checker.h"

#include <fmt/chrono.h>

#include "fq/base/duration.h"
#include "fq/base/format.h"

namespace fq::workflow::statprocessors {

namespace {

constexpr std::string_view kHitFormat = "%s hit threshold %s %.2f with value %.2f %s";

bool IncomingStatName(std::string_view name) {
  return name == "incoming_lines" || name == "incoming_bytes";
}

// An operator outside these five never hits, and "==" compares the doubles exactly.
bool Holds(std::string_view op, double value, double threshold) {
  if (op == "<") return value < threshold;
  if (op == ">") return value > threshold;
  if (op == "<=") return value <= threshold;
  if (op == "==") return value == threshold;
  if (op == ">=") return value >= threshold;
  return false;
}

std::string FormatTime(WallTime t) {
  // The cast to whole seconds keeps %S from printing a fraction; the zone is fixed text, not taken
  // from the time.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

int64_t NowNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

}  // namespace

std::string ThresholdText(const model::RuleThreshold& t) {
  auto v = [](const std::optional<double>& d) { return d.value_or(0); };
  return Sprintf(
      "AnomalyScoreLimit: %.2f, IntervalUpperLimit: %.2f, IntervalLowerLimit: %.2f, "
      "Consecutive: %d, MaxDuration: %.2f",
      v(t.AnomalyScoreLimit), v(t.IntervalUpperLimit), v(t.IntervalLowerLimit), t.Consecutive,
      v(t.MaxDuration));
}

Result<std::shared_ptr<ThresholdChecker>> NewThresholdChecker(
    const StatProcessorView& rt, std::string workflow, Duration grace_period,
    std::vector<model::ThresholdDef> defs, std::shared_ptr<ptypes::AlertSink> alerter) {
  auto counts = cache::ExpiringCache<std::string, std::shared_ptr<int64_t>>::NewCache(
      kHitCountExpiry, kHitCountExpiry, nullptr, rt.GetClock());
  if (!counts) return std::unexpected(counts.error());
  return std::make_shared<ThresholdChecker>(rt, std::move(workflow), grace_period,
                                            std::move(defs), std::move(alerter),
                                            std::move(*counts));
}

ThresholdChecker::ThresholdChecker(
    const StatProcessorView& rt, std::string workflow, Duration grace_period,
    std::vector<model::ThresholdDef> defs, std::shared_ptr<ptypes::AlertSink> alerter,
    std::unique_ptr<cache::ExpiringCache<std::string, std::shared_ptr<int64_t>>> hit_counts)
    : rt_(rt),
      logger_(rt.Logger()),
      name_(Sprintf("%s-threshold-checker", workflow)),
      grace_period_(grace_period),
      defs_(std::move(defs)),
      alerter_(std::move(alerter)),
      hit_counts_(std::move(hit_counts)) {}

// Stop ignores its context and ends the sweeper once, so running it again after an explicit Stop
// does no harm.
ThresholdChecker::~ThresholdChecker() { (void)Stop(Context()); }

Result<void> ThresholdChecker::Start(const Context&) {
  logger_.Debug("%s started", name_);
  InitializeMultiConditionsMaps();
  running_.store(true);
  return Ok();
}

Result<void> ThresholdChecker::Stop(const Context&) {
  // The hit-count cache's sweeper ends once, whatever the number of Stop calls.
  std::call_once(stop_once_, [this] {
    hit_counts_->Stop();
    logger_.Debug("%s stopped", name_);
  });
  running_.store(false);
  return Ok();
}

fq::Health ThresholdChecker::Health() {
  return LifecycleHealth("threshold_checker", running_.load());
}

void ThresholdChecker::SetThreshold(std::string_view source, std::string_view metric_prefix,
                                    bool granular_metrics, const model::RuleThreshold& threshold) {
  logger_.Debug("Setting threshold for source: %q, metricPrefix: %q. threshold: %s", source,
                metric_prefix, ThresholdText(threshold));
  std::unique_lock lock(thresholds_mu_);
  // A second call for the same source and prefix replaces the whole entry; limits of the earlier
  // rule are not merged in.
  thresholds_[std::string(source)][std::string(metric_prefix)] =
      RuleEntry{threshold, granular_metrics};
}

std::optional<model::RuleThreshold> ThresholdChecker::RuleThresholdOf(
    std::string_view source, std::string_view prefix) const {
  std::shared_lock lock(thresholds_mu_);
  auto it = thresholds_.find(source);
  if (it == thresholds_.end()) return std::nullopt;
  auto e = it->second.find(std::string(prefix));
  if (e == it->second.end()) return std::nullopt;
  // Returns a copy, because the entry may be replaced as soon as the lock is released.
  return e->second.threshold;
}

ptypes::StatMap ThresholdChecker::Process(const Context& ctx, const ptypes::StatMap& stats) {
  Clock& clock = rt_.GetClock();
  // The whole batch is ignored during the grace period, so it advances no consecutive count and no
  // "and" condition. With 60s of grace, a batch 59s after InitTime is skipped and one at exactly
  // 60s is checked.
  if (clock.Now() - rt_.InitTime() < grace_period_) return {};
  const bool processor_mode = rt_.GetAgentMode() == model::kAgentModeProcessor;
  for (const auto& [key, stat] : stats) {
    if (!stat) continue;
    const metrics::Metric m = metrics::MetricFromPipedFormat(key);
    const double value = stat->Value;
    // This has to come before the processor-mode filter below, since the granular flag comes from
    // the rule that matched.
    auto [rule, granular] = RuleThresholdHit(m, value);
    if (processor_mode && !granular && !IncomingStatName(m.Name)) continue;
    // Evaluated even when the rule has already hit, because the call also advances the consecutive
    // counts and records which "and" conditions this value meets.
    ThresholdHitDesc wf = WorkflowThresholdHit(m, value);
    auto single = [&](const ThresholdHitDesc& chosen) {
      Send(ctx, {metrics::TriggeredMetric{std::make_shared<metrics::Metric>(m), value,
                                          NowNanos(clock), chosen.Desc, chosen.ThresholdValue,
                                          chosen.Type}});
    };
    // One statistic raises at most one alert here, and the rule threshold wins over the
    // workflow's.
    if (!wf.BelongsToMultiCondition) {
      if (rule.Hit) {
        single(rule);
      } else if (wf.Hit) {
        single(wf);
      }
      continue;
    }
    // For an "and" threshold, Desc carries the definition's name, which is the key of its state.
    auto& state = multi_conditions_[wf.Desc];
    bool all = !state.empty();
    // The value at hand met at least one condition; the alert needs the others as well. With
    // "errors > 10.00" and "latency > 5.00", errors at 12 alone sends nothing, and a later latency
    // of 6 sends one alert holding both metrics, unless a flush or a miss came between.
    for (const auto& [cond_key, cond] : state) all = all && cond.triggered;
    if (all) {
      std::vector<metrics::TriggeredMetric> triggered;
      for (const auto& [cond_key, cond] : state) {
        // Each condition reports the metric and value that last met it, which can come from an
        // earlier batch than the current statistic.
        triggered.push_back(metrics::TriggeredMetric{
            std::make_shared<metrics::Metric>(cond.metric), cond.desc.Value, NowNanos(clock),
            cond.desc.Desc, cond.desc.ThresholdValue, cond.desc.Type});
      }
      Send(ctx, std::move(triggered));
    } else if (rule.Hit) {
      single(rule);
    }
  }
  // Flushing after the loop lets conditions met by different statistics of one batch be seen
  // together before they are reset.
  FlushMultiConditionsMap();
  return {};
}

void ThresholdChecker::Send(const Context& ctx, std::vector<metrics::TriggeredMetric> metrics) {
  auto alert = std::make_shared<metrics::Alert>();
  alert->Metrics = std::move(metrics);
  alert->SkipNotify = false;
  alert->SkipContextLogFlush = true;
  // An alert that cannot be handed over is counted and not retried; a null sink counts the same
  // way.
  if (!alerter_ || !alerter_->EnqueueAlert(ctx, std::move(alert))) dropped_alerts_.fetch_add(1);
}

std::pair<ThresholdHitDesc, bool> ThresholdChecker::RuleThresholdHit(const metrics::Metric& m,
                                                                    double value) {
  std::shared_lock lock(thresholds_mu_);
  auto it = thresholds_.find(m.Source);
  if (it == thresholds_.end()) return {ThresholdHitDesc{}, false};
  bool granular = false;
  // Several prefixes can match one name: "err" and "errors" both fit "errors_total", and map order
  // tries "err" first. The first hit ends the search; without a hit, the flag returned is that of
  // the last prefix that matched.
  for (const auto& [prefix, entry] : it->second) {
    if (!m.VisibleName.starts_with(prefix)) continue;
    granular = entry.granular;
    ThresholdHitDesc r = CheckBasicThresholds(m, entry.threshold, value);
    if (r.Hit) return {r, entry.granular};
  }
  return {ThresholdHitDesc{}, granular};
}

ThresholdHitDesc ThresholdChecker::CheckBasicThresholds(const metrics::Metric& m,
                                                        const model::RuleThreshold& t,
                                                        double value) {
  ThresholdHitDesc result;
  auto check = [&](const std::optional<double>& limit, bool applies, bool above,
                   std::string_view label, std::string_view type) {
    if (!limit || !applies) return;
    // The negated comparisons make NaN a miss, and a value equal to the limit too: 10 against an
    // upper limit of 10 does not hit.
    if (above ? !(value > *limit) : !(value < *limit)) return;
    // The inner Sprintf fills in the limit's name and turns each doubled percent sign into a
    // single one for the logger to expand.
    logger_.Trace(Sprintf("Threshold reached. %s %%v exceeded for %%s. Value: %%v", type), *limit,
                  m.String(), value);
    // Value stays 0 for rule hits, since Process passes the statistic's own value to the alert.
    result = ThresholdHitDesc{*limit, 0, Sprintf(kHitFormat, m.VisibleName, label, *limit, value, ""),
                              std::string(type), true, false};
  };
  check(t.IntervalUpperLimit, m.Type == "count", true, "Interval Upper Limit", "IntervalUpperLimit");
  check(t.IntervalLowerLimit, m.Type == "count", false, "Interval Lower Limit", "IntervalLowerLimit");
  check(t.AbsoluteUpperLimit, m.Type == "max", true, "Absolute Upper Limit", "AbsoluteUpperLimit");
  check(t.AbsoluteLowerLimit, m.Type == "min", false, "Absolute Lower Limit", "AbsoluteLowerLimit");
  check(t.AnomalyScoreLimit, m.Type == "anomaly1" || m.Type == "anomaly2" || m.Type == "anomalymin",
        true, "Anomaly Score Limit", "AnomalyScoreLimit");
  if (t.Consecutive != 0) {
    // Reading ThresholdValue beside the move is sound in either evaluation order, because moving
    // the struct leaves its doubles unchanged.
    return HandleConsecutiveHits(m, "", "rule", t.Consecutive, value, result.ThresholdValue,
                                 std::move(result));
  }
  return result;
}

ThresholdHitDesc ThresholdChecker::WorkflowThresholdHit(const metrics::Metric& m, double value) {
  // The order of the definitions is their priority: the first hit is returned and the later ones
  // do not see this value.
  for (const auto& def : defs_) {
    ThresholdHitDesc r = CheckAdvancedThreshold(m, value, def);
    if (r.Hit) {
      logger_.Debug("Threshold reached. metrics.Metric %q, Value: %v threshold: %v", m.String(),
                    value, def.String());
      return r;
    }
  }
  return {};
}

ThresholdHitDesc ThresholdChecker::CheckAdvancedThreshold(const metrics::Metric& m, double value,
                                                          const model::ThresholdDef& def) {
  // An empty Type marks a plain threshold whose condition sits in the definition itself.
  if (def.Type.empty()) {
    return Compare(m, def.Name, def.MetricName, def.MetricNameRegex, def.Operator, value,
                   def.Value, def.Consecutive);
  }
  bool any = false;
  auto& state = multi_conditions_[def.Name];
  for (const auto& cond : def.Conditions) {
    // Must be the same text that InitializeMultiConditionsMaps builds, such as "errors > 10.00".
    // Otherwise the placeholder laid out there would stay untriggered and the alert could never go
    // out.
    const std::string key = Sprintf("%s %s %.2f", cond.MetricName, cond.Operator, cond.Value);
    ThresholdHitDesc r = Compare(m, key, cond.MetricName, cond.MetricNameRegex, cond.Operator,
                                 value, cond.Value, cond.Consecutive);
    if (r.Hit) {
      state[key] = TriggerCondition{true, m, r};
      // A miss clears a condition only if the metric belongs to it. Compare leaves Type empty for
      // a metric of another name, and such a metric must not undo what an earlier one triggered.
      any = true;
    } else if (!r.Type.empty()) {
      state[key].triggered = false;
    }
  }
  if (!any) return {};
  ThresholdHitDesc out;
  // Hit means here that this value met some condition, not that the whole threshold holds; Process
  // decides that from the stored state.
  out.Hit = true;
  out.BelongsToMultiCondition = true;
  out.Desc = def.Name;
  return out;
}

ThresholdHitDesc ThresholdChecker::Compare(const metrics::Metric& m, const std::string& name,
                                           const std::string& metric_name,
                                           const RegexPtr& pattern, const std::string& op,
                                           double value, double threshold, int64_t consecutive) {
  // An empty pattern counts as unset, as an empty regex would otherwise match every name.
  const bool applies = m.VisibleName == metric_name ||
                       (pattern && !pattern->Pattern().empty() && pattern->Match(m.VisibleName));
  if (!applies) return {};
  ThresholdHitDesc result;
  result.ThresholdValue = threshold;
  result.Value = value;
  result.Type = op;
  result.Hit = Holds(op, value, threshold);
  if (result.Hit) result.Desc = Sprintf(kHitFormat, m.VisibleName, op, threshold, value, "");
  if (consecutive != 0) {
    return HandleConsecutiveHits(m, name, "global", consecutive, value, threshold,
                                 std::move(result));
  }
  return result;
}

ThresholdHitDesc ThresholdChecker::HandleConsecutiveHits(const metrics::Metric& m,
                                                         const std::string& name,
                                                         std::string_view scope, int64_t limit,
                                                         double value, double threshold,
                                                         ThresholdHitDesc result) {
  // With a limit of 3, the first two hits are suppressed, the third passes and sets the count back
  // to 0, so the next alert needs three more. A miss in between also starts the count over.
  auto count = ConsecutiveHitCount(m, name, scope);
  logger_.Trace("Hit count is %d for metric: %s, thresholdName: %s, thresholdScope: %s", *count,
                m.String(), name, scope);
  if (!result.Hit) {
    logger_.Trace(
        "Hit count is reset because threshold not exceeded for metric: %s, thresholdName: %s, "
        "thresholdScope: %s",
        m.String(), name, scope);
    *count = 0;
    return result;
  }
  ++*count;
  if (*count != limit) {
    result.Hit = false;
    return result;
  }
  // Replaces the single-hit text, and names the limit by its Type rather than by the spaced label.
  result.Desc = Sprintf(kHitFormat, m.VisibleName, result.Type, threshold, value,
                        Sprintf("%d times in a row", limit));
  logger_.Debug(
      "Hit count is reset because it reached the consecutive limit for metric: %s, "
      "thresholdName: %s, thresholdScope: %s",
      m.String(), name, scope);
  *count = 0;
  return result;
}

std::shared_ptr<int64_t> ThresholdChecker::ConsecutiveHitCount(const metrics::Metric& m,
                                                               const std::string& name,
                                                               std::string_view scope) {
  // The scope keeps a rule's count apart from a workflow threshold's count for the same metric.
  const std::string key = Sprintf("%s-%s-%s", m.String(), name, scope);
  std::shared_ptr<int64_t> count;
  if (auto found = hit_counts_->Get(key); found && *found) {
    count = *found;
  } else {
    count = std::make_shared<int64_t>(0);
  }
  // The cache and the caller share one counter, so the caller's later increment or reset needs no
  // second Put.
  hit_counts_->Put(key, count);
  return count;
}

void ThresholdChecker::InitializeMultiConditionsMaps() {
  multi_conditions_.clear();
  last_conditions_flush_.clear();
  const WallTime now = rt_.GetClock().Now();
  for (const auto& def : defs_) {
    if (def.Type != "and") continue;
    auto& state = multi_conditions_[def.Name];
    for (const auto& cond : def.Conditions) {
      // Placeholders for all conditions make Process wait for those not yet seen; without them the
      // first one met would look like the complete set.
      state[Sprintf("%s %s %.2f", cond.MetricName, cond.Operator, cond.Value)] = TriggerCondition{};
    }
    // A zero or negative interval falls back to the 5s default.
    const Duration interval =
        def.Interval > Duration::zero() ? def.Interval : kDefaultConditionsFlushInterval;
    last_conditions_flush_[def.Name] = FlushTimestamp{now, interval};
    logger_.Trace("Threshold %s has conditions flush interval %v seconds, initialized at %s",
                  def.Name, FormatDuration(interval), FormatTime(now));
  }
}

void ThresholdChecker::FlushMultiConditionsMap() {
  const WallTime now = rt_.GetClock().Now();
  for (auto& [name, flush] : last_conditions_flush_) {
    // Checked only when Process runs, so a flush can come later than its interval: with 5s and a
    // batch every 3s, the flushes fall at 6s and 12s.
    if (now - flush.last_flush < flush.interval) {
      logger_.Trace(
          "Interval to flush out conditions of threshold %s hasn't finished, last flush was %v "
          "ago, interval is %v",
          name, now - flush.last_flush, flush.interval);
      continue;
    }
    for (auto& [key, cond] : multi_conditions_[name]) {
      logger_.Trace("Flushing %s condition: trigger state is %v", key, cond.triggered);
      // Resets the condition but keeps its key, so the threshold still requires it.
      cond = TriggerCondition{};
    }
    flush.last_flush = now;
    logger_.Trace("Flushed out all conditions' states of threshold %s at %s", name,
                  FormatTime(now));
  }
}

}  // namespace fq::workflow::statprocessors
