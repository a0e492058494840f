/*
 * Each accessor prefers the source set in its member and otherwise falls back to the process-wide
 * one, so a default-constructed Environment works and one source can be replaced alone.
 */
#include "fq/config/v2/env.h"

#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::config::v2 {

std::string Environment::Var(std::string_view name) const {
  return vars != nullptr ? vars->Get(name) : runtime::env::Get(name);
}

std::string Environment::Process(std::string_view name) const {
  if (process) return process(name);
  return runtime::env::Lookup(std::string(name).c_str()).value_or("");
}

runtime::Logger& Environment::Log() const {
  return logger != nullptr ? *logger : runtime::GetDefaultLogger();
}

}  // namespace fq::config::v2
