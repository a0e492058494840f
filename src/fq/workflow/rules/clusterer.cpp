/*
 * Groups log lines into clusters by pattern and drops the clusters that no line has touched for
 * the retention time. Process cleans a line's text, has Assign find or make its cluster by the
 * distance algorithm or the prefix-tree parser, and may then pass the line to the provider as a
 * sample. OnStart launches a task that calls Retire on a ticker and empties the parser and the
 * list when it ends. Lines and task share clusters_ and parser_ under mu_. OnStop has to join the
 * task before it drops the parser.
 */
#include <mutex>

#include "fq/base/periodic.h"
#include "fq/base/channel.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/task.h"
#include "fq/clustering/distance.h"
#include "fq/clustering/drain/log_parser.h"
#include "fq/clustering/preprocess.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

using clustering::ClusterRef;
using Parser = clustering::drain::LogParser;

constexpr Duration kDefaultRetireInterval = std::chrono::minutes(10);

// The prefix-tree parser's own health record, under its name.
class ParserReporter final : public model::Reporter {
 public:
  explicit ParserReporter(std::weak_ptr<Parser> parser) : parser_(std::move(parser)) {}
  model::Health Health() override {
    auto p = parser_.lock();
    return p ? p->Health() : model::Health{};
  }

 private:
  // Weak, so that a health registration doesn't keep the parser alive once OnStop has reset it;
  // from then on Health gives a default record.
  const std::weak_ptr<Parser> parser_;
};

// Ensures a non-null rule with a non-zero retention, so the rest of the class dereferences
// def_.Rule unchecked. A zero retention becomes one hour on a copy, because the rule passed in is
// const and may be shared. Left at zero, it would make Retire drop each cluster not touched at
// that very instant.
std::shared_ptr<const model::ClusterRule> WithRetention(
    std::shared_ptr<const model::ClusterRule> rule) {
  if (!rule) rule = std::make_shared<model::ClusterRule>();
  if (rule->Retention != Duration::zero()) return rule;
  auto copy = std::make_shared<model::ClusterRule>(*rule);
  copy->Retention = std::chrono::hours(1);
  return copy;
}

class Clusterer final : public frame::Processor, public std::enable_shared_from_this<Clusterer> {
 public:
  Clusterer(RuntimePtr rt, std::string_view pipe_name, ClustererConfig c)
      : Processor(rt, pipe_name,
                  {.suffix = "-clusterer",
                   .component = "clusterer",
                   .family = frame::Family::kHitMissErrors,
                   .ratio = false,
                   .named_error_counters = true}),
        rt_(std::move(rt)),
        pipe_name_(pipe_name),
        provider_(std::move(c.provider)),
        def_(std::move(c.def)) {
    def_.Rule = WithRetention(def_.Rule);
    // The settings are read once, here: a changed value takes effect only in a newly built
    // Clusterer.
    const runtime::Vars vars = rt_->Settings();
    distance_ = vars.Get("FQ_CLUSTERING_ALGO") == "distance";
    if (distance_) logger().Debug("Cluster algorithm switched to Levenshtein.");
    regex_preprocess_ = vars.Get("FQ_SKIP_FSM") == "1";
    if (regex_preprocess_) logger().Debug("Regex will be used for preprocessing.");
    retire_interval_ = RetireInterval(vars.Get("FQ_CLUSTER_RETIRE_INTERVAL"));
    // Built in distance mode as well, because OnStart registers the parser's health record in both
    // modes.
    parser_ = NewParser();
  }

  // The retire task holds a raw this, so it must be joined before any member goes away.
  ~Clusterer() override { EndRetiring(); }

  LogProcessResult Process(model::Log& log) override {
    ClusterRef cluster;
    {
      // Held from the cleaning of the text to the time stamp, so Retire can't drop a cluster
      // between its match and the update of LastAccessTime.
      std::lock_guard lock(mu_);
      const std::string_view raw(reinterpret_cast<const char*>(log.RawData.data()),
                                 log.RawData.size());
      auto [text, usable] =
          regex_preprocess_ ? clustering::PreprocessV1(raw) : clustering::PreprocessV2Ragel(raw);
      // Unusable text counts as a miss but the line goes on down the pipe, whereas a failed Assign
      // below stops it.
      if (!usable) {
        if (logger().TraceOn())
          logger().Trace("%q is not available for clustering, skipping", text);
        Miss();
        return frame::ContinueResult;
      }
      auto found = Assign(text);
      if (!found) {
        logger().Error("Failed to find cluster, err: %v", found.error());
        Miss();
        return frame::StopResult;
      }
      cluster = found->first;
      if (found->second) {
        clusters_.push_back(cluster);
        logger().Debug(
            "Clusterer detected new cluster. Friendly name: %q. Pattern: %q. Text: %q. Current "
            "cluster count: %d, clusterer name: %s",
            cluster->FriendlyName, cluster->Pattern, text, clusters_.size(), Name());
      } else if (logger().TraceOn()) {
        logger().Trace(
            "Clusterer detected existing cluster. Friendly name: %q. Pattern: %q. Text: %q. "
            "Current cluster count: %d, clusterer name: %s",
            cluster->FriendlyName, cluster->Pattern, text, clusters_.size(), Name());
      }
      // Stamped for new and known clusters alike; Retire measures their age from this.
      cluster->LastAccessTime = clock().Now();
    }
    // The provider is called after mu_ is released, so a slow one doesn't hold up AllClusters or
    // the retire task. The cluster is a shared pointer and stays valid even if Retire drops it
    // from the list meanwhile.
    if (sample_reporting_ && provider_) {
      if (auto r = provider_->AddClusterSample(def_.SourceDef, cluster, log); !r) {
        TrackErrSilent(r.error());
        Miss();
        if (logger().TraceOn()) logger().Trace("Failed to add cluster sample, err: %v", r.error());
      }
    }
    Hit();
    return frame::ContinueResult;
  }

