// The top-K processor of a workflow rule: counts each combination of the pattern's named groups
// per interval and reports the K most frequent above the lower limit. Standalone (every mode but
// processor and aggregator) pushes "%s=%d" records to the workflow's destinations; processor
// mode sends its partial tables to the aggregator (about five times an interval, each request
// expiring after one interval, queued requests summed into one); aggregator mode adds the
// tables processors send ("topk-items-received" scoped "<source>|<rule>") and pushes the merged
// table. The unfinished period is reported at Stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/model/pipeline_def.h"
#include "fq/model/pusher.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::rpc::v1 {
class Aggregator;
}  // namespace fq::rpc::v1

namespace fq::workflow::rules::topk {

// New keys beyond this many in one period are dropped and counted: the keys come from the
// lines, so a bound keeps one source from growing the table without end.
inline constexpr size_t kMaxKeysPerPeriod = 100'000;

struct Services {
  std::shared_ptr<model::Pusher> pusher{};        // standalone and aggregator
  std::shared_ptr<model::EventManager> events{};  // aggregator
  std::shared_ptr<model::HealthManager> health{};
  std::shared_ptr<rpc::v1::Aggregator> aggregator{};  // processor
  model::AgentMode mode{};
};

// "%s-topk" of the pipe name.
Result<std::shared_ptr<ptypes::LogProcessor>> NewForAgentMode(RuntimePtr rt,
                                                              std::string_view pipe_name,
                                                              model::TopKDef def,
                                                              Services services);

}  // namespace fq::workflow::rules::topk
