// The discovery strategies by source type: "File", "Docker", "ECS" and "K8s" for real runs, and in
// configuration-test mode the twins of "File", "Docker", "ECS" and "K8s" that list canned items.
//
//   StrategyTables tables;
//   if (auto r = discovery::Register(tables); !r) return r;   // once per run
//   rt.strategies = &tables;
//   auto s = discovery::NewStrategy(rt, source);   // rt.config_test picks the twins
//   if (!s) return s.error();                       // "unsupported source type: ..."
#pragma once

#include <functional>
#include <memory>

#include "fq/base/registry.h"
#include "fq/ingest/discovery/container_strategies.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/ingest/file/progress.h"
#include "fq/model/pods.h"
#include "fq/model/runtime_view.h"
#include "fq/runtime/env.h"

namespace fq::ingest::discovery {

struct StrategyTables;

// What the strategies of a run use.
struct StrategyRuntime {
  model::RunServices run;
  std::shared_ptr<model::PodListener> pod_listener;
  std::shared_ptr<model::PodCounter> pod_counter;
  const runtime::Vars* vars = nullptr;  // the process table when absent
  bool config_test = false;
  // The run's strategy tables; without them no strategy can be made.
  const StrategyTables* strategies = nullptr;
  // Put in front of the pod log folder's globs (tests keep a pod log tree in a folder).
  std::string pod_log_root;
  // Which files the run's tailers are still reading; absent: files leave with the span.
  std::shared_ptr<const file::ReadProgress> read_progress;
  // The engine client and the agent's own container ID; absent: the process's.
  DockerClientMaker docker_client;
  SelfContainerID self_container_id;
};

using StrategyMaker = std::function<Result<std::shared_ptr<Strategy>>(const StrategyRuntime&,
                                                                      const model::SourceDef&)>;

using StrategyRegistry = Registry<StrategyMaker>;

// The strategies of one run keyed by source type: the real ones and, for a configuration test,
// their twins. Both start empty; an unknown type reads "unsupported source type: <type>".
struct StrategyTables {
  StrategyTables();
  StrategyRegistry live;
  StrategyRegistry conf_test;
};

// Adds this folder's strategies ("File", "Docker", "ECS", "K8s") and their twins.
Result<void> Register(StrategyTables& tables);

// Tables filled by Register, for a run to hold.
Result<std::shared_ptr<const StrategyTables>> NewStrategyTables();

// The strategy of `source.Type` from the table `rt.config_test` selects.
Result<std::shared_ptr<Strategy>> NewStrategy(const StrategyRuntime& rt,
                                              const model::SourceDef& source);

}  // namespace fq::ingest::discovery
