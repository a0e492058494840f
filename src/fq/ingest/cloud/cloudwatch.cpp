/*
 * Polls CloudWatch Logs in a set of AWS regions and hands each log event to an ingester. Two tasks
 * do the work, joined by the queue data_: Poll ticks and runs Cycle, which calls QueryRegion for
 * the regions that are due on a worker pool, and Forward takes what QueryRegion queued and passes
 * it to Handle. A queue item is either an event or a cursor mark that follows its events, so a
 * position is saved only after them. Read positions and idle back-off live in each Region, and
 * SetUp must have filled clients_ before a Cycle finds anything to query.
 */
#include "fq/ingest/cloud/cloudwatch.h"

#include <algorithm>
#include <ctime>
#include <tuple>

#include "fq/base/ascii.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/registry.h"
#include "fq/runtime/start_task.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/ec2/client.h"

namespace fq::ingest::cloud {
namespace {

constexpr std::string_view kSourceType = "cloudwatch";
// The read window ends this far behind now, so events of the last minute are left for a later
// pass. NewCloudWatchTailer checks the lookback against it.
constexpr Duration kEndLag = std::chrono::seconds(60);
// Each further idle pass of a region adds one such step to its pause, up to kMaxIdleCycles steps;
// see UpdateIgnoreStatus.
constexpr Duration kIdleStep = std::chrono::seconds(60);
constexpr int kMaxIdleCycles = 10;

// Log event and stream times are compared as Unix milliseconds; anything finer than a millisecond
// is cut off.
int64_t ToMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Drops streams whose last event is older than twice the lookback. The cut-off is worked out at
// each Match, so one filter object stays right for the whole run: with a lookback of 10 minutes, a
// stream last written 19 minutes ago passes and one written 21 minutes ago does not.
class StreamAgeFilter final : public cw::StreamFilter {
 public:
  StreamAgeFilter(Duration lookback, Clock& clock) : lookback_(lookback), clock_(clock) {}
  bool Match(const cw::LogStream& s) const override {
    return s.LastEventTimestamp >= ToMillis(clock_.Now() - 2 * lookback_);
  }
  std::string Name() const override { return Sprintf("age-filter.lookback:%v", lookback_); }

 private:
  Duration lookback_;
  Clock& clock_;
};

class StreamNameFilter final : public cw::StreamFilter {
 public:
  explicit StreamNameFilter(std::shared_ptr<const Regex> re) : re_(std::move(re)) {}
  bool Match(const cw::LogStream& s) const override { return re_->Match(s.LogStreamName); }
  std::string Name() const override { return Sprintf("name-filter.name:%s", re_->Pattern()); }

 private:
  std::shared_ptr<const Regex> re_;
};

class GroupNameFilter final : public cw::GroupFilter {
 public:
  explicit GroupNameFilter(std::shared_ptr<const Regex> re) : re_(std::move(re)) {}
  bool Match(const cw::LogGroup& g) const override { return re_->Match(g.LogGroupName); }
  std::string Name() const override { return Sprintf("name-filter.name:%s", re_->Pattern()); }

 private:
  std::shared_ptr<const Regex> re_;
};

// The store client of one region.
class LibraryClient final : public CloudWatchLogsClient {
 public:
  explicit LibraryClient(std::shared_ptr<cw::Client> c) : c_(std::move(c)) {}
  Result<std::vector<cw::LogGroup>> GetAllGroups(
      const Context& ctx,
      const std::vector<std::shared_ptr<const cw::GroupFilter>>& filters) override {
    return c_->GetAllGroups(ctx, filters);
  }
  Result<std::vector<cw::LogStream>> GetAllStreams(
      const Context& ctx, const std::string& group,
      const std::vector<std::shared_ptr<const cw::StreamFilter>>& filters) override {
    return c_->GetAllStreams(ctx, group, filters);
  }
  Result<std::vector<cw::OutputLogEvent>> GetLogEvents(const Context& ctx,
                                                       cw::GetLogEventsInput& input) override {
    return c_->GetLogEvents(ctx, input);
  }

