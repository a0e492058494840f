// The memory input: feeds an input node with lines another part of the agent hands it on a
// channel, and confirms each line on the acknowledgement channel once the graph has processed
// its item (links are synchronous, so that is after every node downstream). A source standing in
// for another input type ("replaced_node_type") carries fixed test source values of that type.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/base/value.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/tailer.h"
#include "fq/model/source_def.h"

namespace fq::graph::inputs {

inline constexpr std::string_view kMemoryInputAddress = "10.0.0.1";

struct MemoryRuntime {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<item::Factory> item_factory;
  std::string config_id;
  Clock* clock = &SystemClock();

  static MemoryRuntime From(const InputsView& rt) {
    return {rt.run.logger, rt.item_factory, rt.GetConfigID(), rt.run.clock};
  }
};

class MemoryTailer final : public ingest::Tailer {
 public:
  // Use NewMemoryTailer.
  MemoryTailer(MemoryRuntime runtime, const model::SourceDef& source, std::string_view address,
               std::shared_ptr<graph::InputNode> node,
               const std::map<std::string, std::string>& attributes);
  ~MemoryTailer() override;

  // "<node>-tailer"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Also ends a wait for the producer to take a confirmation. Always succeeds.
  Result<void> Stop(const Context& ctx) override;
  fq::Health Health() override;

  const Value& source_map() const { return fq_map_; }

 private:
  void Ingest(Context ctx);

  MemoryRuntime rt_;
  std::shared_ptr<Channel<std::string>> input_;
  std::shared_ptr<Channel<std::string>> acknowledged_;
  std::shared_ptr<graph::InputNode> node_;
  std::string name_;
  std::string replaced_node_type_;
  Value fq_map_;
  std::atomic<bool> running_{false};
  std::mutex lifecycle_mu_;
  CancelFunc cancel_;
  Task task_;
};

std::shared_ptr<MemoryTailer> NewMemoryTailer(MemoryRuntime runtime, const model::SourceDef& source,
                                              std::string_view address,
                                              std::shared_ptr<graph::InputNode> node,
                                              const std::map<std::string, std::string>& attributes);

}  // namespace fq::graph::inputs
