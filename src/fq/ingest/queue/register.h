// The queue inputs as the input factory's type table knows them.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest::queue {

// Builds the reader of a "kafka" source.
TailerFactory KafkaTailerFactory();

// Builds the reader of a "nats" source.
TailerFactory NatsTailerFactory();

}  // namespace fq::ingest::queue
