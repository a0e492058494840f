// Support of the workflow document's tests: a fake environment for the expansion and the getters
// (a settings table, a map for the process environment and a capture logger for the getters'
// lines), the fixtures, and the documents and error lists of the check tables.
#pragma once

#include <fstream>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "fq/base/multierr.h"
#include "fq/config/v2/config.h"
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

// The texts of the collected errors, in order.
inline std::vector<std::string> Texts(const multierr::Error& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs.Errors()) out.push_back(e.message());
  return out;
}

// A document that must load.
inline Config Doc(std::string_view yaml) {
  auto cfg = Unmarshal(yaml);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? std::move(*cfg) : Config{};
}

// A table case: a document and every message its check gives, in order.
struct Case {
  std::string_view yaml;
  std::vector<std::string> errors;
};

}  // namespace fq::config::v2::testing
