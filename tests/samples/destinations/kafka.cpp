/*
 * Registers a log pusher whose working sample runs against an in-process broker and whose failing
 * sample has no broker to ask. The broker is made inside the maker, so it comes up at Start and
 * not at registration.
 */
#include "fq/destinations/kafka/kafka.h"

#include "fakes/queue/kafka_cluster.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::kafka {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  // Building asks the brokers for the topic, so the minimal sample owns a cluster of one
  // in-process broker that lists it; the failing one names no broker at all.
  ComponentSample minimal = [] {
    // The outer pointer lets the copyable maker share a cluster that is itself held by a
    // unique_ptr. It begins empty, and a fresh one is made for each component, so two samples do
    // not share a broker.
    auto cluster = std::make_shared<std::unique_ptr<fq::test::kafka::MockCluster>>();
    return frame::Sample("Kafka-Pusher:sample", "log",
                         [cluster](const frame::View& v,
                                   const model::Features& f) -> Result<std::shared_ptr<Pusher>> {
                           // A repeated build reuses the cluster of the first. It is stored only
                           // after the topic exists, so a failed attempt leaves the holder empty
                           // and the next one begins again.
                           if (!*cluster) {
                             auto c = fq::test::kafka::MockCluster::New(1);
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
                                            // Split at the comma, this leaves two blank entries.
                                            s.Endpoint = " , ";
                                            s.Topic = "t";
                                            return NewPusher(v, f, "sample", s);
                                          });
  return registry.Register("kafka_pusher", {.minimal = minimal, .failing_start = failing});
}

}  // namespace fq::destinations::kafka