  fq::Health Health() override {
    fq::Health h = Processor::Health();
    // Five errors within the ten minutes leave the base status alone; the sixth turns it.
    if (TenMinuteErrors() > 5) h.Status = std::string(kHealthNOK);
    return h;
  }

  // Copies the list but not the clusters: the caller holds the same objects that Process goes on
  // stamping.
  std::vector<ClusterRef> AllClusters() const {
    std::lock_guard lock(mu_);
    return clusters_;
  }

 protected:
  std::string StartLine() const override { return ""; }

  Result<void> OnStart(ptypes::LogPipeHead&) override {
    // Made first, so that a failure returns before anything is registered or started.
    auto ticker = clock().NewTicker(retire_interval_);
    if (!ticker) return std::unexpected(ticker.error());
    {
      std::lock_guard lock(mu_);
      // OnStop resets the parser, so a second start needs a fresh one; on the first start the
      // constructor's parser is used.
      if (!parser_) parser_ = NewParser();
    }
    // Without a positive LoadFrequency the source isn't registered and Process sends no samples.
    // OnStop tests the same condition before it unregisters.
    if (def_.Rule->LoadFrequency > Duration::zero()) {
      if (provider_) provider_->RegisterClusterSource(def_.SourceDef, def_.Rule);
      sample_reporting_ = true;
    }
    auto [ctx, cancel] = WithCancel(Background());
    stop_ = std::move(cancel);
    // The ticker moves into the closure and so lives as long as the task that waits on it.
    task_ = StartNamedTask(
        "cluster-retire",
        [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] { Run(ctx, *t); });
    if (auto health = rt_->GetHealthManager()) {
      health->Register(parser_->Name(), std::make_shared<ParserReporter>(parser_));
      // shared_from_this needs a shared pointer that already owns the object, so this can't move
      // to the constructor. The reporter gets a weak pointer, so the registration adds no owner.
      health->Register(Name(),
                       ptypes::ReporterOf(std::weak_ptr<ptypes::LogProcessor>(
                           std::static_pointer_cast<ptypes::LogProcessor>(shared_from_this()))));
    }
    return Ok();
  }

  Result<void> OnStop(const Context&) override {
    if (def_.Rule->LoadFrequency > Duration::zero() && provider_) {
      provider_->UnregisterClusters(def_.SourceDef);
    }
    sample_reporting_ = false;
    // Has to come before parser_ is reset: the last step of Run calls RetireAll on the parser and
    // would skip it if the pointer were already null.
    EndRetiring();
    std::string parser_name;
    {
      std::lock_guard lock(mu_);
      // The name is saved before the reset because Deregister below still needs it, once the lock
      // is released.
      if (parser_) parser_name = parser_->Name();
      parser_.reset();
    }
    if (auto health = rt_->GetHealthManager()) {
      health->Deregister(parser_name);
      health->Deregister(Name());
    }
    return Ok();
  }

 private:
  std::shared_ptr<Parser> NewParser() const {
    return clustering::drain::NewLogParser(7, 100, 0.5, {clustering::drain::WithName(pipe_name_)});
  }

  // Gives ten minutes for an empty, unparsable or non-positive text, and warns in the last two
  // cases. "-5m", for one, logs a warning and yields ten minutes.
  Duration RetireInterval(const std::string& text) const {
    if (text.empty()) return kDefaultRetireInterval;
    auto d = ParseDuration(text);
    std::optional<fq::Error> err;
    if (!d) {
      err = d.error();
    } else if (*d <= Duration::zero()) {
      // The retire task needs a positive period.
      err = Errorf("the interval must be positive");
    }
    if (err) {
      logger().Warn(
          "FQ_CLUSTER_RETIRE_INTERVAL=%s is invalid due to err: %v. Default interval "
          "will be used: %v",
          text, *err, kDefaultRetireInterval);
      return kDefaultRetireInterval;
    }
    logger().Info("retireInterval is set to %v by FQ_CLUSTER_RETIRE_INTERVAL", *d);
    return *d;
  }

