#include "fq/item/factory.h"

namespace fq::item {

FactoryOption WithSchema(ItemSchema schema) {
  return [schema = std::move(schema)](Factory& f) { f.schema_ = schema; };
}

std::shared_ptr<Factory> NewFactory(ItemSchema schema, const std::vector<FactoryOption>& options) {
  auto factory = std::make_shared<Factory>(std::move(schema));
  for (const auto& option : options) option(*factory);
  return factory;
}

}  // namespace fq::item
