/*
 * Runs user scripts over log lines to pass or stop a line, rewrite its raw text, or derive new
 * tags for its source. A shared base builds the script manager at start, and the Process methods
 * use it without a null check, so a successful start must come first. Enrichment works on state
 * shared with an event subscriber: events replace the source's tags while a run reads and extends
 * them, both under one mutex. A successful run marks the enrichment done, and with an attribute
 * provider the extended tags are registered there once the mutex is free.
 */
#include <mutex>
#include <shared_mutex>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/model/event.h"
#include "fq/model/observation.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

using expr::script::Manager;

// A processor running a user script. The script's manager is made at every start, so a
// restarted processor runs in a fresh global scope.
class ScriptProcessor : public frame::Processor {
 protected:
  ScriptProcessor(RuntimePtr rt, std::string_view name, const frame::Spec& spec, std::string text,
                  const ScriptOptions& o)
      : Processor(std::move(rt), name, spec), script_(std::move(text)), options_(o) {}

  std::string StartLine() const override { return {}; }
  // Builds the new manager in a local first, so a script that fails to load leaves manager_ as it
  // was and the start reports the error under the processor's name.
  Result<void> OnStart(ptypes::LogPipeHead&) override {
    logger().Debug("%s started with script: %s", Name(), script_);
    auto m = Manager::New(script_, options_.limits);
    if (!m) return Errorf("%s: %v", Name(), m.error());
    manager_ = std::move(*m);
    return Ok();
  }

  const std::string script_;
  const ScriptOptions options_;
  std::unique_ptr<Manager> manager_;
};

class LogFilterJavascript final : public ScriptProcessor {
 public:
  LogFilterJavascript(RuntimePtr rt, std::string_view name, std::string text,
                      const ScriptOptions& o)
      : ScriptProcessor(std::move(rt), name,
                        {.suffix = "-log-filter-javascript",
                         .component = "log_filter_javascript",
                         .family = frame::Family::kHitMissErrors},
                        std::move(text), o) {}

  // A script that runs gives the verdict: true counts as a hit and passes the line, false counts
  // as a miss and stops it.
  LogProcessResult Process(model::Log& log) override {
    auto pass = manager_->FilterLog(RawText(log));
    if (!pass) {
      TrackErr(Errorf("error during log filtering of filter %s, err: %v", Name(), pass.error()));
      // With required unset, a script error lets the line through and counts it as a hit; with it
      // set, the line is stopped and counted as a miss. The error is tracked either way.
      if (!options_.required) {
        Hit();
        return frame::ContinueResult;
      }
      Miss();
      return frame::StopResult;
    }
    if (*pass) {
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::StopResult;
  }
};

class LogTransformerJavascript final : public ScriptProcessor {
 public:
  LogTransformerJavascript(RuntimePtr rt, std::string_view name, std::string text,
                           const ScriptOptions& o)
      : ScriptProcessor(std::move(rt), name,
                        {.suffix = "-log-transformer-javascript",
                         .component = "log_transformation_javascript",
                         .family = frame::Family::kErrors},
                        std::move(text), o) {}

  LogProcessResult Process(model::Log& log) override {
    auto out = manager_->Transform(RawText(log));
    if (!out) {
      TrackErr(
          Errorf("Error during log transformation of filter %s, err: %v", Name(), out.error()));
      // Returning before SetRaw leaves the line's text as it came in, so an optional transformer
      // that fails passes the original line on.
      return options_.required ? frame::StopResult : frame::ContinueResult;
    }
    SetRaw(log, *out);
    Success();
    return frame::ContinueResult;
  }
};

using TagMap = std::map<std::string, std::string>;

// The prefixes include the dot: "labels.app" is reserved by them, while a bare "labels" is left to
// the utils check.
bool IsReservedKey(std::string_view key) {
  return utils::IsReservedTagKey(key) || key.starts_with("labels.") ||
         key.starts_with("annotations.");
}

// The source's tags, as the script sees them and as events replace them.
class SourceTags final : public model::Subscriber {
 public:
  SourceTags(std::string name, model::TagsData tags, TagMap hidden)
      : name_(std::move(name)), tags_(std::move(tags)), hidden_(std::move(hidden)) {
    // No lock is taken here, since no other thread can hold the object while it is being
    // constructed.
    Merge();
  }
  std::string Name() const override { return name_; }
  // Each event replaces one of the two tag sets as a whole and rebuilds the merged view under the
  // same lock. A payload of another type is ignored and the current tags stay.
  void ProcessEvent(const model::EventData& event) override {
    if (event.Type == model::kRegisterCustomTagsEvent) {
      const auto* data = event.Payload.As<model::TagsData>();
      if (data == nullptr) return;
      std::unique_lock lock(mu);
      tags_ = *data;
      Merge();
    } else if (event.Type == model::kRegisterHiddenCustomTagsEvent) {
      const auto* data = event.Payload.As<TagMap>();
      if (data == nullptr) return;
      std::unique_lock lock(mu);
      hidden_ = *data;
      Merge();
    }
  }

