#include "fq/ingest/otlp/receiver.h"
#include "fq/ingest/runtime.h"
#include "fq/model/health.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::otlp {
namespace {

class SampleView final : public ReceiverView {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "sample"; }
  runtime::Logger& Logger() const override { return *logger_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
};

class DroppingIngester final : public model::Ingester {
 public:
  void Ingest(const model::Message&) override {}
  std::string Name() const override { return "sample"; }
  Result<void> Stop(const Context&) override { return Ok(); }
};

Result<std::unique_ptr<Component>> Sample(std::string data_type) {
  model::SourceDef source;
  source.Type = "otlp";
  source.Tag = "sample";
  source.Listen = "127.0.0.1";
  source.Port = 0;
  source.DataType = std::move(data_type);
  auto tailer =
      NewTailer(std::make_shared<SampleView>(), std::make_shared<DroppingIngester>(), source);
  // The component test owns the sample alone; a shared owner keeps shared_from_this working.
  class Owner final : public Component {
   public:
    explicit Owner(std::shared_ptr<Tailer> t) : t_(std::move(t)) {}
    ~Owner() override { (void)t_->Stop(Context()); }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<Tailer> t_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(std::move(tailer)));
}

}  // namespace

ComponentSamples OTLPTailerSamples() {
  return {.minimal = [] { return Sample(std::string(kLogType)); },
          .failing_start = [] { return Sample("otlp_profile"); }};
}

}  // namespace fq::ingest::otlp
