#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"

#include <tuple>
#include <typeinfo>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"
#include "fq/base/regex.h"
#include "fq/clustering/preprocess.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/runtime/env.h"
#include "fq/stats/self_cpu.h"

namespace fq::graph::processors {

namespace {

constexpr std::string_view kNotRunning = "log-to-pattern buffer processor is not in running state";

// The most lines of a batch taken as one run of their group.
constexpr size_t kMostLinesARun = 256;

std::string JoinWords(const std::optional<std::map<std::string, bool>>& words) {
  std::string out;
  if (!words) return out;
  for (const auto& [word, on] : *words) {
    if (!on) continue;
    if (!out.empty()) out += '|';
    out += word;
  }
  return out;
}

// The words are expression fragments of the agent settings, joined as they are.
std::shared_ptr<const Regex> SentimentRegex(runtime::Logger& logger, std::string_view processor,
                                            const std::optional<std::map<std::string, bool>>& words,
                                            std::string_view kind) {
  const std::string joined = JoinWords(words);
  if (joined.empty()) return nullptr;
  auto re = Regex::Compile(Sprintf("(?i)(%s)", joined));
  if (!re) {
    logger.Error(kind == "negative"
                     ? "Unable to create negative sentiment regex for processor %s, err: %v"
                     : "Unable to create positive sentiment regex for processor %s, err: %v",
                 processor, re.error());
    return nullptr;
  }
  return *re;
}

size_t CountMatches(const Regex& re, std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  // Only where each match lies counts, so no group is asked for.
  while (pos <= text.size()) {
    const auto m = re.FindAt(text, pos);
    if (!m) break;
    ++n;
    const size_t begin = static_cast<size_t>(m->data() - text.data());
    const size_t end = begin + m->size();
    pos = end > begin ? end : end + 1;
  }
  return n;
}

// Whether the line is white space only. Most lines start with a printable ASCII byte, which
// answers at once; only the others are trimmed.
bool Blank(std::string_view raw) {
  if (!raw.empty()) {
    const auto c = static_cast<unsigned char>(raw.front());
    if (c > ' ' && c < 0x7f) return false;
  }
  return clustering::TrimSpace(raw).empty();
}

}  // namespace

LogToPatternProcessorDef ApplyLogToPatternDefaults(LogToPatternProcessorDef def,
                                                   std::string_view agent_mode) {
  const bool any_zero = def.NumberOfClusters == 0 || def.SamplesPerCluster == 0 ||
                        def.ReportingFrequency == Duration::zero() ||
                        def.Retention == Duration::zero() || def.ThrottleLimitPerSecond == 0;
  if (any_zero) {
    if (def.NumberOfClusters == 0) def.NumberOfClusters = kDefaultNumberOfClusters;
    if (def.SamplesPerCluster == 0) def.SamplesPerCluster = kDefaultSamplesPerCluster;
    if (def.ReportingFrequency == Duration::zero()) {
      def.ReportingFrequency = kDefaultReportingFrequency;
    }
    if (def.Retention == Duration::zero()) def.Retention = kDefaultRetention;
    if (def.ThrottleLimitPerSecond == 0)
      def.ThrottleLimitPerSecond = kDefaultThrottleLimitPerSecond;
  }
  if (agent_mode == model::kAgentModeProcessor) def.ReportingFrequency /= 5;
  return def;
}

LogToPatternRuntime LogToPatternRuntime::From(const item::GraphServices& services) {
  LogToPatternRuntime rt;
  rt.logger = services.run.logger;
  rt.event_manager = services.run.event_manager;
  rt.health_manager = services.run.health_manager;
  rt.item_factory = services.item_factory;
  rt.clock = services.run.clock;
  if (const auto& s = services.run.settings) {
    rt.tag = s->Tag;
    rt.agent_mode = s->EffectiveAgentMode();
    rt.sentiment_words = s->SentimentWords;
    rt.onboarding = s->IsOnboarding;
    rt.soft_cpu_limit = s->SoftCPULimit;
  } else {
    rt.agent_mode = std::string(model::kAgentModeStandalone);
  }
  return rt;
}

struct LogToPatternProcessor::Group {
  // Held shared while a line is parsed, exclusively while the group is cleared, so no line
  // reaches a parser whose tree is being dropped.
  std::shared_mutex use;
  bool cleared = false;
  std::unique_ptr<clustering::drain::LogParser> clusterer;
  std::unique_ptr<metrics::ratelimit::RateLimiter> limiter;
  std::unique_ptr<metrics::ratelimit::DropRateRecorder> recorder;
  double last_drop = 0;
  double last_pass = 0;
  std::shared_ptr<metrics::Counter> throttling;
  // When the group's last line arrived, whatever became of it.
  std::atomic<WallTime::rep> last_seen{0};
  // Set, under the processor's lock, when the group leaves the map.
  std::atomic<bool> evicted{false};
};

LogToPatternProcessor::LogToPatternProcessor() : id_(NewInstanceId()) {}

LogToPatternProcessor::~LogToPatternProcessor() {
  (void)Stop(Background());
  // A group made by a line that raced the stop is cleared too: a task's record of its last
  // group may outlive the processor, and must then hold nothing that refers to it.
  for (auto& [name, g] : groups_) {
    g->evicted.store(true, std::memory_order_release);
    ClearGroup(*g);
  }
}

Result<std::shared_ptr<LogToPatternProcessor>> NewLogToPatternProcessor(
    LogToPatternRuntime rt, std::string name, LogToPatternProcessorDef def) {
  std::shared_ptr<LogToPatternProcessor> p(new LogToPatternProcessor());
  p->processor_name_ = name;
  p->name_ = Sprintf("%s-log-to-pattern-buffer", name);
  p->def_ = ApplyLogToPatternDefaults(std::move(def), rt.agent_mode);
  p->rt_ = std::move(rt);
  p->by_logical_source_ = p->rt_.agent_mode == model::kAgentModeProcessor ||
                          p->rt_.agent_mode == model::kAgentModeAggregator;
  p->limiter_rt_ = std::make_unique<LogToPatternLimiterRuntime>(p->rt_);
  auto hits = metrics::BuildCounter(*p->limiter_rt_, {name, "hit_count"})
                  .WithRate(metrics::kOneHour)
                  .WithClock(*p->rt_.clock)
                  .Build();
  if (!hits) return std::unexpected(hits.error());
  auto misses = metrics::BuildCounter(*p->limiter_rt_, {name, "miss_count"})
                    .WithRate(metrics::kOneHour)
                    .WithClock(*p->rt_.clock)
                    .Build();
  if (!misses) return std::unexpected(misses.error());
  p->hits_ = *hits;
  p->misses_ = *misses;
  p->hits_window_ = metrics::CountingWindow(*p->hits_);
  if (!p->def_.GroupBy.empty()) {
    auto managers = GetGroupByExpressionForProcessorDef(name, p->def_.GroupBy);
    if (!managers) return Errorf("failed to create group by expression, err: %v", managers.error());
    p->group_by_ = std::move(*managers);
  }
  p->negative_ =
      SentimentRegex(p->rt_.Logger(), name, p->rt_.sentiment_words.NegativeWords, "negative");
  p->positive_ =
      SentimentRegex(p->rt_.Logger(), name, p->rt_.sentiment_words.PositiveWords, "positive");
  // The reporter calls back while it holds its own lock; the processor never holds its lock
  // while calling the reporter, so the order is always reporter, processor, parser.
  std::weak_ptr<LogToPatternProcessor> weak = p;
  PatternReporterOptions opts;
  opts.pass_rate = [weak](const std::string& group) {
    auto self = weak.lock();
    return self ? self->GetGroupPassRate(group) : 0.0;
  };
  opts.retire = [weak](const std::string& group,
                       const clustering::drain::ClusterRef& cluster) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    return self->RetireGroupCluster(group, cluster);
  };
  opts.evict = [weak](const std::string& group) {
    if (auto self = weak.lock()) self->EvictGroup(group);
  };
  opts.evict_idle = [weak](WallTime now, Duration idle) {
    if (auto self = weak.lock()) self->EvictIdleGroups(now, idle);
  };
  opts.group_eviction_interval = p->def_.PatternGroupEvictionInterval;
  // A cluster's score is read once, when it enters its group's bundle, so the expressions run
  // then rather than for every line.
  opts.sentiment = [weak](std::string_view pattern) {
    auto self = weak.lock();
    return self ? self->GetSentiment(pattern) : 0.0;
  };
  p->reporter_ = NewPatternReporter(p->rt_, name, p->def_, std::move(opts));
  return p;
}

