/*
 * Applies regular expressions to lines in two ways. The filter decides whether a line goes on,
 * matching its raw text or one named field, and changes nothing in it. The parser copies capture
 * groups into the line's fields and stops a line that does not match. Both prepare a faster
 * substitute for the expression at construction and fall back to the engine when there is none.
 */
#include "fq/text/patterns/builtin.h"
#include "fq/text/patterns/group_scan.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

class RegexFilter final : public frame::Processor {
 public:
  RegexFilter(RuntimePtr rt, std::string_view name, RegexPtr re, RegexFilterOptions o)
      : Processor(std::move(rt), name, {.suffix = "-regex-filter", .component = "regex_filter"},
                  o.sub_filter),
        re_(std::move(re)),
        // Chosen once: the well-known texts skip the expression engine on every line.
        builtin_(text::patterns::LookupBuiltin(re_->Pattern())),
        negate_(o.negate),
        field_(std::move(o.data_field_name)) {}

  LogProcessResult Process(model::Log& log) override {
    // Stays empty when the log has no fields or lacks the named one. The pattern is then tried on
    // an empty text, so a missing field passes or stops by the same rule as a present one.
    std::string_view subject;
    if (field_.empty()) {
      subject = RawText(log);
    } else if (log.Fields) {
      if (auto it = log.Fields->find(field_); it != log.Fields->end()) subject = it->second;
    }
    const bool matched = builtin_ != nullptr ? builtin_(subject) : re_->Match(subject);
    // A match passes without negate_, and a non-match passes with it: matched false and negate_
    // true differ, so the line goes on.
    if (matched != negate_) {
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::StopResult;
  }

 protected:
  void AddHealth(ValueMap& m) override {
    m.Set("hit_count", Value(Hits()));
    m.Set("miss_count", Value(Misses()));
  }

 private:
  // Declared before builtin_, whose initializer reads the pattern through re_.
  const RegexPtr re_;
  const text::patterns::StringMatch builtin_;
  const bool negate_;
  const std::string field_;
};

class RegexParser final : public frame::Processor {
 public:
  RegexParser(RuntimePtr rt, std::string_view name, RegexPtr re, std::vector<std::string> groups)
      : Processor(std::move(rt), name,
                  {.suffix = "", .component = "regex_parser", .family = frame::Family::kNone,
                   .stop_line = true}),
        re_(std::move(re)),
        scan_(text::patterns::GroupScan::Of(re_)),
        groups_(std::move(groups)) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw = RawText(log);
    if (!(scan_ ? scan_->Find(raw, &scratch_) : re_->FindSubmatch(raw, &scratch_))) {
      return frame::StopResult;
    }
    if (!log.Fields) log.Fields.emplace();
    // Starts at 1 because group 0 is the whole match. With names "", code, "" and the pattern
    // (\d+) (\S+), the line "200 ok" sets code to 200 and skips the unnamed second group.
    for (size_t i = 1; i < scratch_.size(); ++i) {
      const std::string& group = i < groups_.size() ? groups_[i] : kEmpty;
      if (i != 1 && group.empty()) continue;
      // A group that took no part in the match is stored as an empty text.
      SetField(*log.Fields, group, scratch_[i].value_or(std::string_view()));
    }
    return frame::ContinueResult;
  }

 private:
  // Lets the loop bind a reference in both cases, without building a string for a group beyond the
  // names.
  static inline const std::string kEmpty;
  const RegexPtr re_;
  const std::optional<text::patterns::GroupScan> scan_;  // re_ answered without the engine
  const std::vector<std::string> groups_;
  // The pipe hands one line at a time, so one set of groups serves every line.
  Regex::Groups scratch_;
};

}  // namespace

Result<ProcessorPtr> NewRegexFilter(RuntimePtr rt, std::string_view name, RegexPtr pattern,
                                    const RegexFilterOptions& options) {
  if (!pattern) return Errorf("%s-regex-filter: no pattern", name);
  return frame::Make<RegexFilter>(std::move(rt), name, std::move(pattern), options);
}

Result<ProcessorPtr> NewRegexParser(RuntimePtr rt, std::string_view name, RegexPtr re,
                                    std::vector<std::string> groups) {
  if (!re) return Errorf("%s: no pattern", name);
  // Names are listed by group number, with entry 0 for the whole match. They must be read before
  // re is moved away on the next line.
  if (groups.empty()) groups = re->GroupNames();
  return frame::Make<RegexParser>(std::move(rt), name, std::move(re), std::move(groups));
}

}  // namespace fq::workflow::filters
