// Which configuration the agent runs and when it changes: the version dispatch of configuration
// text, the configuration manager (a local file, or the backend through its configuration
// client) and the runner's view of it.
//
//   auto m = NewManager({WithLogger(log), WithLocalPath("config.yml")});
//   auto cfg = (*m)->FetchLatest(ctx);      // the file's modification time is its LastUpdated
//   if ((*m)->ShouldReload(**cfg)) ...      // a touched file counts as changed
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/config.h"
#include "fq/model/org_settings.h"

namespace fq::runtime {
class Logger;
}

namespace fq::agent {

using ConfigPtr = std::shared_ptr<model::IConfig>;

// The runner's view of the configuration manager.
class ConfigHandler {
 public:
  virtual ~ConfigHandler() = default;
  virtual Result<ConfigPtr> FetchLatest(const Context& ctx) = 0;
  virtual void SetCurrent(ConfigPtr config) = 0;
  virtual bool ShouldReload(const model::IConfig& config) = 0;
};

// Turns configuration text into a configuration of its generation, by its top-level `version`:
// "v3" is the graph generation, "v2" (also when absent) the workflow generation. Text that does
// not read as YAML fails with the reader's error and line, except a workflow document with
// template actions, which reads as YAML only once they are expanded; an empty document fails.
Result<ConfigPtr> Unmarshal(std::string_view text, runtime::Logger& logger);

// Reads and dispatches the file at `path`; errors name the file.
Result<ConfigPtr> LoadConfig(runtime::Logger& logger, std::string_view path);

// A last-updated time as the log lines show it: "2023-08-04 19:48:51.5 +0000 UTC".
std::string FormatConfigTime(std::chrono::system_clock::time_point t);

// The backend client as the configuration manager sees it.
class ConfigClient {
 public:
  virtual ~ConfigClient() = default;
  virtual Result<model::Conf> FetchConfig(const Context& ctx) = 0;
};

// Parses the backend's `updated` text, "2023-08-04 19:48:51.5 +0000 UTC" (up to nine fraction
// digits, a signed four-digit zone offset and a zone abbreviation).
Result<std::chrono::system_clock::time_point> ParseConfigTime(std::string_view text);

using ShouldReloadFunc = std::function<bool(const model::IConfig&)>;

struct ManagerSettings {
  runtime::Logger* logger = nullptr;
  std::string conf_path;
  std::shared_ptr<ConfigClient> client;
  ShouldReloadFunc should_reload;
  // When workflows with an `expires_in` come into force or expire; the system clock when absent.
  const Clock* clock = nullptr;
};
using ManagerOption = std::function<void(ManagerSettings&)>;
ManagerOption WithLogger(runtime::Logger& logger);
ManagerOption WithLocalPath(std::string path);
// The local path wins when both are given.
ManagerOption WithAdminClient(std::shared_ptr<ConfigClient> client);
ManagerOption WithShouldReloadFn(ShouldReloadFunc fn);
ManagerOption WithClock(const Clock& clock);

class Manager final : public ConfigHandler {
 public:
  explicit Manager(ManagerSettings settings);

  Result<ConfigPtr> FetchLatest(const Context& ctx) override;
  void SetCurrent(ConfigPtr config) override;
  // The basic decision (ShouldReloadIfContentChanged, or the replacement given); a workflow
  // document the decision passes also reloads when a workflow with an `expires_in` has come
  // into force or expired since the decision last said yes.
  bool ShouldReload(const model::IConfig& config) override;
  // The default decision: no current configuration, another version, or any difference in
  // content, last-updated time or organisation.
  bool ShouldReloadIfContentChanged(const model::IConfig& config);

 private:
  runtime::Logger& logger_;
  Result<ConfigPtr> FetchFromBackend(const Context& ctx);

  std::string conf_path_;
  std::shared_ptr<ConfigClient> client_;
  ShouldReloadFunc should_reload_;
  const Clock& clock_;
  std::atomic<bool> loaded_once_{false};
  std::mutex mu_;  // the current configuration: set by the runner, read by the poller's check
  ConfigPtr current_;
  // The expirable workflows known to be in force, by key.
  std::mutex expirable_mu_;
  std::set<std::string> expirable_;
};

// "either WithAdminClient or WithLocalPath option must be provided" when no source is given.
Result<std::unique_ptr<Manager>> NewManager(const std::vector<ManagerOption>& options);

}  // namespace fq::agent