void LogToPatternProcessor::SetFlusher(Flusher* flusher) { reporter_->SetFlusher(flusher); }

double LogToPatternProcessor::GetSentiment(std::string_view pattern) const {
  if (pattern.empty()) return 0;
  if (positive_ && positive_->Match(pattern)) {
    rt_.Logger().Trace("Processor: %s - pattern: %s, positive exception sentiment score: 0",
                       processor_name_, pattern);
    return 0;
  }
  if (!negative_) return 0;
  const double score = -static_cast<double>(CountMatches(*negative_, pattern));
  rt_.Logger().Trace("Processor: %s - pattern: %s, sentiment score: %f", processor_name_, pattern,
                     score);
  return score;
}

std::pair<std::string_view, bool> LogToPatternProcessor::GroupName(item::LogItem& log,
                                                                   std::string& key) const {
  const std::string_view base = by_logical_source_ ? log.GetLogicalSource() : log.GetGroupName();
  if (group_by_.empty()) return {base, false};
  auto keys = GetGroupByKeys(group_by_, log);
  key.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) key += '|';
    key += keys[i];
  }
  return {key, key != base};
}

LogToPatternProcessor::Group* LogToPatternProcessor::CheckGroupRateLimiter(
    std::string_view group, WallTime now, bool* allowed, std::shared_lock<std::shared_mutex>& use,
    std::shared_ptr<Group>& keep, bool admit) {
  // Each task remembers the group of its last line: the next line of that group (most lines,
  // as a source's lines come in runs) finds it without the processor's lock. Holding the
  // group's parser shared keeps its limiter and recorder from being stopped; a group that left
  // the map, or was cleared, is looked up again. The record holds a share of the group, so a
  // line of it takes none: a group cleared holds nothing but itself, and is freed with the
  // task's next group.
  struct Last {
    uint64_t owner = 0;
    std::string name;
    std::shared_ptr<Group> group;
  };
  thread_local Last last;
  if (last.owner == id_ && last.name == group) {
    if (Group* g = last.group.get(); g && !g->evicted.load(std::memory_order_acquire)) {
      std::shared_lock held(g->use);
      if (!g->cleared) {
        if (admit) *allowed = Admit(*g, now);
        use = std::move(held);
        return g;
      }
    }
  }
  auto remember = [&](const std::shared_ptr<Group>& g) {
    last.owner = id_;
    last.name = group;
    last.group = g;
    keep = g;
    return g.get();
  };
  // A known group is found under the shared lock; only a new one takes the lock for itself.
  {
    std::shared_lock lock(mu_);
    if (auto it = groups_.find(group); it != groups_.end()) {
      if (admit) *allowed = Admit(*it->second, now);
      return remember(it->second);
    }
  }
  std::unique_lock lock(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) {
    auto g = std::make_shared<Group>();
    g->clusterer = clustering::drain::NewLogParser(
        7, 100, 0.5,
        {clustering::drain::WithName(Sprintf("%s-%s", processor_name_, group)),
         clustering::drain::WithLogger(rt_.Logger())});
    const int32_t limit = static_cast<int32_t>(
        std::clamp<int64_t>(def_.ThrottleLimitPerSecond, 0, std::numeric_limits<int32_t>::max()));
    g->limiter =
        metrics::ratelimit::New(*limiter_rt_, processor_name_, metrics::ratelimit::kStrategyStatic,
                                limit, std::chrono::seconds(1));
    g->recorder = metrics::ratelimit::NewRecorder(*limiter_rt_, processor_name_);
    auto throttling = metrics::BuildCounter(
                          *limiter_rt_, {processor_name_, std::string(group), "throttling_counter"})
                          .WithRate(metrics::kOneHour)
                          .WithClock(*rt_.clock)
                          .Build();
    if (throttling) g->throttling = *throttling;
    g->limiter->Start();
    g->recorder->Start();
    it = groups_.emplace(group, std::move(g)).first;
  }
  if (admit) *allowed = Admit(*it->second, now);
  return remember(it->second);
}

