#include "fq/graph/inputs/docker/tailer.h"

#include "fq/base/format.h"
#include "fq/item/source_map.h"

namespace fq::graph::inputs::docker {

void NodeIngester::Ingest(const model::Message& message) {
  if (!node_ || !factory_) return;
  WallTime at = message.Timestamp != 0 ? WallTime(std::chrono::duration_cast<WallTime::duration>(
                                             std::chrono::nanoseconds(message.Timestamp)))
                                       : clock_.Now();
  std::string_view line(reinterpret_cast<const char*>(message.Data.data()), message.Data.size());
  auto it = factory_->CreateLogItemWithTime(fq_map_, line, TextMap{}, at);
  if (it) node_->Process(Background(), *it);
}

Result<std::shared_ptr<ingest::local::DockerTailer>> NewTailer(
    const InputsView& runtime, const model::SourceDef& source, std::string_view host_address,
    const AttributeMap& attributes, std::shared_ptr<graph::InputNode> node) {
  auto client = runtime.docker_client ? runtime.docker_client() : platform::docker::SharedClient();
  if (!client) return client.error();
  TextMap attrs;
  for (const auto& [k, v] : attributes) attrs.Set(k, v);
  auto ingester = std::make_shared<NodeIngester>(
      std::move(node), runtime.item_factory,
      Value(item::CreateFqMapFromSourceDef(source, host_address, runtime.GetConfigID(), &attrs)),
      runtime.GetClock());
  auto tailer = std::make_shared<ingest::local::DockerTailer>(
      ingest::local::RuntimeFrom(runtime.ingest), std::move(*client), std::move(ingester), source,
      ingest::local::DockerFlavour{.graph = true, .name = source.Name() + "-tailer"});
  if (auto opened = tailer->OpenStream(); !opened) return opened.error();
  return tailer;
}

}  // namespace fq::graph::inputs::docker
