// A fake environment for the workflow document's expansion and getters: a settings table, a
// map for the process environment and a capture logger for the getters' lines.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "fq/config/v2/env.h"
#include "fq/runtime/env.h"
#include "support/capture_logger.h"

namespace fq::config::v2::testing {

struct FakeEnv {
  std::map<std::string, std::string, std::less<>> process;
  runtime::Vars vars;
  test::CaptureLogger log;

  Environment env() {
    Environment e;
    e.vars = &vars;
    e.process = [this](std::string_view name) {
      auto it = process.find(name);
      return it == process.end() ? std::string() : it->second;
    };
    e.logger = &log;
    return e;
  }
};

inline std::string ReadFixture(std::string_view name) {
  std::ifstream in(std::string(FQ_SOURCE_DIR) + "/tests/fixtures/config/" + std::string(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace fq::config::v2::testing
