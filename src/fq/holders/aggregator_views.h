// The aggregator as the source watcher and the dynamic source detector tell it of the sources a
// processor serves, over the aggregator client.
#pragma once

#include <memory>

#include "fq/ingest/detection/detector.h"
#include "fq/rpc/aggregator.h"
#include "fq/workflow/discovery/watcher.h"

namespace fq::holders {

std::shared_ptr<ingest::detection::Announcer> NewDetectionAnnouncer(
    std::shared_ptr<rpc::v1::Aggregator> client);
std::shared_ptr<workflow::discovery::PipelineAnnouncer> NewWatcherAnnouncer(
    std::shared_ptr<rpc::v1::Aggregator> client);

}  // namespace fq::holders
