#include "fq/destinations/kafka/register.h"

#include "fq/destinations/kafka/kafka.h"
#include "fq/destinations/kafka/mock_cluster.h"

namespace fq::destinations::kafka {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("kafka", frame::MakeFactory<Settings>(NewPusher));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  // Building asks the brokers for the topic, so the minimal sample owns a cluster of one
  // in-process broker that lists it; the failing one names no broker at all.
  ComponentSample minimal = [] {
    auto cluster = std::make_shared<std::unique_ptr<MockCluster>>();
    return frame::Sample("Kafka-Pusher:sample", "log",
                         [cluster](const frame::View& v,
                                   const model::Features& f) -> Result<std::shared_ptr<Pusher>> {
                           if (!*cluster) {
                             auto c = MockCluster::New(1);
                             if (!c) return std::unexpected(c.error());
                             if (auto r = (*c)->CreateTopic("t"); !r) {
                               return std::unexpected(r.error());
                             }
                             *cluster = std::move(*c);
                           }
                           Settings s;
                           s.Endpoint = (*cluster)->Bootstraps();
                           s.Topic = "t";
                           return NewPusher(v, f, "sample", s);
                         })();
  };
  ComponentSample failing = frame::Sample("Kafka-Pusher:sample", "log",
                                          [](const frame::View& v, const model::Features& f) {
                                            Settings s;
                                            s.Endpoint = " , ";
                                            s.Topic = "t";
                                            return NewPusher(v, f, "sample", s);
                                          });
  return registry.Register("kafka_pusher", {.minimal = minimal, .failing_start = failing});
}

}  // namespace fq::destinations::kafka