// Called with the processor's lock held (shared or not), so the group is still in the map and
// its limiter and recorder are not being stopped.
bool LogToPatternProcessor::Admit(Group& g, WallTime now) const {
  g.last_seen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (!g.limiter || !g.recorder) return false;
  const bool allowed = g.limiter->Allow();
  g.recorder->Add(allowed);
  if (!allowed && g.throttling) g.throttling->Add(1);
  return allowed;
}

std::optional<size_t> LogToPatternProcessor::AdmitFirst(Group& g, WallTime now, size_t n) const {
  if (!g.limiter || !g.recorder) {
    g.last_seen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return 0;
  }
  const std::optional<size_t> passed = g.limiter->AllowFirst(n);
  if (!passed) return std::nullopt;
  g.last_seen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  g.recorder->AddMany(*passed, n - *passed);
  if (*passed < n && g.throttling) g.throttling->Add(static_cast<double>(n - *passed));
  return passed;
}

ProcessResult LogToPatternProcessor::Process(const Context&, item::Item& item) {
  ProcessResult result;
  if (!running_.load(std::memory_order_acquire)) {
    misses_->Add(1);
    result.Error = Error(std::string(kNotRunning));
    return result;
  }
  auto fail = [&](Error err) -> ProcessResult {
    KeepTrack(err);
    result.Error = std::move(err);
    result.StopProcessing = true;
    return std::move(result);
  };
  // The line's own log item when it is one (also inside the input's decorator), else a view.
  item::Item& inner = typeid(item) == typeid(item::Decorator)
                          ? static_cast<item::Decorator&>(item).Wrapped()
                          : item;
  item::LogItem* log = rt_.item_factory->AsLogItem(inner);
  std::unique_ptr<item::LogItem> view;
  if (log == nullptr) {
    auto made = rt_.item_factory->NewLogItem(item);
    if (!made) return fail(made.error());
    view = std::move(*made);
    log = view.get();
  }
  std::string group_key;
  auto [group, has_aggregation] = GroupName(*log, group_key);
  bool allowed = false;
  // One clock reading for the line: its group's last sight and its cluster's last use.
  const WallTime now = rt_.clock->Now();
  // Held from the admission through the parse when the group was known to this task.
  std::shared_lock<std::shared_mutex> use;
  std::shared_ptr<Group> keep;
  Group* g = CheckGroupRateLimiter(group, now, &allowed, use, keep);
  if (!allowed) {
    result.StopProcessing = true;
    return result;
  }
  auto raw = log->GetRaw();
  if (!raw) return fail(Error("failed to get raw data from log item"));
  if (Blank(*raw)) {
    result.StopProcessing = true;
    return result;
  }
  // The pattern text lives until the line is clustered, so each thread keeps one.
  thread_local std::string text;
  const bool eligible = clustering::PreprocessV2RagelInto(*raw, text);
  if (!eligible) {
    rt_.Logger().Trace(
        "Processor %s - text: %q is not available for clustering for group: %s, skipping",
        processor_name_, text, group);
    Error err = Errorf("%q log is not eligible for clustering", *raw);
    NoteNotEligible(err, now);
    result.ErrorLogged = true;
    return fail(std::move(err));
  }
  // A group that left the map while the line was preprocessed is looked up again: the line goes
  // to the group of its name now, if there is one.
  if (g->evicted.load(std::memory_order_acquire)) {
    if (use.owns_lock()) use.unlock();
    std::shared_lock lock(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) {
      return fail(Errorf("failed to find clusterer group for group: %s", group));
    }
    keep = it->second;
    g = keep.get();
  }
  clustering::drain::ParseResult parsed;
  {
    if (!use.owns_lock()) use = std::shared_lock(g->use);
    if (g->cleared || !g->clusterer) {
      return fail(Errorf("clusterer for group: %s not found", group));
    }
    auto got = g->clusterer->ParseV3(text);
    if (!got) return fail(got.error());
    parsed = std::move(*got);
    // The reporter is called without the parser held: it may ask the processor for a pass
    // rate, which holds the parser for itself.
    use.unlock();
  }
  AddClusterPayload payload;
  payload.Item = log;
  payload.Info.PatternData = std::move(parsed.cluster);
  payload.Info.IsNew = parsed.is_new;
  // Traced runs score every line and name the group's clusterer and the line's text, so that
  // each line is traced in full; otherwise the reporter asks for the score of a cluster it has
  // not seen.
  if (rt_.Logger().TraceOn()) {
    payload.Info.SentimentScore = GetSentiment(payload.Info.PatternData->Pattern);
    payload.Info.GroupClustererName = Sprintf("%s-%s", processor_name_, group);
    payload.Info.PreProcessedText = text;
  } else {
    payload.Info.SentimentKnown = false;
  }
  payload.GroupName = group;
  payload.HasAggregation = has_aggregation;
  if (auto added = reporter_->AddClusterAt(std::move(payload), now); !added) {
    return fail(added.error());
  }
  // A clustered line's count goes straight to the window where the counter has the usual one.
  if (hits_window_ != nullptr) [[likely]] {
    hits_window_->Incr(1);
  } else {
    hits_->Add(1);
  }
  return result;
}