  // Under mu_.
  Result<std::pair<ClusterRef, bool>> Assign(const std::string& text) {
    // Distance mode works from clusters_ alone, so it goes on matching after a stop. Parser mode
    // has no parser by then, and the error makes Process stop the line.
    if (distance_) return clustering::ApplyV1(clusters_, text);
    if (!parser_) return Errorf("%s has stopped", Name());
    auto r = parser_->Parse(clusters_, text);
    if (!r) return std::unexpected(r.error());
    return std::pair<ClusterRef, bool>{r->cluster, r->is_new};
  }

  // Under mu_.
  Result<void> RetireFromAlgorithm(const ClusterRef& c) {
    // In distance mode clusters_ is the only state, and Retire already takes the cluster out of
    // that.
    if (distance_ || !parser_) return Ok();
    return parser_->Retire(c);
  }

  // Once stop is cancelled and RunEvery returns, the remaining clusters are dropped whatever their
  // age, so a restart begins with an empty list. The provider gets no RemoveCluster for them;
  // OnStop unregisters the whole source instead if it was registered.
  void Run(const Context& stop, Ticker& ticker) {
    RunEvery(stop, ticker, [this] { Retire(); });
    std::lock_guard lock(mu_);
    if (!distance_ && parser_) parser_->RetireAll(true);
    clusters_.clear();
  }

  void Retire() {
    std::lock_guard lock(mu_);
    const WallTime now = clock().Now();
    const Duration retention = def_.Rule->Retention;
    const size_t before = clusters_.size();
    size_t retired = 0;
    std::vector<ClusterRef> kept;
    kept.reserve(before);
    for (auto& c : clusters_) {
      // The limit itself is kept. With a retention of one hour and a last hit at 12:00, a pass at
      // 13:00 keeps the cluster and the next one, at 13:10 with the default interval, drops it.
      if (now - c->LastAccessTime <= retention) {
        kept.push_back(std::move(c));
        continue;
      }
      ++retired;
      // Errors are gathered and counted, never a reason to keep the cluster: it leaves the list
      // even if the provider or the algorithm failed to remove it.
      multierr::Error errs;
      if (provider_) {
        if (auto r = provider_->RemoveCluster(def_.SourceDef, c->ID); !r) {
          errs.Append(Errorf("failed to remove cluster from cluster_provider, err: %v", r.error()));
        }
      }
      // A running count, not a total: when three of ten clusters expire, the lines say 1 and 9,
      // then 2 and 8, then 3 and 7.
      logger().Debug("Retired cluster count for %s is %d and remaining cluster count is %d", Name(),
                     retired, before - retired);
      if (auto r = RetireFromAlgorithm(c); !r) {
        errs.Append(Errorf("failed to remove cluster from underlying cluster algorithm, err: %v",
                           r.error()));
      }
      if (errs.Len() > 0) {
        // Each failure counts; the last error kept is the pattern's combined one.
        for (size_t i = 0; i + 1 < errs.Len(); ++i) TrackErrSilent(errs.Errors()[i]);
        const fq::Error combined = *errs.ErrorOrNil();
        TrackErrSilent(combined);
        if (logger().TraceOn()) {
          logger().Trace("Failed to remove cluster with pattern %s and id %d, err: %v", c->Pattern,
                         c->ID, combined);
        }
      }
    }
    // Until this assignment clusters_ holds moved-from, empty entries. The lock spans the whole
    // pass, so no line can match against them.
    clusters_ = std::move(kept);
  }

  // Ends the retire task, which drops the algorithm's state and the pattern list.
  void EndRetiring() {
    // A null stop_ means that no task was started or that it has already been joined, so the
    // destructor may call this after OnStop.
    if (!stop_) return;
    stop_();
    stop_ = nullptr;
    task_.Join();
  }

  const RuntimePtr rt_;
  const std::string pipe_name_;
  const std::shared_ptr<ptypes::MetricProvider> provider_;
  model::ClusterDef def_;
  bool distance_ = false;
  bool regex_preprocess_ = false;
  Duration retire_interval_{kDefaultRetireInterval};
  // Atomic because Process reads it outside mu_.
  std::atomic<bool> sample_reporting_{false};
  mutable std::mutex mu_;
  std::shared_ptr<Parser> parser_;
  std::vector<ClusterRef> clusters_;
  CancelFunc stop_;
  Task task_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewClusterer(RuntimePtr rt,
                                                           std::string_view pipe_name,
                                                           ClustererConfig config) {
  return std::make_shared<Clusterer>(std::move(rt), pipe_name, std::move(config));
}

std::vector<std::shared_ptr<model::ClusterData>> GetAllClusters(const ptypes::LogProcessor& p) {
  // A processor of another kind gives an empty list, the same as a clusterer that has no clusters
  // yet.
  if (const auto* c = dynamic_cast<const Clusterer*>(&p)) return c->AllClusters();
  return {};
}

}  // namespace fq::workflow::rules
