#include "fq/graph/inputs/memory.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/item/source_map.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::inputs {
namespace {

Value MockFqMap(const Value& fq_map, const std::string& replaced) {
  ValueMap m;
  if (const ValueMap* base = fq_map.AsMap()) m = *base;
  m.Set("src_type", Value(replaced));
  if (replaced == "file_input") {
    m.Set("file_path", Value("test/file/path"));
  } else if (replaced == "kubernetes_input") {
    m.Set("k8s_namespace", Value("test_namespace"));
    m.Set("k8s_controller_kind", Value("Deployment"));
    m.Set("k8s_controller_logical_name", Value("test_deployment"));
    m.Set("k8s_pod_name", Value("test_pod"));
    m.Set("k8s_container_name", Value("test_container"));
    m.Set("k8s_container_image", Value("test_image:latest"));
    ValueMap labels;
    labels.Set("app", Value("test_app"));
    m.Set("k8s_labels", Value(std::move(labels)));
  }
  return Value(std::move(m));
}

}  // namespace

MemoryTailer::MemoryTailer(MemoryRuntime runtime, const model::SourceDef& source,
                           std::string_view address, std::shared_ptr<graph::InputNode> node,
                           const std::map<std::string, std::string>& attributes)
    : rt_(std::move(runtime)),
      input_(source.InputChannel),
      acknowledged_(source.InputAcknowledged),
      node_(std::move(node)),
      name_(Sprintf("%s-tailer", node_ ? node_->Name() : std::string("memory"))) {
  TextMap attrs;
  for (const auto& [k, v] : attributes) attrs.Set(k, v);
  fq_map_ = Value(item::CreateFqMapFromSourceDef(source, address, rt_.config_id, &attrs));
  if (auto it = attributes.find("replaced_node_type"); it != attributes.end()) {
    replaced_node_type_ = it->second;
    fq_map_ = MockFqMap(fq_map_, replaced_node_type_);
  }
}

MemoryTailer::~MemoryTailer() { (void)Stop(Background()); }

Result<void> MemoryTailer::Start(const Context&) {
  std::lock_guard lock(lifecycle_mu_);
  if (running_.exchange(true)) return {};
  if (!input_ || !node_) {
    running_ = false;
    return Errorf("memory input %s has no line channel", name_);
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  task_ = runtime::StartTask(*rt_.logger, name_, [this, ctx = ctx] { Ingest(ctx); });
  rt_.logger->Debug("%s started", name_);
  return {};
}

void MemoryTailer::Ingest(Context ctx) {
  while (true) {
    std::optional<std::string> line;
    int fired = Select({RecvCase(*input_, line), DoneCase(ctx)});
    if (fired == 1) break;
    if (!line) {
      // The producer closed the channel: nothing more will come, so wait for the stop.
      ctx.Done().Wait();
      break;
    }
    if (rt_.item_factory) {
      auto it = rt_.item_factory->CreateLogItemWithTime(fq_map_, *line, TextMap{}, rt_.clock->Now(),
                                                        {item::WithCalculateSize});
      // A stop cuts short a hand-over that the graph holds up.
      if (it) node_->Process(ctx, *it);
    }
    if (acknowledged_) {
      if (!acknowledged_->Send(ctx, *line)) break;
    }
  }
  rt_.logger->Trace("%s received stop signal", name_);
}

Result<void> MemoryTailer::Stop(const Context&) {
  std::lock_guard lock(lifecycle_mu_);
  if (!running_.exchange(false)) return {};
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
  rt_.logger->Info("%s stopped", name_);
  return {};
}

fq::Health MemoryTailer::Health() { return LifecycleHealth("memory_input", running_.load()); }

std::shared_ptr<MemoryTailer> NewMemoryTailer(
    MemoryRuntime runtime, const model::SourceDef& source, std::string_view address,
    std::shared_ptr<graph::InputNode> node, const std::map<std::string, std::string>& attributes) {
  return std::make_shared<MemoryTailer>(std::move(runtime), source, address, std::move(node),
                                        attributes);
}

}  // namespace fq::graph::inputs