bool LogToPatternProcessor::ProcessBatch(const Context& ctx, item::ItemSpan items,
                                         std::vector<fq::Error>& failed) {
  // A stopped processor's answers and traced lines stay with Process.
  if (!running_.load(std::memory_order_acquire) || rt_.Logger().TraceOn()) return false;
  const WallTime now = rt_.clock->Now();
  // The run being gathered: consecutive lines of one group.
  thread_local std::vector<item::LogItem*> run;
  thread_local std::string run_group;
  thread_local std::string key;
  run.clear();
  bool run_aggregation = false;
  // The lines of one source share its map: where a line's map is the one of the line before, so
  // is its group (read in place from that map, which the batch keeps).
  const ValueMap* last_fq = nullptr;
  std::string_view last_group;
  auto flush = [&] {
    if (run.empty()) return;
    ProcessRun(run_group, run_aggregation, run, now, failed);
    run.clear();
  };
  for (item::Item* it : items) {
    if (it == nullptr) continue;
    // A schema item is its own base: no type to compare (a type that is not the decorator's is
    // told apart by the names' bytes).
    item::Item& inner = static_cast<item::Item*>(it->Base()) == it ? *it
                        : typeid(*it) == typeid(item::Decorator)
                            ? static_cast<item::Decorator&>(*it).Wrapped()
                            : *it;
    item::LogItem* log = rt_.item_factory->AsLogItem(inner);
    if (log == nullptr) {
      // A line read through a view of its own goes alone, after the lines before it.
      flush();
      auto result = Process(ctx, *it);
      if (result.StopProcessing && result.Error && !result.ErrorLogged) {
        failed.push_back(std::move(*result.Error));
      }
      continue;
    }
    std::string_view group;
    bool has_aggregation = false;
    if (group_by_.empty() && !by_logical_source_) {
      const ValueMap* fq = log->GetFqMap();
      if (fq != nullptr && fq == last_fq && !run.empty()) {
        // The map of the line before, which joined the run: so does this one.
        run.push_back(log);
        if (run.size() == kMostLinesARun) flush();
        continue;
      }
      if (fq == nullptr || fq != last_fq) {
        last_fq = fq;
        last_group = log->GetGroupName();
      }
      group = last_group;
    } else {
      std::tie(group, has_aggregation) = GroupName(*log, key);
    }
    if (!run.empty() && (group != run_group || has_aggregation != run_aggregation)) flush();
    if (run.empty()) {
      run_group.assign(group);
      run_aggregation = has_aggregation;
    }
    run.push_back(log);
    // A long run goes in parts, so the texts a thread keeps for a run stay few.
    if (run.size() == kMostLinesARun) flush();
  }
  flush();
  return true;
}