 private:
  std::shared_ptr<cw::Client> c_;
};

// Builds the limiter of one API. The first setting whose name matches, ignoring case, decides;
// later ones for the same API are not looked at. With no match the bucket refills at one call per
// second and holds `burst` calls.
std::shared_ptr<cw::RateLimiter> Limiter(const std::vector<model::RateLimiter>& settings,
                                         std::string_view api, int burst, Clock& clock) {
  for (const auto& s : settings) {
    if (!ascii::EqualFold(s.APIName, api)) continue;
    // Handled apart because the rate below divides by Every. A Limit under 1 is raised to 1 here,
    // so the unpaced bucket can hold a call.
    if (s.Every <= Duration::zero()) {
      // No pacing: a bucket that refills faster than any caller asks.
      return cw::NewTokenBucket(1e12, static_cast<int>(std::max<int64_t>(s.Limit, 1)), clock);
    }
    // Every is the time one call takes to come back: 200 ms gives 1 / 0.2 = 5 calls per second.
    const double per_second = 1.0 / std::chrono::duration<double>(s.Every).count();
    return cw::NewTokenBucket(per_second, static_cast<int>(s.Limit), clock);
  }
  return cw::NewTokenBucket(1.0, burst, clock);
}

}  // namespace

// What one region keeps from pass to pass. SetUp creates it, and the pool tasks of Cycle work on
// it through a plain pointer, so an entry of clients_ must outlive the cycle that uses it.
struct CloudWatchTailer::Region {
  std::string name;
  std::shared_ptr<CloudWatchLogsClient> client;
  // Guards next_timestamp and ignore_counter. ignore_until is atomic because Cycle reads it
  // without taking this lock.
  std::mutex mu;
  // Keyed by "<group>#<stream>": streams of one name in two groups keep their own times.
  std::map<std::string, int64_t> next_timestamp;
  std::atomic<int64_t> ignore_until{0};  // Unix milliseconds; 0: query
  // Idle passes in a row, from 0 to kMaxIdleCycles.
  int ignore_counter = 0;
  std::vector<std::shared_ptr<const cw::StreamFilter>> stream_filters;
  std::vector<std::shared_ptr<const cw::GroupFilter>> group_filters;
};

// Serves SetUp in two ways: as the fallback when the account's enabled regions cannot be listed,
// and as the candidates that a region pattern picks from.
const std::vector<std::string>& CloudWatchDefaultRegions() {
  static const std::vector<std::string> regions = {
      "us-east-1",      "us-east-2",      "us-west-1",    "us-west-2",      "af-south-1",
      "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ca-central-1", "eu-central-1",
      "eu-north-1",     "eu-south-1",     "eu-west-1",    "eu-west-2",      "eu-west-3",
      "me-south-1",     "sa-east-1",      "ap-northeast-3", "ap-south-1",   "ap-southeast-1",
      "ap-southeast-2"};
  return regions;
}

std::shared_ptr<metrics::R> CloudWatchRuntime::Registry() const {
  return metrics::DefaultRegistry();
}

std::shared_ptr<const CloudWatchRuntime> CloudWatchRuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> rt) {
  return std::make_shared<ingest::FactoryViewAs<CloudWatchRuntime>>(std::move(rt));
}

// One set is built per tailer and given to the client of each region, so all regions draw on the
// same three buckets: the configured rates hold for the tailer as a whole, not per region.
CloudWatchLimiters CloudWatchRateLimiters(const std::vector<model::RateLimiter>& settings,
                                          Clock& clock) {
  return {Limiter(settings, "DescribeLogGroups", 4, clock),
          Limiter(settings, "DescribeLogStreams", 4, clock),
          Limiter(settings, "GetLogEvents", 22, clock)};
}

