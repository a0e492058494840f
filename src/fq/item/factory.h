// The item factory of the graph generation: it makes the run's items in the run's schema.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fq::item {

// "fq" or "otel"; any other text is kept as it is.
using ItemSchema = std::string;
inline constexpr std::string_view kSchemaFQ = "fq";
inline constexpr std::string_view kSchemaOtel = "otel";

// An item that flows on the graph's links.
class Item {
 public:
  virtual ~Item() = default;
};

// A batch of items, as links and pushers pass them on.
using Items = std::vector<std::shared_ptr<Item>>;

class Factory;
using FactoryOption = std::function<void(Factory&)>;

class Factory {
 public:
  explicit Factory(ItemSchema schema) : schema_(std::move(schema)) {}
  const ItemSchema& Schema() const { return schema_; }

 private:
  friend FactoryOption WithSchema(ItemSchema schema);
  ItemSchema schema_;
};

// Replaces the factory's schema.
FactoryOption WithSchema(ItemSchema schema);

std::shared_ptr<Factory> NewFactory(ItemSchema schema, const std::vector<FactoryOption>& options);

}  // namespace fq::item
