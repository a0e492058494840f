/*
 * Falls back to process-wide defaults when the host is empty or the logger or health manager is
 * null.
 */
#include "fq/output/notify/view.h"

#include "fq/runtime/host.h"

namespace fq::output::notify {

const std::string& IntegrationView::Host() const {
  return host.empty() ? runtime::Hostname() : host;
}

runtime::Logger& IntegrationView::Logger() const {
  return logger ? *logger : runtime::GetDefaultLogger();
}

// The default logger gets a deleter that does nothing, since this pointer must not free it.
std::shared_ptr<runtime::Logger> IntegrationView::SharedLogger() const {
  if (logger) return logger;
  return {&runtime::GetDefaultLogger(), [](runtime::Logger*) {}};
}

std::shared_ptr<model::HealthManager> IntegrationView::HealthManager() const {
  return health_manager ? health_manager : model::NoOpHealthManager();
}

}  // namespace fq::output::notify
