// The cloud inputs as the input factory's type table and the component contract test know them.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest::cloud {

// Builds the subscriber of a "pubsub" source.
TailerFactory PubSubTailerFactory();

// A subscriber of an in-process service that hands out a token and holds every pull open;
// failing: a source without credentials.
ComponentSamples PubSubTailerSamples();

}  // namespace fq::ingest::cloud
