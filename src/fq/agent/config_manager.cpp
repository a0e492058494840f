/*
 * Loads a YAML configuration from a local path and decides whether a newly loaded one should
 * replace the current one. FetchLatest reads and parses the file through LoadConfig and Unmarshal,
 * then stamps the result with the file's modification time. SetCurrent stores an accepted
 * configuration under a mutex; ShouldReload compares a candidate with it or asks a function
 * supplied by the caller. Only documents of version "v3" are accepted.
 */
#include "fq/agent/config_manager.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fq/base/format.h"
#include "fq/codec/yaml.h"
#include "fq/config/v3/config.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

namespace {

// The placeholders for null and for a mapping or list can never equal "v2" or "v3", so such a
// version ends in the not-supported error with a readable text.
std::string VersionText(const codec::Node& value) {
  if (value.IsScalar()) return value.text;
  if (value.IsNull()) return "<nil>";
  return "<non-scalar>";
}

// Every field of the graph document, the last-updated time and the organisation included.
bool SameGraphConfig(const config::v3::Config& a, const config::v3::Config& b) {
  if (a.LastUpdated != b.LastUpdated || a.OrgID != b.OrgID) return false;
  auto ya = a.GetConfigYmlContent();
  auto yb = b.GetConfigYmlContent();
  // Content that cannot be rendered counts as different, so doubt leads to a reload and not to a
  // missed change.
  if (!ya || !yb) return false;
  return *ya == *yb;
}

}  // namespace

