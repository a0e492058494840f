// The log store's writes against the fake Elasticsearch: Send waits for every confirmation,
// the single-write fallback of metrics, flush checks, metric documents and the query instruments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fq/stores/logrepo/repo.h"
#include "fq/stores/registry.h"
#include "stores/elastic_support.h"
#include "stores/test_util.h"

namespace fq::stores::logrepo {
namespace {

using namespace std::chrono_literals;
using fq::test::elastic::ElasticFake;
using fq::test::elastic::Refusal;
using ::testing::HasSubstr;
using test::Borrowed;
using test::ErrorHas;

// The message decides the document's fate in these tests: RefuseBad turns down "bad" and accepts
// other texts.
elastic::Log Line(std::string msg) {
  elastic::Log d;
  d.OrgID = "o1";
  d.Message = std::move(msg);
  return d;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An empty result accepts the document. One without a "msg" member is accepted as well, hence the
// null check. The texts given here are the ones Send's error is expected to repeat.
std::optional<Refusal> RefuseBad(const Value& doc) {
  const Value* msg = doc.Find("msg");
  if (msg != nullptr && msg->AsText() == "bad") {
    return Refusal{400, "mapper_parsing_exception", "failed to parse [value]", "number_format_exception",
                   "For input string"};
  }
  return std::nullopt;
}

// Keeps two fake clocks so that the client's flush timers and the caller's time-out can be moved,
// and waited for, independently. Fresh() replaces the whole set-up, which lets one table-driven
// test give each case a clean server. A write is queued first and settles only when a test
// advances the client's clock or the client is stopped.
class LogStoreWrites : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // A new store, client and log store, as for a test of its own.
  void Fresh() {
    // The store goes first, then the client, and only then are the clocks and the server replaced,
    // since the client was built on the old ones.
    repo.reset();
    client.reset();
    // Fresh clocks too: a timer left armed by an earlier case would satisfy WaitForArmed early.
    client_clock_ = std::make_unique<FakeClock>();
    caller_clock_ = std::make_unique<FakeClock>();
    fake = std::make_unique<ElasticFake>();
    ASSERT_TRUE(fake->Start());
    auto c = elastic::DefaultClient::NewClient({elastic::WithEndpoint(test::FakeEndpoint(*fake)),
                                                elastic::WithClock(*client_clock_),
                                                elastic::WithLogger(Borrowed(log))});
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    repo = NewRepo(std::string(kStoreName), client, {.logger = Borrowed(log)});
  }

  // Adapts WriteLogs to the function type Send takes. It captures the fixture and not the store,
  // so it reaches whichever store the last Fresh() made.
  RepoWriterFn<elastic::Log> Writer() {
    return [this](const Context& ctx, const std::vector<elastic::Log>& docs, elastic::FailureCallback f,
                  elastic::SuccessCallback s) { return repo->WriteLogs(ctx, docs, std::move(f), std::move(s)); };
  }

  ElasticFake& es() { return *fake; }

  std::unique_ptr<FakeClock> client_clock_;  // drives the indexers' flushes
  std::unique_ptr<FakeClock> caller_clock_;  // drives Send's time-out
  FakeClock& client_clock() { return *client_clock_; }
  FakeClock& caller_clock() { return *caller_clock_; }
  // Not renewed by Fresh(), so its entries add up over the cases of a test.
  fq::test::CaptureLogger log;
  std::unique_ptr<ElasticFake> fake;
  std::shared_ptr<elastic::DefaultClient> client;
  std::shared_ptr<DefaultRepo> repo;
};

TEST_F(LogStoreWrites, SendReportsEveryDocumentsOutcome) {
  // Says which clock the test moves: the client's for a flush, the caller's for a time-out, or
  // neither, when Send has to return by itself.
  enum Drive { kFlush, kTimeOut, kNothing };
  struct Case {
    const char* name;
    std::function<void(ElasticFake&, elastic::DefaultClient&)> arrange;
    std::vector<std::string> messages;
    Drive drive;
    bool cancelled;
    const char* want;  // nullptr: success
    // How often the text must occur in the error: two refused documents of three give 2, which
    // also shows that the accepted one is not listed.
    size_t want_times;
  } cases[] = {
      {"all accepted", nullptr, {"a", "b"}, kFlush, false, nullptr, 0},
      {"only the refused are listed", [](ElasticFake& f, auto&) { f.RefuseWhere(RefuseBad); },
       {"ok", "bad", "bad"}, kFlush, false,
       "elastic bulk write error type: mapper_parsing_exception, reason: failed to parse [value], caused type: "
       "number_format_exception, cause reason: For input string",
       2},
      {"a request refused as a whole ends the wait at once", [](ElasticFake& f, auto&) { f.FailBulk(10, 500); },
       {"a", "b"}, kFlush, false, "status: 500", 2},
      {"an empty list", nullptr, {}, kNothing, false, nullptr, 0},
      {"no confirmation in time", nullptr, {"a", "b"}, kTimeOut, false,
       "failed to finish flushing of raw data to Elastic within 1m0s. success/total=0/2, async write error count: 0",
       1},
      {"the caller gave up", nullptr, {"a", "b"}, kNothing, true,
       "failed to finish flushing of raw data to Elastic within 1m0s. success/total=0/2", 1},
      {"a stopped client", [](ElasticFake&, elastic::DefaultClient& c) { (void)c.Stop(); }, {"a"}, kNothing, false,
       "failed to write items, err: unable to BulkWriteLogEntries, client already stopped", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Must follow Fresh(), so that it acts on this case's server and client. A case without
    // preparation holds an empty function, which may not be called.
    if (c.arrange) c.arrange(es(), *client);
    std::vector<elastic::Log> docs;
    for (const auto& m : c.messages) docs.push_back(Line(m));
    auto [ctx, cancel] = WithCancel(Background(caller_clock()));
    // Cancelled before Send starts: the documents are still handed to the writer, and it is the
    // wait for confirmations that ends early, with 0 of 2 confirmed.
    if (c.cancelled) cancel();
    // Written by the sender thread and read here only after the join, so it needs no lock.
    Result<void> sent = Ok();
    std::promise<void> finished;
    auto answered = finished.get_future();
    // Send blocks until the outcomes are in, and those depend on clocks this thread has to move,
    // so it runs on a thread of its own.
    std::thread sender([&] {
      sent = Send<elastic::Log>(ctx, docs, 60s, Writer());
      finished.set_value();
    });
    if (c.drive == kFlush) {
      // Send arms its time-out once every document is queued; then the flush takes them all.
      // Each of the indexer's workers arms its flush ticker when its task starts, which on a
      // loaded machine can come after the first advance: the clock moves on until Send answers.
      ASSERT_TRUE(caller_clock().WaitForArmed(1));
      // Bounded at 600 rounds of 50 ms, about 30 s of real time, so a lost confirmation fails the
      // test instead of hanging it. The caller's clock stands still meanwhile, so the time-out
      // cannot fire.
      for (int i = 0; i < 600; ++i) {
        client_clock().Advance(5s);
        if (answered.wait_for(50ms) == std::future_status::ready) break;
      }
    } else if (c.drive == kTimeOut) {
      // The timer has to be armed before the clock moves; an earlier advance would not count
      // towards it. The 60 s then use up the whole time-out, which the error prints as 1m0s.
      ASSERT_TRUE(caller_clock().WaitForArmed(1));
      caller_clock().Advance(60s);
    }
    sender.join();
    cancel();
    if (c.want == nullptr) {
      EXPECT_TRUE(sent) << sent.error().message();
      // Success must mean that the documents are really stored, and for the empty list that none
      // is.
      EXPECT_EQ(es().AllDocuments().size(), docs.size());
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(Occurrences(sent.error().message(), c.want), c.want_times) << sent.error().message();
  }
}

// The metric indexer is not set up in this fixture, so the store falls back to direct writes.
TEST_F(LogStoreWrites, MetricsWithoutTheirIndexerAreWrittenOneByOneAndStillConfirmed) {
  std::vector<elastic::Metric> docs(2);
  docs[0].MetricName = "cpu";
  docs[1].MetricName = "mem";
  // Needs no second thread and no clock: the fallback runs the callbacks before the writer
  // returns, so Send finds its confirmations already there.
  auto sent = Send<elastic::Metric>(Background(caller_clock()), docs, 60s,
                                    [this](const Context& ctx, const std::vector<elastic::Metric>& d,
                                           elastic::FailureCallback f, elastic::SuccessCallback s) {
                                      return repo->WriteMetrics(ctx, d, std::move(f), std::move(s));
                                    });
  ASSERT_TRUE(sent) << sent.error().message();
  const auto stored = es().AllDocuments();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].pipeline, "fq_agent_metric");
  // Fields that were not set are left out of the stored document.
  EXPECT_EQ(stored[1].source, R"({"metric_name":"mem"})");
  EXPECT_TRUE(log.Has("Falling to synchronous version"));

  auto flushed = repo->AreMetricsFlushed(Background());
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(*flushed);  // nothing can be pending without the indexer
}

TEST_F(LogStoreWrites, FlushChecksWaitForEveryAddedDocumentToSettle) {
  es().RefuseWhere(RefuseBad);
  // Both callbacks may be null; the store still keeps its own count of what has settled.
  ASSERT_TRUE(repo->WriteLogs(Background(), {Line("ok"), Line("bad")}, nullptr, nullptr));
  // Nothing has been flushed yet, so both documents are pending.
  auto before = repo->AreLogsFlushed(Background());
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  // Waits for the indexer's ticker first, as an advance made before it is armed would trigger
  // nothing.
  ASSERT_TRUE(client_clock().WaitForArmed(1));
  client_clock().Advance(5s);
  ASSERT_TRUE(client->Stop());  // joins the worker, so both callbacks have run
  // A stopped client gives an error and not a true or false answer, even though both documents
  // have settled.
  auto stopped = repo->AreLogsFlushed(Background());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(ErrorHas(stopped.error(), "client already stopped"));
  EXPECT_EQ(es().AllDocuments().size(), 1u);

  // The same with a client still running: accepted and refused documents both settle.
  Fresh();
  es().RefuseWhere(RefuseBad);
  test::Outcomes out;
  ASSERT_TRUE(repo->WriteLogs(Background(), {Line("ok"), Line("bad")}, out.OnFailure(), out.OnSuccess()));
  ASSERT_TRUE(client_clock().WaitForArmed(1));
  client_clock().Advance(5s);
  // One success and one failure make two outcomes. Asking earlier could still find a document
  // pending.
  ASSERT_TRUE(out.WaitFor(2));
  auto settled = repo->AreLogsFlushed(Background());
  ASSERT_TRUE(settled);
  EXPECT_TRUE(*settled);
}

TEST_F(LogStoreWrites, SyncWritesCollectEveryFailureAndGoOn) {
  es().RefuseWhere(RefuseBad);
  // The refused documents stand on both sides of the good one, so storing "ok" proves that the
  // first failure did not end the loop, and the count of 2 that the last was tried as well.
  auto r = repo->WriteLogsSync(Background(), {Line("bad"), Line("ok"), Line("bad")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("2 errors occurred"));
  EXPECT_EQ(es().AllDocuments().size(), 1u);
  // Each update needs the metadata that says which document it changes, so lists of different
  // lengths are refused.
  auto mismatch = repo->UpdateLogsSync(Background(), {elastic::LogUpdate{}}, {});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(ErrorHas(mismatch.error(), "1 updates for 0 documents")) << mismatch.error().message();
  ASSERT_TRUE(repo->UpdateLogsSync(Background(), {elastic::LogUpdate{}}, {{.LogID = "x", .Index = "logs-1"}}));
}

TEST(GenerateMetric, FieldsFromTheArgumentsAndAttributes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> attrs;
    // Checks what is particular to a case; the fields common to the cases are checked once in the
    // loop.
    std::function<void(const elastic::Metric&)> check;
  } cases[] = {
      {"a present but empty source wins over the argument", {{"source", ""}},
       [](const elastic::Metric& m) { EXPECT_EQ(m.SourceName, ""); }},
      {"unknown keys become custom labels", {{"statType", "sum"}, {"team", "a"}},
       [](const elastic::Metric& m) {
         EXPECT_EQ(m.StatType, "sum");
         EXPECT_EQ(m.CustomLabels, (std::map<std::string, std::string>{{"team", "a"}}));
       }},
      {"known keys only: no custom labels", {{"app", "web"}, {"environment", "prod"}, {"parent_src", "p"}},
       [](const elastic::Metric& m) {
         EXPECT_TRUE(m.CustomLabels.empty());
         EXPECT_EQ(m.App, "web");
         EXPECT_EQ(m.Environment, "prod");
         EXPECT_EQ(m.ParentSourceName, "p");
         EXPECT_EQ(m.SourceName, "file1");
       }},
      {"tags from the attributes", {{"target", "t"}, {"integrationName", "i"}, {"data_type", "d"}},
       [](const elastic::Metric& m) {
         EXPECT_EQ(m.CustomSourceTags.Target, "t");
         EXPECT_EQ(m.CustomSourceTags.IntegrationName, "i");
         EXPECT_EQ(m.CustomSourceTags.DataType, "d");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is divided by 1000000 and cut off, not rounded: 1999999 becomes 1. The attributes
    // go in by pointer because they are optional.
    auto m = GenerateMetric("o1", "lines", 1'999'999, "tag1", "h1", "c1", "file1", 2.5, &c.attrs);
    EXPECT_EQ(m.Timestamp, 1);
    EXPECT_EQ(m.OrgID, "o1");
    EXPECT_EQ(m.MetricName, "lines");
    EXPECT_EQ(m.Value, 2.5);
    c.check(m);
  }
  // Without attributes the source comes from the argument.
  EXPECT_EQ(GenerateMetric("o1", "m", 0, "", "", "", "src", 0, nullptr).SourceName, "src");
}

TEST(QueryInstruments, CountAndTimeEachQueryInWholeMilliseconds) {
  (void)NewRepo("fq-pusher", nullptr);  // registers the instruments
  FakeClock clock;
  const Context ctx = Background(clock);
  // Taken from the same fake clock the context carries, so the measured time is exactly the
  // advance below.
  const MonoTime start = clock.MonotonicNow();
  // 1.9 ms has to be recorded as 1, which shows that the fraction is dropped and not rounded.
  clock.Advance(1900us);
  static int run = 0;  // a label of its own per run: the registry lives for the process
  const std::string org = Sprintf("org-latency-%d", ++run);
  recordLatency(ctx, "Get", org, "success", start);
  const std::string text = StoreRegistry().Gather();
  EXPECT_THAT(text, HasSubstr(Sprintf(R"(elastic_query_status_counter{org_id="%s",status="success",type="Get"} 1)", org)));
  EXPECT_THAT(text, HasSubstr(Sprintf(R"(elastic_query_duration_ms_sum{org_id="%s",status="success",type="Get"} 1)", org)));
  // Histogram buckets are cumulative, so a value of 1 ms is counted in the bucket up to 250.
  EXPECT_THAT(text,
              HasSubstr(Sprintf(R"(elastic_query_duration_ms_bucket{org_id="%s",status="success",type="Get",le="250"} 1)", org)));
}

}  // namespace
}  // namespace fq::stores::logrepo
