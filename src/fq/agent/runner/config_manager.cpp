/*
 * Turns configuration text into a v2 or v3 configuration and decides when a newly fetched one
 * should replace the running one. Manager::FetchLatest reads a local file or asks the backend, and
 * both paths go through Unmarshal and stamp a last-updated time. ShouldReload then compares the
 * result with what SetCurrent stored, so a caller that adopts a configuration has to call
 * SetCurrent, or the built-in comparison keeps working against the old one. The current
 * configuration and the set of running expirable workflows have a mutex each.
 */
#include "fq/agent/runner/config_manager.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/yaml.h"
#include "fq/config/v2/config.h"
#include "fq/config/v3/config.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

namespace {

// The placeholders only serve the error about an unsupported version: Unmarshal accepts a version
// for decoding only when its node is a text scalar.
std::string VersionText(const codec::Node& value) {
  if (value.IsScalar()) return value.text;
  if (value.IsNull()) return "<nil>";
  return "<non-scalar>";
}

// Every section of the document, the last-updated time and the organisation included.
bool SameConfig(const model::IConfig& a, const model::IConfig& b) {
  // The time is part of the comparison, so a file saved again with the same text counts as
  // changed.
  if (a.GetLastUpdated() != b.GetLastUpdated() || a.GetOrgID() != b.GetOrgID()) return false;
  auto ya = a.GetConfigYmlContent();
  auto yb = b.GetConfigYmlContent();
  // Content that cannot be rendered counts as different, which leads to a reload instead of a
  // missed change.
  if (!ya || !yb) return false;
  return *ya == *yb;
}

}  // namespace

// Writes UTC in the layout that ParseConfigTime reads, so a time with a four-digit year can be
// read back.
std::string FormatConfigTime(std::chrono::system_clock::time_point t) {
  // Rounding down, not towards zero, keeps the fraction non-negative before 1970: half a second
  // before the epoch becomes second -1 plus 500000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros in place before the trailing ones go: 5000000
    // nanoseconds become "005000000" and then ".005". A whole second gets no fraction at all.
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

Result<std::chrono::system_clock::time_point> ParseConfigTime(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Errorf("parsing time %q as \"2006-01-02 15:04:05.999999999 -0700 MST\": %s", text, why);
  };
  // Reads exactly `n` digits at `at`. It checks the length first, so a text that is too short
  // gives no value instead of a read past its end.
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // The length test has to stand before the separator tests, which index up to column 16 without a
  // check of their own.
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 19 ||
      text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return bad("cannot parse the date and time");
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    size_t n = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && n < 9) {
      nanos = nanos * 10 + (text[at] - '0');
      ++at;
      ++n;
    }
    // A dot needs one to nine digits after it; the loop stops at nine, so a tenth digit is caught
    // here and refused, not cut off.
    if (n == 0 || (at < text.size() && text[at] >= '0' && text[at] <= '9')) {
      return bad("cannot parse the fraction of a second");
    }
    // Scales the digits read to nanoseconds: ".25" gives 25 after two digits, and seven more
    // factors of ten make 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  // The six characters are a space, the sign and four digits. The length test comes first so that
  // the two look-ups stay inside the text.
  if (at + 6 > text.size() || text[at] != ' ' || (text[at + 1] != '+' && text[at + 1] != '-')) {
    return bad("cannot parse the zone offset");
  }
  auto off_h = digits(at + 2, 2), off_m = digits(at + 4, 2);
  if (!off_h || !off_m) return bad("cannot parse the zone offset");
  // The sign covers hours and minutes together: "-0730" is -(7 * 60 + 30) = -450 minutes.
  int offset = (*off_h * 60 + *off_m) * (text[at + 1] == '-' ? -1 : 1);
  at += 6;
  // At least one character must follow the space. The abbreviation is only checked for its
  // characters; the numeric offset alone decides the time.
  if (at + 1 >= text.size() || text[at] != ' ') return bad("missing the zone abbreviation");
  for (size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-')) {
      return bad("cannot parse the zone abbreviation");
    }
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows month lengths and leap years, so 30 February is refused. A leap second written as
  // 60 is refused too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    return bad("day or time out of range");
  }
  // The offset is subtracted to get from local time to UTC: 12:00 at -0730 becomes 19:30.
  auto t = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset);
  return time_point_cast<system_clock::duration>(t + nanoseconds(nanos));
}

