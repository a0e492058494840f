#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

class FieldAdder final : public frame::Processor {
 public:
  FieldAdder(RuntimePtr rt, std::string_view name, std::map<std::string, std::string> fields)
      : Processor(std::move(rt), name,
                  {.suffix = "", .component = "field_adder", .family = frame::Family::kNone}),
        fields_(std::move(fields)) {}

  LogProcessResult Process(model::Log& log) override {
    if (!log.Fields) log.Fields.emplace();
    for (const auto& [k, v] : fields_) (*log.Fields)[k] = v;
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override { return {}; }

 private:
  const std::map<std::string, std::string> fields_;
};

class FieldMatcher final : public frame::Processor {
 public:
  FieldMatcher(RuntimePtr rt, std::string_view name, std::string field, RegexPtr re,
               std::string equals)
      : Processor(std::move(rt), name,
                  {.suffix = "-field-matcher", .component = "field_matcher", .ratio = false}),
        field_(std::move(field)),
        re_(std::move(re)),
        equals_(std::move(equals)) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string* value = nullptr;
    if (log.Fields) {
      if (auto it = log.Fields->find(field_); it != log.Fields->end()) value = &it->second;
    }
    // A line without the field never passes, even for a pattern that matches the empty text.
    const bool pass = value != nullptr && (re_ ? re_->Match(*value) : *value == equals_);
    if (pass) {
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::StopResult;
  }

 protected:
  std::string StartLine() const override { return {}; }

 private:
  const std::string field_;
  const RegexPtr re_;
  const std::string equals_;
};

}  // namespace

Result<ProcessorPtr> NewFieldAdder(RuntimePtr rt, std::string_view name,
                                   std::map<std::string, std::string> fields) {
  return frame::Make<FieldAdder>(std::move(rt), name, std::move(fields));
}

Result<ProcessorPtr> NewFieldMatcher(RuntimePtr rt, std::string_view name,
                                     std::string field_to_match, RegexPtr re, std::string equals) {
  return frame::Make<FieldMatcher>(std::move(rt), name, std::move(field_to_match), std::move(re),
                                   std::move(equals));
}

}  // namespace fq::workflow::filters
