
/*
 * Groups raw log lines by the trace id a pattern finds in them, then passes or drops each trace as
 * a whole. Process moves a line out of the pipe, File puts it under its id on the listen task, and
 * Judge later decides on the trace's collected lines together. Passing lines are marked and queued
 * for the pipe head; the mark makes Process let them continue when they come round again.
 */
#include "fq/base/ascii.h"
#include "fq/base/number_text.h"
#include "fq/workflow/filters/buffered/shape.h"

namespace fq::workflow::filters {
namespace {

constexpr std::string_view kTracePassedKey = "trace-passed";

// Text that does not parse as a number gives nullopt, and Judge then does not take the line as
// slow.
std::optional<double> ParseLatency(std::string_view text) {
  return number::ParseFloat(ascii::TrimSpace(text)).opt();
}

class BufferedTraceProcessor final : public buffered::Processor<ptypes::LogPtr> {
 public:
  BufferedTraceProcessor(RuntimePtr rt, std::string_view name, model::BufferedTraceProcessorDef def)
      : Processor(std::move(rt), name,
                  {.suffix = "-buffered-trace-processor", .component = "buffered-trace-processor",
                   .stop_line = true, .ratio = false},
                  def.TraceDeadline),
        def_(std::move(def)) {}
  ~BufferedTraceProcessor() override { StopTasks(Background()); }

  LogProcessResult Process(model::Log& log) override {
    if (!IsRunning()) return frame::ErrorResult(Error("pusher is not in running state"), true);
    if (log.Metadata) {
      if (auto it = log.Metadata->find(std::string(kTracePassedKey));
          it != log.Metadata->end() && it->second == "1") {
        return frame::ContinueResult;
      }
    }
    // Hit and Miss are left to File, since only there is it known whether the line joined a trace.
    return Take(log);
  }

 protected:
  std::string StartLine() const override {
    return Sprintf("%s started with trace deadline %v", Name(), deadline());
  }

  void File(ptypes::LogPtr line) override {
    const std::string_view raw = RawText(*line);
    if (raw.empty()) {
      Miss();
      return;
    }
    // Group 0 is the whole match and group 1 the id, so two are needed: "id=([a-z0-9]+)" on
    // "id=ab12 ok" gives "id=ab12" and "ab12".
    if (!def_.TraceIDPattern || !def_.TraceIDPattern->FindSubmatch(raw, &groups_) ||
        groups_.size() < 2) {
      logger().Trace("Log doesn't have enough submatches (%d). log: %q",
                     def_.TraceIDPattern ? groups_.size() : 0, raw);
      Miss();
      return;
    }
    const std::string id(groups_[1].value_or(std::string_view()));
    if (id.empty()) {
      logger().Trace("Log has empty trace id. log: %q", raw);
      Miss();
      return;
    }
    // Counted before the bounds are asked, so a line that AddToTrace refuses is in this figure
    // too.
    in_.fetch_add(1, std::memory_order_relaxed);
    logger().Trace("Got event with trace id: %q", id);
    if (AddToTrace(id, std::move(line))) Hit();
  }

  void Judge(const std::string& id, Trace& lines) override {
    bool failed = false;
    bool slow = false;
    for (const auto& line : lines) {
      const std::string_view raw = RawText(*line);
      if (def_.FailurePattern && def_.FailurePattern->Match(raw)) {
        failed = true;
        break;
      }
      if (def_.LatencyPattern && def_.LatencyPattern->FindSubmatch(raw, &judge_groups_) &&
          judge_groups_.size() >= 2) {
        auto latency = ParseLatency(judge_groups_[1].value_or(std::string_view()));
        // Strictly above: at a threshold of 200, a latency of 250.5 is slow and one of 200 is not.
        if (latency && def_.LatencyThreshold && *latency > *def_.LatencyThreshold) {
          slow = true;
          break;
        }
      }
    }
    if (failed) {
      failure_.fetch_add(1);
    } else if (slow) {
      high_latency_.fetch_add(1);
    } else {
      successful_.fetch_add(1);
      // At a rate of 0.1 a draw of f = 0.95 keeps the trace (0.05 <= 0.1) and f = 0.5 drops it
      // with all its lines. A rate of 1 or more skips the draw.
      if (def_.SuccessSampleRate < 1 && !sampler().Keep(def_.SuccessSampleRate)) {
        logger().Trace("Trace %q is not sampled with %d events", id, lines.size());
        return;
      }
      sampled_.fetch_add(1);
    }
    logger().Trace(
        "Trace %q passed the filter with %d events. isFailedTrace: %v isHighLatencyTrace %v", id,
        lines.size(), failed, slow);
    for (auto& line : lines) {
      // The mark has to be set before Forward, which takes the line away.
      if (!line->Metadata) line->Metadata.emplace();
      (*line->Metadata)[std::string(kTracePassedKey)] = "1";
      Forward(std::move(line));
    }
  }

  void AddHealth(ValueMap& m) override {
    m.Set("incoming_event_count", Value::Int64(in_.load()));
    // Lines handed to the head, not those merely queued for it.
    m.Set("outgoing_event_count", Value::Int64(Forwarded()));
    m.Set("successful_trace_count", Value::Int64(successful_.load()));
    m.Set("failure_trace_count", Value::Int64(failure_.load()));
    m.Set("high_latency_trace_count", Value::Int64(high_latency_.load()));
    m.Set("sampled_successful_trace_count", Value::Int64(sampled_.load()));
    m.Set("dropped_over_bounds_count", Value::Int64(Dropped()));
    m.Set("unforwarded_at_stop_count", Value::Int64(Abandoned()));
  }

 private:
  const model::BufferedTraceProcessorDef def_;
  // Two sets of scratch groups, because File and Judge can run at the same time on different
  // tasks.
  Regex::Groups groups_;        // listen task only
  Regex::Groups judge_groups_;  // judging only (serialised)
  std::atomic<int64_t> in_{0}, successful_{0}, failure_{0}, high_latency_{0}, sampled_{0};
};

}  // namespace

Result<ProcessorPtr> NewBufferedTraceProcessor(RuntimePtr rt, std::string_view name,
                                               const model::BufferedTraceProcessorDef& def) {
  return frame::Make<BufferedTraceProcessor>(std::move(rt), name, def);
}

}  // namespace fq::workflow::filters
