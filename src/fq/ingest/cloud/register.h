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

// Builds the reader of an "s3_sqs" source.
TailerFactory S3SqsTailerFactory();

// A reader of an in-process queue that is always empty; failing: an SQS client that cannot be
// made.
ComponentSamples S3SqsTailerSamples();

// Builds the receiver of an "eventhub" source.
TailerFactory EventHubTailerFactory();

// Receivers of a local hub's partition; failing: the hub refuses the partition.
ComponentSamples EventHubTailerSamples();

}  // namespace fq::ingest::cloud
