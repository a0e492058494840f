// A real logger writing into memory, for assertions on the lines components write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/runtime/logger.h"
#include "runtime/test_writer.h"

namespace fq::model::testing {

struct CapturedLog {
  std::shared_ptr<runtime::testing::MemoryWriter> writer =
      std::make_shared<runtime::testing::MemoryWriter>();
  std::shared_ptr<runtime::DefaultLogger> logger;

  explicit CapturedLog(bool trace = false) {
    runtime::DefaultLoggerOptions options;
    options.writer = writer;
    logger = runtime::NewDefaultLogger(options);
    logger->SetLevel(runtime::Level::kDebug);
    if (trace) logger->UpdateTraceFiles(std::vector<std::string>{"*"}, true);
  }

  // "LEVEL message" of every line written so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : writer->lines()) {
      // time \t LEVEL \t caller \t message \n
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      const size_t c = line.find('\t', b + 1);
      std::string msg = line.substr(c + 1);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      out.push_back(line.substr(a + 1, b - a - 1) + " " + msg);
    }
    return out;
  }
};

}  // namespace fq::model::testing
