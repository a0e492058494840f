// Temporary bridge to the environment settings table and the default logger.
#pragma once

#include <string>
#include <string_view>

namespace fq::model::internal {

std::string VarsGet(std::string_view name);
void LogInfo(const std::string& line);
void LogWarn(const std::string& line);

}  // namespace fq::model::internal

namespace fq::model::internal {

// The lines the event bus writes.
class BusLogger {
 public:
  virtual ~BusLogger() = default;
  virtual void Debug(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
  virtual void Trace(const std::string& line) = 0;
  virtual bool TraceOn() const = 0;
};

}  // namespace fq::model::internal