std::string CloudWatchEventTime(int64_t millis) {
  // Rounds down for times before 1970 too, so the millisecond part stays within 0 to 999. For -1
  // this gives secs = -1000 / 1000 = -1 and ms = -1 + 1000 = 999, printed as
  // 1969-12-31T23:59:59.999Z; plain division would give second 0 and a negative fraction.
  const int64_t secs = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  const int64_t ms = millis - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Several initialisers read members set by earlier ones (runtime_, then logger_, clock_ and
// name_). Members are initialised in the order the class declares them, so that order must keep
// these first. A poll interval or lookback of zero or less is replaced by its default.
CloudWatchTailer::CloudWatchTailer(std::shared_ptr<const CloudWatchRuntime> runtime,
                                   std::shared_ptr<model::Ingester> ingester,
                                   std::shared_ptr<cursor::Provider> cursors,
                                   const model::SourceDef& source,
                                   std::shared_ptr<const Regex> regions,
                                   std::shared_ptr<const Regex> streams,
                                   std::shared_ptr<const Regex> groups, CloudWatchHooks hooks)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      cursors_(std::move(cursors)),
      def_(source),
      region_pattern_(std::move(regions)),
      stream_pattern_(std::move(streams)),
      group_pattern_(std::move(groups)),
      hooks_(std::move(hooks)),
      logger_(runtime_->Logger()),
      clock_(runtime_->GetClock()),
      name_(Sprintf("%s-%s", source.Name(), "tailer")),
      group_name_(source.GroupName()),
      interval_(source.PollInterval > Duration::zero() ? source.PollInterval
                                                      : kCloudWatchDefaultInterval),
      lookback_(source.Lookback > Duration::zero() ? source.Lookback
                                                   : kCloudWatchDefaultLookback),
      limiters_(CloudWatchRateLimiters(source.RateLimiters, clock_)),
      run_(logger_, clock_, name_, runtime_->GetHealthManager(), runtime_->Registry()) {
  const metrics::FixedTagGauges stats(runtime_->GetTag());
  active_clients_ = metrics::BuildGauge(stats, {"active_clients_count"}).Build();
  active_streams_ = metrics::BuildGauge(stats, {"active_streams_count"}).Build();
  if (auto c = metrics::BuildCounter(stats, {"incoming_lines", "count"}).Build()) {
    incoming_lines_ = *c;
  }
  auto errors = file::BuildErrorCounters(stats, clock_);
  errors_ = std::move(errors.count);
  errors_ten_minutes_ = std::move(errors.ten_minutes);
  // A hook given by the caller wins; the defaults here are what reaches AWS. The closure copies
  // the session settings and takes the rest as arguments, so it holds no reference to the tailer.
  if (!hooks_.new_client) {
    std::optional<stores::aws::SessionConfig> base = hooks_.session;
    hooks_.new_client = [base](const std::string& region, const model::SourceDef& def,
                               const CloudWatchLimiters& l)
        -> Result<std::shared_ptr<CloudWatchLogsClient>> {
      stores::aws::Settings s;
      model::S3Endpoint ep;
      ep.Region = region;
      ep.AccessKeyID = def.AWSAccessKeyID;
      ep.SecretAccessKey = def.AWSAccessSecret;
      ep.RoleARN = def.RoleARN;
      ep.ExternalID = def.ExternalID;
      s.Endpoint = ep;
      if (base) s.Base = *base;
      auto c = cw::Client::New(std::move(s), /*auto_create=*/false,
                               {cw::WithDescribeLogGroupsRateLimiter(l.groups),
                                cw::WithDescribeLogStreamsRateLimiter(l.streams),
                                cw::WithGetLogEventsRateLimiter(l.events)});
      if (!c) return c.error();
      return std::shared_ptr<CloudWatchLogsClient>(std::make_shared<LibraryClient>(*c));
    };
  }
  if (!hooks_.enabled_regions) {
    std::optional<stores::aws::SessionConfig> base = hooks_.session;
    hooks_.enabled_regions =
        [base](const model::SourceDef& def) -> Result<std::vector<std::string>> {
      std::vector<stores::aws::ec2::Option> options;
      // Explicit credentials are passed on only when both halves are set; with one missing, the
      // client is built without them.
      if (!def.AWSAccessKeyID.empty() && !def.AWSAccessSecret.empty()) {
        options.push_back(
            stores::aws::ec2::WithAWSCredentials(def.AWSAccessKeyID, def.AWSAccessSecret));
      }
      if (base) options.push_back(stores::aws::ec2::WithSessionConfig(*base));
      // The list is asked for through one fixed region, whichever regions will be polled later.
      auto c = stores::aws::ec2::Client::New("us-west-2", std::move(options));
      if (!c) return Errorf("failed to create describe regions client client, err: %v", c.error());
      auto regions = (*c)->GetEnabledRegions();
      if (!regions) return Errorf("failed to get enabled regions, err: %v", regions.error());
      std::vector<std::string> names;
      for (const auto& r : *regions) names.push_back(r.RegionName);
      return names;
    };
  }
}

// Stop returns at once when the tailer is not running, so destroying one that was never started,
// or was already stopped, is fine.
CloudWatchTailer::~CloudWatchTailer() { (void)Stop(Background()); }

int64_t CloudWatchTailer::NowMillis() const { return ToMillis(clock_.Now()); }

std::vector<std::string> CloudWatchTailer::Regions() const {
  std::shared_lock lock(rw_mu_);
  return regions_;
}

// Rebuilds the region list and the clients from nothing, which also forgets the read positions and
// back-off held in the old Region objects. The exclusive lock is held through the client and
// region calls, so Regions() waits until they are done.
void CloudWatchTailer::SetUp(const Context&) {
  std::unique_lock lock(rw_mu_);
  regions_.clear();
  clients_.clear();
  // With no region or ".*" the account is asked for its enabled regions. Another pattern is
  // matched against the built-in list only, so a region absent from that list is not polled even
  // if the pattern names it.
  if (def_.AWSRegion.empty() || def_.AWSRegion == ".*") {
    auto enabled = hooks_.enabled_regions(def_);
    if (enabled) {
      regions_ = *enabled;
    } else {
      regions_ = CloudWatchDefaultRegions();
      logger_.Warn("Failed to load enabled regions, tailer works with defaultRegions: %v, err: %v",
                   regions_, enabled.error());
    }
  } else {
    for (const auto& r : CloudWatchDefaultRegions()) {
      if (region_pattern_->Match(r)) {
        regions_.push_back(r);
      } else {
        logger_.Trace("Region %s will be ignored because it does not match regex rule %s.", r,
                      region_pattern_->Pattern());
      }
    }
  }
  multierr::Error errs;
  for (const auto& r : regions_) {
    auto client = hooks_.new_client(r, def_, limiters_);
    // One failing region does not hold back the others. Its name stays in regions_, but it gets no
    // entry in clients_ and so is not polled.
    if (!client) {
      errs.Append(Error(Sprintf("failed to create client for region %s, err: %v", r, client.error())));
      continue;
    }
    auto region = std::make_unique<Region>();
    region->name = r;
    region->client = *client;
    region->stream_filters = {std::make_shared<StreamAgeFilter>(lookback_, clock_),
                              std::make_shared<StreamNameFilter>(stream_pattern_)};
    region->group_filters = {std::make_shared<GroupNameFilter>(group_pattern_)};
    clients_.push_back(std::move(region));
  }
  if (auto err = errs.ErrorOrNil()) {
    logger_.Error("Failed to create clients for some regions, err: %v", *err);
  }
}

// Picks where to read a stream from, in this order: the stored cursor, the end of the last window
// read in this run, then now minus the lookback. A stream seen for the first time with a lookback
// of 10 minutes thus starts 10 minutes back.
int64_t CloudWatchTailer::StartTime(Region& region, const std::string& group,
                                    const std::string& stream) {
  if (cursors_) {
    const std::string key = Sprintf("%s#%s#%s", region.name, group, stream);
    // A position of zero or less counts as no cursor and falls through to the in-memory time.
    if (int64_t at = cursors_->GetCursorPosition(key, kSourceType); at > 0) {
      logger_.Trace("Tailer %s, cursor: %d retrieved from cursor provider with key: %s", name_, at,
                    key);
      return at;
    }
  }
  {
    std::lock_guard lock(region.mu);
    if (auto it = region.next_timestamp.find(group + "#" + stream);
        it != region.next_timestamp.end()) {
      return it->second;
    }
  }
  return ToMillis(clock_.Now() - lookback_);
}

// Sets how long Cycle leaves a region alone. With a 30 s interval, the first idle pass pauses it
// for 60 + 30 = 90 s, the second for 150 s and the tenth for 630 s. The eleventh clears counter
// and pause, so the region is queried at the next tick and the pauses then build up again from 90
// s. Data clears both at once.
void CloudWatchTailer::UpdateIgnoreStatus(Region& region, bool got_data) {
  std::lock_guard lock(region.mu);
  if (!got_data && region.ignore_counter < kMaxIdleCycles) {
    ++region.ignore_counter;
    region.ignore_until =
        ToMillis(clock_.Now() + region.ignore_counter * kIdleStep + interval_);
  } else {
    region.ignore_counter = 0;
    region.ignore_until = 0;
  }
}

// Walks groups, then streams, then events, queueing what it finds. Only a failure to list the
// groups ends the pass with an error straight away; failures of one group or stream are gathered
// and the walk goes on. `*groups_out` is the number of groups that had events and is written only
// when the walk reaches its end, so the caller must set it beforehand.
Result<void> CloudWatchTailer::QueryRegion(const Context& ctx, Region& region, size_t* groups_out) {
  auto groups = region.client->GetAllGroups(ctx, region.group_filters);
  if (!groups) {
    // A region whose groups cannot be listed backs off just like an idle one, instead of being
    // asked again at each tick.
    UpdateIgnoreStatus(region, false);
    return Errorf("failed to get log groups for region %s err: %v", region.name, groups.error());
  }
  logger_.Debug("%d num of log groups successfully retrieved for region %s.", groups->size(),
                region.name);
  multierr::Error errs;
  size_t groups_with_events = 0;
  // Traced once the region's streams are read: group, stream and the number of their events.
  std::vector<std::tuple<std::string, std::string, size_t>> retrieved;
  const bool trace = logger_.TraceOn();
  for (const auto& group : *groups) {
    if (ctx.IsDone()) break;
    const std::string& gname = group.LogGroupName;
    auto streams = region.client->GetAllStreams(ctx, gname, region.stream_filters);
    if (!streams) {
      errs.Append(Error(Sprintf("failed to get log streams for region: %s, groupName: %s, err: %v",
                                region.name, gname, streams.error())));
      continue;
    }
    logger_.Debug("%d num of log streams successfully retrieved for region: %s and groupName: %s",
                  streams->size(), region.name, gname);
    if (streams->empty()) {
      logger_.Trace("No streams found for region: %s, groupName: %s", region.name, gname);
      continue;
    }
    // Taken once per group, after its streams are listed, so the streams of a group share one
    // window end.
    const int64_t end = ToMillis(clock_.Now() - kEndLag);
    bool group_had_events = false;
    for (const auto& stream : *streams) {
      if (ctx.IsDone()) break;
      const std::string& sname = stream.LogStreamName;
      const int64_t start = StartTime(region, gname, sname);
      if (start > end) {
        logger_.Warn(
            "Unexpected case for start time %dms is bigger than end time %dms, region: %s, "
            "group: %s, stream: %s.",
            start, end, region.name, def_.LogGroup, sname);
        break;
      }
      cw::GetLogEventsInput input;
      input.StartTime = start;
      input.EndTime = end;
      input.LogGroupName = gname;
      input.LogStreamName = sname;
      input.Limit = def_.ResultLimit;
      auto events = region.client->GetLogEvents(ctx, input);
      if (!events) {
        errs.Append(Error(Sprintf("failed get log events region: %s groupName: %s streamName: %s err: %v",
                                  region.name, gname, sname, events.error())));
        continue;
      }
      logger_.Debug(
          "%d num of log events successfully retrieved for region: %s, groupName: %s and "
          "streamName: %s",
          events->size(), region.name, gname, sname);
      {
        // Moves on even when the window was empty, since it has been read. A failed read has left
        // the loop body above, so its window is read again next time, with a later end. CloudWatch
        // includes the start time and excludes the end time, so using this end as the next start
        // makes the windows meet without overlap.
        std::lock_guard lock(region.mu);
        region.next_timestamp[gname + "#" + sname] = end;
      }
      // An empty read queues no cursor mark either. The stored cursor stays at the last window
      // that had events, and StartTime, which prefers it, opens the next window from there.
      if (events->empty()) continue;
      group_had_events = true;
      logger_.Debug("%d number of events found in stream %s for groupName %s in region %s.",
                    events->size(), sname, gname, region.name);
      incoming_lines_->Add(static_cast<double>(events->size()));
      const bool prepend = def_.PrependTimestamp.value_or(false);
      // Must come before the events are moved into the queue. An event at 1500 with the text "up"
      // becomes "1970-01-01T00:00:01.500Z", a tab, then "up".
      if (prepend) {
        for (auto& e : *events) {
          e.Message = Sprintf("%s\t%s", CloudWatchEventTime(e.Timestamp), e.Message);
        }
      }
      if (trace) {
        logger_.Trace(
            "Log events retrieved for region: %s, group: %s, stream: %s, events size: %d, "
            "params: %+v",
            region.name, def_.LogGroup, def_.LogStream, events->size(), input);
        // Keeps the count rather than the events, which are moved away just below.
        retrieved.emplace_back(gname, sname, events->size());
      }
      for (auto& e : *events) {
        // A failed Send ends the whole pass: no cursor mark is queued for this stream, so its
        // stored position does not move past events that were not handed over, and the region's
        // back-off stays as it was.
        if (!data_.Send(ctx, Item{std::move(e), "", 0})) return errs.AsResult();
      }
      // The cursor moves once the forward task has ingested the events before it.
      if (cursors_) {
        Item mark;
        // Must have the same form as the key StartTime looks up, or the saved position would not
        // be found again. The position is the end of the window, not the time of the last event.
        mark.cursor_key = Sprintf("%s#%s#%s", region.name, gname, sname);
        mark.position = end;
        if (!data_.Send(ctx, std::move(mark))) return errs.AsResult();
      }
    }
    if (group_had_events) ++groups_with_events;
  }
  for (const auto& [gname, sname, n] : retrieved) {
    logger_.Trace("Log events retrieved for region: %s, group: %s, stream: %s, events size: %d",
                  region.name, gname, sname, n);
  }
  *groups_out = groups_with_events;
  // Only events count as data here: a region where each stream read failed backs off like an empty
  // one.
  UpdateIgnoreStatus(region, groups_with_events > 0);
  return errs.AsResult();
}

// One pass over the regions: queues a QueryRegion for each one that is not pausing, waits for
// them, then updates the gauges and reports the errors as one.
void CloudWatchTailer::Cycle(const Context& ctx) {
  std::vector<Region*> clients;
  {
    // The lock covers only the copying of the pointers, so Regions() is not held up while the
    // queries run.
    std::shared_lock lock(rw_mu_);
    for (auto& c : clients_) clients.push_back(c.get());
  }
  std::mutex errs_mu;
  multierr::Error errs;
  std::atomic<int64_t> streams{0};
  int64_t queried = 0;
  // At most one worker per region, up to the limit, with queue room for every region. With no
  // regions there is no pool, and the loop below, which would use it, has nothing to run.
  const int workers = static_cast<int>(std::min<size_t>(clients.size(), kCloudWatchMaxRegionTasks));
  auto pool = workers > 0 ? workerpool::Pool::NewBoundedQueuePool(workers, clients.size(), name_) : nullptr;
  for (Region* region : clients) {
    {
      // Cleared first and set again only if the region is queried, so Health shows the regions of
      // the latest cycle and not those that are pausing.
      std::lock_guard lock(mu_);
      active_regions_[region->name] = false;
    }
    const int64_t until = region->ignore_until.load();
    // A region is due as soon as its pause time is reached, and 0 means it has none.
    if (until != 0 && until > NowMillis()) {
      logger_.Debug(
          "Query will not be done for region %s until %v, because no data received for previous "
          "calls.",
          region->name, CloudWatchEventTime(until));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      active_regions_[region->name] = true;
    }
    ++queried;
    pool->Execute([&, region] {
      size_t groups = 0;
      auto result = QueryRegion(ctx, *region, &groups);
      if (!result) {
        // Tasks of several regions can fail at the same time, and they share this one error list.
        std::lock_guard lock(errs_mu);
        errs.Append(result.error());
      }
      if (groups > 0) {
        logger_.Debug("%d number of records will be processed for region %s", groups,
                      region->name);
        streams.store(static_cast<int64_t>(groups));
      } else {
        logger_.Trace("No data found in region %s", region->name);
      }
    });
  }
  // The tasks hold references to locals of this function (errs, errs_mu, streams), so they have to
  // be finished before these are read below and before the function returns.
  if (pool) pool->Shutdown();
  active_clients_->Set(static_cast<double>(queried));
  active_streams_->Set(static_cast<double>(streams.load()));
  // Failures during shutdown are dropped, as cancelling the context can itself cause them.
  // Otherwise all errors of a cycle are joined and counted as one.
  if (auto err = errs.ErrorOrNil(); err && !ctx.IsDone()) TrackError(*err);
}

// Logs the error, counts it and keeps its text for Health. A later cycle without errors does not
// clear that text.
void CloudWatchTailer::TrackError(const Error& err) {
  logger_.Error("%v", err);
  std::lock_guard lock(mu_);
  last_err_ = err.message();
  errors_->Add(1);
  errors_ten_minutes_->Add(1);
}

// Takes one queue item. Without an event it is a cursor mark, whose position is saved; otherwise
// the event becomes a message for the ingester. `draining` changes only the trace text.
void CloudWatchTailer::Handle(Item item, bool draining) {
  if (!item.event) {
    if (cursors_) {
      cursors_->SetCursorPosition(item.cursor_key, kSourceType, item.position);
      logger_.Trace("Tailer %s, cursor: %d persisted to cursor provider with key: %s", name_,
                    item.position, item.cursor_key);
    }
    return;
  }
  model::Message msg;
  // Messages of all regions, groups and streams carry the source's group name as ID; the stream
  // they came from is not passed on.
  msg.ID = group_name_;
  // Milliseconds to nanoseconds: 1500 becomes 1,500,000,000.
  msg.Timestamp = item.event->Timestamp * 1'000'000;
  msg.Data.assign(item.event->Message.begin(), item.event->Message.end());
  if (draining) {
    logger_.Trace("Ingesting message in drain process before stop tailer with src id: %q", msg.ID);
  } else {
    logger_.Trace("Ingesting message with src id: %q", msg.ID);
  }
  ingester_->Ingest(msg);
}

// Sets up clients here and not in Start, so Start does not wait for AWS. SetUp runs once, before
// the loop, which keeps the Region pointers used by Cycle valid and fixes the region list for the
// run. The first query comes with the first tick, not at once.
void CloudWatchTailer::Poll(const Context& ctx) {
  SetUp(ctx);
  logger_.Debug("%s polls every %v", name_, interval_);
  auto ticker = clock_.NewTicker(interval_);
  if (!ticker) {
    logger_.Error("%s cannot tick: %v", name_, ticker.error());
    return;
  }
  while (true) {
    if (!(*ticker)->C().Receive(ctx)) break;
    Cycle(ctx);
  }
  (*ticker)->Stop();
  logger_.Trace("%s received stopPoll signal", name_);
  // The task's end is what Stop waits for.
  logger_.Trace("%s sent signal to pollStopped", name_);
}

// Handles items until the context ends, then empties the queue without waiting, so events already
// read are still ingested and their cursors saved. An item sent after the queue is found empty
// would stay behind, so Poll has to finish before this task does.
void CloudWatchTailer::Forward(const Context& ctx) {
  while (true) {
    auto item = data_.Receive(ctx);
    if (!item) break;
    Handle(std::move(*item), false);
  }
  logger_.Trace("%s received stopForward signal", name_);
  while (auto item = data_.TryReceive()) Handle(std::move(*item), true);
  logger_.Trace("%s sent signal to forwardStopped", name_);
}

Result<void> CloudWatchTailer::Start(const Context&) {
  // Keeps Start and Stop apart, so a Stop cannot slip in between the change of running_ and the
  // launch of the tasks. A second Start finds running_ already true and returns Ok without
  // starting anything.
  std::lock_guard lock(life_mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  // shared_from_this needs the tailer to be owned by a shared_ptr, as NewCloudWatchTailer creates
  // it; on any other object it throws.
  run_.Start([this](const Context& ctx) { Poll(ctx); },
             [this](const Context& ctx) { Forward(ctx); }, shared_from_this(), Statistics());
  logger_.Info("%s started", name_);
  return Ok();
}

Result<void> CloudWatchTailer::Stop(const Context& deadline) {
  std::lock_guard lock(life_mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  run_.Stop(*ingester_, deadline);
  // Comes after the tasks are stopped, because they still add to these counters while they run and
  // drain.
  for (const auto& c : {incoming_lines_, errors_, errors_ten_minutes_}) c->Stop();
  logger_.Info("%s stopped", name_);
  return Ok();
}

std::vector<std::shared_ptr<metrics::Registerable>> CloudWatchTailer::Statistics() const {
  return {incoming_lines_, errors_, errors_ten_minutes_, active_clients_, active_streams_};
}

fq::Health CloudWatchTailer::Health() {
  // "ok" while running; failures show in "last_error" and the error counters.
  fq::Health h = LifecycleHealth("tailer", running_.load());
  // Guards last_err_ and active_regions_, which the polling side writes while Health may be called
  // from another thread.
  std::lock_guard lock(mu_);
  std::vector<std::string> active;
  for (const auto& [r, on] : active_regions_) {
    if (on) active.push_back(r);
  }
  h.Metrics.Set("last_error", Value(last_err_.empty() ? std::string("<nil>") : last_err_));
  for (const auto& c : {incoming_lines_, errors_, errors_ten_minutes_}) {
    h.Metrics.Set(c->Label(), Value(c->Get()));
  }
  for (const auto& g : {active_clients_, active_streams_}) h.Metrics.Set(g->Label(), Value(g->Get()));
  h.Metrics.Set("active_regions", Value(Sprintf("%v", active)));
  return h;
}

// Compiles the patterns first, so a bad one is returned as an error before a tailer exists. A
// missing region or stream pattern matches everything; the group pattern gets no such default.
Result<std::shared_ptr<CloudWatchTailer>> NewCloudWatchTailer(
    std::shared_ptr<const CloudWatchRuntime> runtime, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<cursor::Provider> cursors, const model::SourceDef& source,
    CloudWatchHooks hooks) {
  auto regions = Regex::Compile(source.AWSRegion.empty() ? ".*" : source.AWSRegion);
  if (!regions) return regions.error();
  auto streams = Regex::Compile(source.LogStream.empty() ? ".*" : source.LogStream);
  if (!streams) return streams.error();
  auto groups = Regex::Compile(source.LogGroup);
  if (!groups) return groups.error();
  // With a lookback of 30 s, a new stream would start at now - 30 s while the window ends at now -
  // 60 s. Zero or less passes this check because the constructor replaces it with the default.
  if (source.Lookback > Duration::zero() && source.Lookback < kEndLag) {
    // The read window ends a minute before now: a shorter lookback never opens it.
    return Errorf("lookback %v is under one minute", source.Lookback);
  }
  return std::make_shared<CloudWatchTailer>(std::move(runtime), std::move(ingester),
                                            std::move(cursors), source, *regions, *streams,
                                            *groups, std::move(hooks));
}

}  // namespace fq::ingest::cloud
