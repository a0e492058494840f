/*
 * Maps a source type name to the function that makes its strategy, in one table for live runs and
 * one for configuration tests. NewStrategyTables fills both and hands them out as const, so they
 * do not change once shared. NewStrategy picks the table by the run's mode, looks up the source's
 * type and calls the maker found.
 */
#include "fq/ingest/discovery/registry.h"

#include <string>
#include <utility>
#include <vector>

#include "fq/ingest/discovery/conftest_strategies.h"
#include "fq/ingest/discovery/file_strategy.h"
#include "fq/ingest/discovery/kubernetes/conftest_strategy.h"
#include "fq/ingest/discovery/kubernetes/pod_log_strategy.h"

namespace fq::ingest::discovery {
namespace {

// Makers must all return the same base-class result, so a result with a concrete strategy type is
// converted here. An error passes through unchanged.
template <class Made>
Result<std::shared_ptr<Strategy>> Widen(Made made) {
  if (!made) return made.error();
  return std::shared_ptr<Strategy>(std::move(*made));
}

// Gives each table the wording of its error for a type name it does not hold.
auto Unsupported() {
  return [](std::string_view type) { return Sprintf("unsupported source type: %s", type); };
}

// Takes the rows by value so that names and makers can be moved out. It stops at the first
// failure, and rows registered before it stay in the table.
Result<void> RegisterAll(StrategyRegistry& table,
                         std::vector<std::pair<std::string, StrategyMaker>> rows) {
  for (auto& [name, maker] : rows) {
    if (auto r = table.Register(std::move(name), std::move(maker)); !r) return r;
  }
  return {};
}

}  // namespace

StrategyTables::StrategyTables() : live("source", Unsupported()), conf_test("source", Unsupported()) {}

// Both tables hold the same four type names, so a source type that runs live can also be tested. A
// new type needs a row in each.
Result<void> Register(StrategyTables& tables) {
  if (auto r = RegisterAll(
          tables.live,
          {{"File",
            [](const StrategyRuntime& rt, const model::SourceDef& source) {
              return Widen(
                  NewFileStrategy(FileStrategyRuntime::From(rt.run, rt.read_progress), source));
            }},
           {"Docker",
            [](const StrategyRuntime& rt, const model::SourceDef& source) {
              return NewDockerStrategy({rt.run.logger, rt.docker_client, rt.self_container_id},
                                       source);
            }},
           {"ECS",
            [](const StrategyRuntime& rt, const model::SourceDef& source) {
              return NewEcsStrategy({rt.run.logger, rt.docker_client, rt.self_container_id},
                                    source);
            }},
           {"K8s", [](const StrategyRuntime& rt, const model::SourceDef& source) {
              kubernetes::PodLogStrategyRuntime k8s;
              k8s.pod_listener = rt.pod_listener;
              k8s.pod_counter = rt.pod_counter;
              k8s.logger = rt.run.logger;
              k8s.vars = rt.vars;
              k8s.clock = rt.run.clock;
              k8s.root = rt.pod_log_root;
              return Widen(kubernetes::NewPodLogStrategy(std::move(k8s), source));
            }}});
      !r) {
    return r;
  }
  return RegisterAll(
      tables.conf_test,
      {{"File",
        [](const StrategyRuntime& rt, const model::SourceDef& source) {
          return NewConfTestFileStrategy(rt.run.logger, source);
        }},
       {"Docker",
        [](const StrategyRuntime& rt, const model::SourceDef& source) {
          return NewConfTestDockerStrategy(rt.run.logger, source);
        }},
       {"ECS",
        [](const StrategyRuntime& rt, const model::SourceDef& source) {
          return NewConfTestEcsStrategy(rt.run.logger, source);
        }},
       {"K8s", [](const StrategyRuntime& rt, const model::SourceDef& source) {
          return Widen(kubernetes::NewConfTestPodLogStrategy(rt.run.logger, source));
        }}});
}

Result<std::shared_ptr<const StrategyTables>> NewStrategyTables() {
  auto tables = std::make_shared<StrategyTables>();
  // On failure the partly filled tables are dropped and never reach a caller.
  if (auto r = Register(*tables); !r) return std::unexpected(r.error());
  return std::shared_ptr<const StrategyTables>(std::move(tables));
}

// `rt.strategies` must be set beforehand; a null pointer gives an error, as does an unknown type.
Result<std::shared_ptr<Strategy>> NewStrategy(const StrategyRuntime& rt,
                                              const model::SourceDef& source) {
  if (rt.strategies == nullptr) {
    return Errorf("no strategy table to make the strategy of source type: %s", source.Type);
  }
  const auto& table = rt.config_test ? rt.strategies->conf_test : rt.strategies->live;
  auto maker = table.Find(source.Type);
  if (!maker) return maker.error();
  // The first dereference unwraps the lookup result, the second reaches the maker itself.
  return (**maker)(rt, source);
}

}  // namespace fq::ingest::discovery
