#include "fakes/queue/kafka_cluster.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/queue/kafka.h"
#include "fq/ingest/queue/nats.h"
#include "fq/ingest/runtime.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::queue {
namespace {

Result<std::unique_ptr<Component>> Sample(bool failing) {
  auto made = fq::test::kafka::MockCluster::New(1);
  if (!made) return made.error();
  std::shared_ptr<fq::test::kafka::MockCluster> cluster = std::move(*made);
  if (auto topic = cluster->CreateTopic("sample"); !topic) return topic.error();
  model::SourceDef source;
  source.Type = "kafka";
  source.Tag = "sample";
  source.KafkaEndpoint = cluster->Bootstraps();
  source.KafkaTopic = "sample";
  source.KafkaGroupID = "sample-group";
  if (failing) source.KafkaSASLConfig = model::SASLConfig{"user", "secret", "GSSAPI"};
  auto tailer = NewKafkaTailer(KafkaRuntimeFrom(SampleFactoryView()),
                               std::make_shared<NoOpIngester>(), nullptr, source);
  return std::unique_ptr<Component>(
      std::make_unique<Owning<KafkaTailer>>(std::move(tailer), cluster));
}

// A consumer that never has a message: each pull waits for its context.
class IdleConsumer final : public NatsConsumer {
 public:
  Result<void> Close() override { return Ok(); }
  Result<std::unique_ptr<NatsMessage>> NextMsg(const Context& ctx) override {
    ctx.Done().Wait();
    return Errorf("nats: timeout");
  }
};

class IdleConnection final : public NatsConnection {
 public:
  void Close() override {}
  Result<std::shared_ptr<NatsConsumer>> CreateConsumer(const NatsConsumerOptions&,
                                                       NatsMessageHandler) override {
    return std::shared_ptr<NatsConsumer>(std::make_shared<IdleConsumer>());
  }
};

Result<std::unique_ptr<Component>> NatsSample(bool failing) {
  model::SourceDef source;
  source.Type = "nats";
  source.Tag = "sample";
  source.NATSInputMode = "normal";
  source.NATSConsumerMode = "pull";
  source.StreamName = "sample";
  source.Subject = "sample";
  NatsConnect connect;
  if (failing) {
    // Nothing listens on port 1 of the loopback address.
    source.ClusterURL = "nats://127.0.0.1:1";
  } else {
    connect = [](const std::string&, Duration,
                 runtime::Logger&) -> Result<std::shared_ptr<NatsConnection>> {
      return std::shared_ptr<NatsConnection>(std::make_shared<IdleConnection>());
    };
  }
  auto tailer = NewNatsTailer(NatsRuntimeFrom(SampleFactoryView()),
                              std::make_shared<NoOpIngester>(), source, std::move(connect));
  return std::unique_ptr<Component>(std::make_unique<Owning<NatsTailer>>(std::move(tailer)));
}

}  // namespace

ComponentSamples NatsTailerSamples() {
  return {.minimal = [] { return NatsSample(false); },
          .failing_start = [] { return NatsSample(true); }};
}

ComponentSamples KafkaTailerSamples() {
  return {.minimal = [] { return Sample(false); }, .failing_start = [] { return Sample(true); }};
}

}  // namespace fq::ingest::queue
