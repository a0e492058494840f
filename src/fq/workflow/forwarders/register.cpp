/*
 * Maps four constructor names to functions that unpack a processor request into a forwarder's
 * arguments, and hands the table to a processor registry. The rows capture nothing and receive the
 * runtime on the call, so one constant table can serve several registrations. A row reads the
 * argument type that belongs to its name; std::get throws on another type rather than returning an
 * error.
 */
#include "fq/workflow/forwarders/register.h"

#include "fq/model/noop.h"

namespace fq::workflow::forwarders {
namespace {

const ptypes::ProcessorRow<RuntimePtr> kRows[] = {
    {ptypes::ctor::kArchiveRecorder,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::ArchiveRecorderArgs>(r.Args);
       std::optional<std::map<std::string, std::string>> tags;
       std::optional<std::map<std::string, model::TagMetadata>> meta;
       // Both optionals are set as soon as either map has an entry. One custom tag and no metadata
       // gives a filled tag map and an empty metadata map, while two empty maps leave both absent.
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

}  // namespace

Result<void> Register(ptypes::ProcessorRegistry& processors, RuntimePtr rt) {
  return ptypes::RegisterProcessorRows(processors, kRows, rt ? rt : NewStaticRuntime({}));
}

}  // namespace fq::workflow::forwarders
