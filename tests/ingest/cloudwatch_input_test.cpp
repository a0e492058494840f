// The CloudWatch Logs input on a scripted region client and the fake clock: region selection,
// stream filters, read windows from cursor, memory and lookback, cursors written only after
// ingest, the idle-region backoff, timestamps, the drain at stop and construction errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "fq/ingest/cloud/cloudwatch.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/metrics/registry.h"
#include "ingest/net_fakes.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::ingest::cloud {
namespace cloudwatch_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-03-05T07:08:09.123Z
const WallTime kStart = WallTime(std::chrono::milliseconds(1709622489123));

// Log events, request windows and cursors are all compared in whole milliseconds since the epoch,
// so test times pass through here.
int64_t Ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The runtime handed to the tailer. Logger and clock are mutable because the const getters have to
// return them as changeable references.
class View final : public CloudWatchRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "tag"; }
  runtime::Logger& Logger() const override { return log; }
  Clock& GetClock() const override { return clock; }
  std::shared_ptr<metrics::R> Registry() const override { return registry; }

  // Trace is on for every test, since one of them checks lines that are written at that level
  // only.
  mutable test::CaptureLogger log{{.trace = true}};
  mutable FakeClock clock{kStart};
  // Built from the logger and the clock, so it has to stay declared after both.
  std::shared_ptr<metrics::R> registry = metrics::NewRegistry("cloudwatch", *log.logger, clock);
};

