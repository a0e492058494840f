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

// Builds the poller of a "cloudwatch" source.
TailerFactory CloudWatchTailerFactory();

// A poller of one region whose in-process client has no group.
ComponentSamples CloudWatchTailerSamples();

}  // namespace fq::ingest::cloud
