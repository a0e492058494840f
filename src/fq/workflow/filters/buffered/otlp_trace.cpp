/*
 * Files each well-formed span of a received OTLP line under its trace id and keeps the line in a
 * bucket until its filed spans have a verdict. Judging marks span wrappers that trace and bucket
 * share; a periodic tick reads the marks and rebuilds one line per bucket from the passing spans.
 * A trace spread over several lines therefore leaves in several lines. The listen task fills the
 * buckets and the tick drains them under one mutex, while each wrapper guards its verdict with its
 * own.
 */
#include <map>

#include "fq/base/string_ext.h"
#include "fq/workflow/filters/buffered/shape.h"
#include "fq/workflow/filters/otlp_object.h"

namespace fq::workflow::filters {
namespace {

namespace v1 = opentelemetry::proto::trace::v1;
using opentelemetry::proto::common::v1::AnyValue;

// The base class looks for this key and ProcessBucket stamps it, so a rebuilt line that comes
// round again is not buffered a second time.
constexpr std::string_view kOtlpPassedKey = "otlp-trace-passed";
constexpr std::string_view kOtlpTraceKind = "otlp_trace";

enum class SpanStatus { kNotChecked, kDenied, kCanPass };

struct SpanWithStatus {
  std::mutex mu;
  SpanStatus status = SpanStatus::kNotChecked;
  const v1::Span* span = nullptr;  // inside its bucket's line, which outlives the trace
};
using SpanPtr = std::shared_ptr<SpanWithStatus>;

struct ScopeWithSpans {
  const v1::ScopeSpans* scope = nullptr;
  std::vector<SpanPtr> spans;
};

struct ResourceBucket {
  ptypes::LogPtr log;
  std::vector<ScopeWithSpans> scopes;
};

// Renders a scalar for FailureValuePattern: true gives "true", 503 gives "503", 2.5 gives "2.50".
// Arrays, maps, bytes and unset values give an empty string, which Judge takes as nothing to
// match.
std::string AttributeText(const AnyValue& v) {
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      return v.string_value();
    case AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case AnyValue::kDoubleValue:
      return Sprintf("%.2f", v.double_value());
    default:
      return {};
  }
}

class BufferedOTLPTraceProcessor final : public buffered::JudgingProcessor<SpanPtr> {
 public:
  BufferedOTLPTraceProcessor(RuntimePtr rt, std::string_view name,
                             model::BufferedOTLPTraceProcessorDef def)
      : JudgingProcessor(std::move(rt), name,
                         {.suffix = "-buffered-otlp-trace-processor",
                          .component = "buffered-otlp-trace-processor",
                          .stop_line = true,
                          .ratio = false},
                         def.TraceDeadline, kOtlpPassedKey),
        def_(std::move(def)) {
    // "attributes.code" becomes {"attributes", "code"}; without filtering path_ stays empty.
    if (def_.ShouldFilterTraces) path_ = SplitWithEscaping(def_.FailurePath, '.');
  }
  ~BufferedOTLPTraceProcessor() override { StopTasks(Background()); }

 protected:
  std::string StartLine() const override {
    return Sprintf(
        "%s started with trace deadline %v, should filter traces %v, failure path %q, high "
        "latency threshold %v, success sample rate %.2f",
        Name(), deadline(), def_.ShouldFilterTraces, def_.FailurePath,
        def_.LatencyThreshold ? Sprintf("%v", *def_.LatencyThreshold) : std::string("<nil>"),
        def_.SuccessSampleRate);
  }

  void File(ptypes::LogPtr line) override {
    if (line->ObjectType != kOtlpTraceKind) {
      logger().Trace("Obtained object is not a OTLP trace, skipping...");
      return;
    }
    const auto* obj = line->Object.AsObjectOf<OtlpSpans>();
    if (obj == nullptr) {
      logger().Trace("Given object is not a v1trace.ResourceSpans, it is %s, skipping...",
                     line->Object.TypeName());
      return;
    }
    ResourceBucket bucket;
    for (const auto& scope : obj->message().scope_spans()) {
      ScopeWithSpans s{&scope, {}};
      for (const auto& span : scope.spans()) {
        // A trace id is 16 raw bytes; the same id as hex text would be 32 long and is refused. The
        // line's other spans are still filed.
        if (span.trace_id().size() != 16) {
          logger().Trace("Given trace ID is incorrect for span %s, skipping...",
                         span.ShortDebugString());
          continue;
        }
        auto wrapped = std::make_shared<SpanWithStatus>();
        wrapped->span = &span;
        // A span the bounds refused would wait for a decision that never comes: left out.
        if (!AddToTrace(span.trace_id(), wrapped)) continue;
        s.spans.push_back(std::move(wrapped));
        CountIn();
        logger().Trace("Got event with trace id: %q", span.trace_id());
      }
      bucket.scopes.push_back(std::move(s));
    }
    // The spans point into the line's message, which moves with the line and is not copied.
    bucket.log = std::move(line);
    // The spans joined their traces before the tick can see this bucket. A verdict given in
    // between is not lost, as it stays in the shared wrapper.
    std::lock_guard lock(buckets_mu_);
    buckets_.emplace(next_bucket_++, std::move(bucket));
  }

