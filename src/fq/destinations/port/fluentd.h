// The port pusher's "fluentd" schema: records grouped by Fluentd tag and sent over TCP as
// [tag, [[time, record], ...]] messages, one per tag group.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/value.h"
#include "fq/destinations/port/strategy.h"

namespace fq::destinations::port::schema {

struct FluentdLog {
  int64_t Timestamp = 0;  // whole seconds since the Unix epoch
  ValueMap Data;
};

struct FluentdLogs {
  std::string Tag;
  std::vector<FluentdLog> Logs;
  // Set once the group was delivered, so that a retry of its submission sends only the groups
  // that failed (and only those are kept in the output buffer).
  std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
};
using FluentdEntries = std::vector<FluentdLogs>;

std::unique_ptr<Strategy> NewStrategyFluentdLog(TCPConnectioner* tcp,
                                                const FeatureChecker* features,
                                                const Common* common,
                                                runtime::Logger* logger = nullptr);

}  // namespace fq::destinations::port::schema
