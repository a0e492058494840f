/*
 * Evaluates two compiled expressions against each metric item and turns a match into a signal
 * item. The filter sees the item's data as `item`; the condition, evaluated only after the filter
 * passes, sees the metric's number as `value`. With a limit above 1, a shared atomic count holds
 * signals back until enough matches have come in a row. Failures are recorded through TrackErr and
 * yield no signal.
 */
#include "fq/graph/processors/threshold/threshold.h"

#include "fq/base/format.h"
#include "fq/base/ids.h"

namespace fq::graph::processors {

std::string DefaultFqacIDGenerator::Generate() { return FqacID(); }

Result<std::shared_ptr<Threshold>> NewThreshold(const ThresholdRuntime& runtime,
                                                std::string_view node_name, std::string_view filter,
                                                std::string_view condition, int64_t consecutive) {
  static const frame::FrameDef kDef{
      .suffix = "-threshold-checker",
      .component = "threshold_checker",
      .counters = {{"processed_count"}, {"filtered_count"}, {std::string(frame::kHitCount)}},
      .health = {.ratio = false, .processed = false, .last_error = true, .counts_by_word = true}};
  // Both programs carry this one name; the error texts below tell which expression failed.
  const std::string name = Sprintf("%s%s", node_name, kDef.suffix);
  auto filter_mgr = expr::NewProgram(name, filter);
  if (!filter_mgr) {
    return Errorf("Failed to create CEL manager for filter expression: %s, err: %v", filter,
                  filter_mgr.error());
  }
  auto condition_mgr = expr::NewProgram(name, condition);
  if (!condition_mgr) {
    return Errorf("Failed to create CEL manager for condition expression: %s, err: %v", condition,
                  condition_mgr.error());
  }
  auto f = frame::NewFrame(runtime, node_name, kDef);
  if (!f) return std::unexpected(f.error());
  // The window takes its name from the frame, so it has to be made before the frame is moved into
  // the processor.
  auto errors = ErrorWindow::New(runtime, f->name);
  if (!errors) return std::unexpected(errors.error());
  return std::make_shared<Threshold>(std::move(*f), std::string(filter), std::string(condition),
                                     std::move(*filter_mgr), std::move(*condition_mgr),
                                     std::make_unique<DefaultFqacIDGenerator>(), consecutive,
                                     std::move(*errors));
}

Threshold::Threshold(frame::Frame f, std::string filter_expression,
                     std::string condition_expression, std::shared_ptr<expr::Program> filter_mgr,
                     std::shared_ptr<expr::Program> condition_mgr,
                     std::unique_ptr<FqacIDGenerator> signal_id_generator,
                     int64_t consecutive_limit, ErrorWindow errors)
    : StreamProcessor(std::move(f)),
      filter_expression_(std::move(filter_expression)),
      condition_expression_(std::move(condition_expression)),
      filter_mgr_(std::move(filter_mgr)),
      condition_mgr_(std::move(condition_mgr)),
      signal_id_generator_(std::move(signal_id_generator)),
      consecutive_limit_(consecutive_limit),
      last_ten_min_errors_(std::move(errors)) {}

// An input for which the factory gives no metric item is dropped before the processed counter
// moves. Each other input yields one signal or a drop.
ProcessResult Threshold::Process(const Context&, item::Item& item) {
  auto metric = factory().NewMetricItem(item);
  if (!metric) return frame::Drop();
  auto signal = ProcessMetricItem(**metric);
  if (!signal) return frame::Drop();
  item::Items out;
  out.push_back(std::move(signal));
  return frame::NewItems(std::move(out));
}

// Returns null whenever there is no signal to raise, for a plain mismatch as well as for an error;
// only errors go through TrackErr.
std::unique_ptr<item::Item> Threshold::ProcessMetricItem(item::MetricItem& metric) {
  static const ValueMap kEmpty;
  const ValueMap* data = metric.GetData();
  // An item without data is still put to the filter, as an empty map, and the trace lines below
  // can print it.
  if (data == nullptr) data = &kEmpty;
  const bool trace = logger().TraceOn();

  ValueMap item_vars;
  item_vars.Set("item", Value(*data));
  auto filtered = filter_mgr_->Eval(item_vars);
  // Counted before the result is looked at, so failed evaluations are included.
  Add("processed_count");
  if (!filtered) {
    TrackErr(Errorf("Failed to evaluate filter expression: %s, err: %v", filter_expression_,
                    filtered.error()));
    if (trace) {
      logger().Trace("Failed to evaluate filter expression: %s for item %v, err: %v",
                     filter_expression_, *data, filtered.error());
    }
    return nullptr;
  }
  // An expression can compile and still give another type: `1 + 1` yields a number, which is an
  // error here and not a mismatch.
  if (filtered->kind() != expr::cel::Kind::kBool) {
    TrackErr(Errorf("Filter expression: %s did not return a boolean value", filter_expression_));
    if (trace)
      logger().Trace("Filter expression did not return a boolean value for item %v", *data);
    return nullptr;
  }
  if (!filtered->AsBool()) {
    if (trace) {
      logger().Trace("Item %v did not match the filter expression: %s", *data, filter_expression_);
    }
    return nullptr;
  }
  // Counts the items that passed the filter, whether or not the condition holds for them later.
  Add("filtered_count");
  auto value = metric.GetValue();
  if (!value) {
    TrackErr(Error("Failed to get metric value from item"));
    if (trace) logger().Trace("Failed to get metric value from item %v", *data);
    return nullptr;
  }

  ValueMap value_vars;
  value_vars.Set("value", Value(*value));
  auto matched = condition_mgr_->Eval(value_vars);
  if (!matched) {
    TrackErr(Errorf("Failed to evaluate condition expression: %v, err: %v", condition_expression_,
                    matched.error()));
    if (trace) {
      logger().Trace("Failed to evaluate condition expression: %v for item %v, err: %v",
                     condition_expression_, *data, matched.error());
    }
    return nullptr;
  }
  if (matched->kind() != expr::cel::Kind::kBool) {
    TrackErr(
        Errorf("Condition expression: %v did not return a boolean value", condition_expression_));
    if (trace) {
      logger().Trace("Condition expression did not return a boolean value for item %v", *data);
    }
    return nullptr;
  }
  if (!matched->AsBool()) {
    if (trace) {
      logger().Trace("Item %v did not match the condition expression: %v", *data,
                     condition_expression_);
    }
    // Only a false condition ends a run. Items that the filter rejects, and items that fail with
    // an error, return earlier and leave the count as it is. Results true, true, false, true give
    // counts 1, 2, 0, 1.
    if (consecutive_limit_ > 1) current_consecutive_count_.store(0);
    return nullptr;
  }
  // Stays 0 when the limit is 1 or less; the shared count is then not touched at all.
  int64_t count = 0;
  if (consecutive_limit_ > 1) {
    // One atomic step, so concurrent deliveries each see their own count.
    count = current_consecutive_count_.fetch_add(1) + 1;
    // With a limit of 3, counts 1 and 2 stop here and 3 goes on to a signal. The count is not
    // reset by a signal, so a fourth match in a row raises another one.
    if (count < consecutive_limit_) {
      if (trace) {
        logger().Trace(
            "Item %v matched the condition: %s but did not reach the consecutive limit, current "
            "count is %d",
            *data, condition_expression_, count);
      }
      return nullptr;
    }
  }
  auto signal = CreateAlertItemFromMetric(metric, *value, count);
  if (!signal) {
    TrackErr(Errorf("Failed to create alert item from metric item, err: %v", signal.error()));
    if (trace) {
      logger().Trace("Failed to create alert item from metric item: %v, err: %v", *data,
                     signal.error());
    }
    return nullptr;
  }
  // Reached only once the signal exists, so the hit count equals the signals raised.
  Hit();
  return std::move(*signal);
}

// Needs the metric's name and stat type and fails without either. A missing source map is no
// failure: the signal then gets an empty value in its place.
Result<std::unique_ptr<item::Item>> Threshold::CreateAlertItemFromMetric(item::MetricItem& metric,
                                                                         double value,
                                                                         int64_t count) {
  auto metric_name = metric.GetName();
  if (!metric_name) return Errorf("failed to get metric name from item");
  auto stat_type = metric.GetStatType();
  if (!stat_type) return Errorf("failed to get stat type from item");
  const ValueMap* fq_map = metric.GetFqMap();

  ValueMap alert;
  alert.Set("title", Value(Sprintf("Threshold %s triggered", Name())));
  // The text rounds the number to two places, 1.237 to "1.24", while the `value` field below keeps
  // it in full.
  alert.Set("description",
            Value(Sprintf("%s hit threshold %s of filter: %s and condition: %s with value %.2f",
                          *metric_name, Name(), filter_expression_, condition_expression_, value)));
  alert.Set("signal_id", Value(signal_id_generator_->Generate()));
  alert.Set("threshold_filter", Value(filter_expression_));
  alert.Set("threshold_condition", Value(condition_expression_));
  alert.Set("name", Value(*metric_name));
  alert.Set("value", Value(value));
  // Tested as in ProcessMetricItem, so the two fields appear only when `count` was really taken.
  if (consecutive_limit_ > 1) {
    alert.Set("consecutive_limit", Value::Int(consecutive_limit_));
    alert.Set("consecutive_count", Value::Int(count));
  }
  std::unique_ptr<item::Item> signal = factory().CreateAlertItem(
      fq_map ? Value(*fq_map) : Value(), std::move(alert), 0, *stat_type, {});
  return signal;
}

void Threshold::TrackErr(const Error& err) {
  // The window decides whether this error is also logged; the last error is replaced each time
  // regardless.
  if (last_ten_min_errors_.Count()) logger().Error("%v", err);
  SetLastError(err);
}

void Threshold::AfterStart(const Context&) {
  logger().Debug("%s started with consecutive limit %d", Name(), consecutive_limit_);
}

void Threshold::AddHealth(ValueMap& metrics) {
  metrics.Set(kLastTenMinErrCount, Value(last_ten_min_errors_.Get()));
}

}  // namespace fq::graph::processors
