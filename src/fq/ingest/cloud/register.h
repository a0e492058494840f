// The cloud inputs as the input factory's type table knows them.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest::cloud {

// Builds the subscriber of a "pubsub" source.
TailerFactory PubSubTailerFactory();

// Builds the poller of a "cloudwatch" source.
TailerFactory CloudWatchTailerFactory();

// Builds the reader of an "s3_sqs" source.
TailerFactory S3SqsTailerFactory();

// Builds the receiver of an "eventhub" source.
TailerFactory EventHubTailerFactory();

}  // namespace fq::ingest::cloud
