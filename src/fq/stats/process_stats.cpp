#include <algorithm>
#include <chrono>

#include "fq/base/format.h"
#include "fq/base/utf8.h"
#include "fq/runtime/host.h"
#include "fq/stats/collectors.h"

namespace fq::stats {
namespace {

bool IsWhite(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The alias of a matched process, or none when the matcher does not select it.
std::optional<std::string> MatchAlias(const ProcessMatcher& m, const ProcessStats::Process& p) {
  if (!m.users.empty() && std::find(m.users.begin(), m.users.end(), p.User) == m.users.end()) {
    return std::nullopt;
  }
  if (m.cmds.empty()) return p.Exe;
  Regex::Groups groups;
  for (const auto& re : m.cmds) {
    if (!re->FindSubmatch(p.Cmd, &groups)) continue;
    if (groups.size() > 1) {
      const std::string& name = re->GroupNames()[1];
      if (!name.empty()) return SanitizeAlias(name);
      return SanitizeAlias(groups[1].value_or(""));
    }
    return p.Exe;
  }
  return std::nullopt;
}

std::optional<std::string> FilterAlias(const ProcessFilter& f, const ProcessStats::Process& p) {
  auto alias = MatchAlias(f.include, p);
  if (!alias) return std::nullopt;
  if (!f.exclude.users.empty() || !f.exclude.cmds.empty()) {
    if (MatchAlias(f.exclude, p)) return std::nullopt;
  }
  return alias;
}

std::vector<std::shared_ptr<const Regex>> CompileAll(runtime::Logger& logger,
                                                     const std::vector<std::string>& patterns,
                                                     bool& ok) {
  std::vector<std::shared_ptr<const Regex>> out;
  for (const auto& p : patterns) {
    auto re = Regex::Compile(p);
    if (!re) {
      logger.Warn("Skipping process group: command pattern %q does not compile, err: %v", p,
                  re.error());
      ok = false;
      return {};
    }
    out.push_back(std::move(*re));
  }
  return out;
}

}  // namespace

std::string SanitizeAlias(std::string_view text) {
  // At most 25 characters (not bytes), then every run of white space becomes one "_".
  std::vector<uint32_t> chars;
  while (!text.empty() && chars.size() < 25) {
    auto [r, width] = utf8::DecodeRune(text);
    chars.push_back(r);
    text.remove_prefix(width == 0 ? 1 : width);
  }
  std::string out;
  for (size_t i = 0; i < chars.size();) {
    if (IsWhite(chars[i])) {
      out.push_back('_');
      while (i < chars.size() && IsWhite(chars[i])) ++i;
    } else {
      utf8::AppendRune(out, chars[i++]);
    }
  }
  return out;
}

std::vector<ProcessFilter> ProcessGroupsToFilter(runtime::Logger& logger,
                                                 const std::vector<model::ProcessGroup>& groups) {
  std::vector<ProcessFilter> out;
  for (const auto& g : groups) {
    bool ok = true;
    ProcessFilter f;
    f.include.users = g.Include.Users;
    f.include.cmds = CompileAll(logger, g.Include.Cmds, ok);
    f.exclude.users = g.Exclude.Users;
    if (ok) f.exclude.cmds = CompileAll(logger, g.Exclude.Cmds, ok);
    if (ok) out.push_back(std::move(f));
  }
  return out;
}

ProcessStats::ProcessStats(CollectorEnv env, std::string tag, Duration interval)
    : env_(std::move(env)), tag_(std::move(tag)), proc_(env_.proc_root) {
  interval = CollectionIntervalOr60s(*env_.logger, Name(), interval);
  auto made = ReadingCache::NewCache(interval * 5, interval, nullptr, *env_.clock);
  if (made) cache_ = std::move(*made);
}

ProcessStats::~ProcessStats() { Stop(); }

std::map<std::string, double> ProcessStats::Values() const {
  std::map<std::string, double> out;
  for (const auto& [pid, gauges] : processes_) out.merge(gauges->Values());
  return out;
}

std::vector<ProcessStats::Process> ProcessStats::Select(const ProcessFilter& filter) const {
  auto& log = *env_.logger;
  const bool trace = log.TraceOn();
  std::vector<Process> out;
  auto pids = proc_.Pids();
  if (!pids) return out;
  if (trace) log.Trace("All processes: ");
  for (int32_t pid : *pids) {
    auto user = proc_.Username(pid);
    auto cmd = proc_.Cmdline(pid);
    auto exe = proc_.Exe(pid);
    if (!user || !cmd || !exe) continue;
    Process p;
    p.User = *user;
    p.Cmd = *cmd;
    p.Pid = pid;
    std::string_view path = *exe;
    if (size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos) {
      path.remove_prefix(slash + 1);
    }
    p.Exe = SanitizeAlias(path);
    if (trace) log.Trace("\tprocess pid: %d, user: %s, cmd: %s", p.Pid, p.User, p.Cmd);
    if (auto alias = FilterAlias(filter, p)) {
      p.Alias = *alias;
      out.push_back(std::move(p));
    }
  }
  if (trace) {
    auto patterns = [](const std::vector<std::shared_ptr<const Regex>>& cmds) {
      std::vector<std::string> out;
      for (const auto& re : cmds) out.push_back(re->Pattern());
      return out;
    };
    log.Trace("Filter include.users: %v, include.cmds: %v, exclude.users: %v, exclude.cmds: %v",
              filter.include.users, patterns(filter.include.cmds), filter.exclude.users,
              patterns(filter.exclude.cmds));
    log.Trace("Filtered processes: ");
    for (const auto& p : out) {
      log.Trace("\tmonitoring process pid: %d, user: %s, cmd: %s", p.Pid, p.User, p.Cmd);
    }
  }
  return out;
}

void ProcessStats::Collect(const Registries& registries, const ProcessFilter& filter) {
  auto mem = proc_.Memory();
  if (!mem) {
    env_.logger->Error("Collecting system memory failed: %v \n", mem.error());
    return;
  }
  for (const auto& p : Select(filter)) {
    auto st = proc_.Stat(p.Pid);
    if (!st) {
      env_.logger->Trace("Unable to collect process metric, err: %v", st.error());
      continue;
    }
    const std::string key = std::to_string(p.Pid);
    const WallTime now = env_.clock->Now();
    auto prev = cache_ ? cache_->Get(key) : std::nullopt;
    if (cache_) {
      Reading r;
      r.cpu = st->Times;
      r.time = now;
      cache_->Put(key, r);
    }
    if (!prev) continue;  // the first sighting only keeps the reading
    const double elapsed = std::chrono::duration<double>(now - prev->time).count();
    if (elapsed <= 0) continue;
    const double cpu = (st->Times.Total() - prev->cpu.Total()) * 100 / elapsed;
    const double memory =
        static_cast<double>(st->VirtualBytes) / static_cast<double>(mem->Total) * 100;

    auto& gauges = processes_[p.Pid];
    if (!gauges) gauges = std::make_unique<GaugeMap>();
    const std::string label = Sprintf("%s,user=%s,pid=%d", p.Alias, p.User, p.Pid);
    auto set = [&](const std::string& metric, double value) {
      auto gauge = gauges->Get(registries, metric, {label, metric}, tag_, [&] {
        model::ObservationAttributes a;
        a.Source = Sprintf("%s|systat|%s|process|%s", tag_, runtime::Hostname(), label);
        a.SourceType = "system";
        a.SourceName = "-";
        a.Name = metric;
        a.CustomTags["metricCategory"] = "systat";
        return a;
      });
      gauge->Set(value);
      if (env_.logger->TraceOn()) {
        env_.logger->Trace("Metric name: %s | Value: %.2f | Metric gauge: %v", metric, value,
                           gauge->String());
      }
    };
    set("cpu_perc.value", cpu);
    if (memory <= 100) set("mem_perc.value", memory);
  }
}

void ProcessStats::Stop() {
  processes_.clear();
  if (cache_) cache_->Stop();
}

}  // namespace fq::stats