// Groups of streams of events; applies the filters as the store client does and records
// every events request.
class Scripted final : public CloudWatchLogsClient {
 public:
  struct Stream {
    // What the stream filters look at. It is set apart from the events, so a stream can look
    // recent and still return nothing.
    int64_t last_event = 0;
    std::vector<cw::OutputLogEvent> events;  // handed out once
  };
  Result<std::vector<cw::LogGroup>> GetAllGroups(
      const Context&, const std::vector<std::shared_ptr<const cw::GroupFilter>>& filters) override {
    // The tailer's own tasks call the client once it is started, so each call and each look at the
    // records from a test takes this lock.
    std::lock_guard lock(mu);
    ++group_calls;
    if (fail_groups) return Errorf("denied");
    std::vector<cw::LogGroup> out;
    // The map yields groups, and below also streams, in name order. Tests that index into the
    // recorded requests rely on it: "/app/api" is read before "/app/web".
    for (const auto& [name, streams] : groups) {
      cw::LogGroup g;
      g.LogGroupName = name;
      bool ok = true;
      // A group has to pass every filter; with no filter all groups pass.
      for (const auto& f : filters) ok = ok && f->Match(g);
      if (ok) out.push_back(g);
    }
    return out;
  }
  Result<std::vector<cw::LogStream>> GetAllStreams(
      const Context&, const std::string& group,
      const std::vector<std::shared_ptr<const cw::StreamFilter>>& filters) override {
    std::lock_guard lock(mu);
    std::vector<cw::LogStream> out;
    for (const auto& [name, s] : groups[group]) {
      cw::LogStream ls;
      ls.LogStreamName = name;
      ls.LastEventTimestamp = s.last_event;
      bool ok = true;
      for (const auto& f : filters) ok = ok && f->Match(ls);
      if (ok) out.push_back(ls);
    }
    return out;
  }
  Result<std::vector<cw::OutputLogEvent>> GetLogEvents(const Context&,
                                                       cw::GetLogEventsInput& in) override {
    std::lock_guard lock(mu);
    // Recorded before the scripted failure is looked up, so a failed fetch takes a place in the
    // list too. Tests count on that when they index the requests of a second cycle.
    requests.push_back(in);
    cv.notify_all();
    auto& s = groups[in.LogGroupName][in.LogStreamName];
    // Returning before the events are moved out leaves them in place for the next try.
    if (fail_events.contains(in.LogGroupName + "/" + in.LogStreamName)) return Errorf("throttled");
    auto out = std::move(s.events);
    // A moved-from vector is valid but its content is unspecified; clearing makes sure that a
    // second fetch finds nothing.
    s.events.clear();
    return out;
  }

  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu);
    // Waits up to 20 seconds of real time, not of the fake clock, for requests made by the
    // tailer's tasks.
    return cv.wait_for(lock, seconds(20), [&] { return requests.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::map<std::string, Stream>> groups;
  std::vector<cw::GetLogEventsInput> requests;
  // Entries have the form "group/stream"; while one is present, every fetch of that stream fails.
  std::set<std::string> fail_events;
  bool fail_groups = false;
  int group_calls = 0;
};

class CloudWatchTest : public ::testing::Test {
 protected:
  model::SourceDef Source() {
    model::SourceDef s;
    s.Type = "cloudwatch";
    s.Tag = "cw";
    s.AWSRegion = "us-east-1";
    return s;
  }
  // Builds a tailer whose hooks replace the region client and the region lookup. The hooks keep
  // pointers to the fixture and to made, so both must outlive the tailer. When construction fails,
  // the failure is recorded and null is returned.
  std::shared_ptr<CloudWatchTailer> Make(const model::SourceDef& s,
                                         std::shared_ptr<cursor::Provider> cursors = nullptr,
                                         std::vector<std::string>* made = nullptr) {
    CloudWatchHooks hooks;
    hooks.new_client = [this, made](const std::string& region, const model::SourceDef&,
                                    const CloudWatchLimiters&)
        -> Result<std::shared_ptr<CloudWatchLogsClient>> {
      // Noted before the failure below, so made lists every region a client was asked for and not
      // just those that got one.
      if (made != nullptr) made->push_back(region);
      if (region == "eu-west-1") return Errorf("no client here");
      return std::shared_ptr<CloudWatchLogsClient>(client);
    };
    hooks.enabled_regions = [this](const model::SourceDef&) -> Result<std::vector<std::string>> {
      if (enabled_fail) return Errorf("failed to get enabled regions, err: denied");
      return std::vector<std::string>{"us-east-1", "ap-south-2"};
    };
    auto t = NewCloudWatchTailer(view, ingester, std::move(cursors), s, std::move(hooks));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  static cw::OutputLogEvent Event(int64_t ts, std::string text) {
    cw::OutputLogEvent e;
    e.Timestamp = ts;
    e.Message = std::move(text);
    return e;
  }
  // Starts the tailer and lets its first cycle run.
  void StartAndTick(CloudWatchTailer& t) {
    ASSERT_TRUE(t.Start(Background()));
    // The poll timer has to be armed before the clock moves. If it were armed after the advance,
    // it would wait for another interval and the first cycle would not run.
    ASSERT_TRUE(view->clock.WaitForArmed(1));
    view->clock.Advance(seconds(60));
  }

  std::shared_ptr<View> view = std::make_shared<View>();
  std::shared_ptr<testing::MessageIngester> ingester =
      std::make_shared<testing::MessageIngester>();
  std::shared_ptr<Scripted> client = std::make_shared<Scripted>();
  bool enabled_fail = false;
};

TEST_F(CloudWatchTest, RegionSelection) {
  struct Case {
    const char* pattern;
    bool enabled_fail;
    size_t count;
    std::vector<std::string> first;
  };
  // An empty pattern and ".*" take the enabled regions as they are, or the defaults when the
  // lookup fails. Other patterns select from the defaults: "us-.*" finds four regions although
  // only one of them is enabled, and "ap-south-2" finds none although it is enabled.
  const Case cases[] = {
      {"", false, 2, {"us-east-1", "ap-south-2"}},
      {".*", false, 2, {"us-east-1", "ap-south-2"}},
      {"", true, 21, {"us-east-1", "us-east-2"}},
      {"us-.*", false, 4, {"us-east-1", "us-east-2", "us-west-1", "us-west-2"}},
      {"ap-south-2", false, 0, {}},
      {"^eu-west-[12]$", false, 2, {"eu-west-1", "eu-west-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A fresh view per case, because the log checks below would otherwise find lines of an earlier
    // case.
    view = std::make_shared<View>();
    enabled_fail = c.enabled_fail;
    auto s = Source();
    s.AWSRegion = c.pattern;
    std::vector<std::string> made;
    auto t = Make(s, nullptr, &made);
    t->SetUp(Background());
    // This is the selection and not the list of working clients: eu-west-1 appears in it even
    // though its client cannot be made.
    auto regions = t->Regions();
    EXPECT_EQ(regions.size(), c.count);
    // Only the leading regions are compared. The minimum keeps resize from growing a shorter list
    // with empty names.
    regions.resize(std::min(regions.size(), c.first.size()));
    EXPECT_EQ(regions, c.first);
    EXPECT_EQ(made.size(), c.count);
    EXPECT_EQ(view->log.Has("Failed to load enabled regions, tailer works with defaultRegions: "
                            "[us-east-1 us-east-2"),
              c.enabled_fail);
    // A region whose client failed is left out, with one error line.
    EXPECT_EQ(view->log.Has("Failed to create clients for some regions, err: 1 errors occurred"),
              c.count == 21 || std::string(c.pattern).starts_with("^eu"));
  }
}

TEST_F(CloudWatchTest, WindowsCursorsAndFilters) {
  test::TempDir dir("cw");
  std::shared_ptr<runtime::Logger> plog(runtime::NewDefaultLogger());
  auto cursors = cursor::NewProvider(dir.path().string(), "cursor.json", seconds(10), plog);
  ASSERT_TRUE(cursors);
  const int64_t fresh = Ms(kStart) - 1000;
  client->groups["/app/web"]["myapp-1"] = {fresh, {Event(Ms(kStart) - 5000, "one"), Event(0, "two")}};
  client->groups["/app/web"]["other"] = {fresh, {Event(1, "not selected")}};
  // Three hours is outside the one-hour lookback, so this stream is dropped for its last event
  // although its name matches.
  client->groups["/app/web"]["app-old"] = {Ms(kStart - std::chrono::hours(3)), {Event(1, "too old")}};
  client->groups["/app/api"]["myapp-1"] = {fresh, {Event(Ms(kStart), "api")}};
  (*cursors)->SetCursorPosition("us-east-1#/app/api#myapp-1", "cloudwatch", Ms(kStart) - 7000);

  auto s = Source();
  // The expression may match anywhere in the name, so it selects "myapp-1" and "app-old" but not
  // "other".
  s.LogStream = "app";
  s.PrependTimestamp = true;
  s.ResultLimit = 500;
  auto t = Make(s, *cursors);
  StartAndTick(*t);
  ASSERT_TRUE(ingester->Wait(3));
  const auto messages = ingester->Messages();
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.emplace_back(m.Data.begin(), m.Data.end());
  EXPECT_THAT(texts, ElementsAre("2024-03-05T07:08:09.123Z\tapi",
                                 "2024-03-05T07:08:04.123Z\tone",
                                 "1970-01-01T00:00:00.000Z\ttwo"));
  EXPECT_EQ(messages[0].ID, s.GroupName());
  // Event times come in milliseconds, messages carry nanoseconds.
  EXPECT_EQ(messages[1].Timestamp, (Ms(kStart) - 5000) * 1'000'000);
  EXPECT_EQ(messages[2].Timestamp, 0);

  // The cycle ran 60 seconds after kStart and its window ends one minute before that, so at kStart
  // itself. For the api stream this gives kStart - 7s to kStart.
  const int64_t now = Ms(kStart + seconds(60));
  {
    // The lock is limited to this block: the next cycle needs it inside the client and could not
    // run while the test held it.
    std::lock_guard lock(client->mu);
    ASSERT_EQ(client->requests.size(), 2u) << "other and app-old are not queried";
    // The cursor gives the start of the api stream; lookback that of the web stream.
    EXPECT_EQ(client->requests[0].LogGroupName, "/app/api");
    EXPECT_EQ(client->requests[0].StartTime, Ms(kStart) - 7000);
    EXPECT_EQ(client->requests[0].EndTime, now - 60'000);
    EXPECT_EQ(client->requests[0].Limit, 500);
    EXPECT_EQ(client->requests[1].LogGroupName, "/app/web");
    EXPECT_EQ(client->requests[1].StartTime, now - 3'600'000);
  }
  // The next cycle starts where the last one ended.
  ASSERT_TRUE(view->clock.WaitForArmed(1));
  view->clock.Advance(seconds(60));
  ASSERT_TRUE(client->WaitRequests(4));
  ASSERT_TRUE(t->Stop(Background()));
  // Both cursors moved to the end of the window in which their events came.
  for (const char* key : {"us-east-1#/app/api#myapp-1", "us-east-1#/app/web#myapp-1"}) {
    // The second cycle found no events, as each stream hands them out once, so it did not move the
    // cursors on to its own window end, which lies a minute later.
    EXPECT_EQ((*cursors)->GetCursorPosition(key, "cloudwatch"), now - 60'000) << key;
  }
  std::lock_guard lock(client->mu);
  ASSERT_GE(client->requests.size(), 4u);
  // The remembered end of the last window now takes precedence over both the stored cursor and the
  // lookback.
  EXPECT_EQ(client->requests[2].StartTime, now - 60'000);
  EXPECT_EQ(client->requests[3].StartTime, now - 60'000);
}

TEST_F(CloudWatchTest, StreamsOfOneNameInTwoGroupsKeepTheirOwnStart) {
  const int64_t fresh = Ms(kStart);
  client->groups["a"]["s"] = {fresh, {Event(1, "a")}};
  client->groups["b"]["s"] = {fresh, {}};
  // b's first fetch fails: its next start stays unset while a's moves on.
  client->fail_events = {"b/s"};
  auto t = Make(Source());
  // SetUp and Cycle are called directly, without Start, so each cycle runs exactly when the test
  // says and no tick is needed.
  t->SetUp(Background());
  t->Cycle(Background());
  view->clock.Advance(minutes(5));
  client->fail_events.clear();
  t->Cycle(Background());
  std::lock_guard lock(client->mu);
  ASSERT_EQ(client->requests.size(), 4u);
  EXPECT_EQ(client->requests[2].LogGroupName, "a");
  // Each cycle reads a and then b, so entries 2 and 3 belong to the second one. Were the next
  // start kept by stream name alone, b would begin at a's window end here and skip the rest of its
  // hour.
  EXPECT_EQ(client->requests[2].StartTime, Ms(kStart) - 60'000);
  EXPECT_EQ(client->requests[3].LogGroupName, "b");
  EXPECT_EQ(client->requests[3].StartTime, Ms(kStart + minutes(5)) - 3'600'000);
}

// With trace on, each stream that returned events is named with its request as it is read and
// once more when its region is done; each task names its end.
TEST_F(CloudWatchTest, TraceLinesNameTheRetrievedStreamsAndTheTasksEnds) {
  client->groups["g"]["s"] = {Ms(kStart), {Event(1, "a"), Event(2, "b")}};
  client->groups["g"]["quiet"] = {Ms(kStart), {}};
  auto source = Source();
  source.LogStream = "s|quiet";
  auto t = Make(source);
  t->SetUp(Background());
  t->Cycle(Background());
  const int64_t end = Ms(kStart) - 60'000;
  const int64_t start = Ms(kStart) - 3'600'000;
  std::vector<std::string> retrieved;
  for (const auto& m : view->log.Messages()) {
    if (m.starts_with("Log events retrieved")) retrieved.push_back(m);
  }
  // The first line shows the source's own settings, an empty group and the expression "s|quiet";
  // the names actually read stand in its params. The second line gives the real group and stream.
  // The stream "quiet" was read as well but returned nothing, so it has no line.
  EXPECT_THAT(retrieved,
              ElementsAre(Sprintf("Log events retrieved for region: us-east-1, group: , stream: "
                                  "s|quiet, events size: 2, params: {EndTime:%d Limit:<nil> "
                                  "LogGroupName:g LogStreamName:s NextToken:<nil> "
                                  "StartFromHead:<nil> StartTime:%d}",
                                  end, start),
                          "Log events retrieved for region: us-east-1, group: g, stream: s, "
                          "events size: 2"));
  // The end-of-task lines need running tasks, which the direct calls above did not start.
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_TRUE(view->log.Has(t->Name() + " sent signal to pollStopped"));
  EXPECT_TRUE(view->log.Has(t->Name() + " sent signal to forwardStopped"));
}

TEST_F(CloudWatchTest, FailedEventsKeepTheWindowAndCountOnce) {
  client->groups["g"]["s1"] = {Ms(kStart), {}};
  client->groups["g"]["s2"] = {Ms(kStart), {}};
  client->fail_events = {"g/s1", "g/s2"};
  auto t = Make(Source());
  t->SetUp(Background());
  t->Cycle(Background());
  view->clock.Advance(minutes(2));
  client->fail_events.clear();
  client->groups["g"]["s1"].events = {Event(1, "x")};  // the group must have data not to rest
  t->Cycle(Background());
  std::lock_guard lock(client->mu);
  ASSERT_GE(client->requests.size(), 4u);
  // Had the failed cycle moved the window on, this start would be kStart - 60s. Instead the full
  // hour is counted back from the new time.
  EXPECT_EQ(client->requests[2].StartTime, Ms(kStart + minutes(2)) - 3'600'000)
      << "a failed fetch records no next start";
  auto h = t->Health();
  // Two streams failed, but a region's pass counts as a single error; the message checked below
  // names s1.
  EXPECT_EQ(h.Metrics.Find("error.count")->WidenFloat(), 1.0);
  EXPECT_THAT(std::string(*h.Metrics.Find("last_error")->AsText()),
              HasSubstr("failed get log events region: us-east-1 groupName: g streamName: s1 err: throttled"));
}

TEST_F(CloudWatchTest, IdleRegionBacksOffThenClears) {
  auto s = Source();
  s.PollInterval = seconds(60);
  auto t = Make(s);
  t->SetUp(Background());
  // Each pass: advance to the next tick and run a cycle; count the queries.
  std::vector<int> queried_at;
  // With the first query at tick 1 and the gaps below adding up to 66, the twelfth query falls on
  // tick 67, well within 120.
  for (int tick = 1; tick <= 120; ++tick) {
    view->clock.Advance(seconds(60));
    // A resting region is not even asked for its groups, so a rising group count marks the ticks
    // at which it was queried.
    const int before = client->group_calls;
    t->Cycle(Background());
    if (client->group_calls > before) queried_at.push_back(tick);
  }
  // After k idle queries the region rests k minutes plus one interval; the eleventh clears it.
  ASSERT_GE(queried_at.size(), 12u);
  std::vector<int> gaps;
  for (size_t i = 1; i < 12; ++i) gaps.push_back(queried_at[i] - queried_at[i - 1]);
  // After the first idle query the region rests one minute plus an interval, a gap of 2 ticks;
  // after the tenth the gap is 11. The eleventh query resets the count, so the next one follows a
  // single tick later.
  EXPECT_THAT(gaps, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1));
  EXPECT_TRUE(view->log.Has("because no data received for previous calls."));
  EXPECT_EQ(t->Health().Metrics.Find("active_clients_count")->WidenFloat(), 0.0);
}

TEST_F(CloudWatchTest, StopDrainsWhatIsQueued) {
  std::vector<cw::OutputLogEvent> many;
  for (int i = 0; i < 300; ++i) many.push_back(Event(i, Sprintf("e%d", i)));
  client->groups["g"]["s"] = {Ms(kStart), many};
  auto t = Make(Source());
  // A cycle queues every event; the tailer is started and stopped at once.
  t->SetUp(Background());
  // Nothing forwards yet, so the queue has to take all 300 events without blocking this call.
  t->Cycle(Background());
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(t->Stop(Background()));
  // Checked without waiting: Stop may return only after every queued event has been handed to the
  // ingester.
  EXPECT_EQ(ingester->Messages().size(), 300u);
  EXPECT_TRUE(view->log.Has(t->Name() + " stopped"));
}

// The input's statistics are instruments of the registry while it runs: a cycle's lines, its
// failure and its regions and streams show there and in its health, under the agent's source.
TEST_F(CloudWatchTest, StatisticsLiveInTheRegistryWhileRunning) {
  client->groups["g"]["s"] = {Ms(kStart), {Event(1, "a"), Event(2, "b")}};
  client->groups["g"]["broken"] = {Ms(kStart), {}};
  client->fail_events = {"g/broken"};
  auto t = Make(Source());
  EXPECT_TRUE(view->registry->Values().empty()) << "nothing before Start";
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(view->clock.WaitForArmed(1));  // regions set up, waiting for the first tick
  // Run by hand while the tailer's own timer is still waiting, so the figures below come from
  // exactly one cycle.
  t->Cycle(Background());
  // The lines are counted on the forwarding side, in another task, so they have to arrive before
  // the values are compared.
  ASSERT_TRUE(ingester->Wait(2));
  // Two events make two lines and the broken stream makes one error. Of the two streams only the
  // one that could be read counts as active.
  const std::map<std::string, double> want{{"incoming_lines.count", 2},
                                           {"error.count", 1},
                                           {"error.count.ten_minutes", 1},
                                           {"active_clients_count", 1},
                                           {"active_streams_count", 1}};
  // Comparing the whole map also proves that no further instrument is registered.
  EXPECT_EQ(view->registry->Values(), want);
  auto h = t->Health();
  for (const auto& [label, value] : want) {
    // Asserted because the next line dereferences the result.
    ASSERT_NE(h.Metrics.Find(label), nullptr) << label;
    EXPECT_EQ(h.Metrics.Find(label)->WidenFloat(), value) << label;
  }
  auto snapshot = view->registry->Snapshot();
  ASSERT_EQ(snapshot->Groups.size(), want.size());
  for (const auto& g : snapshot->Groups) {
    const auto& a = *g->Attributes;
    SCOPED_TRACE(a.Name);
    EXPECT_TRUE(want.contains(a.Name));
    EXPECT_EQ(a.SourceType, "agent");
    // The source starts with the tag the view returns. The two active_ values are filed under
    // systat, the counters under stat.
    EXPECT_THAT(a.Source, ::testing::StartsWith(a.Name.starts_with("active_") ? "tag|systat|"
                                                                              : "tag|stat|"));
  }
  // The ten-minute count forgets the failure once it is ten minutes old.
  {
    std::lock_guard lock(client->mu);
    client->fail_events.clear();  // the cycles the ticks run meanwhile fail no more
  }
  // Eleven minutes put the failure outside the ten-minute count while the overall count keeps it.
  // The failures had to be cleared first, because this advance also lets the tailer's own cycles
  // run.
  view->clock.Advance(minutes(11));
  EXPECT_EQ(view->registry->Values().at("error.count.ten_minutes"), 0);
  EXPECT_EQ(view->registry->Values().at("error.count"), 1);
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_TRUE(view->registry->Values().empty()) << "Stop takes them out";
}

TEST(CloudWatchConstruction, RefusesBadSettings) {
  struct Case {
    const char* name;
    // Spoils one setting of an otherwise plain source, so the error can come only from that
    // setting.
    std::function<void(model::SourceDef&)> edit;
    const char* error;
  };
  // The expressions fail for different reasons: an unclosed group, an unclosed class and a
  // repetition with nothing before it.
  const Case cases[] = {
      {"region", [](model::SourceDef& s) { s.AWSRegion = "us-("; }, "error parsing regexp"},
      {"stream", [](model::SourceDef& s) { s.LogStream = "[a"; }, "error parsing regexp"},
      {"group", [](model::SourceDef& s) { s.LogGroup = "*a"; }, "error parsing regexp"},
      {"lookback", [](model::SourceDef& s) { s.Lookback = seconds(30); }, "lookback 30s is under one minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::SourceDef s;
    s.Type = "cloudwatch";
    c.edit(s);
    auto t = NewCloudWatchTailer(std::make_shared<View>(),
                                 std::make_shared<testing::MessageIngester>(), nullptr, s);
    // Asserted, since the error may be read only if construction failed.
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), HasSubstr(c.error));
  }
}

TEST(CloudWatchLimits, DefaultsAndSettings) {
  FakeClock clock(kStart);
  // The entry names the events limiter alone, so the limiter for groups keeps its default.
  auto limiters = CloudWatchRateLimiters({{seconds(0), 2, "getlogevents"}}, clock);
  // The default groups limiter lets a burst of 4 through, then waits for the clock.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiters.groups->Wait(Background(clock)));
  // The burst is spent and the fake clock stands still, so a plain wait would never return.
  // Cancelling beforehand makes the wait report failure instead of blocking.
  auto [ctx, cancel] = WithCancel(Background(clock));
  cancel();
  EXPECT_FALSE(limiters.groups->Wait(ctx));
  // An entry without a pace does not hold requests back.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limiters.events->Wait(Background(clock)));
}

TEST(CloudWatchTime, Format) {
  // The fraction keeps three digits even when it is zero, so every prepended time has the same
  // width.
  EXPECT_EQ(CloudWatchEventTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(CloudWatchEventTime(1709622489123), "2024-03-05T07:08:09.123Z");
}

}  // namespace
}  // namespace cloudwatch_test
}  // namespace fq::ingest::cloud
