// The S3-through-SQS input on a scripted queue and bucket: which notifications are read, when
// a message is deleted, object keys, the line step of each log type and start failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fakes/aws/fakes.h"
#include "fakes/aws/s3rver.h"
#include "fq/codec/gzip.h"
#include "fq/ingest/cloud/s3sqs.h"
#include "fq/metrics/registry.h"
#include "fq/stores/aws/s3/client.h"
#include "ingest/net_fakes.h"
#include "stores/aws_support.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::ingest::cloud {
namespace s3sqs_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sqs = stores::aws::sqs;

// The runtime for both fixtures in this file. S3SqsTest never advances the clock and calls Receive
// itself, while StoresRun advances it to let the tailer's own polling run.
class View final : public S3SqsRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "tag"; }
  runtime::Logger& Logger() const override { return log; }
  Clock& GetClock() const override { return clock; }
  std::shared_ptr<metrics::R> Registry() const override { return registry; }

  mutable test::CaptureLogger log{{.trace = true}};
  mutable FakeClock clock;
  // Declared after log and clock because its initializer uses both, and members are initialized in
  // declaration order.
  std::shared_ptr<metrics::R> registry = metrics::NewRegistry("s3sqs", *log.logger, clock);
};

// A queue in memory that hands out one message per call and records what is deleted. A received
// message leaves the waiting list at once and is not delivered again, so a message that the tailer
// keeps shows only by its absence from the deleted list.
class Queue final : public SqsQueue {
 public:
  Result<std::vector<sqs::Message>> ReceiveMessage(const Context&, const std::string& url,
                                                   int max) override {
    std::lock_guard lock(mu);
    // Checked on every call: the tailer has to pass the source's URL unchanged and ask for a
    // single message at a time.
    EXPECT_EQ(url, "https://sqs.example/1/q");
    EXPECT_EQ(max, 1);
    if (fail_receive) return Errorf("throttled");
    std::vector<sqs::Message> out;
    if (!waiting.empty()) {
      out.push_back(waiting.front());
      waiting.erase(waiting.begin());
    }
    return out;
  }
  Result<std::vector<sqs::DeleteFailure>> DeleteMessageBatch(
      const Context&, const std::string&, const std::vector<sqs::DeleteEntry>& entries) override {
    std::lock_guard lock(mu);
    // Both parts are kept, as in "m-1/rh-1", so that a delete with the right id but the wrong
    // receipt handle fails the comparison.
    for (const auto& e : entries) deleted.push_back(e.Id + "/" + e.ReceiptHandle);
    // An empty list of failures tells the tailer that every entry was deleted.
    return std::vector<sqs::DeleteFailure>{};
  }
  std::mutex mu;
  std::vector<sqs::Message> waiting;
  std::vector<std::string> deleted;
  bool fail_receive = false;
};

