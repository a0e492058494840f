/*
 * Creates one metric registry on first use and never destroys it.
 */
#include "fq/stores/registry.h"

namespace fq::stores {

metrics::prom::Registry& StoreRegistry() {
  static auto* registry = new metrics::prom::Registry();
  return *registry;
}

}  // namespace fq::stores