LogToPatternProcessor::Group* LogToPatternProcessor::HoldGroup(
    std::string_view group, std::shared_lock<std::shared_mutex>& use,
    std::shared_ptr<Group>& keep) {
  // A group cleared between its look-up and its hold has left the map: the next look-up finds
  // its successor or makes one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool unused = false;
    std::shared_lock<std::shared_mutex> held;
    Group* g = CheckGroupRateLimiter(group, WallTime{}, &unused, held, keep, false);
    if (!g) return nullptr;
    if (!held.owns_lock()) held = std::shared_lock(g->use);
    if (!g->cleared && !g->evicted.load(std::memory_order_acquire)) {
      use = std::move(held);
      return g;
    }
  }
  return nullptr;
}

void LogToPatternProcessor::ProcessRun(std::string_view group, bool has_aggregation,
                                       std::span<item::LogItem* const> lines, WallTime now,
                                       std::vector<fq::Error>& failed) {
  std::shared_lock<std::shared_mutex> use;
  std::shared_ptr<Group> keep;
  Group* g = HoldGroup(group, use, keep);
  if (!g) {
    const Error err = Errorf("clusterer for group: %s not found", group);
    for (size_t i = 0; i < lines.size(); ++i) FailLine(err, false, failed);
    return;
  }
  // The pattern texts live until the run is parsed, so each thread keeps a list of them.
  thread_local std::vector<std::string> texts;
  thread_local std::vector<std::string_view> views;
  thread_local std::vector<item::LogItem*> clustered;
  clustered.clear();
  // The run's lines admitted at once where the limiter admits the first ones.
  const std::optional<size_t> admitted = AdmitFirst(*g, now, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (admitted ? i >= *admitted : !Admit(*g, now)) continue;
    item::LogItem* log = lines[i];
    auto raw = log->GetRaw();
    if (!raw) {
      FailLine(Error("failed to get raw data from log item"), false, failed);
      continue;
    }
    if (Blank(*raw)) continue;
    if (texts.size() <= clustered.size()) texts.emplace_back();
    if (!clustering::PreprocessV2RagelInto(*raw, texts[clustered.size()])) {
      Error err = Errorf("%q log is not eligible for clustering", *raw);
      NoteNotEligible(err, now);
      FailLine(std::move(err), true, failed);
      continue;
    }
    clustered.push_back(log);
  }
  if (clustered.empty()) return;
  // A group that left the map while the lines were preprocessed is looked up again: the lines
  // go to the group of its name now, if there is one.
  if (g->evicted.load(std::memory_order_acquire)) {
    use.unlock();
    {
      std::shared_lock lock(mu_);
      auto it = groups_.find(group);
      if (it == groups_.end()) {
        const Error err = Errorf("failed to find clusterer group for group: %s", group);
        for (size_t i = 0; i < clustered.size(); ++i) FailLine(err, false, failed);
        return;
      }
      keep = it->second;
      g = keep.get();
    }
    use = std::shared_lock(g->use);
  }
  if (g->cleared || !g->clusterer) {
    const Error err = Errorf("clusterer for group: %s not found", group);
    for (size_t i = 0; i < clustered.size(); ++i) FailLine(err, false, failed);
    return;
  }
  views.clear();
  for (size_t i = 0; i < clustered.size(); ++i) views.emplace_back(texts[i]);
  thread_local std::vector<Result<clustering::drain::ParseResult>> parsed;
  g->clusterer->ParseV3Batch(views, parsed);
  // The reporter is called without the parser held: it may ask the processor for a pass rate,
  // which holds the parser for itself.
  use.unlock();
  // The thread's payloads are kept from run to run and written over: each field a run's
  // payload holds is written, and its share of its cluster let go after the add.
  thread_local std::vector<AddClusterPayload> payloads;
  if (payloads.size() < clustered.size()) payloads.resize(clustered.size());
  size_t count = 0;
  for (size_t i = 0; i < clustered.size(); ++i) {
    if (!parsed[i]) {
      FailLine(std::move(parsed[i].error()), false, failed);
      continue;
    }
    AddClusterPayload& payload = payloads[count++];
    payload.Item = clustered[i];
    payload.Info.PatternData = std::move(parsed[i]->cluster);
    payload.Info.IsNew = parsed[i]->is_new;
    payload.Info.SentimentScore = 0;
    payload.Info.SentimentKnown = false;
    payload.GroupName = group;
    payload.HasAggregation = has_aggregation;
  }
  parsed.clear();
  const std::span<AddClusterPayload> run_payloads(payloads.data(), count);
  thread_local std::vector<std::pair<size_t, Error>> refused;
  refused.clear();
  reporter_->AddClustersAt(run_payloads, now, refused);
  for (auto& [index, err] : refused) FailLine(std::move(err), false, failed);
  const auto added = static_cast<int64_t>(count - refused.size());
  // Every line's share of its cluster goes with its payload.
  for (AddClusterPayload& payload : run_payloads) {
    payload.Info.PatternData.reset();
    payload.Item = nullptr;
  }
  refused.clear();
  if (added == 0) return;
  if (hits_window_ != nullptr) [[likely]] {
    hits_window_->Incr(added);
  } else {
    hits_->Add(static_cast<double>(added));
  }
}