namespace {

// The `version` of a document that does not read as YAML, from its top-level line, so that a
// graph document's syntax error is reported as one and not re-read as the other generation.
std::string SniffVersion(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    // Only a key in the first column counts, so an indented "version:" inside a section is passed
    // over. The first match wins.
    if (!line.starts_with("version:")) continue;
    line.remove_prefix(8);
    // The comment goes before the quotes are removed, since the closing quote must be the last
    // character: `"v3" # graph` becomes `"v3"` and then v3.
    if (size_t hash = line.find(" #"); hash != std::string_view::npos) line = line.substr(0, hash);
    line = ascii::TrimSpace(line);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  // Empty means that no version line was found, which Unmarshal treats like v2.
  return "";
}

}  // namespace

Result<ConfigPtr> Unmarshal(std::string_view text, runtime::Logger& logger) {
  auto doc = codec::ParseYamlNode(text);
  // A document without a version key, or one that is not a mapping, keeps this default and is
  // decoded as v2.
  std::string version = "v2";
  bool version_is_text = true;
  if (!doc) {
    // A workflow document is a template: before its actions are expanded it need not read as
    // YAML, and its own decoding names the line after expansion. Anything else is refused with
    // the reader's error.
    std::string sniffed = SniffVersion(text);
    const bool workflow = sniffed.empty() || sniffed == "v2";
    // Only a text with "{{" whose version is v2 or absent gets past a YAML error; `version: v3`
    // with a syntax error ends here.
    if (!workflow || text.find("{{") == std::string_view::npos) {
      return Errorf("failed to unmarshal config content, err: %v", doc.error());
    }
    logger.Debug("Error when unmarshalling config to determine version, can be ignored: %v",
                 doc.error());
  } else if (doc->IsNull()) {
    return Errorf("failed to unmarshal config content, err: %v",
                  "the document is empty: it holds no YAML content");
  } else if (doc->IsMapping()) {
    if (const codec::Node* v = doc->Find("version")) {
      version = VersionText(*v);
      // A scalar that YAML resolves to another kind, such as the number in `version: 3`, is not
      // taken as text and ends in the unsupported-version error.
      version_is_text = v->IsScalar() && codec::ResolveScalar(*v) == codec::ScalarKind::kText;
    }
  }
  // Version can only be "v3" here if it came from the parsed document, because a failed parse
  // leaves the default "v2"; that is why `doc` may be dereferenced.
  if (version_is_text && version == "v3") {
    auto cfg = config::v3::UnmarshalNode(*doc);
    if (!cfg) return cfg.error();
    return ConfigPtr(std::make_shared<config::v3::Config>(std::move(*cfg)));
  }
  if (version_is_text && version == "v2") {
    // The v2 decoder gets the raw text, not the parsed node, because a template may have reached
    // this point without a node.
    auto cfg = config::v2::Unmarshal(text);
    if (!cfg) {
      // A graph document that forgot its version reads as the other generation.
      const bool graph_keys = doc && doc->IsMapping() && doc->Find("version") == nullptr &&
                              (doc->Find("nodes") != nullptr || doc->Find("links") != nullptr);
      // The hint about a missing version is added only when the text parsed as a mapping with
      // nodes or links and no version key; otherwise the decoder's error stands alone.
      if (!graph_keys) return cfg.error();
      return WithProblemsOf(cfg.error(), cfg.error(), "",
                            {"the document has no \"version:\", so it is read as a workflow (v2) "
                             "document; a graph document (nodes and links) starts with "
                             "\"version: v3\""});
    }
    return ConfigPtr(std::make_shared<config::v2::Config>(std::move(*cfg)));
  }
  return Errorf("failed to unmarshal config, given version %s is not supported", version);
}

