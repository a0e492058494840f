/*
 * Registers samples of the workflow forwarders: the archive recorder, the buffered log pusher, the
 * event pusher and the on-demand processor. Their outputs are stand-alone test objects, a counting
 * writer or an observation pusher, made anew for each component. As with the filters, construction
 * waits until the registry calls the factory, and the processor is then wrapped by
 * frame::AsComponent.
 */
#include "fq/workflow/forwarders/forwarders.h"

#include "fq/base/format.h"
#include "fq/model/noop.h"
#include "fq/workflow/frame/frame.h"
#include "samples/workflow/samples.h"
#include "support/observation_pusher.h"

namespace fq::workflow::forwarders {
namespace {

// An archive writer that keeps only a count.
class CountingWriter final : public model::RawObservationsWriter {
 public:
  Result<std::optional<model::Observations>> GetDataAsObservationsAndReset() override {
    n_ = 0;
    // No observations exist to hand over, so the result is a success without a value; the count is
    // reset all the same.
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
  Result<void> WriteRaw(const Value& v, int64_t size, const model::CompletionRef&) override {
    // Goes through the other overload so that a write counts once whichever one is called. The
    // completion reference is neither kept nor used.
    return WriteRaw(v, size);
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

Result<void> RegisterSamples(ComponentRegistry& registry) {
  const std::pair<std::string_view, ComponentSamples> types[] = {
      {"workflow_archive_recorder", Sample([](RuntimePtr rt) {
         return NewArchiveRecorder(rt, "fq", "fq-archive", std::make_shared<CountingWriter>(),
                                   "ArchiveLogPayload", SampleSource(), std::nullopt, std::nullopt,
                                   {}, "");
       })},
      {"workflow_log_buffered_pusher", Sample([](RuntimePtr rt) {
         // Created inside the factory, so components do not share one mutable attributes object.
         auto attrs = std::make_shared<model::ObservationAttributes>();
         attrs->Name = "wf.forward";
         attrs->LogType = "log";
         return NewLogBufferedPusher(
             rt, "sample",
             {.MaxSize = 16384, .Attributes = attrs, .FlushInterval = std::chrono::seconds(60)},
             std::make_shared<fq::test::ObservationPusher>());
       })},
      {"workflow_event_pusher", Sample([](RuntimePtr rt) {
         auto attrs = std::make_shared<model::ObservationAttributes>();
         attrs->Name = "wf.event-forward";
         attrs->LogType = "event";
         return NewEventPusher(rt, "sample", std::make_shared<fq::test::ObservationPusher>(),
                               attrs);
       })},
      {"workflow_on_demand_processor", Sample([](RuntimePtr rt) {
         return NewOnDemandProcessor(rt, "sample", {.Name = "cond", .Type = "on_demand"}, nullptr,
                                     SampleSource());
       })},
  };
  for (const auto& [name, samples] : types) {
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::workflow::forwarders
