#include <set>

#include "fq/base/format.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

std::string DescribeEnrichments(const model::Enrichments& e) {
  auto set = [](const auto& p) { return p ? std::string_view("set") : std::string_view("<nil>"); };
  return Sprintf("{FromPath:%s FromK8s:%s DynamicFields:%s FromLogs:%s FailureBehavior:%s}",
                 set(e.FromPath), set(e.FromK8s), set(e.DynamicFields), set(e.FromLogs),
                 e.FailureBehavior);
}

class EnrichmentFilter final : public frame::Processor {
 public:
  EnrichmentFilter(RuntimePtr rt, std::string_view name,
                   std::shared_ptr<const model::Enrichments> def, model::SourceDef source)
      : Processor(rt, name,
                  {.suffix = "-enrichment-filter", .component = "enrichment_filter",
                   .family = frame::Family::kHitMissErrors, .ratio = false,
                   .given_name_counters = true}),
        def_(def ? std::move(def) : std::make_shared<const model::Enrichments>()),
        source_(std::move(source)),
        enricher_(rt->GetSourceEnricher()) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string& id = log.SourceID;
    if (id.empty() || dropped_.contains(id)) return Drop(id, false);
    if (logger().TraceOn()) {
      logger().Trace("SourceID: %s, Raw data: %s, def: %s", id, RawText(log),
                     DescribeEnrichments(*def_));
    }
    if (!def_->FromLogs && !others_.contains(id)) {
      if (!RunFilter(id)) return Drop(id, true);
    }
    bool finished = true;
    if (enricher_) {
      auto answer = enricher_->FromLogEnrichment(*def_, from_logs_, log.RawData, id);
      if (answer.drop) return Drop(id, true);
      finished = answer.finished;
    }
    if (finished && !others_.contains(id)) {
      if (!RunFilter(id)) return Drop(id, true);
    }
    Hit();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override {
    return Sprintf("%s started, enrichment: %s", Name(), DescribeEnrichments(*def_));
  }

 private:
  // The path and dynamic fields, once per source; false when the source is to be dropped.
  bool RunFilter(const std::string& id) {
    others_.insert(id);
    if (!enricher_) return true;
    auto answer = enricher_->AsFilter(id, *def_, source_);
    if (answer.error) TrackErrLogged(*answer.error);
    return !answer.drop;
  }

  LogProcessResult Drop(const std::string& id, bool remember) {
    if (remember) dropped_.insert(id);
    Miss();
    return frame::StopResult;
  }

  const std::shared_ptr<const model::Enrichments> def_;
  const model::SourceDef source_;
  const std::shared_ptr<SourceEnricher> enricher_;
  // Touched by Process only, which the pipe calls from one task.
  std::map<std::string, SourceBasedEnrichment> from_logs_;
  std::set<std::string, std::less<>> others_;
  std::set<std::string, std::less<>> dropped_;
};

class SourceDetectorFilter final : public frame::Processor {
 public:
  SourceDetectorFilter(RuntimePtr rt, std::string_view name, model::SourceDetection def,
                       std::shared_ptr<model::SourceGenerator> generator)
      : Processor(std::move(rt), name,
                  {.suffix = "-source-detector-filter", .component = "source_detector_filter",
                   .ratio = false}),
        def_(std::move(def)),
        generator_(std::move(generator)) {
    success_ = AddCounter({Name(), "success", "count"}, metrics::kNoRate);
    errors_ = AddCounter({Name(), "error", "count"}, metrics::kNoRate);
    detected_ = AddCounter({Name(), "detected", "count"}, metrics::kNoRate);
  }

  LogProcessResult Process(model::Log& log) override {
    if (logger().TraceOn()) {
      logger().Trace("ID: %s, Raw data: %s, def: {SourceType:%s Optional:%v ProcessingMode:%s}",
                     log.SourceID, RawText(log), def_.SourceType, def_.Optional,
                     def_.ProcessingMode);
    }
    Result<model::RegisteredSource> found =
        generator_ ? generator_->RegisterIfNewSrc(log.RawData, def_, log.SourceID, true)
                   : Result<model::RegisteredSource>(model::RegisteredSource{});
    if (!found || !found->ingester) {
      Count(errors_);
      if (def_.Optional) {
        Hit();
        return frame::ContinueResult;
      }
      std::string text =
          found ? Sprintf("%s got nil ingester while registering a new source", Name())
                : Sprintf("%s got error while registering a new source, err: %v", Name(),
                          found.error());
      logger().Warn("%s", text);
      {
        std::lock_guard lock(mu_);
        last_error_ = std::move(text);
      }
      Miss();
      return frame::StopResult;
    }
    model::Message msg;
    if (found->source) msg.ID = found->source->GroupName();
    msg.Data = log.RawData;
    if (log.Fields) msg.Fields = *log.Fields;
    msg.Object = log.Object;
    msg.ObjectType = log.ObjectType;
    msg.Timestamp = log.Timestamp;
    found->ingester->Ingest(msg);
    Count(success_);
    Hit();
    if (found->is_new) Count(detected_);
    return frame::StopResult;
  }

 protected:
  void AddHealth(ValueMap& m) override {
    m.Set("hit_count", Value(success_ ? success_->Get() : 0.0));
    m.Set("miss_count", Value(errors_ ? errors_->Get() : 0.0));
    m.Set("detected_source_count", Value(detected_ ? detected_->Get() : 0.0));
    std::lock_guard lock(mu_);
    m.Set("last_error", Value(last_error_));
  }

 private:
  static void Count(metrics::Counter* c) {
    if (c) c->Add(1);
  }

  const model::SourceDetection def_;
  const std::shared_ptr<model::SourceGenerator> generator_;
  metrics::Counter* success_ = nullptr;
  metrics::Counter* errors_ = nullptr;
  metrics::Counter* detected_ = nullptr;
  std::mutex mu_;
  std::string last_error_;
};

}  // namespace

Result<ProcessorPtr> NewEnrichmentFilter(RuntimePtr rt, std::string_view name,
                                         std::shared_ptr<const model::Enrichments> def,
                                         const model::SourceDef& source) {
  return frame::Make<EnrichmentFilter>(std::move(rt), name, std::move(def), source);
}

Result<ProcessorPtr> NewSourceDetectorFilter(RuntimePtr rt, std::string_view name,
                                             model::SourceDetection def,
                                             std::shared_ptr<model::SourceGenerator> generator) {
  return frame::Make<SourceDetectorFilter>(std::move(rt), name, std::move(def),
                                           std::move(generator));
}

}  // namespace fq::workflow::filters
