// The Pub/Sub input against a scripted service behind a fake transport: the credentials'
// checks at Start, a signed token traded for an access token, messages ingested before they are
// acknowledged, and a failed pull that turns the health to "nok" until a later pull succeeds
// after a pause on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/codec/json.h"
#include "fq/ingest/cloud/pubsub.h"
#include "fq/net/base_client.h"
#include "support/capture_logger.h"

namespace fq::ingest::cloud {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The runtime handed to the tailer. Both accessors are const but return non-const references, so
// the log is mutable and the clock is held as a pointer, which a test can aim at a FakeClock
// before it builds the tailer.
class View final : public PubSubRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return log; }
  Clock& GetClock() const override { return *clock; }
  mutable test::CaptureLogger log;
  // The clock is borrowed, not owned, so one that a test puts here has to outlive the view and the
  // tailer that holds it.
  Clock* clock = &SystemClock();
};

class Ingester final : public model::Ingester {
 public:
  // A refused send is ignored. The channel has room for 1000 messages and the scripts here deliver
  // two at most, so none is dropped.
  void Ingest(const model::Message& m) override { (void)got.TrySend(m); }
  std::string Name() const override { return "test"; }
  Result<void> Stop(const Context&) override {
    // Counted rather than flagged, so that a second Stop of the ingester would show as 2.
    ++stops;
    return Ok();
  }
  Channel<model::Message> got{1000};
  std::atomic<int> stops = 0;
};

// Makes a new 2048-bit key on each call and writes it as unencrypted PEM, since no cipher and no
// passphrase are passed.
std::string RSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the string has to copy the bytes before
  // BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Built once per process, because generating an RSA key is slow, and the reference stays valid
// until exit. The token_uri has to equal the address that Service::RoundTrip answers with a token.
const std::string& KeyJSON() {
  static const std::string json =
      *codec::ToJson(Value(ValueMap{{"client_email", Value("agent@project.example")},
                                    {"private_key", Value(RSAKeyPEM())},
                                    {"token_uri", Value("https://token.example/token")}}));
  return json;
}

// One scripted answer to a pull. Token requests and acknowledgements never use up the script.
struct Reply {
  int status = 200;
  std::string body;
};

// The service: the token address answers at once; pulls take the next scripted reply, or wait
// for the request's context when none is left; acknowledgements are recorded.
class Service final : public fq::net::Transport {
 public:
  // The token address comes before the authorization check, because that request is the one that
  // earns the token. Everything after it needs "Bearer tok-1", so a pull that gets as far as the
  // script also proves that the token was traded and sent.
  Result<fq::net::Response> RoundTrip(const fq::net::Request& req) override {
    std::string body;
    if (req.body) body = *fq::net::ReadAll(*req.body);
    if (req.url == "https://token.example/token") {
      (void)tokens.TrySend(body);
      return Answer(200, R"({"access_token":"tok-1","expires_in":3600})");
    }
    if (req.header.Get("Authorization") != "Bearer tok-1") return Answer(401, "no token");
    const std::string base = "https://pubsub.example/v1/projects/proj/subscriptions/sub";
    if (req.url == base + ":acknowledge") {
      (void)acks.TrySend(body);
      return Answer(200, "{}");
    }
    if (req.url != base + ":pull") return Answer(404, "unknown " + req.url);
    (void)pulls.TrySend(true);
    {
      // The lock ends with this block, before the wait below. If it were held there, Add would
      // block for as long as a pull is waiting.
      std::lock_guard lock(mu_);
      if (!script.empty()) {
        Reply r = script.front();
        script.pop_front();
        return Answer(r.status, r.body);
      }
    }
    // With the script used up, the pull stays open until its context ends, as a long poll would.
    // Stopping the tailer is what releases it, and the error keeps the end from looking like an
    // empty reply.
    req.ctx.Done().Wait();
    return Errorf("canceled");
  }

  void Add(Reply r) {
    std::lock_guard lock(mu_);
    script.push_back(std::move(r));
  }

  Channel<std::string> tokens{100};
  Channel<std::string> acks{100};
  Channel<bool> pulls{100};

 private:
  static Result<fq::net::Response> Answer(int status, std::string body) {
    fq::net::Response resp;
    resp.status_code = status;
    resp.body = fq::net::StringBody(std::move(body));
    return resp;
  }
  std::mutex mu_;
  // Guarded by mu_, since a test adds replies while the tailer may be pulling.
  std::deque<Reply> script;
};

model::SourceDef Source() {
  model::SourceDef s;
  s.Type = "pubsub";
  s.Tag = "test";
  s.Host = "host";
  s.ProjectID = "proj";
  s.SubID = "sub";
  s.Key = KeyJSON();
  return s;
}

// The endpoint ends in a slash while Service compares whole URLs with a single slash before "v1",
// so this also checks that the tailer joins the two without doubling it.
PubSubSettings Settings(std::shared_ptr<Service> service) {
  PubSubSettings s;
  s.endpoint = "https://pubsub.example/";
  s.http = std::make_shared<fq::net::HttpClient>(service, Duration::zero());  // arms no timer
  return s;
}

