// The CloudWatch Logs client against its fake: write repairs, stream names, byte counts, paged
// listings with filters, and the token-bucket limiters on the injected clock.
#include "fq/stores/aws/cloudwatch/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "fq/stores/aws/cloudwatch/limiter.h"
#include "stores/aws_support.h"

namespace fq::stores::aws::cloudwatch {
namespace {

using namespace std::chrono_literals;
using fq::test::aws::CloudWatchFake;
using fq::test::aws::Failure;
using test::ErrorHas;

// GoogleTest builds a new fixture object for each test, so the fake's requests and the captured
// log lines start empty every time.
class CloudWatchTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a fake that did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  // Builds a client whose keys come from the endpoint settings, since the FakeEnv() it gets is
  // given no variables. Returns null after recording a failure when New refuses.
  std::shared_ptr<Client> NewClient(bool auto_create, std::vector<Option> options = {}) {
    Settings s;
    model::S3Endpoint ep;
    ep.AccessKeyID = test::kKeyID;
    ep.SecretAccessKey = test::kSecret;
    ep.Region = "us-east-2";
    s.Endpoint = ep;
    s.Base = test::BaseConfig({{"logs", fake_.URL()}}, SystemClock(), test::FakeEnv(), log_.logger);
    auto c = Client::New(s, auto_create, std::move(options));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  fq::test::CaptureLogger log_;
  CloudWatchFake fake_{test::TestKeys()};
};

// A colon and an asterisk each become an underscore, and a name longer than 512 characters is cut
// to its first 512, so 600 letters come back as 512. A plain name is unchanged.
TEST(FixStreamName, ReplacesAndCuts) {
  EXPECT_EQ(FixStreamName("app:web*1"), "app_web_1");
  EXPECT_EQ(FixStreamName(std::string(600, 'a')), std::string(512, 'a'));
  EXPECT_EQ(FixStreamName("plain"), "plain");
}

TEST_F(CloudWatchTest, WriteRepairs) {
  // The fourth field is the token that the fake hands out with the refusal; the client has to send
  // it in its next put.
  const Failure invalid{400, "InvalidSequenceTokenException", "bad token", "tok-7"};
  const struct {
    const char* name;
    bool auto_create;
    bool stream_exists;
    std::vector<Failure> failures;
    std::vector<std::string> messages;
    std::string stream;
    // The expected counts are the message bytes plus 4 for each event: "ab" and "cde" give 5 + 2 *
    // 4 = 13, and "hello" gives 5 + 4 = 9. Rows that expect an error do not check it.
    int64_t bytes;
    // The sequence token of every put in order, so its length is also the number of attempts. With
    // five refusals queued, four puts are expected: the first and three repairs, after which the
    // error comes back. The created group takes two puts, both without a token.
    std::vector<std::string> tokens;
    // Empty when the write must succeed.
    std::string error;
  } cases[] = {
      {"plain write", false, true, {}, {"ab", "cde"}, "s", 13, {""}, ""},
      {"already accepted", false, true, {{400, "DataAlreadyAcceptedException", "dup"}}, {"x"}, "s", 0, {""}, ""},
      {"token repaired once", false, true, {invalid}, {"x"}, "s", 5, {"", "tok-7"}, ""},
      {"repairs stop after three", false, true, {invalid, invalid, invalid, invalid, invalid}, {"x"}, "s", 0,
       {"", "tok-7", "tok-7", "tok-7"}, "InvalidSequenceTokenException"},
      {"missing group created", true, false, {}, {"hello"}, "new:stream*1", 9, {"", ""}, ""},
      {"missing group without auto create", false, false, {}, {"hello"}, "other", 0, {""}, "ResourceNotFoundException"},
      {"other errors come back", false, true, {{400, "InvalidParameterException", "too old"}}, {"x"}, "s", 0, {""},
       "CloudWatchLogs PutLogEvents: InvalidParameterException: too old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake per row instead of fake_, because streams, queued refusals and recorded tokens of one
    // row would change the result of the next.
    CloudWatchFake fake(test::TestKeys());
    ASSERT_TRUE(fake.Start());
    if (c.stream_exists) fake.AddStream("g", c.stream);
    fake.FailPuts(c.failures);
    Settings s;
    model::S3Endpoint ep;
    ep.AccessKeyID = test::kKeyID;
    ep.SecretAccessKey = test::kSecret;
    s.Endpoint = ep;
    s.Base = test::BaseConfig({{"logs", fake.URL()}}, SystemClock(), test::FakeEnv(), log_.logger);
    auto client = Client::New(s, c.auto_create);
    ASSERT_TRUE(client);
    std::vector<InputLogEvent> events;
    for (const auto& m : c.messages) events.push_back({m, 1700000000000});
    auto stats = (*client)->PutLogEvents(Background(), "g", c.stream, events);
    // Checked before the error branch, so that failing rows prove their number of attempts too.
    EXPECT_EQ(fake.PutTokens(), c.tokens);
    if (!c.error.empty()) {
      ASSERT_FALSE(stats);
      EXPECT_TRUE(ErrorHas(stats.error(), c.error)) << stats.error().message();
      continue;
    }
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->NumBytes, c.bytes);
    // A batch that was already accepted succeeds with zero bytes, and this row has no stored
    // messages to compare.
    if (c.bytes > 0) {
      // The fake holds the stream under its repaired name: "new:stream*1" is looked up as
      // "new_stream_1".
      EXPECT_EQ(fake.Messages("g", FixStreamName(c.stream)), c.messages);
    }
    EXPECT_TRUE(fake.AllSigned());
  }
}

// An empty batch is a success with zero bytes and causes no request at all, not even one to look
// for the group.
TEST_F(CloudWatchTest, EmptyWriteSendsNothing) {
  auto client = NewClient(false);
  auto stats = client->PutLogEvents(Background(), "g", "s", {});
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->NumBytes, 0);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(CloudWatchTest, GetLogEventsKeepsEveryPage) {
  fake_.AddStream("g", "s");
  // Two filled pages and a final empty one take three requests. The counts below also prove that
  // reading stops there, without asking again.
  fake_.SetEventPages("g", "s", {{"a", "b"}, {"c"}, {}});
  fake_.AddStream("g", "empty");
  fake_.SetEventPages("g", "empty", {{}});
  auto client = NewClient(false);
  GetLogEventsInput in;
  in.LogGroupName = "g";
  in.LogStreamName = "s";
  in.StartFromHead = true;
  auto events = client->GetLogEvents(Background(), in);
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::string> messages;
  for (const auto& e : *events) messages.push_back(e.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fake_.Count("GetLogEvents"), 3u);

  // Resets the request count for the second read, while the streams added above stay. The input
  // keeps its group and direction, and just the stream name changes.
  fake_.Clear();
  in.LogStreamName = "empty";
  auto none = client->GetLogEvents(Background(), in);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_.Count("GetLogEvents"), 1u);
}

// Matches one exact group name. The text from Name() ends up in the log line for a dropped group,
// as in "filtered out by name filter".
class NameIs final : public GroupFilter {
 public:
  explicit NameIs(std::string name) : name_(std::move(name)) {}
  bool Match(const LogGroup& g) const override { return g.LogGroupName == name_; }
  std::string Name() const override { return "name"; }

