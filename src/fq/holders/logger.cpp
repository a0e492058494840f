#include "fq/holders/logger.h"

#include <cstdio>

namespace fq::holders {
namespace {

class StderrLogger final : public Logger {
 public:
  void Debug(const std::string&) override {}
  void Warn(const std::string& line) override { std::fprintf(stderr, "WARN\t%s\n", line.c_str()); }
  void Trace(const std::string&) override {}
  bool TraceOn() const override { return false; }
};

}  // namespace

std::shared_ptr<Logger> NewDefaultLogger() { return std::make_shared<StderrLogger>(); }

}  // namespace fq::holders
