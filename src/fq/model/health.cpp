#include "fq/model/health.h"

#include <algorithm>
#include <string>

#include "fq/base/ascii.h"

namespace fq::model {

const std::set<std::string, std::less<>>& ReservedHealthMetricKeys() {
  static const std::set<std::string, std::less<>> keys = {"running", "component"};
  return keys;
}

namespace {

// A listed setting whose name says it holds a secret (or a secret's path) stays out as well.
bool NamesASecret(std::string_view name) {
  const std::string upper = ascii::ToUpper(name);
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

model::Health EnvVariableReporter::Health() {
  model::Health h;
  h.Status = std::string(kHealthOK);
  // Only the listed settings: entries added later (from an environment file, say) may be
  // credentials, and this report leaves the agent.
  const auto listed = runtime::VarNames();
  vars_->ForEach([&](std::string_view name, std::string_view value) {
    if (std::find(listed.begin(), listed.end(), name) != listed.end() && !NamesASecret(name)) {
      h.Metrics.Set(name, Value(value));
    }
  });
  h.Metrics.Set("component", Value("environment_variables"));
  return h;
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
