#include "fq/ingest/discovery/registry.h"

#include "fq/ingest/discovery/conftest_strategies.h"
#include "fq/ingest/discovery/file_strategy.h"
#include "fq/ingest/discovery/kubernetes/conftest_strategy.h"
#include "fq/ingest/discovery/kubernetes/pod_log_strategy.h"

namespace fq::ingest::discovery {
namespace {

template <class Made>
Result<std::shared_ptr<Strategy>> Widen(Made made) {
  if (!made) return made.error();
  return std::shared_ptr<Strategy>(std::move(*made));
}

auto Unsupported() {
  return [](std::string_view type) { return Sprintf("unsupported source type: %s", type); };
}

}  // namespace

Registry<StrategyMaker>& Strategies() {
  static Registry<StrategyMaker>* table = [] {
    auto* r = new Registry<StrategyMaker>("source", Unsupported());
    (void)r->Register("File", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return Widen(NewFileStrategy(FileStrategyRuntime::From(rt.run, rt.read_progress), source));
    });
    (void)r->Register("Docker", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return NewDockerStrategy({rt.run.logger, rt.docker_client, rt.self_container_id}, source);
    });
    (void)r->Register("ECS", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return NewEcsStrategy({rt.run.logger, rt.docker_client, rt.self_container_id}, source);
    });
    (void)r->Register("K8s", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      kubernetes::PodLogStrategyRuntime k8s;
      k8s.pod_listener = rt.pod_listener;
      k8s.pod_counter = rt.pod_counter;
      k8s.logger = rt.run.logger;
      k8s.vars = rt.vars;
      k8s.clock = rt.run.clock;
      k8s.root = rt.pod_log_root;
      return Widen(kubernetes::NewPodLogStrategy(std::move(k8s), source));
    });
    return r;
  }();
  return *table;
}

Registry<StrategyMaker>& ConfTestStrategies() {
  static Registry<StrategyMaker>* table = [] {
    auto* r = new Registry<StrategyMaker>("source", Unsupported());
    (void)r->Register("File", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return NewConfTestFileStrategy(rt.run.logger, source);
    });
    (void)r->Register("Docker", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return NewConfTestDockerStrategy(rt.run.logger, source);
    });
    (void)r->Register("ECS", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return NewConfTestEcsStrategy(rt.run.logger, source);
    });
    (void)r->Register("K8s", [](const StrategyRuntime& rt, const model::SourceDef& source) {
      return Widen(kubernetes::NewConfTestPodLogStrategy(rt.run.logger, source));
    });
    return r;
  }();
  return *table;
}

Result<std::shared_ptr<Strategy>> NewStrategy(const StrategyRuntime& rt,
                                              const model::SourceDef& source) {
  auto maker = (rt.config_test ? ConfTestStrategies() : Strategies()).Find(source.Type);
  if (!maker) return maker.error();
  return (**maker)(rt, source);
}

}  // namespace fq::ingest::discovery
