// The interface over both configuration generations, implemented by the workflow and the graph
// configuration models.
#pragma once

#include <chrono>
#include <string>

#include "fq/base/error.h"
#include "fq/model/records.h"

namespace fq::model {

class IConfig {
 public:
  virtual ~IConfig() = default;
  virtual Result<std::string> GetConfigYmlContent() const = 0;
  virtual std::chrono::system_clock::time_point GetLastUpdated() const = 0;
  virtual std::string GetLogLevel() const = 0;
  virtual std::string GetOrgID() const = 0;
  virtual std::string GetTag() const = 0;
  virtual ConfigVersion GetVersion() const = 0;
  virtual void SetLastUpdated(std::chrono::system_clock::time_point t) = 0;
  virtual void SetOrgID(std::string org_id) = 0;
  virtual void SetTag(std::string tag) = 0;
  virtual Result<void> Validate() = 0;
};

}  // namespace fq::model