// Objects are stored under "bucket/key", for example "logs/app/a.log".
class Bucket final : public S3Downloader {
 public:
  Result<std::string> DownloadObject(const Context&, const std::string& bucket,
                                     const std::string& key) override {
    std::lock_guard lock(mu);
    // Noted before the lookup, so requests for missing objects are recorded too, once for each
    // attempt.
    asked.push_back(bucket + "/" + key);
    auto it = objects.find(bucket + "/" + key);
    if (it == objects.end()) return Errorf("NoSuchKey: %s", key);
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<std::string> asked;
};

// Builds one S3 notification record for the bucket "logs". The key goes in exactly as given, so a
// caller that wants a space or a comma in it has to pass the form-encoded text.
std::string Record(const std::string& name, const std::string& key,
                   const std::string& source = "aws:s3") {
  return Sprintf(R"({"eventSource":"%s","eventName":"%s","eventTime":"2024-01-01T00:00:00Z",)"
                 R"("s3":{"s3SchemaVersion":"1.0","bucket":{"name":"logs","arn":"arn:aws:s3:::logs"},)"
                 R"("object":{"key":"%s","size":10,"eTag":"e","sequencer":"1"}}})",
                 source, name, key);
}

// Wraps records in the body of a notification; the comma is written before each record but the
// first.
std::string Event(const std::vector<std::string>& records) {
  std::string out = R"({"Records":[)";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

// The fakes are shared pointers so that a table test can put in new ones for each case. The
// factories from Make look at these members when they are called, so a replacement has to be in
// place before Start.
class S3SqsTest : public ::testing::Test {
 protected:
  // Builds a tailer on the current fakes without starting it. An empty log type gives the plain
  // line split.
  std::shared_ptr<S3SqsTailer> Make(const std::string& log_type = "") {
    model::SourceDef s;
    s.Type = "s3_sqs";
    s.Tag = "s3";
    s.SQSURL = "https://sqs.example/1/q";
    s.LogType = log_type;
    S3SqsSettings settings;
    // Short limits, so that the case of a missing object gives up after about 20 milliseconds of
    // retries instead of holding up the test.
    settings.retry_initial = std::chrono::milliseconds(1);
    settings.retry_max_elapsed = std::chrono::milliseconds(20);
    settings.new_s3 = [this](const model::SourceDef&, const S3SqsSettings&)
        -> Result<std::shared_ptr<S3Downloader>> { return std::shared_ptr<S3Downloader>(bucket); };
    settings.new_sqs = [this](const model::SourceDef&, const S3SqsSettings&)
        -> Result<std::shared_ptr<SqsQueue>> {
      // Read at each call, which lets a test clear the flag and start the same tailer again.
      if (sqs_fails) return Errorf("failed to create aws session: no region");
      return std::shared_ptr<SqsQueue>(queue);
    };
    return NewS3SqsTailer(view, ingester, s, std::move(settings));
  }
  // Runs one receive step per waiting message, then stops (which ingests what is queued).
  std::vector<std::string> Run(S3SqsTailer& t) {
    auto started = t.Start(Background());
    EXPECT_TRUE(started) << started.error().message();
    // Taken before the loop, because Receive empties the list as it goes. With nothing waiting,
    // one step still runs, so an empty receive is exercised as well.
    size_t n = queue->waiting.size();
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) t.Receive(Background());
    errors = Errors(t);  // Stop stops the counters
    EXPECT_TRUE(t.Stop(Background()));
    std::vector<std::string> lines;
    for (const auto& m : ingester->Messages()) lines.emplace_back(m.Data.begin(), m.Data.end());
    return lines;
  }
  // The metric is widened to a double, so the tests compare counts with values such as 1.0.
  double Errors(S3SqsTailer& t) { return *t.Health().Metrics.Find("error.count")->WidenFloat(); }
  double errors = 0;  // the count Run saw before it stopped the tailer

  std::shared_ptr<View> view = std::make_shared<View>();
  std::shared_ptr<testing::MessageIngester> ingester =
      std::make_shared<testing::MessageIngester>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::shared_ptr<Bucket> bucket = std::make_shared<Bucket>();
  bool sqs_fails = false;
};

// Each case feeds one message and checks the objects asked for, the lines, the deletion and the
// error count. A message with nothing to read is deleted, and so is one that is not JSON, which
// also counts as an error. One missing object keeps the whole message, even though the lines of
// its other object were already passed on.
TEST_F(S3SqsTest, WhichRecordsAreReadAndWhenAMessageIsDeleted) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> asked;
    std::vector<std::string> lines;
    bool deleted;
    double errors;
    const char* log;
  };
  const Case cases[] = {
      {"created", Event({Record("ObjectCreated:Put", "app/a.log")}), {"logs/app/a.log"}, {"one", "two\r"}, true, 0, ""},
      {"multipart", Event({Record("ObjectCreated:CompleteMultipartUpload", "app/a.log")}), {"logs/app/a.log"}, {"one", "two\r"}, true, 0, ""},
      {"encoded key", Event({Record("ObjectCreated:Put", "app/with+space%2C.log")}), {"logs/app/with space,.log"}, {"spaced"}, true, 0, ""},
      {"removed only", Event({Record("ObjectRemoved:Delete", "app/a.log")}), {}, {}, true, 0, "Skipping event with name ObjectRemoved:Delete because it's not ObjectCreated"},
      {"not s3", Event({Record("ObjectCreated:Put", "app/a.log", "aws:s3x")}), {}, {}, true, 0, "Skipping non-s3 event. event source: aws:s3x"},
      {"no records", "{}", {}, {}, true, 0, ""},
      {"not json", "not json", {}, {}, true, 1, "failed to unmarshal message m-1 so will skip it"},
      {"missing object", Event({Record("ObjectCreated:Put", "app/a.log"), Record("ObjectCreated:Put", "gone.log")}),
       {"logs/app/a.log", "logs/gone.log"}, {"one", "two\r"}, false, 1, "failed to download object gone.log so skipping it, err: NoSuchKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so that log lines, deletions and requests of an earlier case cannot
    // satisfy a later one.
    view = std::make_shared<View>();
    ingester = std::make_shared<testing::MessageIngester>();
    queue = std::make_shared<Queue>();
    bucket = std::make_shared<Bucket>();
    // Gives two lines, "one" and "two\r": the split is at the newline, the empty line is dropped
    // and the carriage return stays.
    bucket->objects["logs/app/a.log"] = "one\n\ntwo\r\n";
    bucket->objects["logs/app/with space,.log"] = "spaced";
    queue->waiting.push_back({"m-1", "rh-1", c.body});
    auto t = Make();
    auto lines = Run(*t);
    // Compared as sets, because a failing download is retried and "logs/gone.log" may be asked for
    // several times.
    std::set<std::string> asked(bucket->asked.begin(), bucket->asked.end());
    EXPECT_EQ(asked, std::set<std::string>(c.asked.begin(), c.asked.end()));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(queue->deleted, c.deleted ? std::vector<std::string>{"m-1/rh-1"} : std::vector<std::string>{});
    EXPECT_EQ(errors, c.errors);
    // An empty text means that the case expects no particular log line.
    if (*c.log != 0) {
      EXPECT_TRUE(view->log.Has(c.log)) << c.log;
    }
    // The records carry an eventTime, but it is not copied to the messages, whose timestamp stays
    // zero.
    for (const auto& m : ingester->Messages()) EXPECT_EQ(m.Timestamp, 0);
  }
}

