#include "fq/workflow/forwarders/register.h"

#include "fq/base/format.h"
#include "fq/model/noop.h"

namespace fq::workflow::forwarders {
namespace {

using ProcessorPtr = std::shared_ptr<ptypes::LogProcessor>;
using Build = Result<ProcessorPtr> (*)(const RuntimePtr&, const ptypes::ProcessorRequest&);

struct Row {
  std::string_view ctor;
  Build build;
};

const Row kRows[] = {
    {ptypes::ctor::kArchiveRecorder,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::ArchiveRecorderArgs>(r.Args);
       std::optional<std::map<std::string, std::string>> tags;
       std::optional<std::map<std::string, model::TagMetadata>> meta;
       if (!a.CustomTags.empty() || !a.TagsMetadata.empty()) {
         tags = a.CustomTags;
         meta = a.TagsMetadata;
       }
       return NewArchiveRecorder(rt, a.Kind, a.IntegrationName, a.Writer, a.Schema, a.Source,
                                 std::move(tags), std::move(meta), a.PathOrder, a.PathTemplate);
     }},
    {ptypes::ctor::kLogBufferedPusher,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::LogBufferedPusherArgs>(r.Args);
       return NewLogBufferedPusher(rt, r.Name, a.Def, a.Pusher,
                                   {.data_from_field = a.DataFromField, .otlp_type = a.DataAsOTLP});
     }},
    {ptypes::ctor::kEventPusher,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::EventPusherArgs>(r.Args);
       return NewEventPusher(rt, r.Name, a.Pusher, a.Attributes);
     }},
    {ptypes::ctor::kOnDemandProcessor,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::OnDemandProcessorArgs>(r.Args);
       return NewOnDemandProcessor(rt, r.Name, a.Condition, a.AttributeProvider, a.Source);
     }},
};

template <class F>
Result<ProcessorPtr> Guarded(std::string_view ctor, F&& f) {
  try {
    return f();
  } catch (const std::bad_variant_access&) {
    return Errorf("%s was given the arguments of another constructor", ctor);
  }
}

}  // namespace

Result<void> Register(ptypes::ProcessorRegistry& processors, RuntimePtr rt) {
  const RuntimePtr runtime = rt ? rt : NewStaticRuntime({});
  for (const auto& row : kRows) {
    auto build = row.build;
    auto ctor = row.ctor;
    auto r = processors.Register(
        std::string(row.ctor),
        [build, ctor, runtime](const ptypes::ProcessorRequest& req) -> Result<ProcessorPtr> {
          return Guarded(ctor, [&] { return build(runtime, req); });
        });
    if (!r) return r;
  }
  return Ok();
}

}  // namespace fq::workflow::forwarders
