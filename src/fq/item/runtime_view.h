// The pieces a graph component's view is made of: the run's services and its item factory.
#pragma once

#include <memory>

#include "fq/item/factory.h"
#include "fq/model/runtime_view.h"

namespace fq::item {

// Graph modules build their components' views from this, as model::RunServices describes.
struct GraphServices {
  model::RunServices run;
  std::shared_ptr<Factory> item_factory;  // never null
};

}  // namespace fq::item