namespace {

Result<ConfigPtr> ReadConfigFile(runtime::Logger& logger, std::string_view path) {
  // Normalizes the spelling only, without touching the disk: "conf/../a.yml" becomes "a.yml".
  // Messages keep the path as the caller wrote it.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  std::ifstream in(clean, std::ios::binary);
  if (!in) {
    return Errorf("failed to open config file %s, err: %v", path, std::strerror(errno));
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Errorf("failed to open config file %s, err: %v", path, "read error");
  auto cfg = Unmarshal(content.view(), logger);
  if (!cfg) {
    return WithProblemsOf(Errorf("invalid config file %s, err: %v", path, cfg.error()), cfg.error(),
                          Sprintf("config file %s", path));
  }
  return cfg;
}

}  // namespace

// A one-off load: unlike Manager::FetchLatest it does not stamp the file's modification time on
// the result.
Result<ConfigPtr> LoadConfig(runtime::Logger& logger, std::string_view path) {
  logger.Info("Loading configuration file %s", path);
  return ReadConfigFile(logger, path);
}

ManagerOption WithLogger(runtime::Logger& logger) {
  // Only the address is kept, so the logger must outlive the manager; the same holds for the clock
  // in WithClock.
  return [&logger](ManagerSettings& s) { s.logger = &logger; };
}
ManagerOption WithLocalPath(std::string path) {
  return [path = std::move(path)](ManagerSettings& s) { s.conf_path = path; };
}
ManagerOption WithAdminClient(std::shared_ptr<ConfigClient> client) {
  return [client = std::move(client)](ManagerSettings& s) { s.client = client; };
}
ManagerOption WithShouldReloadFn(ShouldReloadFunc fn) {
  return [fn = std::move(fn)](ManagerSettings& s) { s.should_reload = fn; };
}
ManagerOption WithClock(const Clock& clock) {
  return [&clock](ManagerSettings& s) { s.clock = &clock; };
}

Result<std::unique_ptr<Manager>> NewManager(const std::vector<ManagerOption>& options) {
  ManagerSettings settings;
  // Options apply in order, so the later of two that set the same field wins.
  for (const auto& option : options) option(settings);
  // One source is required, but both may be given; FetchLatest then uses the file and leaves the
  // client alone.
  if (settings.conf_path.empty() && !settings.client) {
    return Errorf("either WithAdminClient or WithLocalPath option must be provided");
  }
  return std::make_unique<Manager>(std::move(settings));
}

Manager::Manager(ManagerSettings settings)
    : logger_(settings.logger != nullptr ? *settings.logger : runtime::GetDefaultLogger()),
      conf_path_(std::move(settings.conf_path)),
      client_(std::move(settings.client)),
      should_reload_(std::move(settings.should_reload)),
      clock_(settings.clock != nullptr ? *settings.clock : SystemClock()) {}

Result<ConfigPtr> Manager::FetchFromBackend(const Context& ctx) {
  // client_ is set here: this path is taken only with an empty conf_path_, and NewManager refuses
  // settings that have neither source.
  auto conf = client_->FetchConfig(ctx);
  if (!conf) return conf.error();
  auto cfg = Unmarshal(conf->Content, logger_);
  if (!cfg) return cfg.error();
  if (logger_.TraceOn()) {
    // The parsed form, whose secret fields print masked; the raw text never reaches the log.
    if (auto v3 = config::v3::CastConfigToV3(**cfg)) logger_.Trace("Fetched config: %+v", **v3);
    if (auto v2 = config::v2::CastConfigToV2(**cfg)) logger_.Trace("Fetched config: %+v", **v2);
  }
  (*cfg)->SetOrgID(conf->OrgID);
  // The update time feeds the reload comparison, so a configuration whose time cannot be read is
  // refused as a whole.
  auto updated = ParseConfigTime(conf->Updated);
  if (!updated) {
    return Errorf("failed to parse updated time %q of the fetched config, err: %v", conf->Updated,
                  updated.error());
  }
  (*cfg)->SetLastUpdated(*updated);
  return cfg;
}

Result<ConfigPtr> Manager::FetchLatest(const Context& ctx) {
  if (conf_path_.empty()) return FetchFromBackend(ctx);
  // Every check reads the file: the line is worth the info level once.
  if (loaded_once_.exchange(true)) {
    logger_.Debug("Loading configuration file %s", conf_path_);
  } else {
    logger_.Info("Loading configuration file %s", conf_path_);
  }
  // The document and its modification time must be of one version of the file: a file
  // replaced between the two would pair the old text with the new time, and the new text would
  // then be taken for the one already seen. Read again while the time moves under the read.
  const auto path = std::filesystem::path(conf_path_).lexically_normal();
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    const auto before = std::filesystem::last_write_time(path, ec);
    auto cfg = ReadConfigFile(logger_, conf_path_);
    if (!cfg) return cfg.error();
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) {
      // The configuration is still returned, but without a last-updated stamp from the file.
      logger_.Warn(
          "Failed to get config file stats. config reload functionality might be effected");
      return cfg;
    }
    // A time of 10:00 before the read and 10:01 after it means another read. There are at most
    // three; the third is accepted with its later time, so a file that changes constantly cannot
    // hold up the caller forever.
    if (mtime != before && attempt < 3) continue;
    (*cfg)->SetLastUpdated(std::chrono::file_clock::to_sys(mtime));
    return cfg;
  }
}