// Covers no credentials at all, a key that is not JSON, a key without its private_key, and a path
// that cannot be read. After each refusal the health is "nok" and Stop still succeeds on a tailer
// that never ran.
TEST(PubSubTailer, StartChecksTheCredentials) {
  auto view = std::make_shared<View>();
  auto service = std::make_shared<Service>();
  struct Case {
    std::string key;
    std::string path;
    std::string error;  // how the error starts
  };
  const Case cases[] = {
      {"", "", "no credentials"},
      {"not json", "", "error creating pubsub client: "},
      {R"({"client_email":"a@b"})", "", "error creating pubsub client: "},
      {"", "/nonexistent/key.json", "error creating pubsub client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + c.path);
    auto source = Source();
    source.Key = c.key;
    source.KeyPath = c.path;
    auto t = NewPubSubTailer(view, std::make_shared<Ingester>(), source, Settings(service));
    auto started = t->Start(Context());
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), StartsWith(c.error));
    EXPECT_EQ(t->Health().Status, "nok");
    EXPECT_TRUE(t->Stop(Context()));
  }
}

// Follows one pull through the whole path: token request, decoded payloads in order, then a single
// acknowledgement that names both messages.
TEST(PubSubTailer, MessagesAreIngestedThenAcknowledged) {
  auto view = std::make_shared<View>();
  auto service = std::make_shared<Service>();
  service->Add({200, R"({"receivedMessages":[)"
                     R"({"ackId":"a1","message":{"data":"aGVsbG8="}},)"
                     R"({"ackId":"a2","message":{"data":"d29ybGQ="}}]})"});
  auto ingester = std::make_shared<Ingester>();
  auto source = Source();
  source.KeyPath = "/nonexistent/key.json";  // the key's text comes first
  auto t = NewPubSubTailer(view, ingester, source, Settings(service));
  ASSERT_TRUE(t->Start(Context()));

  // Thirty seconds is only the ceiling for a slow machine; the call returns as soon as a value
  // arrives.
  auto token = service->tokens.ReceiveFor(seconds(30));
  ASSERT_TRUE(token);
  EXPECT_THAT(*token, StartsWith("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-"
                                 "bearer&assertion="));
  // The 10 is the length of "assertion=", so the rest is the signed token. Its three parts are
  // joined by two dots, which the next check counts.
  const std::string assertion = token->substr(token->find("assertion=") + 10);
  EXPECT_EQ(std::count(assertion.begin(), assertion.end(), '.'), 2);

  for (const char* want : {"hello", "world"}) {
    auto m = ingester->got.ReceiveFor(seconds(30));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->Data.begin(), m->Data.end()), want);
  }
  // Both ids travel in one request, in the order they were received.
  auto ack = service->acks.ReceiveFor(seconds(30));
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, R"({"ackIds":["a1","a2"]})");
  EXPECT_EQ(t->Health().Status, "ok");

  ASSERT_TRUE(t->Stop(Context()));  // ends the waiting pull
  EXPECT_EQ(ingester->stops, 1);
  EXPECT_EQ(t->Health().Status, "nok");
  EXPECT_EQ(service->tokens.TryReceive(), std::nullopt);  // the token was kept for the next pull
}

TEST(PubSubTailer, AFailedPullMakesTheHealthNokUntilAPullSucceeds) {
  // Declared first so that it is destroyed last, after the view and the tailer that use it.
  FakeClock clock;
  auto view = std::make_shared<View>();
  view->clock = &clock;
  auto service = std::make_shared<Service>();
  service->Add({503, "unavailable"});
  service->Add({200, R"({"receivedMessages":[{"ackId":"a1","message":{"data":"b2s="}}]})"});
  auto ingester = std::make_shared<Ingester>();
  auto t = NewPubSubTailer(view, ingester, Source(), Settings(service));
  ASSERT_TRUE(t->Start(Context()));

  // Waiting for the armed timer makes sure the 503 has been handled. Without it the health could
  // be read before the first pull failed.
  ASSERT_TRUE(clock.WaitForArmed(1));  // the pause after the failure
  auto h = t->Health();
  EXPECT_EQ(h.Status, "nok");
  const Value* last_error = h.Metrics.Find("last_error");
  ASSERT_NE(last_error, nullptr);
  ASSERT_TRUE(last_error->AsText());
  EXPECT_THAT(std::string(*last_error->AsText()), HasSubstr("status code 503"));
  EXPECT_TRUE(view->log.Has("Failed to receive for tailer: "));
  EXPECT_EQ(ingester->got.TryReceive(), std::nullopt);

  // The second pull cannot start until the fake time moves, so the checks above see the state
  // during the pause. One second is enough to end it.
  clock.Advance(seconds(1));
  auto m = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->Data.begin(), m->Data.end()), "ok");
  ASSERT_TRUE(service->acks.ReceiveFor(seconds(30)));
  EXPECT_EQ(t->Health().Status, "ok");
  ASSERT_TRUE(t->Stop(Context()));
}

}  // namespace
}  // namespace fq::ingest::cloud