void LogToPatternProcessor::FailLine(Error err, bool logged, std::vector<fq::Error>& failed) {
  KeepTrack(err);
  if (!logged) failed.push_back(std::move(err));
}

void LogToPatternProcessor::KeepTrack(const Error& err) {
  misses_->Add(1);
  std::lock_guard lock(last_err_mu_);
  last_err_ = err;
}

void LogToPatternProcessor::NoteNotEligible(const Error& err, WallTime now) {
  std::lock_guard lock(not_eligible_mu_);
  if (now < not_eligible_next_) {
    ++not_eligible_held_;
    not_eligible_last_ = err;
    return;
  }
  LogNotEligible();
  rt_.Logger().Error("%s", err.message());
  not_eligible_next_ = now + def_.ReportingFrequency;
}

void LogToPatternProcessor::LogNotEligible() {
  if (not_eligible_held_ == 0) return;
  rt_.Logger().Error("Processor %s: %d more lines were not eligible for clustering, the last: %s",
                     processor_name_, not_eligible_held_, not_eligible_last_->message());
  not_eligible_held_ = 0;
  not_eligible_last_.reset();
}

double LogToPatternProcessor::GetGroupPassRate(const std::string& group) {
  std::shared_ptr<Group> g;
  {
    std::shared_lock lock(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return 0;
    g = it->second;
  }
  std::unique_lock use(g->use);
  if (!g->recorder) return 0;
  const double drop = g->recorder->GetDropCount();
  const double pass = g->recorder->GetPassCount();
  const double d_drop = drop - g->last_drop;
  const double d_pass = pass - g->last_pass;
  g->last_drop = drop;
  g->last_pass = pass;
  const double total = d_drop + d_pass;
  if (total == 0) return 1;
  rt_.Logger().Trace("Processor: %s - group: %s has deltaDrop: %v, deltaPass: %v, deltaTotal: %v",
                     processor_name_, group, d_drop, d_pass, total);
  return d_pass / total;
}

Result<void> LogToPatternProcessor::RetireGroupCluster(
    const std::string& group, const clustering::drain::ClusterRef& cluster) {
  std::shared_ptr<Group> g;
  {
    std::shared_lock lock(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) {
      return Errorf("failed to find clusterer group for group: %s", group);
    }
    g = it->second;
  }
  std::shared_lock use(g->use);
  if (g->cleared || !g->clusterer) return Errorf("clusterer for group: %s not found", group);
  return g->clusterer->Retire(cluster);
}

void LogToPatternProcessor::ClearGroup(Group& g) {
  std::unique_lock use(g.use);
  g.cleared = true;
  if (g.clusterer) {
    g.clusterer->RetireAll(true);
    g.clusterer.reset();
  }
  if (g.limiter) {
    g.limiter->Stop();
    g.limiter.reset();
  }
  if (g.recorder) {
    g.recorder->Stop();
    g.recorder.reset();
  }
  if (g.throttling) {
    g.throttling->Stop();
    // A task's record of its last group may outlive the processor: a cleared group holds
    // nothing of the metrics.
    g.throttling.reset();
  }
}

void LogToPatternProcessor::EvictGroup(const std::string& group) {
  std::shared_ptr<Group> g;
  {
    std::unique_lock lock(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return;
    g = std::move(it->second);
    g->evicted.store(true, std::memory_order_release);
    groups_.erase(it);
  }
  ClearGroup(*g);
}

void LogToPatternProcessor::EvictIdleGroups(WallTime now, Duration idle) {
  std::vector<std::shared_ptr<Group>> idle_groups;
  {
    std::unique_lock lock(mu_);
    for (auto it = groups_.begin(); it != groups_.end();) {
      const WallTime seen{
          WallTime::duration(it->second->last_seen.load(std::memory_order_relaxed))};
      if (seen + idle < now) {
        it->second->evicted.store(true, std::memory_order_release);
        idle_groups.push_back(std::move(it->second));
        it = groups_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& g : idle_groups) ClearGroup(*g);
}

size_t LogToPatternProcessor::GroupCount() const {
  std::shared_lock lock(mu_);
  return groups_.size();
}

Result<void> LogToPatternProcessor::Start(const Context& ctx) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return {};
  // The node registers the processor itself; the reporter stands beside it.
  if (rt_.health_manager) {
    struct ReporterHealth final : model::Reporter {
      explicit ReporterHealth(PatternReporter* r) : reporter(r) {}
      fq::Health Health() override { return reporter->Health(); }
      PatternReporter* reporter;
    };
    rt_.health_manager->Register(reporter_->Name(),
                                 std::make_shared<ReporterHealth>(reporter_.get()));
  }
  if (auto started = reporter_->Start(ctx); !started) return started;
  rt_.Logger().Debug("%s started", processor_name_);
  return {};
}

Result<void> LogToPatternProcessor::Stop(const Context& ctx) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return {};
  multierr::Error errs;
  errs.Append(reporter_->Stop(ctx));
  {
    std::lock_guard lock(not_eligible_mu_);
    LogNotEligible();
  }
  Groups groups;
  {
    std::unique_lock lock(mu_);
    groups.swap(groups_);
    for (auto& [name, g] : groups) g->evicted.store(true, std::memory_order_release);
  }
  for (auto& [name, g] : groups) ClearGroup(*g);
  hits_->Stop();
  misses_->Stop();
  if (rt_.health_manager) rt_.health_manager->Deregister(reporter_->Name());
  rt_.Logger().Debug("%s stopped", processor_name_);
  return errs.AsResult();
}

fq::Health LogToPatternProcessor::Health() {
  const bool running = running_.load();
  fq::Health h;
  h.Status = std::string(running ? kHealthOK : kHealthNOK);
  h.Metrics.Set("running", Value(running));
  h.Metrics.Set("component", Value("log_to_pattern_processor"));
  {
    std::lock_guard lock(last_err_mu_);
    h.Metrics.Set("last_error", Value(last_err_ ? last_err_->message() : std::string("<nil>")));
  }
  const double hits = hits_->Get();
  const double misses = misses_->Get();
  h.Metrics.Set("num_logs_processed_count", Value(hits + misses));
  h.Metrics.Set(hits_->Label(), Value(hits));
  h.Metrics.Set(misses_->Label(), Value(misses));
  ValueMap throttles;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, g] : groups_) {
      if (g->throttling) throttles.Set(g->throttling->Label(), Value(g->throttling->Get()));
    }
  }
  h.Metrics.Set("throttle_counters", Value(std::move(throttles)));
  return h;
}