 private:
  std::string name_;
};

class StreamPrefix final : public StreamFilter {
 public:
  bool Match(const LogStream& s) const override { return s.LogStreamName.starts_with("keep"); }
  std::string Name() const override { return "prefix"; }
};

TEST_F(CloudWatchTest, ListingsPageAndFilter) {
  for (const char* g : {"g1", "g2", "g3", "g4", "g5"}) fake_.AddGroup(g);
  for (const char* s : {"keep-1", "drop-1", "keep-2"}) fake_.AddStream("g1", s);
  // Five groups at two a page come as 2, 2 and 1, which is the three requests counted below.
  fake_.SetPageSize(2);
  auto client = NewClient(false);
  auto all = client->GetAllGroups(Background(), {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(fake_.Count("DescribeLogGroups"), 3u);

  // A filter that matches nothing gives an empty success, not an error, and logs one line for each
  // of the five dropped groups.
  auto none = client->GetAllGroups(Background(), {std::make_shared<NameIs>("absent")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(log_.Count("will not be added because it has been filtered out by name filter"), 5u);

  auto streams = client->GetAllStreams(Background(), "g1", {std::make_shared<StreamPrefix>()});
  ASSERT_TRUE(streams);
  // Fatal, because the next line indexes the second element.
  ASSERT_EQ(streams->size(), 2u);
  EXPECT_EQ((*streams)[1].LogStreamName, "keep-2");
  EXPECT_EQ(log_.Count("Stream drop-1 will not be added because it has been filtered out by prefix filter"), 1u);

  // An unknown group is reported as an error, so it cannot be mistaken for a group without
  // streams.
  auto missing = client->GetAllStreams(Background(), "absent", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorHas(missing.error(), "ResourceNotFoundException"));
}

// The bucket starts with one token, so page one goes out at once and pages two and three each wait
// a second. The second half shows that a wait which cannot end before the deadline is refused
// without sending anything.
TEST_F(CloudWatchTest, LimitersPaceEveryPage) {
  for (const char* g : {"g1", "g2", "g3", "g4", "g5"}) fake_.AddGroup(g);
  fake_.SetPageSize(2);
  // Only the limiter runs on the fake clock, so the calls armed on it are its waits.
  FakeClock clock;
  auto limiter = NewTokenBucket(1, 1, clock);  // one page a second
  auto client = NewClient(false, {WithDescribeLogGroupsRateLimiter(limiter)});
  const MonoTime start = clock.MonotonicNow();
  // Starts as an error, so a read that never stored its result cannot pass. It is declared before
  // the thread that writes to it and therefore outlives that thread.
  Result<std::vector<LogGroup>> got = Errorf("not run");
  // Joined when the test ends early too (a failed page arms no wait).
  std::jthread reader([&] { got = client->GetAllGroups(Background(), {}); });
  for (int page = 2; page <= 3; ++page) {
    // The wait must be armed before the clock moves. An earlier advance would pass unnoticed by a
    // reader that has not started waiting, and the reader would then block.
    ASSERT_TRUE(clock.WaitForArmed(1)) << "page " << page;
    clock.Advance(1s);
  }
  reader.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 5u);
  // Three pages cost two waits of one second, because the first used the token that was already
  // there.
  EXPECT_EQ(clock.MonotonicNow() - start, 2s);

  // No token left and a deadline too close: the wait fails at once, before any request.
  fake_.Clear();
  // The context runs on the same fake clock as the limiter. The next token is a full second away
  // and the deadline 500 ms, so the refusal needs no advance of the clock.
  auto [ctx, cancel] = WithTimeout(Background(clock), 500ms);
  auto limited = client->GetAllGroups(ctx, {});
  cancel();
  ASSERT_FALSE(limited);
  EXPECT_TRUE(ErrorHas(limited.error(), "reached to rate limit for describe log groups")) << limited.error().message();
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST(TokenBucket, RefusalsAndCancellation) {
  FakeClock clock;
  // A zero in either argument makes Wait fail at once instead of waiting for a token that can
  // never come.
  EXPECT_FALSE(TokenBucket(0, 1, clock).Wait(Background(clock)));
  EXPECT_FALSE(TokenBucket(1, 0, clock).Wait(Background(clock)));
  TokenBucket bucket(2, 2, clock);
  // These two waits empty the bucket, which forces the third into a real wait.
  EXPECT_TRUE(bucket.Wait(Background(clock)));
  EXPECT_TRUE(bucket.Wait(Background(clock)));
  auto [ctx, cancel] = WithCancel(Background(clock));
  Result<void> waited = Ok();
  // The init capture gives the thread its own copy of the context.
  std::thread waiter([&, c = ctx] { waited = bucket.Wait(c); });
  // Ensures that the cancellation hits a wait in progress, not a call that has yet to begin.
  ASSERT_TRUE(clock.WaitForArmed(1));
  cancel();
  // The join comes before waited is read, because the thread writes it without a lock.
  waiter.join();
  EXPECT_FALSE(waited);
  clock.Advance(500ms);  // the cancelled reservation was given back: one token is there again
  // At two tokens a second, 500 ms bring back exactly one. Had the cancelled wait kept its claim,
  // that token would be taken and this call would block on a clock that nobody advances.
  EXPECT_TRUE(bucket.Wait(Background(clock)));
  // The cancelled wait must not leave its timer behind on the clock.
  EXPECT_EQ(clock.Armed(), 0u);
}

}  // namespace
}  // namespace fq::stores::aws::cloudwatch