// Writes the time in UTC with trailing zeros of the fraction removed: 1.5 seconds after the epoch
// gives "1970-01-01 00:00:01.5 +0000 UTC", and a whole second has no fraction at all.
std::string FormatConfigTime(std::chrono::system_clock::time_point t) {
  // Rounding down keeps nanos at zero or above for times before the epoch too: -0.25 s becomes
  // second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and is
    // trimmed to "005".
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// A first generic parse only finds the version; the v3 parser then reads the whole text again.
// Text that does not parse, is no mapping or has no version key keeps the default "v2" and ends in
// the v2 error.
Result<ConfigPtr> Unmarshal(std::string_view text, runtime::Logger& logger) {
  std::string version = "v2";
  bool version_is_text = true;
  auto doc = codec::ParseYamlNode(text);
  if (!doc) {
    logger.Debug("Error when unmarshalling config to determine version, can be ignored: %v",
                 doc.error());
  } else if (doc->IsMapping()) {
    if (const codec::Node* v = doc->Find("version")) {
      version = VersionText(*v);
      // A scalar that resolves to something other than text, such as the number in "version: 3",
      // takes neither branch below and is reported as unsupported.
      version_is_text = v->IsScalar() && codec::ResolveScalar(*v) == codec::ScalarKind::kText;
    }
  }
  if (version_is_text && version == "v3") {
    auto cfg = config::v3::Unmarshal(text);
    if (!cfg) return cfg.error();
    return ConfigPtr(std::make_shared<config::v3::Config>(std::move(*cfg)));
  }
  if (version_is_text && version == "v2") {
    return Errorf(
        "failed to unmarshal config, version v2 (or no version) needs the workflow generation, "
        "which this agent does not run yet: write the configuration as a graph with "
        "\"version: v3\"");
  }
  return Errorf("failed to unmarshal config, given version %s is not supported", version);
}

Result<ConfigPtr> LoadConfig(runtime::Logger& logger, std::string_view path) {
  logger.Info("Loading configuration file %s", path);
  // Works on the text alone, so "conf/../a.yml" becomes "a.yml" without looking at the disk. The
  // error messages keep the path as the caller wrote it.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  std::ifstream in(clean, std::ios::binary);
  if (!in) {
    return Errorf("failed to open config file %s, err: %v", path, std::strerror(errno));
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Errorf("failed to open config file %s, err: %v", path, "read error");
  auto cfg = Unmarshal(content.str(), logger);
  if (!cfg) return Errorf("invalid config file %s, err: %v", path, cfg.error());
  return cfg;
}

ManagerOption WithLogger(runtime::Logger& logger) {
  // Only the address is stored, so the logger must outlive the manager.
  return [&logger](ManagerSettings& s) { s.logger = &logger; };
}
ManagerOption WithLocalPath(std::string path) {
  return [path = std::move(path)](ManagerSettings& s) { s.conf_path = path; };
}
ManagerOption WithShouldReloadFn(ShouldReloadFunc fn) {
  return [fn = std::move(fn)](ManagerSettings& s) { s.should_reload = fn; };
}

// Options are applied in order, so a later one overrides an earlier one that sets the same field.
// A local path is required.
Result<std::unique_ptr<Manager>> NewManager(const std::vector<ManagerOption>& options) {
  ManagerSettings settings;
  for (const auto& option : options) option(settings);
  if (settings.conf_path.empty()) {
    return Errorf("either WithAdminClient or WithLocalPath option must be provided");
  }
  return std::make_unique<Manager>(std::move(settings));
}

Manager::Manager(ManagerSettings settings)
    : logger_(settings.logger != nullptr ? *settings.logger : runtime::GetDefaultLogger()),
      conf_path_(std::move(settings.conf_path)),
      should_reload_(std::move(settings.should_reload)) {}

// Does not touch the current configuration; the caller decides with ShouldReload and then calls
// SetCurrent.
Result<ConfigPtr> Manager::FetchLatest(const Context&) {
  auto cfg = LoadConfig(logger_, conf_path_);
  if (!cfg) return cfg.error();
  std::error_code ec;
  auto mtime =
      std::filesystem::last_write_time(std::filesystem::path(conf_path_).lexically_normal(), ec);
  // An unreadable modification time is not fatal: the parsed configuration is returned without the
  // file's time.
  if (ec) {
    logger_.Warn("Failed to get config file stats. config reload functionality might be effected");
    return cfg;
  }
  (*cfg)->SetLastUpdated(std::chrono::file_clock::to_sys(mtime));
  return cfg;
}

void Manager::SetCurrent(ConfigPtr config) {
  // Read before config is moved away below. A null config gives the epoch, which is what the log
  // line then shows.
  auto updated = config ? config->GetLastUpdated() : std::chrono::system_clock::time_point{};
  {
    std::lock_guard lock(mu_);
    current_ = std::move(config);
  }
  logger_.Debug("Current config is set. LastUpdatedTime is %v", FormatConfigTime(updated));
}

bool Manager::ShouldReloadIfContentChanged(const model::IConfig& config) {
  ConfigPtr current;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps this configuration alive during the comparison even if SetCurrent
    // replaces it meanwhile, and the lock is not held while comparing.
    current = current_;
  }
  if (!current) return true;
  if (current->GetVersion() != config.GetVersion()) return true;
  if (config.GetVersion() == "v3") {
    auto cur = config::v3::CastConfigToV3(*current);
    if (!cur) {
      logger_.Error("Unable to retrieve current v3 config, err: %v", cur.error());
      // A failed cast means no reload, so the running configuration stays in place.
      return false;
    }
    auto next = config::v3::CastConfigToV3(config);
    if (!next) {
      logger_.Error("Unable to retrieve new v3 config, err: %v", next.error());
      return false;
    }
    // The last-updated time is part of the comparison, so a file saved again with the same content
    // still counts as changed.
    if (SameGraphConfig(**cur, **next)) return false;
    logger_.Trace("Config diff (-current +new): %s", "last-updated time, organisation or content");
    return true;
  }
  logger_.Fatal("Unsupported current config version %s and new config version %s",
                current->GetVersion(), config.GetVersion());
}

// A supplied should_reload_ replaces the content comparison entirely; the version check below
// applies to both.
bool Manager::ShouldReload(const model::IConfig& config) {
  bool changed = should_reload_ ? should_reload_(config) : ShouldReloadIfContentChanged(config);
  if (!changed) return false;
  if (config.GetVersion() == "v3") return true;
  logger_.Fatal("Unsupported config version %s", config.GetVersion());
}

}  // namespace fq::agent
