// A destination made of a typed sender: what the streamer does with each send outcome, two
// kinds of request kept in the output buffer under their own names and sent back as their own
// kind, and queued requests joined into one SendMany.
#include "fq/output/sender_destination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/item/factory.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "model/fake_run.h"
#include "support/eventually.h"

namespace fq::output::sender_destination_test {
namespace {

using namespace std::chrono_literals;
using ::fq::test::Eventually;

using Lines = std::vector<std::string>;
using Note = std::string;
using Request = std::variant<Lines, Note>;

// Converts each batch into the requests the test set, and answers each send with the next
// outcome the test set (a success once they run out).
class ScriptedDestination final : public SenderDestination<Request> {
 public:
  ScriptedDestination(const DestinationView& view, std::optional<outputbuffer::Config> buffer,
                      bool sends_many)
      : SenderDestination<Request>(view, *model::NewFeatures("log"), "Scripted-Strategy:s", "s",
                                   "Scripted"),
        sends_many_(sends_many) {
    if (buffer) core().streamer_opts.push_back(KeepFailedSends(*buffer, 1s));
  }
  ~ScriptedDestination() override { (void)Stop(Context()); }

  void Next(std::vector<Converted<Request>> requests) { requests_ = std::move(requests); }
  void Answer(std::vector<SendOutcome> outcomes) {
    std::lock_guard lock(mu_);
    outcomes_.assign(outcomes.begin(), outcomes.end());
  }
  // Holds every send until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<Request> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  bool holding_a_send() const {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }
  std::vector<size_t> many_sizes() const {
    std::lock_guard lock(mu_);
    return many_sizes_;
  }

  Result<std::vector<Converted<Request>>> Convert(item::ItemSpan,
                                                  const model::PushOptions&) override {
    ++converts_;
    return std::exchange(requests_, {});
  }
  SendOutcome Send(const Context&, const Request& r) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    ++attempts_;
    SendOutcome out = SendOutcome::Sent();
    if (!outcomes_.empty()) {
      out = std::move(outcomes_.front());
      outcomes_.pop_front();
    }
    if (out.ok()) {
      sent_.push_back(r);
      model::StreamStats stats;
      stats.NumBytes = static_cast<int32_t>(Encode(r)->size());
      stats.NumLines = 1;
      out.stats = stats;
    }
    return out;
  }
  BatchSendOutcome SendMany(const Context& ctx, std::span<const Request* const> rs) override {
    {
      std::lock_guard lock(mu_);
      many_sizes_.push_back(rs.size());
    }
    return Sender<Request>::SendMany(ctx, rs);
  }
  bool SendsMany() const override { return sends_many_; }

  std::span<const std::string_view> TypeNames() const override {
    static constexpr std::string_view kNames[] = {"Lines", "Note"};
    return kNames;
  }
  size_t TypeIndex(const Request& r) const override { return r.index(); }
  Result<std::string> Encode(const Request& r) const override {
    if (const Note* n = std::get_if<Note>(&r)) return *n;
    std::string out;
    for (const auto& l : std::get<Lines>(r)) out += l + "\n";
    return out;
  }
  Result<Request> Decode(size_t type_index, std::string_view bytes) const override {
    if (type_index == 1) return Request(Note(bytes));
    if (type_index != 0) return Errorf("no request kind %d", type_index);
    Lines lines;
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      lines.emplace_back(bytes.substr(0, nl));
      bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    }
    return Request(std::move(lines));
  }

  // Gives the destination an HTTP client of that name, as a destination's options do.
  void MakeClient(std::string name) {
    core().client = net::Client::NewClient({std::move(name)}, net::DefaultClientNoTimeout());
  }

  int converts_ = 0;

 private:
  bool sends_many_;
  std::vector<Converted<Request>> requests_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<SendOutcome> outcomes_;
  std::vector<Request> sent_;
  std::vector<size_t> many_sizes_;
  int attempts_ = 0;
  int waiting_ = 0;
  bool held_ = false;
};

template <class... C>
std::vector<Converted<Request>> Requests(C... c) {
  std::vector<Converted<Request>> out;
  (out.push_back(std::move(c)), ...);
  return out;
}

DestinationView ViewOf(model::testing::FakeRun& run) {
  DestinationView v;
  v.logger = run.log.logger;
  v.item_factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  v.health_manager = run.health;
  v.tag = "test-tag";
  v.host_name = "host-1";
  v.clock = &run.clock;
  v.workers = 1;
  return v;
}