// The queue is empty, so Run makes one idle step and stops. Both lines have to be in the log by
// the time Stop returns, which shows that it waited for the polling and the forwarding task.
TEST_F(S3SqsTest, EachTaskNamesItsEnd) {
  auto t = Make();
  Run(*t);
  EXPECT_TRUE(view->log.Has(t->Name() + " sent signal to pollStopped"));
  EXPECT_TRUE(view->log.Has(t->Name() + " sent signal to forwardStopped"));
}

// The message names a delay of 5s, but that belongs to the polling loop; here the next step is
// called directly and no time passes.
TEST_F(S3SqsTest, ReceiveFailureIsCountedAndTheNextStepGoesOn) {
  queue->fail_receive = true;
  auto t = Make();
  ASSERT_TRUE(t->Start(Background()));
  t->Receive(Background());
  auto h = t->Health();
  EXPECT_EQ(*h.Metrics.Find("error.count")->WidenFloat(), 1.0);
  EXPECT_EQ(std::string(*h.Metrics.Find("last_error")->AsText()),
            "failed to receive message from sqs. will try again in 5s, err: throttled");
  queue->fail_receive = false;
  // A body without records is deleted without touching the bucket, so the deletion alone proves
  // that the second step worked.
  queue->waiting.push_back({"m-2", "rh-2", "{}"});
  t->Receive(Background());
  EXPECT_EQ(queue->deleted, std::vector<std::string>{"m-2/rh-2"});
  EXPECT_TRUE(t->Stop(Background()));
}

