/*
 * Passes or stops each log line by one tag of its source, not by the line's own content. The
 * constructor takes a first snapshot of the group's tags from the attribute provider, and OnStart
 * subscribes the shared TagState so that later registrations replace that snapshot. Process reads
 * the current snapshot once per line, compares the tag with the listed values or the pattern, and
 * applies the negation last.
 */
#include <shared_mutex>

#include "fq/base/string_ext.h"
#include "fq/model/event.h"
#include "fq/model/observation.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

using TagMap = std::map<std::string, std::string>;

// The source's tags as last registered: an immutable snapshot replaced whole, so a line is
// decided on one consistent set and never on a map someone else is changing.
class TagState final : public model::Subscriber {
 public:
  TagState(std::string name, std::shared_ptr<const TagMap> tags)
      : name_(std::move(name)), tags_(std::move(tags)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override {
    const auto* data = event.Payload.As<model::TagsData>();
    if (data == nullptr) return;
    // The copy is made before the lock is taken, so readers wait only for the pointer swap. A
    // reader that already holds the old snapshot keeps it alive until it is done.
    auto snapshot = std::make_shared<const TagMap>(data->Tags);
    std::unique_lock lock(mu_);
    tags_ = std::move(snapshot);
  }
  std::shared_ptr<const TagMap> Tags() const {
    std::shared_lock lock(mu_);
    return tags_;
  }

 private:
  const std::string name_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const TagMap> tags_;
};

class AttributeFilter final : public frame::Processor {
 public:
  AttributeFilter(RuntimePtr rt, std::string_view name, std::string key, std::string value,
                  RegexPtr re, std::string group, const AttributeFilterOptions& o)
      : Processor(rt, name, {.suffix = "-attribute-filter", .component = "attribute_filter"},
                  o.sub_filter),
        key_(std::move(key)),
        values_(SplitWithEscaping(value, ',')),
        re_(std::move(re)),
        group_(std::move(group)),
        negate_(o.negate),
        events_(rt->GetEventManager()) {
    // Without a provider this stays null until the first tag event. Process then counts no line as
    // matched, so lines stop, or pass when the filter is negated.
    std::shared_ptr<const TagMap> tags;
    if (auto provider = rt->GetAttributeProvider()) {
      tags = std::make_shared<const TagMap>(provider->GetCustomTags(group_).Tags);
    }
    state_ = std::make_shared<TagState>(Name(), std::move(tags));
  }

  LogProcessResult Process(model::Log&) override {
    const auto tags = state_->Tags();
    bool matched = false;
    if (tags) {
      std::string_view tag;
      // A missing key leaves `tag` empty, so it is judged like a tag whose value is empty.
      if (auto it = tags->find(key_); it != tags->end()) tag = it->second;
      // A non-empty first value selects exact comparison and the pattern is ignored: "a,b" matches
      // the tag "b" but not "ab". Otherwise the pattern decides, and with no pattern any tag
      // matches.
      if (!values_.empty() && !values_.front().empty()) {
        for (const auto& v : values_) {
          if (v == tag) {
            matched = true;
            break;
          }
        }
      } else {
        matched = re_ == nullptr || re_->Match(tag);
      }
    }
    if (matched != negate_) {
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::StopResult;
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead&) override {
    if (!events_) return Ok();
    if (auto r = events_->Subscribe(model::kRegisterCustomTagsEvent, group_, state_); !r) {
      // A failed subscription does not fail the start: the filter goes on with the tags it read at
      // construction.
      logger().Error("Attribute filter %s couldn't subscribe to %s events of source %s, err: %v",
                     Name(), model::kRegisterCustomTagsEvent, group_, r.error());
    }
    return Ok();
  }
  Result<void> OnStop(const Context&) override {
    if (events_) events_->Unsubscribe(model::kRegisterCustomTagsEvent, group_, *state_);
    return Ok();
  }

 private:
  const std::string key_;
  const std::vector<std::string> values_;
  const RegexPtr re_;
  const std::string group_;
  const bool negate_;
  const std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<TagState> state_;
};

}  // namespace

Result<ProcessorPtr> NewAttributeFilter(RuntimePtr rt, std::string_view name, std::string key,
                                        std::string value, RegexPtr pattern,
                                        std::string group_name,
                                        const AttributeFilterOptions& options) {
  return frame::Make<AttributeFilter>(std::move(rt), name, std::move(key), std::move(value),
                                      std::move(pattern), std::move(group_name), options);
}

}  // namespace fq::workflow::filters
