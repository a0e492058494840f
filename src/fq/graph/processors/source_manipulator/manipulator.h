// The processor of "source_manipulate" nodes: rewrites an item's source map so that the item
// looks as if it came from a source of the configured type (ECS, Kubernetes, file, Docker or
// custom), with fields computed per item from expressions. The identity the item had before is
// kept under "__parent".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/expr/manager.h"
#include "fq/graph/processors/frame/frame.h"

namespace fq::graph::processors {

using ManipulatorRuntime = frame::ProcessorView;
using SourceFieldOverride = config::v3::SourceFieldOverride;

// "ecs", "k8s", "file", "custom" or "docker" in any letter case, as the source map names the
// type ("ECS", "K8s", ...); else "unsupported source type: %s".
Result<std::string> GetParsedSourceType(std::string_view text);

class Manipulator final : public frame::StreamProcessor {
 public:
  using Managers = std::map<std::string, std::unique_ptr<expr::Manager>, std::less<>>;
  Manipulator(frame::Frame f, std::string target_source_type, Managers managers);

  ProcessResult Process(const Context& ctx, item::Item& item) override;

 private:
  // The source map made for one set of inputs (previous identity and evaluated fields).
  // The cached map is held in a value, so that items take it without copying its entries.
  std::optional<Value> CachedFqMap(const std::string& key) const;
  void CacheFqMap(std::string key, const Value& fq_map) const;

  // A configured field in name order; a literal one with the text its manager keeps.
  struct Field {
    std::string_view name;
    const expr::Manager* manager;
    const std::string* constant;  // nullptr for a field evaluated per item
  };
  static std::vector<Field> FieldsOf(const Managers& managers);

  const uint64_t id_;  // the owner of a thread's last map
  const std::string target_source_type_;
  const Managers expression_managers_;
  const std::vector<Field> fields_;  // views of expression_managers_
  const size_t evaluated_fields_;    // the fields without a constant
  // Items of one source mostly evaluate to the same fields: their new source map is made once.
  mutable std::shared_mutex cache_mu_;
  mutable std::unordered_map<std::string, Value> cache_;
};

// Fails with "failed to parse source type, err: %v" or "failed to create expression manager for
// field: %s of %s, err: %v".
Result<std::shared_ptr<Manipulator>> NewManipulator(
    const ManipulatorRuntime& runtime, std::string_view node_name,
    std::string_view target_source_type, const std::vector<SourceFieldOverride>& overrides);

}  // namespace fq::graph::processors
