// The SASL settings of a Kafka source or destination, checked once: the mechanism the Kafka
// client is configured with.
#pragma once

#include <optional>
#include <string>

#include "fq/base/error.h"
#include "fq/model/source_def.h"

namespace fq::ingest::queue {

struct SASLMechanism {
  std::string name;  // "PLAIN", "SCRAM-SHA-256" or "SCRAM-SHA-512"
  std::string username;
  std::string password;
};

// None for an empty mechanism; "invalid SASL mechanism: %s supported mechanisms: %s/%s/%s" for
// one the client does not speak, "failed to create SASL mechanism %s, err: %v" when the client
// refuses the settings. The mechanism is matched in any letter case.
Result<std::optional<SASLMechanism>> LoadSASLConfig(const model::SASLConfig& config);

}  // namespace fq::ingest::queue
