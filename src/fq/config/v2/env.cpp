#include "fq/config/v2/env.h"

#include <cstdlib>

#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::config::v2 {

std::string Environment::Var(std::string_view name) const {
  return vars != nullptr ? vars->Get(name) : runtime::env::Get(name);
}

std::string Environment::Process(std::string_view name) const {
  if (process) return process(name);
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

runtime::Logger& Environment::Log() const {
  return logger != nullptr ? *logger : runtime::GetDefaultLogger();
}

}  // namespace fq::config::v2
