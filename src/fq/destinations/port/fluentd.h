// The port pusher's "fluentd" schema: records grouped by Fluentd tag, each group sent over TCP
// as one [tag, [[time, record], ...]] forward message.
#pragma once

#include <memory>

#include "fq/destinations/port/strategy.h"

namespace fq::destinations::port::schema {

using port::FluentdEntries;
using port::FluentdLog;
using port::FluentdLogs;

std::unique_ptr<Strategy> NewStrategyFluentdLog(const FeatureChecker* features,
                                                const Common* common,
                                                runtime::Logger* logger = nullptr);

}  // namespace fq::destinations::port::schema