// Separates content that can never be read from content that may be read later. Data that is not
// gzip, or not the expected JSON, costs one error and the message is deleted. A gzip stream that
// breaks off is also an error, but the message stays in the queue.
TEST_F(S3SqsTest, ObjectsThatDoNotReadAreRefused) {
  // The same bytes serve two cases: under "alb" they are two good lines, under "cloudtrail" they
  // inflate to text that is not JSON.
  auto gz = codec::GzipBytes("a\nb\n");
  auto not_json = codec::GzipBytes("a\nb\n");
  auto not_list = codec::GzipBytes(R"({"Records":{"a":1}})");
  // The table below dereferences all three results, so they have to be checked first.
  ASSERT_TRUE(gz && not_json && not_list);
  struct Case {
    const char* log_type;
    std::string content;
    std::vector<std::string> lines;
    bool deleted;
    const char* line;  // the error line after the tailer's name
  };
  // The damaged case cuts 6 bytes from the end. A gzip stream ends in an 8-byte trailer, so the
  // header still opens and the failure comes while reading, not when the reader is created. The
  // plain case expects the compressed bytes back as one line, which holds only as long as they
  // contain no newline.
  const Case cases[] = {
      {"alb", *gz, {"a", "b"}, true, ""},
      // not gzip: passed over, never readable
      {"alb",
       "a\nb\n",
       {},
       true,
       " failed to decompress gzip data. Skipping, err: failed to create gzip reader, err: "},
      {"cloudtrail",
       "plain",
       {},
       true,
       " failed to decompress gzip data. Skipping, err: failed to create gzip reader, err: "},
      {"cloudtrail", *not_json, {}, true, " failed to unmarshal CloudTrailEvent. Skipping, err: "},
      {"cloudtrail",
       *not_list,
       {},
       true,
       " failed to unmarshal CloudTrailEvent. Skipping, err: Records is not a list"},
      {"", *gz, {*gz}, true, ""},  // plain type is never inflated
      // damaged: kept for another try
      {"alb",
       gz->substr(0, gz->size() - 6),
       {},
       false,
       " failed to decompress gzip data. Skipping, err: failed to read gzip data, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_type);
    view = std::make_shared<View>();
    ingester = std::make_shared<testing::MessageIngester>();
    queue = std::make_shared<Queue>();
    // The bucket is kept between cases, since each one overwrites the only object.
    bucket->objects["logs/o"] = c.content;
    queue->waiting.push_back({"m-1", "rh-1", Event({Record("ObjectCreated:Put", "o")})});
    auto t = Make(c.log_type);
    EXPECT_EQ(Run(*t), c.lines);
    EXPECT_EQ(queue->deleted.size(), c.deleted ? 1u : 0u);
    // Works as a rule for the whole table because each case either yields lines or fails exactly
    // once.
    EXPECT_EQ(errors, c.lines.empty() ? 1.0 : 0.0);
    if (*c.line != 0) {
      // Only the start of the line is compared: several of the expected texts end at "err: ", and
      // the reason after it is left open.
      const std::string want = "ERROR " + t->Name() + c.line;
      const auto lines = view->log.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(want);
      })) << want;
    }
  }
}

// Calls the line step alone, without queue or tailer. Its arguments are the name put before
// errors, the log type, the object's content and a size limit.
TEST(S3ObjectLines, ByLogType) {
  auto trail = codec::GzipBytes(
      R"({"Records":[{"b":1,"a":"<x&y>"},{"eventName":"PutObject"}]})");
  auto empty = codec::GzipBytes(R"({"Records":[]})");
  ASSERT_TRUE(trail && empty);
  auto lines = S3ObjectLines("t", "cloudtrail", *trail, 1 << 20);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_THAT(*lines, ElementsAre(R"({"a":"\u003cx\u0026y\u003e","b":1})", R"({"eventName":"PutObject"})"));
  auto none = S3ObjectLines("t", "cloudtrail", *empty, 1 << 20);
  ASSERT_TRUE(none);
  // An empty list of records is a good object without lines, not an error.
  EXPECT_TRUE(none->empty());
  // An unknown log type is split as plain text. The last line counts even without a newline at its
  // end.
  auto plain = S3ObjectLines("t", "other", "x\r\n\ny", 1 << 20);
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, ElementsAre("x\r", "y"));
  // 4096 equal bytes compress to far less than 1024, so the limit can only be met by the inflated
  // size. Going past it is an error; the text is not cut to fit.
  auto big = codec::GzipBytes(std::string(4096, 'a'));
  ASSERT_TRUE(big);
  auto capped = S3ObjectLines("t", "alb", *big, 1024);
  ASSERT_FALSE(capped);
  EXPECT_THAT(
      capped.error().message(),
      HasSubstr("t failed to decompress gzip data. Skipping, err: failed to read gzip data"));
  auto not_gzip = S3ObjectLines("t", "alb", "text", 1024);
  ASSERT_FALSE(not_gzip);
  EXPECT_THAT(not_gzip.error().message(), HasSubstr("failed to create gzip reader"));
}

// A plus sign means a space, while "%2B" means a real plus, so "a+b" gives "a b" and
// "caf%C3%A9%2B" keeps its plus at the end. Turning plus signs into spaces after the percent
// decoding would lose that difference. An escape that is cut short or not hexadecimal is refused.
TEST(S3EventKey, FormDecoding) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"plain/key.log", "plain/key.log"},
      {"a+b", "a b"},
      {"caf%C3%A9%2B", "café+"},
      {"bad%2", nullptr},
      {"bad%zz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeS3EventKey(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
  }
}

