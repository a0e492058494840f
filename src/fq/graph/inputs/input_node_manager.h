// The running inputs of the graph: one tailer per input node and source name, made by the
// graph input factory, started when a source is added and stopped when it is removed or the run
// ends. Every added and removed source is announced on the run's event bus ("source-added",
// "source-removed", scoped by the input node's name).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/tailer.h"
#include "fq/model/source_def.h"

namespace fq::graph::inputs {

using AttributeMap = std::map<std::string, std::string>;
using TailerOptions = std::vector<ingest::file::TailerOption>;

// Makes the input of one source of one input node (the graph input factory by default).
using TailerFactoryFn = std::function<Result<std::shared_ptr<ingest::Tailer>>(
    const InputsView& runtime, std::shared_ptr<graph::InputNode> node, const AttributeMap& attributes,
    std::shared_ptr<ingest::cursor::Provider> cursors, const TailerOptions& options,
    const model::SourceDef& source)>;

class InputNodeManager {
 public:
  virtual ~InputNodeManager() = default;
  virtual Result<void> AddSource(const Context& ctx, const std::string& node_name,
                                 const AttributeMap& attributes, model::SourceDef source) = 0;
  virtual Result<void> Deregister(const Context& ctx, graph::InputNode& node) = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Register(const Context& ctx, graph::InputNode& node) = 0;
  virtual Result<void> RemoveSource(const Context& ctx, const std::string& node_name,
                                    model::SourceDef source) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual bool Stopped() const = 0;
};

// Every operation holds one lock for its whole length, tailer starts and stops included.
class DefaultInputNodeManager final : public InputNodeManager {
 public:
  DefaultInputNodeManager(InputsView runtime, const std::string& name,
                          std::shared_ptr<ingest::cursor::Provider> cursors,
                          TailerFactoryFn factory);

  Result<void> AddSource(const Context& ctx, const std::string& node_name,
                         const AttributeMap& attributes, model::SourceDef source) override;
  Result<void> Deregister(const Context& ctx, graph::InputNode& node) override;
  // "DefaultInputNodeManager-<name>"
  std::string Name() const override { return name_; }
  Result<void> Register(const Context& ctx, graph::InputNode& node) override;
  Result<void> RemoveSource(const Context& ctx, const std::string& node_name,
                            model::SourceDef source) override;
  // Stops every tailer; those whose stop failed stay, for a later Stop to try again.
  Result<void> Stop(const Context& ctx) override;
  bool Stopped() const override { return stopped_.load(); }

  // The sources with a running tailer, per node (for health and tests).
  std::map<std::string, std::vector<std::string>> Sources() const;

 private:
  mutable std::mutex mu_;
  InputsView rt_;
  std::string name_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<ingest::cursor::Provider> cursors_;
  TailerFactoryFn factory_;
  std::map<std::string, std::shared_ptr<graph::InputNode>> nodes_;
  std::map<std::string, std::map<std::string, std::shared_ptr<ingest::Tailer>>> tailers_;
};

// `factory` absent: the graph input factory.
std::shared_ptr<DefaultInputNodeManager> NewDefaultInputNodeManager(
    InputsView runtime, const std::string& name, std::shared_ptr<ingest::cursor::Provider> cursors,
    TailerFactoryFn factory = nullptr);

// The node as an owning handle: the node's own when it has one, else a handle that does not own
// it (the caller keeps the node alive).
std::shared_ptr<graph::InputNode> HandleOf(graph::InputNode& node);

}  // namespace fq::graph::inputs
