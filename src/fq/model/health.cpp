#include "fq/model/health.h"

namespace fq::model {

const std::set<std::string, std::less<>>& ReservedHealthMetricKeys() {
  static const std::set<std::string, std::less<>> keys = {"running", "component"};
  return keys;
}

const std::shared_ptr<NoOpHealthManagerImpl>& NoOpHealthManager() {
  static const auto manager = std::make_shared<NoOpHealthManagerImpl>();
  return manager;
}

const std::shared_ptr<NoOpHealthForwarderImpl>& NoOpHealthForwarder() {
  static const auto forwarder = std::make_shared<NoOpHealthForwarderImpl>();
  return forwarder;
}

}  // namespace fq::model