// A failed Start has to leave the tailer stopped and reusable: it reports that it is not running,
// Stop succeeds, and the same object starts once the queue client can be created.
TEST_F(S3SqsTest, StartFailureLeavesNothingRunning) {
  sqs_fails = true;
  auto t = Make();
  auto started = t->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            t->Name() + " failed to create sqs client, err: failed to create aws session: no region");
  EXPECT_EQ(t->Health().Metrics.Find("running")->AsBool(), false);
  EXPECT_TRUE(t->Stop(Background()));
  sqs_fails = false;
  EXPECT_TRUE(t->Start(Background()));
  EXPECT_TRUE(t->Stop(Background()));
}

}  // namespace
}  // namespace s3sqs_test
}  // namespace fq::ingest::cloud

// The store clients end to end against the SQS and S3 fakes: the key announced form-encoded as
// S3 does, requests signed, the message deleted once its object was read.
namespace fq::ingest::cloud {
namespace s3sqs_store_test {
namespace {

// The input on the store clients of the two endpoints, started, its first receive step due.
struct StoresRun {
  // The tests unpack this struct by position as view, ingester and tailer, so the order of the
  // members matters.
  std::shared_ptr<s3sqs_test::View> view = std::make_shared<s3sqs_test::View>();
  std::shared_ptr<testing::MessageIngester> ingester =
      std::make_shared<testing::MessageIngester>();
  std::shared_ptr<S3SqsTailer> tailer;

  // Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Start(const std::string& queue, const std::string& key, const std::string& secret,
             const std::string& s3_url, const std::string& sqs_url, test::CaptureLogger& log) {
    model::SourceDef source;
    source.Type = "s3_sqs";
    source.Tag = "stores";
    source.SQSURL = queue;
    source.AWSRegion = "us-east-1";
    source.AWSAccessKeyID = key;
    source.AWSAccessSecret = secret;
    S3SqsSettings settings;
    // The store clients get the system clock, while the tailer waits on the view's fake one, so
    // the test steps the polling without shifting the time the clients work with.
    settings.session = stores::test::BaseConfig({{"s3", s3_url}, {"sqs", sqs_url}}, SystemClock(),
                                                stores::test::FakeEnv(), log.logger);
    // Puts the bucket name into the path instead of the host name, so that one local address can
    // serve it.
    settings.force_path_style = true;
    tailer = NewS3SqsTailer(view, ingester, source, settings);
    auto started = tailer->Start(Background());
    ASSERT_TRUE(started) << started.error().message();
    // The timer has to be armed before the clock moves; an advance that came first would not count
    // towards the wait, and the first receive step would not come due.
    ASSERT_TRUE(view->clock.WaitForArmed(1));
    view->clock.Advance(std::chrono::seconds(5));
  }
};

TEST(S3SqsStores, ReadsAnnouncedObjectsAndDeletesTheMessage) {
  // Both fakes get the same keys, against which the AllSigned checks at the end are made.
  auto keys = stores::test::TestKeys();
  test::aws::SqsFake sqs(keys);
  test::aws::S3AdminFake s3(keys);
  ASSERT_TRUE(sqs.Start());
  ASSERT_TRUE(s3.Start());
  s3.AddBucket("logs");
  // The name holds a real space, while the message announces it as "dir/a+b.log"; the object is
  // found only if the key is decoded first.
  s3.AddObject("logs", "dir/a b.log", "first\nsecond\n");
  test::CaptureLogger log;
  // Only names the queue. The requests go to the fake, whose address is passed to Start as the sqs
  // endpoint.
  const std::string queue = "https://sqs.us-east-1.amazonaws.com/1/events";
  sqs.Send(queue, R"({"Records":[{"eventSource":"aws:s3","eventName":"ObjectCreated:Put",)"
                  R"("s3":{"bucket":{"name":"logs"},"object":{"key":"dir/a+b.log","size":13}}}]})");

  StoresRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start(queue, stores::test::kKeyID, stores::test::kSecret, s3.URL(),
                                    sqs.URL(), log));
  auto& [view, ingester, tailer] = run;
  ASSERT_TRUE(ingester->Wait(2)) << (view->log.Lines().empty() ? "" : view->log.Lines().back());
  // The deletion follows the lines, so having both lines does not yet mean that the message is
  // gone.
  ASSERT_TRUE(sqs.WaitDeleted(1));
  // The exchange shows in the registry while the input runs, and leaves it at Stop.
  EXPECT_EQ(view->registry->Values(),
            (std::map<std::string, double>{
                {"sqs.record.count", 1}, {"error.count", 0}, {"error.count.ten_minutes", 0}}));
  const auto snapshot = view->registry->Snapshot();
  for (const auto& g : snapshot->Groups) {
    // The first part of each source is the value that View::GetTag returns.
    EXPECT_THAT(g->Attributes->Source, ::testing::StartsWith("tag|stat|")) << g->Attributes->Name;
  }
  EXPECT_TRUE(tailer->Stop(Background()));
  EXPECT_TRUE(view->registry->Values().empty());
  std::vector<std::string> lines;
  for (const auto& m : ingester->Messages()) lines.emplace_back(m.Data.begin(), m.Data.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(sqs.Deleted(), std::vector<std::string>{"msg-1"});
  EXPECT_TRUE(sqs.AllSigned());
  EXPECT_TRUE(s3.AllSigned());
}

// The objects come from s3rver, a real S3 store, through the checking proxy (every request
// signed): a key announced form-encoded is found, every line of a larger object arrives, and the
// message is deleted once both objects were read.
TEST(S3SqsStores, ObjectsDownloadedFromS3rver) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""), "npm s3rver");
  test::aws::S3rver s3;
  auto s3_started = s3.Start({"logs"});
  ASSERT_TRUE(s3_started) << s3_started.error().message();
  test::CaptureLogger log;
  auto store = s3.Session(log.logger);
  // Lookups of environment variables go to the test's fake environment, as they do for the session
  // in StoresRun.
  store.Base.getenv = stores::test::FakeEnv();
  auto client = stores::aws::s3::Client::NewClient({stores::aws::s3::WithSessionSettings(store)});
  ASSERT_TRUE(client) << client.error().message();
  constexpr int kBig = 2000;
  std::string big;
  for (int i = 0; i < kBig; ++i) big += Sprintf("big line %d\n", i);
  for (auto [key, body] :
       {std::pair<std::string, std::string>{"dir/a b+c.log", "one\ntwo\n"}, {"dir/big.log", big}}) {
    auto put = (*client)->PutObject(Background(), "logs", key,
                                    std::make_shared<const std::string>(body), {});
    ASSERT_TRUE(put) << put.error().message();
  }

  // The same string serves as key id and as secret, both here and in the call to Start below.
  auto keys = std::make_shared<test::aws::KeyRing>();
  keys->Add(test::aws::kS3rverKey, test::aws::kS3rverKey);
  test::aws::SqsFake sqs(keys);
  ASSERT_TRUE(sqs.Start());
  const std::string queue = "https://sqs.us-east-1.amazonaws.com/1/events";
  // The first key decodes to "dir/a b+c.log", the name used for the upload above, so it covers a
  // space and a real plus together.
  sqs.Send(queue, R"({"Records":[)"
                  R"({"eventSource":"aws:s3","eventName":"ObjectCreated:Put",)"
                  R"("s3":{"bucket":{"name":"logs"},"object":{"key":"dir/a+b%2Bc.log"}}},)"
                  R"({"eventSource":"aws:s3","eventName":"ObjectCreated:Put",)"
                  R"("s3":{"bucket":{"name":"logs"},"object":{"key":"dir/big.log"}}}]})");
  StoresRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start(queue, test::aws::kS3rverKey, test::aws::kS3rverKey, s3.URL(),
                                    sqs.URL(), log));
  auto& [view, ingester, tailer] = run;
  // Two lines from the small object and 2000 from the large one, 2002 in all.
  ASSERT_TRUE(ingester->Wait(2 + kBig))
      << (view->log.Lines().empty() ? "" : view->log.Lines().back());
  ASSERT_TRUE(sqs.WaitDeleted(1));
  EXPECT_TRUE(tailer->Stop(Background()));
  // A multiset leaves the order of the lines open but still counts them, so a line that is lost or
  // delivered twice fails the comparison.
  std::multiset<std::string> lines, want{"one", "two"};
  for (const auto& m : ingester->Messages()) lines.emplace(m.Data.begin(), m.Data.end());
  for (int i = 0; i < kBig; ++i) want.insert(Sprintf("big line %d", i));
  EXPECT_EQ(lines, want);
  size_t gets = 0;
  for (const auto& r : s3.proxy().Requests()) {
    // Only downloads are of interest; the proxy's list may hold other requests too. Two GETs for
    // two objects mean that each was fetched once, the large one included.
    if (r.method == "GET") {
      ++gets;
      EXPECT_TRUE(r.signature_ok) << r.path << ": " << r.signature_error;
    }
  }
  EXPECT_EQ(gets, 2u);
  EXPECT_TRUE(sqs.AllSigned());
}

}  // namespace
}  // namespace s3sqs_store_test
}  // namespace fq::ingest::cloud