  void Judge(const std::string& id, Trace& spans) override {
    if (!def_.ShouldFilterTraces) {
      MarkAll(spans, SpanStatus::kCanPass);
      return;
    }
    bool failed = false;
    bool slow = false;
    // The first failed or slow span settles the whole trace, so a slow span ahead of a failed one
    // has it counted as slow; it passes either way.
    for (const auto& s : spans) {
      const std::string value = FailureValue(*s->span);
      if (!value.empty() && def_.FailureValuePattern && def_.FailureValuePattern->Match(value)) {
        failed = true;
        break;
      }
      if (def_.LatencyThreshold) {
        // From 1,000,000,000 to 1,250,000,000 ns is 250 ms: slow at a threshold of 200, not at
        // 250. The signed cast makes an end slightly before its start negative instead of huge.
        const auto nanos =
            static_cast<int64_t>(s->span->end_time_unix_nano() - s->span->start_time_unix_nano());
        if (static_cast<double>(nanos) / 1e6 > *def_.LatencyThreshold) {
          slow = true;
          break;
        }
      }
    }
    // Marking must follow the last read of the spans: once none of a bucket's spans is
    // kNotChecked, the tick may erase the bucket and with it the message the span pointers lead
    // into.
    MarkAll(spans, Passes(id, spans.size(), failed, slow, def_.SuccessSampleRate)
                       ? SpanStatus::kCanPass
                       : SpanStatus::kDenied);
  }

  bool Ticks() const override { return true; }
  void OnTick(bool last) override {
    std::lock_guard lock(buckets_mu_);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      // ProcessBucket stands first so that it also runs on the last tick, where the bucket is
      // erased whatever it returns.
      if (ProcessBucket(it->second, last) || last) {
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AddHealth(ValueMap& m) override {
    AddCounters(m);
    m.Set("dropped_over_bounds_count", Value::Int64(Dropped()));
    m.Set("unforwarded_at_stop_count", Value::Int64(Abandoned()));
  }

 private:
  static void MarkAll(Trace& spans, SpanStatus s) {
    for (auto& span : spans) {
      std::lock_guard lock(span->mu);
      span->status = s;
    }
  }

  // For attributes, the first entry with the key wins. A path that leads nowhere gives an empty
  // string.
  std::string FailureValue(const v1::Span& span) const {
    if (path_.empty()) return {};
    if (path_[0] == "name") return span.name();
    if (path_[0] == "attributes" && path_.size() >= 2) {
      for (const auto& kv : span.attributes()) {
        if (kv.key() == path_[1]) return AttributeText(kv.value());
      }
    }
    return {};
  }

  // True when the bucket is done with: forwarded, or nothing of it passes.
  bool ProcessBucket(ResourceBucket& b, bool forced) {
    auto status = [](const SpanPtr& s) {
      std::lock_guard lock(s->mu);
      return s->status;
    };
    // A line holding spans of traces A and B stays until both are judged. When forced, spans still
    // unchecked are left out like denied ones.
    if (!forced) {
      for (const auto& scope : b.scopes) {
        for (const auto& s : scope.spans) {
          if (status(s) == SpanStatus::kNotChecked) return false;
        }
      }
    }
    const auto& received = b.log->Object.AsObjectOf<OtlpSpans>()->message();
    v1::ResourceSpans rebuilt;
    for (const auto& scope : b.scopes) {
      // Created at the first passing span, so a scope with none leaves no empty entry behind.
      v1::ScopeSpans* out = nullptr;
      for (const auto& s : scope.spans) {
        if (status(s) != SpanStatus::kCanPass) continue;
        if (out == nullptr) {
          out = rebuilt.add_scope_spans();
          if (scope.scope->has_scope()) *out->mutable_scope() = scope.scope->scope();
        }
        *out->add_spans() = *s->span;
      }
    }
    if (rebuilt.scope_spans_size() == 0) {
      logger().Trace("Won't send any span since every span is marked as no pass");
      return true;
    }
    if (received.has_resource()) *rebuilt.mutable_resource() = received.resource();
    // Its own maps and no recycler: the record is this processor's from here on.
    auto line = ptypes::NewLog(b.log->Copy());
    line->Ack = b.log->Ack;  // the spans sent are the line's: it finishes when they are delivered
    line->Object = Value::MakeObject<OtlpSpans>(std::move(rebuilt));
    if (!line->Fields) line->Fields.emplace();
    if (!line->Metadata) line->Metadata.emplace();
    (*line->Metadata)[std::string(kOtlpPassedKey)] = "1";
    // Counts lines, where CountIn counts spans: a line of five passing spans adds 5 in and 1 out.
    CountOut();
    Forward(std::move(line));
    return true;
  }

  const model::BufferedOTLPTraceProcessorDef def_;
  std::vector<std::string> path_;
  std::mutex buckets_mu_;
  // Guarded by buckets_mu_; the rising keys make each tick visit the buckets in order of arrival.
  std::map<int64_t, ResourceBucket> buckets_;
  int64_t next_bucket_ = 0;  // listen task only
};

}  // namespace

Result<ProcessorPtr> NewBufferedOTLPTraceProcessor(
    RuntimePtr rt, std::string_view name, const model::BufferedOTLPTraceProcessorDef& def) {
  return frame::Make<BufferedOTLPTraceProcessor>(std::move(rt), name, def);
}

}  // namespace fq::workflow::filters