// ---- the node type ---------------------------------------------------------------------------

namespace {

Duration EvictionIntervalFromEnv() {
  auto parsed = ParseDuration(runtime::env::Get("FQ_PATTERN_GROUP_EVICTION_INTERVAL"));
  if (!parsed || *parsed <= Duration::zero()) return kDefaultGroupEvictionInterval;
  return *parsed;
}

}  // namespace

LogToPatternRuntime LogToPatternRuntime::From(const FlowServices& services) {
  auto view = From(services.services);
  if (!services.agent_mode.empty()) view.agent_mode = services.agent_mode;
  if (services.metric_services)
    view.aggregator_client = services.metric_services->aggregator_client;
  return view;
}

int32_t LogToPatternLimiterRuntime::CPUUsage() const {
  return stats::ProcessSelfCPUTracker().CPUPercentage();
}
void LogToPatternLimiterRuntime::SubscribeCPU(const std::string& component) const {
  stats::ProcessSelfCPUTracker().Subscribe(component);
}
void LogToPatternLimiterRuntime::UnsubscribeCPU(const std::string& component) const {
  stats::ProcessSelfCPUTracker().Unsubscribe(component);
}

namespace {

struct LogToPatternSettings {
  std::string name;
  LogToPatternProcessorDef def;
};

Result<LogToPatternSettings> ParseLogToPattern(const config::v3::Node& node) {
  LogToPatternProcessorDef def;
  def.NumberOfClusters = node.LogToPattern.NumberOfClusters;
  def.SamplesPerCluster = node.LogToPattern.SamplesPerCluster;
  def.ReportingFrequency = node.LogToPattern.ReportingFrequency;
  def.Retention = node.LogToPattern.RetirePeriod;
  def.ThrottleLimitPerSecond = node.LogToPattern.ThrottleLimitPerSecond;
  def.GroupBy = node.GroupBy;
  def.PatternGroupEvictionInterval = EvictionIntervalFromEnv();
  for (auto [key, negative] :
       {std::pair{"num_of_clusters", def.NumberOfClusters < 0},
        std::pair{"samples_per_cluster", def.SamplesPerCluster < 0},
        std::pair{"reporting_frequency", def.ReportingFrequency < Duration::zero()},
        std::pair{"retire_period", def.Retention < Duration::zero()},
        std::pair{"throttle_limit_per_sec", def.ThrottleLimitPerSecond < 0}}) {
    if (negative) {
      return Errorf("invalid %s for log_to_pattern node: %s, it must not be negative", key,
                    node.Name);
    }
  }
  return LogToPatternSettings{node.Name, std::move(def)};
}

Result<std::shared_ptr<Processor>> MakeLogToPattern(const LogToPatternRuntime& view,
                                                    const LogToPatternSettings& s) {
  auto p = NewLogToPatternProcessor(view, s.name, s.def);
  if (!p) {
    return Errorf("failed to create log-to-pattern processor for: %s, err: %v", s.name, p.error());
  }
  return std::shared_ptr<Processor>(std::move(*p));
}

}  // namespace

