// Lets a first-generation input feed a graph input node: as the input's ingester it turns each
// message into an item with the source's metadata (the item itself: nothing on the graph needs
// a decorator around it) and hands it to the node on the input's own task, under the context
// the decorator was started with (done once it is stopped, so every node the item reaches sees
// the stop); as its metric manager it pushes each measurement to the backend pusher.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "fq/graph/types.h"
#include "fq/item/factory.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::graph::decorators {

struct InputNodeIngesterRuntime {
  std::shared_ptr<StoppableItemPusher> fq_pusher;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
};

class InputNodeIngester final : public model::Ingester, public model::InputMetricManager {
 public:
  InputNodeIngester(InputNodeIngesterRuntime runtime, std::shared_ptr<graph::InputNode> node,
                    const model::SourceDef& source);

  // The metadata attached to every item; set before the input starts.
  Result<void> SetSource(const model::SourceDef& source, std::string_view host_ip,
                         std::string_view config_id, const TextMap* attributes);

  // Runs between Start and Stop (the input starts after its decorator and stops before it).
  void Ingest(const model::Message& message) override;
  // The messages' items go to the node in one batch, given up: the node's buffers keep them
  // without a copy.
  void IngestBatch(std::span<const model::Message> messages) override;
  // The same, each plain line moved into its item rather than shared with the message.
  void IngestBatchTaking(std::span<model::Message> messages) override;
  // A line handed over as a share of its read block becomes the item's raw bytes as it is.
  bool TakesSharedLines() const override { return true; }
  // "<node>-<source group>-InputNode".
  std::string Name() const override;
  Result<void> Start(const Context& ctx);
  Result<void> Stop(const Context& deadline) override;
  // Pushes one "<prefix>.<name>" metric with statistic "sum" to the backend pusher.
  Result<void> SendMetric(std::string_view prefix, std::string_view name,
                          std::chrono::system_clock::time_point at, double value) override;

 private:
  InputNodeIngesterRuntime rt_;
  std::shared_ptr<graph::InputNode> node_;
  // Makes the batch's items with `make(message, now)` and hands them to the node.
  template <class Messages, class Make>
  void IngestMade(Messages messages, const Make& make);

  std::string owner_;
  std::atomic<bool> running_{false};
  // What items travel with: a child of Start's context, cancelled at Stop.
  Context ctx_;
  CancelFunc cancel_;
  Value fq_map_;
};

std::shared_ptr<InputNodeIngester> NewInputNodeIngester(InputNodeIngesterRuntime runtime,
                                                        std::shared_ptr<graph::InputNode> node,
                                                        const model::SourceDef& source);

}  // namespace fq::graph::decorators
