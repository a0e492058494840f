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

// A destination that takes every batch and keeps nothing.
class DiscardPusher final : public model::Pusher {
 public:
  Result<void> BatchPush(const model::Observations&) override { return Ok(); }
  model::Features Features() const override { return {}; }
  Result<void> SaveAlert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    return Ok();
  }
  int64_t TotalBytes() const override { return 0; }
};

// An archive writer that keeps only a count.
class CountingWriter final : public model::RawObservationsWriter {
 public:
  Result<std::optional<model::Observations>> GetDataAsObservationsAndReset() override {
    n_ = 0;
    return std::nullopt;
  }
  int64_t Len() const override { return 0; }
  int64_t Count() const override { return n_; }
  Result<void> Reset() override {
    n_ = 0;
    return Ok();
  }
  Result<void> WriteRaw(const Value&, int64_t) override {
    ++n_;
    return Ok();
  }

 private:
  int64_t n_ = 0;
};

model::SourceDef SampleSource() {
  model::SourceDef s;
  s.Tag = "sample";
  s.Host = "host";
  s.Type = "File";
  s.Path = "/var/log/sample.log";
  return s;
}

template <class F>
ComponentSamples Sample(F make) {
  return {[make]() -> Result<std::unique_ptr<Component>> {
    auto p = make(NewStaticRuntime({}));
    if (!p) return std::unexpected(p.error());
    return frame::AsComponent(std::move(*p));
  }};
}

}  // namespace

Result<void> RegisterRows(ptypes::ProcessorRegistry& processors, RuntimePtr rt) {
  auto runtime_of = [rt] { return rt ? rt : ProcessRuntime(); };
  for (const auto& row : kRows) {
    auto build = row.build;
    auto ctor = row.ctor;
    auto r = processors.Register(
        std::string(row.ctor),
        [build, ctor, runtime_of](const ptypes::ProcessorRequest& req) -> Result<ProcessorPtr> {
          return Guarded(ctor, [&] { return build(runtime_of(), req); });
        });
    if (!r) return r;
  }
  return Ok();
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  const std::pair<std::string_view, ComponentSamples> types[] = {
      {"workflow_archive_recorder", Sample([](RuntimePtr rt) {
         return NewArchiveRecorder(rt, "fq", "fq-archive", std::make_shared<CountingWriter>(),
                                   "ArchiveLogPayload", SampleSource(), std::nullopt,
                                   std::nullopt, {}, "");
       })},
      {"workflow_log_buffered_pusher", Sample([](RuntimePtr rt) {
         auto attrs = std::make_shared<model::ObservationAttributes>();
         attrs->Name = "wf.forward";
         attrs->LogType = "log";
         return NewLogBufferedPusher(rt, "sample",
                                     {.MaxSize = 16384,
                                      .Attributes = attrs,
                                      .FlushInterval = std::chrono::seconds(60)},
                                     std::make_shared<DiscardPusher>());
       })},
      {"workflow_event_pusher", Sample([](RuntimePtr rt) {
         auto attrs = std::make_shared<model::ObservationAttributes>();
         attrs->Name = "wf.event-forward";
         attrs->LogType = "event";
         return NewEventPusher(rt, "sample", std::make_shared<DiscardPusher>(), attrs);
       })},
      {"workflow_on_demand_processor", Sample([](RuntimePtr rt) {
         return NewOnDemandProcessor(rt, "sample", {.Name = "cond", .Type = "on_demand"},
                                     nullptr, SampleSource());
       })},
  };
  for (const auto& [name, samples] : types) {
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::workflow::forwarders
