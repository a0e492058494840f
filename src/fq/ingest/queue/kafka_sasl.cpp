/*
 * Turns the configured SASL mechanism, user name and password into the settings for the Kafka
 * client. The mechanism must pass a fixed list of three names and then a trial set on a temporary
 * librdkafka configuration. That configuration is freed on return, so a name the library refuses
 * fails here.
 */
#include "fq/ingest/queue/kafka_sasl.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "fq/base/format.h"

namespace fq::ingest::queue {

Result<std::optional<SASLMechanism>> LoadSASLConfig(const model::SASLConfig& config) {
  // The upper-cased copy is both matched and returned: "scram-sha-256" comes back as
  // "SCRAM-SHA-256", while errors quote the text as configured.
  std::string upper = config.Mechanism;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.empty()) return std::optional<SASLMechanism>();
  if (upper != "PLAIN" && upper != "SCRAM-SHA-256" && upper != "SCRAM-SHA-512") {
    return Errorf("invalid SASL mechanism: %s supported mechanisms: %s/%s/%s", config.Mechanism,
                  "PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512");
  }
  // The client checks the mechanism against what it was built with.
  std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)> conf(rd_kafka_conf_new(),
                                                                          &rd_kafka_conf_destroy);
  char err[512];
  if (rd_kafka_conf_set(conf.get(), "sasl.mechanisms", upper.c_str(), err, sizeof(err)) !=
      RD_KAFKA_CONF_OK) {
    return Errorf("failed to create SASL mechanism %s, err: %v", config.Mechanism,
                  std::string(err));
  }
  return std::optional<SASLMechanism>(SASLMechanism{upper, config.Username, config.Password});
}

}  // namespace fq::ingest::queue