  // Guarded by mu.
  model::TagsData& Tags() { return tags_; }
  // Shows the state of the last Merge. Entries added through Tags() do not appear here until an
  // event triggers the next one.
  const ValueMap& Merged() const { return merged_; }
  std::shared_mutex mu;

 private:
  // A hidden tag wins over a visible one of the same name.
  void Merge() {
    // Starting from an empty map drops keys that a replaced set no longer has. The order of the
    // loops sets the precedence: with a visible env=a and a hidden env=b, the script sees b.
    merged_ = ValueMap();
    for (const auto& [k, v] : tags_.Tags) merged_.Set(k, Value(v));
    for (const auto& [k, v] : hidden_) merged_.Set(k, Value(v));
  }

  const std::string name_;
  model::TagsData tags_;
  TagMap hidden_;
  ValueMap merged_;
};

// Enriches the source, not the line: lines are input for the script and are not changed. Lines are
// tried until one run succeeds or the window since the first line has passed.
class EnrichmentWithJavascript final : public ScriptProcessor {
 public:
  // The base gets a copy of rt, not a move, because the initializers of events_ and provider_
  // still read it afterwards. Both may be null, and later uses check for that.
  EnrichmentWithJavascript(RuntimePtr rt, std::string_view name, std::string text,
                           std::string source_id, const ScriptOptions& o)
      : ScriptProcessor(rt, name,
                        {.suffix = "-enrichment-using-javascript",
                         .component = "enrichment_using_javascript",
                         .family = frame::Family::kNone},
                        std::move(text), o),
        source_(std::move(source_id)),
        events_(rt->GetEventManager()),
        provider_(rt->GetAttributeProvider()) {
    model::TagsData tags;
    TagMap hidden;
    if (provider_) {
      tags = provider_->GetCustomTags(source_);
      hidden = provider_->GetHiddenCustomTags(source_).value_or(TagMap{});
    }
    // Shared ownership lets the event manager be given the same object that Process locks and
    // reads.
    tags_ = std::make_shared<SourceTags>(Name(), std::move(tags), std::move(hidden));
    errors_ = AddCounter({"error", "count"}, metrics::kNoRate);
  }

