// The interface over both configuration generations that the configuration manager and the
// runner hold: the loaded document, its rendering, its settings and its validation.
#pragma once

#include <chrono>
#include <string>

#include "fq/base/error.h"

namespace fq::config {

class IConfig {
 public:
  virtual ~IConfig() = default;
  // The document as YAML text.
  virtual Result<std::string> GetConfigYmlContent() const = 0;
  virtual std::chrono::system_clock::time_point GetLastUpdated() const = 0;
  virtual std::string GetLogLevel() const = 0;
  virtual std::string GetOrgID() const = 0;
  virtual std::string GetTag() const = 0;
  // "v2" or "v3" as the document writes it.
  virtual std::string GetVersion() const = 0;
  // The three setters run before the document is shared, never after.
  virtual void SetLastUpdated(std::chrono::system_clock::time_point t) = 0;
  virtual void SetOrgID(std::string org_id) = 0;
  virtual void SetTag(std::string tag) = 0;
  // An error when the document is not valid; every problem at once.
  virtual Result<void> Validate() const = 0;
};

}  // namespace fq::config
