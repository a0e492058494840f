#include "fq/model/internal/standin.h"

#include <cstdio>
#include <cstdlib>

namespace fq::model::internal {

std::string VarsGet(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}
void LogInfo(const std::string& line) { std::fprintf(stderr, "INFO\t%s\n", line.c_str()); }
void LogWarn(const std::string& line) { std::fprintf(stderr, "WARN\t%s\n", line.c_str()); }

}  // namespace fq::model::internal
