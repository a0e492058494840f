// The port pusher's schema-less payload: log lines as they are, metric lines in the exposition
// format and alerts as JSON objects, one entry a line.
#pragma once

#include <memory>

#include "fq/destinations/port/strategy.h"

namespace fq::destinations::port::schema {

std::unique_ptr<Strategy> NewStrategyRawMessage(const FeatureChecker* features,
                                                const Common* common,
                                                runtime::Logger* logger = nullptr);

}  // namespace fq::destinations::port::schema