  LogProcessResult Process(model::Log& log) override {
    const auto now = clock().Now();
    if (first_try_) {
      // The comparison is strict: with the first line at 0 s, a line at exactly 60 s still runs
      // the script and one at 61 s does not. The window is not extended by failures.
      if (all_enriched_.load(std::memory_order_acquire) || now - *first_try_ > kWindow) {
        return frame::ContinueResult;
      }
    } else {
      first_try_ = now;
    }
    std::optional<model::TagsData> registered;
    {
      // Held through the run so that an event cannot replace the tags the script reads and the
      // entries it adds; released before the registration, whose event comes back here.
      std::unique_lock lock(tags_->mu);
      auto got = manager_->Enrichment(RawText(log), tags_->Merged());
      if (!got) {
        return Fail(Errorf("error during enrichment of filter %s of source %s, err: %v", Name(),
                           source_, got.error()));
      }
      auto& tags = tags_->Tags();
      for (const auto& [key, value] : *got) {
        const auto text = value.AsText();
        if (!text) {
          return Fail(
              Errorf("returned new tags has one of the value being nil in filter %s of source %s, "
                     "newTags value are %v",
                     Name(), source_, *got));
        }
        // This comes before the reserved check, so a script may hand back a visible tag it was
        // given, even under a reserved key, without failing the run. The existing value is kept.
        if (tags.Tags.contains(key)) continue;
        if (IsReservedKey(key)) {
          return Fail(
              Errorf("returned new tags has a non-allowed key in filter %s of source %s, key is %v",
                     Name(), source_, key));
        }
        tags.Add(key, std::string(*text), "enrichment");
        logger().Trace("Added new tag key %s value %s in filter %s of source %s", key, *text,
                       Name(), source_);
      }
      // Reached after the whole result has been accepted; a refused key or value returns earlier
      // and leaves the flag false, so the next line within the window tries again.
      all_enriched_.store(true, std::memory_order_release);
      // The copy is taken under the lock and used after it is released. It stays empty without a
      // provider, which skips the registration below.
      if (provider_) registered = tags;
    }
    if (registered) {
      logger().Debug("Registering new srcTags %v from filter %s to source %s", registered->Tags,
                     Name(), source_);
      provider_->RegisterCustomTags(source_, *registered);
    }
    return frame::ContinueResult;
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    // The base start comes first because it makes the manager; if it fails, nothing has been
    // subscribed that would need undoing.
    if (auto started = ScriptProcessor::OnStart(head); !started) return started;
    if (events_) {
      for (auto type : {model::kRegisterCustomTagsEvent, model::kRegisterHiddenCustomTagsEvent}) {
        // A failed subscription is logged but does not fail the start: the script then works with
        // the tags already held, without updates of that type.
        if (auto r = events_->Subscribe(type, source_, tags_); !r) {
          logger().Error(
              "Enrichment with Javascript %s couldn't subscribe to %s events of scope %s, "
              "err: %v",
              Name(), type, source_, r.error());
        }
      }
    }
    return Ok();
  }
  Result<void> OnStop(const Context&) override {
    if (events_) {
      events_->Unsubscribe(model::kRegisterCustomTagsEvent, source_, *tags_);
      events_->Unsubscribe(model::kRegisterHiddenCustomTagsEvent, source_, *tags_);
    }
    return Ok();
  }
  // Reads an atomic and a separately locked error, not the tags, so a health request does not wait
  // for a running script that holds the tag lock.
  void AddHealth(ValueMap& m) override {
    m.Set("all_enriched", Value(all_enriched_.load(std::memory_order_acquire)));
    m.Set("error.count", Value(errors_ ? errors_->Get() : 0.0));
    std::lock_guard lock(last_error_mu_);
    m.Set("last_error", Value(last_error_ ? last_error_->message() : std::string("<nil>")));
  }

 private:
  static constexpr auto kWindow = std::chrono::seconds(60);

  // Counted since construction: after nine logged errors the rest go unlogged.
  LogProcessResult Fail(const fq::Error& err) {
    if (errors_) errors_->Add(1);
    {
      std::lock_guard lock(last_error_mu_);
      last_error_ = err;
    }
    // The count already includes this error, so the tenth one reads 10 and is not logged. Without
    // a counter there is no limit.
    if (errors_ == nullptr || errors_->Get() < 10) logger().Error("%s", err.message());
    return options_.required ? frame::StopResult : frame::ContinueResult;
  }

  const std::string source_;
  const std::shared_ptr<model::EventManager> events_;
  const std::shared_ptr<model::AttributeProvider> provider_;
  std::shared_ptr<SourceTags> tags_;
  metrics::Counter* errors_ = nullptr;
  // The one-shot state: the first line's time and whether a run succeeded; kept across
  // restarts.
  std::optional<WallTime> first_try_;
  std::atomic<bool> all_enriched_{false};
  std::mutex last_error_mu_;
  std::optional<fq::Error> last_error_;
};

}  // namespace

Result<ProcessorPtr> NewLogFilterJavascript(RuntimePtr rt, std::string_view name,
                                            std::string script, const ScriptOptions& options) {
  return frame::Make<LogFilterJavascript>(std::move(rt), name, std::move(script), options);
}

Result<ProcessorPtr> NewLogTransformationJavascript(RuntimePtr rt, std::string_view name,
                                                    std::string script,
                                                    const ScriptOptions& options) {
  return frame::Make<LogTransformerJavascript>(std::move(rt), name, std::move(script), options);
}

Result<ProcessorPtr> NewEnrichmentWithJavascript(RuntimePtr rt, std::string_view name,
                                                 std::string script, std::string source_id,
                                                 const ScriptOptions& options) {
  return frame::Make<EnrichmentWithJavascript>(std::move(rt), name, std::move(script),
                                               std::move(source_id), options);
}

}  // namespace fq::workflow::filters
