#include "fq/base/format.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

class CombinationFilter final : public frame::Processor {
 public:
  CombinationFilter(RuntimePtr rt, std::string_view name, std::string op,
                    const CombinationFilterOptions& o)
      : Processor(std::move(rt), name,
                  {.suffix = "-combination-filter", .component = "combination_filter",
                   .stop_line = true},
                  o.sub_filter),
        op_(std::move(op)),
        negate_(o.negate) {}

  std::vector<ProcessorPtr> members;

  LogProcessResult Process(model::Log& log) override {
    bool joined = false;
    if (op_ == "and") {
      joined = true;
      for (const auto& m : members) {
        if (m->Process(log).StopProcessing) {
          joined = false;
          break;
        }
      }
    } else if (op_ == "or") {
      for (const auto& m : members) {
        if (!m->Process(log).StopProcessing) {
          joined = true;
          break;
        }
      }
    } else {
      for (const auto& m : members) (void)m->Process(log);
    }
    if (joined != negate_) {
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::StopResult;
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    for (const auto& m : members) {
      if (auto r = m->Start(head); !r) return r;
    }
    return Ok();
  }
  Result<void> OnStop(const Context& deadline) override {
    for (const auto& m : members) (void)m->Stop(deadline);
    return Ok();
  }

 private:
  const std::string op_;
  const bool negate_;
};

Result<std::vector<ProcessorPtr>> CreateFiltersFromDefs(
    const RuntimePtr& rt, std::string_view parent, const std::vector<model::FilterConditionDef>& defs,
    const std::map<std::string, model::FilterDef>& named, const model::SourceDef& source) {
  std::vector<ProcessorPtr> out;
  int j = 0;
  for (const auto& member : defs) {
    ++j;
    const model::FilterConditionDef* def = &member;
    std::string label;
    if (!member.FilterName.empty()) {
      auto it = named.find(member.FilterName);
      // Validation guarantees the name; a reference that slipped through is an error rather
      // than a silent gap in the joined answer.
      if (it == named.end()) {
        return Errorf("%s: filter %q referenced by the combination is not defined", parent,
                      member.FilterName);
      }
      def = &it->second;
      label = member.FilterName;
    } else {
      label = Sprintf("inline-condition-%d", j);
    }
    const std::string name = Sprintf("%s-%s", parent, label);
    Result<ProcessorPtr> built = std::unexpected(Error("unbuilt"));
    if (def->Type.empty() || def->Type == model::filter_type::kRegex) {
      RegexFilterOptions o{.negate = def->Negate, .sub_filter = true};
      if (source.Type == "fqportcollector" && !source.Schema.empty()) o.data_field_name = "_value";
      built = NewRegexFilter(rt, name, def->Pattern, o);
    } else if (def->Type == model::filter_type::kCombination) {
      built = NewCombinationFilter(rt, name, def->Operator, def->FiltersList, named, source,
                                   {.negate = def->Negate, .sub_filter = true});
    } else if (def->Type == model::filter_type::kCustomAttributes) {
      built = NewAttributeFilter(rt, name, def->Key, def->Value, def->Pattern, source.GroupName(),
                                 {.negate = def->Negate, .sub_filter = true});
    } else {
      continue;  // not a member kind: the answer is joined from the others
    }
    if (!built) return std::unexpected(built.error());
    out.push_back(std::move(*built));
  }
  return out;
}

}  // namespace

Result<ProcessorPtr> NewCombinationFilter(RuntimePtr rt, std::string_view name,
                                          std::string_view op,
                                          const std::vector<model::FilterConditionDef>& members,
                                          const std::map<std::string, model::FilterDef>& named,
                                          const model::SourceDef& source,
                                          const CombinationFilterOptions& options) {
  auto p = std::make_shared<CombinationFilter>(rt, name, std::string(op), options);
  if (p->InitError()) return std::unexpected(*p->InitError());
  auto built = CreateFiltersFromDefs(rt, p->Name(), members, named, source);
  if (!built) return std::unexpected(built.error());
  p->members = std::move(*built);
  return ProcessorPtr(std::move(p));
}

}  // namespace fq::workflow::filters
