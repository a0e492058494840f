#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "fq/ingest/queue/kafka.h"
#include "fq/ingest/queue/nats.h"
#include "fq/ingest/runtime.h"
#include "fq/model/health.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::queue {
namespace {

class SampleView final : public KafkaRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "sample"; }
  runtime::Logger& Logger() const override { return *logger_; }
  const runtime::Vars& GetVars() const override { return vars_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
  runtime::Vars vars_;
};

class DroppingIngester final : public model::Ingester {
 public:
  void Ingest(const model::Message&) override {}
  std::string Name() const override { return "sample"; }
  Result<void> Stop(const Context&) override { return Ok(); }
};

// An in-process cluster of one broker with the topic "sample", alive while the handle is.
struct MockCluster {
  MockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "test.mock.num.brokers", "1", err, sizeof(err));
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    if (rk == nullptr) {
      rd_kafka_conf_destroy(conf);
      return;
    }
    rd_kafka_mock_cluster_t* mc = rd_kafka_handle_mock_cluster(rk);
    rd_kafka_mock_topic_create(mc, "sample", 1, 1);
    bootstraps = rd_kafka_mock_cluster_bootstraps(mc);
  }
  ~MockCluster() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
  rd_kafka_t* rk = nullptr;
  std::string bootstraps;
};

Result<std::unique_ptr<Component>> Sample(bool failing) {
  auto cluster = std::make_shared<MockCluster>();
  if (cluster->rk == nullptr) return Errorf("the mock cluster could not be made");
  model::SourceDef source;
  source.Type = "kafka";
  source.Tag = "sample";
  source.KafkaEndpoint = cluster->bootstraps;
  source.KafkaTopic = "sample";
  source.KafkaGroupID = "sample-group";
  if (failing) source.KafkaSASLConfig = model::SASLConfig{"user", "secret", "GSSAPI"};
  auto tailer = NewKafkaTailer(std::make_shared<SampleView>(), std::make_shared<DroppingIngester>(),
                               nullptr, source);
  class Owner final : public Component {
   public:
    Owner(std::shared_ptr<MockCluster> c, std::shared_ptr<KafkaTailer> t)
        : cluster_(std::move(c)), t_(std::move(t)) {}
    ~Owner() override { (void)t_->Stop(Context()); }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<MockCluster> cluster_;
    std::shared_ptr<KafkaTailer> t_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(std::move(cluster), std::move(tailer)));
}

class NatsSampleView final : public NatsRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return *logger_; }
  const runtime::Vars& GetVars() const override { return vars_; }

 private:
  std::shared_ptr<runtime::Logger> logger_{runtime::NewDefaultLogger()};
  runtime::Vars vars_;
};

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
  auto tailer = NewNatsTailer(std::make_shared<NatsSampleView>(),
                              std::make_shared<DroppingIngester>(), source, std::move(connect));
  class Owner final : public Component {
   public:
    explicit Owner(std::shared_ptr<NatsTailer> t) : t_(std::move(t)) {}
    ~Owner() override { (void)t_->Stop(Context()); }
    std::string Name() const override { return t_->Name(); }
    Result<void> Start(const Context& ctx) override { return t_->Start(ctx); }
    Result<void> Stop(const Context& deadline) override { return t_->Stop(deadline); }
    fq::Health Health() override { return t_->Health(); }

   private:
    std::shared_ptr<NatsTailer> t_;
  };
  return std::unique_ptr<Component>(std::make_unique<Owner>(std::move(tailer)));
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
