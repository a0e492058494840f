/*
 * Wraps librdkafka's mock cluster, which needs a client handle to live on, and reads back what was
 * produced to it. New creates the handle and then the brokers; CreateTopic and Bootstraps work on
 * that cluster, and Read connects to it with a consumer of its own, as any outside client would.
 */
#include "fakes/queue/kafka_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>

#include "fq/base/format.h"

namespace fq::test::kafka {

struct MockCluster::Handles {
  rd_kafka_t* owner = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  // The cluster goes first because it was created on the owner's handle. Either may be null when
  // New gave up halfway.
  ~Handles() {
    if (cluster != nullptr) rd_kafka_mock_cluster_destroy(cluster);
    if (owner != nullptr) rd_kafka_destroy(owner);
  }
};

MockCluster::MockCluster(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
MockCluster::~MockCluster() = default;

Result<std::unique_ptr<MockCluster>> MockCluster::New(int brokers) {
  auto h = std::make_unique<Handles>();
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only carries the cluster; it never connects anywhere.
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
  h->owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (h->owner == nullptr) return Errorf("mock cluster: %s", std::string(err));
  h->cluster = rd_kafka_mock_cluster_new(h->owner, brokers);
  if (h->cluster == nullptr) return Errorf("mock cluster: could not start %d brokers", brokers);
  return std::unique_ptr<MockCluster>(new MockCluster(std::move(h)));
}

std::string MockCluster::Bootstraps() const {
  return rd_kafka_mock_cluster_bootstraps(h_->cluster);
}

Result<void> MockCluster::CreateTopic(std::string_view topic, int partitions) {
  // The C call needs a null-terminated name, which a string_view does not promise. The last
  // argument is the replication factor; 1 suits a cluster of a single broker.
  rd_kafka_resp_err_t got =
      rd_kafka_mock_topic_create(h_->cluster, std::string(topic).c_str(), partitions, 1);
  if (got != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Errorf("mock cluster: topic %q: %s", topic, std::string(rd_kafka_err2str(got)));
  }
  return Ok();
}

Result<std::vector<std::string>> MockCluster::Read(std::string_view topic, size_t want,
                                                   Duration wait) const {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", Bootstraps().c_str(), err, sizeof(err)) !=
          RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "group.id", "mock-reader", err, sizeof(err)) != RD_KAFKA_CONF_OK) {
    // No client has taken over the configuration yet, so it is freed here.
    rd_kafka_conf_destroy(conf);
    return Errorf("mock cluster reader: %s", std::string(err));
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (rk == nullptr) return Errorf("mock cluster reader: %s", std::string(err));
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  // Assigning the partition with a fixed start avoids waiting for a group to form and ignores
  // committed offsets: a second Read returns the same values again from the beginning.
  rd_kafka_topic_partition_list_add(parts, std::string(topic).c_str(), 0)->offset =
      RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  std::vector<std::string> out;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    // Waits 100 ms at most, so the deadline is checked regularly. Running out of time is no error:
    // with `want` 3 and two values written, the caller gets two.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    // Messages that carry an error instead of a value are skipped, but still have to be destroyed.
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.emplace_back(static_cast<const char*>(m->payload), m->len);
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace fq::test::kafka
