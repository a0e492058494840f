// The queue inputs as the input factory's type table and the component contract test know them.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest::queue {

// Builds the reader of a "kafka" source.
TailerFactory KafkaTailerFactory();

// A group reader of a topic on an in-process mock cluster; failing: a source whose SASL
// mechanism the client does not speak.
ComponentSamples KafkaTailerSamples();

// Builds the reader of a "nats" source.
TailerFactory NatsTailerFactory();

// A pull reader of an in-process connection whose consumer has nothing to give; failing: a
// server address that refuses connections.
ComponentSamples NatsTailerSamples();

}  // namespace fq::ingest::queue