outputbuffer::Config MemoryBuffer() {
  outputbuffer::Config c;
  c.TTL = 1h;
  return c;
}

model::PushOptions Sync() {
  model::PushOptions o;
  o.SyncMode = true;
  return o;
}

Context DeadlineIn(FakeClock& clock, Duration d) { return WithTimeout(Background(clock), d).first; }

// A send's outcome decides what becomes of its request: a retryable failure is kept in the
// output buffer (or counted as dropped without one), a permanent one is counted as dropped
// and never kept, whether the sender said so or a send function marked its error so.
TEST(SenderDestination, EachSendOutcomeIsActedOn) {
  struct Case {
    const char* name;
    SendOutcome outcome;
    bool buffer;
    std::string error;  // empty: sent
    int64_t kept;
    std::map<std::string, int64_t> dropped;
  };
  const Case cases[] = {
      {"sent", SendOutcome::Sent(), true, "", 0, {}},
      {"retryable, kept", SendOutcome::Retry(Errorf("503 busy")), true, "503 busy", 1, {}},
      {"retryable, no buffer",
       SendOutcome::Retry(Errorf("503 busy")),
       false,
       "503 busy",
       0,
       {{"log", 2}}},
      {"permanent",
       SendOutcome::Permanent(Errorf("400 bad request")),
       true,
       "400 bad request",
       0,
       {{"log", 2}}},
      {"marked non-retryable",
       SendOutcome::Failure(MarkNonRetryable(Errorf("unencodable"))),
       true,
       "unencodable",
       0,
       {{"log", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::testing::FakeRun run;
    ScriptedDestination d(ViewOf(run), c.buffer ? std::optional(MemoryBuffer()) : std::nullopt,
                          false);
    ASSERT_TRUE(d.Prepare());
    ASSERT_TRUE(d.Prepare());
    ASSERT_TRUE(d.Start(Background()));
    d.Answer({c.outcome});
    d.Next(Requests(Converted<Request>(Lines{"a", "b"}, {{"log", 2}})));
    auto pushed = d.BatchPush({}, Sync());
    if (c.error.empty()) {
      ASSERT_TRUE(pushed) << pushed.error().message();
      EXPECT_EQ(d.TotalBytes(), 4) << "the sender's statistics are counted";
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().message(), c.error);
    }
    EXPECT_EQ(d.converts_, 1);
    EXPECT_EQ(d.attempts(), 1);
    if (c.buffer) {
      EXPECT_EQ(d.streamer()->output_buffer()->Count(), c.kept);
    }
    EXPECT_EQ(d.streamer()->DroppedLines(), c.dropped);
    ASSERT_TRUE(d.Stop(DeadlineIn(run.clock, 5s)));
  }
}

// With retries, a retryable failure is tried again after its pause and a permanent one is
// not; the same holds for a send written as a result whose error is marked non-retryable.
TEST(SenderDestination, RetriesStopAtAPermanentFailure) {
  struct Case {
    const char* name;
    bool typed;
    bool permanent;
    int attempts;
    int64_t kept;
  };
  const Case cases[] = {
      {"typed, retryable until sent", true, false, 3, 0},
      {"typed, permanent", true, true, 1, 0},
      {"result, marked non-retryable", false, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::testing::FakeRun run;
    StreamerView rt;
    rt.logger = run.log.logger;
    rt.health_manager = run.health;
    rt.host_name = "host-1";
    rt.clock = &run.clock;
    auto s = NewStreamer(rt, "S", "", 10, 1, nullptr,
                         {WithOutputBuffer(rt, "", 1h, 0, 1h,
                                           {BytesListSubmitter([](const Context&, const Payload&) {
                                             return SendOutcome::Sent();
                                           })})});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Start(Background()));
    std::atomic<int> attempts = 0;
    Item item;
    item.Data = MakePayload(Lines{"x"});
    item.Lines = {{"log", 1}};
    item.RetryInterval = 1s;
    item.PushOptions.SyncMode = true;
    if (c.typed) {
      item.Send = [&](const Context&, const Payload&) {
        const int n = ++attempts;
        if (c.permanent) return SendOutcome::Permanent(Errorf("refused for good"));
        if (n < 3) return SendOutcome::Retry(Errorf("not yet"));
        return SendOutcome::Sent();
      };
    } else {
      item.Send = [&](const Context&, const Payload&) {
        ++attempts;
        return SendOutcome::Of(MarkNonRetryable(Errorf("refused for good")));
      };
    }
    std::atomic<bool> done = false;
    std::thread driver([&] {
      while (!done) {
        if (run.clock.WaitForArmed(1, 100ms)) run.clock.AdvanceToNext();
      }
    });
    auto pushed = (*s)->Push(std::move(item));
    done = true;
    driver.join();
    EXPECT_EQ(static_cast<bool>(pushed), !c.permanent);
    EXPECT_EQ(attempts.load(), c.attempts);
    EXPECT_EQ((*s)->output_buffer()->Count(), c.kept);
    const std::map<std::string, int64_t> dropped =
        c.permanent ? std::map<std::string, int64_t>{{"log", 1}} : std::map<std::string, int64_t>{};
    EXPECT_EQ((*s)->DroppedLines(), dropped);
    ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  }
}

// A batch converts once into two kinds of request; each failed one is kept under its kind's
// name and the retry task sends it back as that kind, with the send options the request asked
// for.
TEST(SenderDestination, KeptRequestsComeBackAsTheirOwnKind) {
  model::testing::FakeRun run;
  ScriptedDestination d(ViewOf(run), MemoryBuffer(), false);
  ASSERT_TRUE(d.Prepare());
  ASSERT_TRUE(d.Start(Background()));
  d.Answer({SendOutcome::Retry(Errorf("down")), SendOutcome::Retry(Errorf("down"))});
  d.Next(Requests(Converted<Request>(Lines{"a", "b"}, {{"log", 2}}),
                  Converted<Request>(Note("alert"), {{"alert", 1}}, model::PushOptions{})));
  auto pushed = d.BatchPush({}, Sync());
  ASSERT_FALSE(pushed) << "the request sent with the batch's options failed in the call";
  EXPECT_EQ(d.converts_, 1);
  ASSERT_TRUE(Eventually([&] { return d.attempts() == 2; }));
  // A failed attempt is counted before its request is kept.
  EXPECT_TRUE(Eventually([&] { return d.streamer()->output_buffer()->Count() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return d.sent().size() == 2;
  }));
  const auto sent = d.sent();
  EXPECT_THAT(sent,
              ::testing::UnorderedElementsAre(Request(Lines{"a", "b"}), Request(Note("alert"))));
  ASSERT_TRUE(Eventually([&] { return d.streamer()->output_buffer()->Count() == 0; }));
  ASSERT_TRUE(d.Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_TRUE(d.streamer()->DroppedLines().empty());
}

// A sender that sends many at once gets the requests queued behind a send in flight in one
// SendMany call, each still counted as its own.
TEST(SenderDestination, QueuedRequestsAreJoinedForSendMany) {
  model::testing::FakeRun run;
  ScriptedDestination d(ViewOf(run), std::nullopt, true);
  ASSERT_TRUE(d.Prepare());
  ASSERT_TRUE(d.Start(Background()));
  d.Hold();
  d.Next(Requests(Converted<Request>(Note("first"))));
  ASSERT_TRUE(d.BatchPush({}, {}));
  ASSERT_TRUE(Eventually([&] { return d.holding_a_send(); }));
  for (const char* n : {"second", "third", "fourth"}) {
    d.Next(Requests(Converted<Request>(Note(n))));
    ASSERT_TRUE(d.BatchPush({}, {}));
  }
  d.Release();
  ASSERT_TRUE(Eventually([&] { return d.sent().size() == 4; }));
  EXPECT_THAT(d.many_sizes(), ::testing::Contains(3u));
  EXPECT_EQ(d.TotalBytes(), 5 + 6 + 5 + 6);
  ASSERT_TRUE(d.Stop(DeadlineIn(run.clock, 5s)));
}

// A destination dropped without ever running, started or not, lets go of its HTTP client: the
// client's name is free for the next one, instead of held for the rest of the process.
TEST(SenderDestination, ItsClientIsLetGoOfWhetherItRanOrNot) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started and stopped" : "never started");
    model::testing::FakeRun run;
    {
      ScriptedDestination d(ViewOf(run), std::nullopt, false);
      d.MakeClient("scripted-client");
      if (started) {
        ASSERT_TRUE(d.Prepare());
        ASSERT_TRUE(d.Prepare());
        ASSERT_TRUE(d.Start(Background()));
        ASSERT_TRUE(d.Stop(Background()));
      }
    }
    auto next = net::Client::NewClient({"scripted-client"}, net::DefaultClientNoTimeout());
    EXPECT_EQ(next->Name(), "scripted-client");
    next->Stop();
  }
}

}  // namespace
}  // namespace fq::output::sender_destination_test
