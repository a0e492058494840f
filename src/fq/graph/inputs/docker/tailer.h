// The graph's Docker input (source type "Docker"): follows one container's log stream from the
// moment it is made and hands every framed line to its input node as a log item carrying the
// source's map. Reading, framing, error counting and health are the first-generation Docker
// input's; this input opens the stream when it is made and leaves the node running at Stop.
#pragma once

#include <memory>

#include "fq/graph/inputs/input_node_manager.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/local/docker.h"

namespace fq::graph::inputs::docker {

// The item's time is the line's own when the framer found one, else the time it is handed on.
class NodeIngester final : public model::Ingester {
 public:
  NodeIngester(std::shared_ptr<graph::InputNode> node, std::shared_ptr<item::Factory> factory,
               Value fq_map, Clock& clock)
      : node_(std::move(node)),
        factory_(std::move(factory)),
        fq_map_(std::move(fq_map)),
        clock_(clock) {}
  void Ingest(const model::Message& message) override;
  std::string Name() const override { return node_ ? node_->Name() : std::string(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  const Value& fq_map() const { return fq_map_; }

 private:
  std::shared_ptr<graph::InputNode> node_;
  std::shared_ptr<item::Factory> factory_;
  Value fq_map_;
  Clock& clock_;
};

// "<source name>-tailer"; fails with "unable to create: %s, err: %v" when the stream cannot be
// opened, and with the client's error when there is no engine client.
Result<std::shared_ptr<ingest::local::DockerTailer>> NewTailer(
    const InputsView& runtime, const model::SourceDef& source, std::string_view host_address,
    const AttributeMap& attributes, std::shared_ptr<graph::InputNode> node);

}  // namespace fq::graph::inputs::docker
