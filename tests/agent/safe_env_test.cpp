#include <gtest/gtest.h>

#include <string>

#include "fq/base/ascii.h"
#include "fq/model/health.h"
#include "fq/runtime/env.h"

namespace fq::agent {
namespace {

bool LooksLikeACredential(std::string_view name) {
  std::string upper = ascii::ToUpper(name);
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// The run's "safe_env_vars" health report goes to the backend: no credential may be in it, even
// when the table holds one.
TEST(SafeEnvVars, NeverReportsACredential) {
  runtime::Vars vars;
  for (std::string_view name : runtime::VarNames()) vars.Set(name, "value");
  for (std::string_view name :
       {"FQ_API_KEY", "FQ_AWS_SECRET", "FQ_SLACK_TOKEN", "FQ_DB_PASSWORD", "SSLKEYLOGFILE"}) {
    vars.Set(name, "credential");
  }
  model::EnvVariableReporter reporter(vars);
  auto health = reporter.Health();
  for (const auto& [name, value] : health.Metrics) {
    EXPECT_FALSE(LooksLikeACredential(name)) << name;
    EXPECT_NE(value.AsText(), "credential") << name;
  }
}

}  // namespace
}  // namespace fq::agent