void Manager::SetCurrent(ConfigPtr config) {
  // The time is taken before the pointer is moved away. A null configuration is allowed and logs
  // the clock's epoch, "1970-01-01 00:00:00 +0000 UTC".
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
    // Copying the shared pointer keeps the configuration alive while it is compared outside the
    // lock, even if SetCurrent replaces it meanwhile.
    current = current_;
  }
  // Nothing is running yet, so any configuration is worth loading.
  if (!current) return true;
  // From here on both versions are equal, so the checks below need to look at one of them only.
  if (current->GetVersion() != config.GetVersion()) return true;
  if (config.GetVersion() == "v3") {
    auto cur = config::v3::CastConfigToV3(*current);
    if (!cur) {
      logger_.Error("Unable to retrieve current v3 config, err: %v", cur.error());
      // A failed cast answers no, which keeps the running configuration.
      return false;
    }
    auto next = config::v3::CastConfigToV3(config);
    if (!next) {
      logger_.Error("Unable to retrieve new v3 config, err: %v", next.error());
      return false;
    }
    if (SameConfig(**cur, **next)) return false;
    logger_.Trace("Config diff (-current +new): %s", "last-updated time, organisation or content");
    return true;
  }
  if (config.GetVersion() == "v2") {
    if (SameConfig(*current, config)) return false;
    logger_.Trace("Config diff (-current +new): %s", "last-updated time, organisation or content");
    return true;
  }
  // No return follows, so this relies on Fatal not returning.
  logger_.Fatal("Unsupported current config version %s and new config version %s",
                current->GetVersion(), config.GetVersion());
}

bool Manager::ShouldReload(const model::IConfig& config) {
  // A function given through WithShouldReloadFn replaces the content comparison entirely; the
  // expiry check for v2 below still applies.
  const bool changed =
      should_reload_ ? should_reload_(config) : ShouldReloadIfContentChanged(config);
  const std::string version = config.GetVersion();
  // Only v2 has workflows that expire, so for v3 the answer is simply whether something changed.
  if (version != "v2") {
    if (!changed) return false;
    if (version == "v3") return true;
    logger_.Fatal("Unsupported config version %s", version);
  }
  auto v2 = config::v2::CastConfigToV2(config);
  if (!v2) {
    logger_.Error("Unable to retrieve v2 config, err: %v", v2.error());
    return false;
  }
  config::v2::Environment env;
  env.logger = &logger_;
  // Taken after the comparison above, which uses mu_, so the two mutexes are not held at the same
  // time here.
  std::lock_guard lock(expirable_mu_);
  if (changed) {
    // The running set starts again from the configuration that is about to run.
    expirable_.clear();
    for (const auto& [key, wf] : (*v2)->Workflows) {
      // Only workflows that are active now are recorded. One that has already expired stays out,
      // so it does not report its expiry later.
      if (!ascii::TrimSpace(wf.ExpiresIn).empty() && wf.IsActive(clock_, env)) {
        expirable_.insert(key);
      }
    }
    return true;
  }
  logger_.Trace("shouldReloadFn returned false, checking expirable workflows");
  bool change = false;
  // The content is the same, but time has passed. A recorded workflow that is no longer active is
  // removed and asks for one reload; on the next check it is neither recorded nor active, so it
  // stays quiet. The loop does not stop at the first change, because each key has to be brought up
  // to date.
  for (const auto& [key, wf] : (*v2)->Workflows) {
    if (ascii::TrimSpace(wf.ExpiresIn).empty()) continue;
    const bool known = expirable_.contains(key);
    if (!wf.IsActive(clock_, env)) {
      if (known) {
        expirable_.erase(key);
        logger_.Debug("Workflow %q has expired in %s and will be removed.", key, wf.ExpiresIn);
        change = true;
      }
    } else if (!known) {
      logger_.Debug(
          "Workflow %q has been added to config. It is an expirable wf and will expire in %s.", key,
          wf.ExpiresIn);
      expirable_.insert(key);
      change = true;
    }
  }
  return change;
}

}  // namespace fq::agent