namespace {

nodespec::Component LogToPatternForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Log To Pattern", "Clusters lines into patterns.", false)
      .WithDocLink("log_to_pattern")
      .Field({.name = "num_of_clusters",
              .type = "int",
              .placeholder = "15",
              .help = "Patterns reported each interval."})
      .Field({.name = "samples_per_cluster",
              .type = "int",
              .placeholder = "1",
              .help = "Sample lines reported with each pattern."})
      .Field({.name = "reporting_frequency",
              .type = "duration",
              .placeholder = "3m",
              .help = "Interval to report patterns."})
      .Field({.name = "retire_period",
              .type = "duration",
              .marks = f::kAdvanced,
              .placeholder = "10m",
              .help = "Time after which an unseen pattern is dropped."})
      .Field({.name = "throttle_limit_per_sec",
              .type = "int",
              .marks = f::kAdvanced,
              .placeholder = "200",
              .help = "Most lines clustered per second."})
      .Field(f::kGroupBy)
      .Done();
}

}  // namespace

NodeType LogToPatternNodeType() {
  return MakeNodeType("log_to_pattern", Kind::kProcessor, ParseLogToPattern, MakeLogToPattern)
      .Listed({.subcategories = {"analytics", "optimizations"},
               .in = {"log"},
               .out = {"cluster_pattern_and_sample"},
               .release = "beta"})
      .WithForm(LogToPatternForm)
      .Defaulted(
          {{.key = "num_of_clusters", .value = std::to_string(kDefaultNumberOfClusters)},
           {.key = "samples_per_cluster", .value = std::to_string(kDefaultSamplesPerCluster)},
           {.key = "reporting_frequency", .value = DurationValue(kDefaultReportingFrequency)},
           {.key = "retire_period", .value = DurationValue(kDefaultRetention)},
           {.key = "throttle_limit_per_sec",
            .value = std::to_string(kDefaultThrottleLimitPerSecond)}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateLogToPatternNode>)
      .Aggregating();
}

}  // namespace fq::graph::processors
