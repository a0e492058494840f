// The named client, its retry and dump layers and the send helpers, against the project's own
// server on 127.0.0.1.
#include "fq/net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>

#include "fq/base/backoff.h"
#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/net/http_server.h"
#include "fq/runtime/user_error.h"
#include "net/stream_body.h"
#include "net/test_pki.h"
#include "support/capture_logger.h"

// Settings records are written with designated initializers, naming only what a case sets.

namespace fq::net {
namespace {

using fq::test::CaptureLogger;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

TEST(RequestURL, RefusesWhatNoAttemptCouldSend) {
  struct Case {
    std::string_view url;
    std::string_view error;  // "" when accepted
  };
  const Case cases[] = {
      {"https://listener.example:8071/?token=t&type=http-bulk", ""},
      {"http://[::1]:8080/a%20b#frag", ""},
      {"http://user:p%40ss@host/x", ""},
      {"/relative/path?q=%zz", ""},  // the query is not read
      {"mailto:someone@example.com", ""},
      {"http://host/a\nb",
       R"(parse "http://host/a\nb": net/url: invalid control character in URL)"},
      {"http://host/%zz", R"(parse "http://host/%zz": invalid URL escape "%zz")"},
      {"http://host/%4", R"(parse "http://host/%4": invalid URL escape "%4")"},
      {"http://host/#%g1", R"(parse "http://host/#%g1": invalid URL escape "%g1")"},
      {"http://host:port/x", R"(parse "http://host:port/x": invalid port ":port" after host)"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"://host/x", R"(parse "://host/x": missing protocol scheme)"},
      {"1host:80/x", R"(parse "1host:80/x": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = NewCheckedRequest("POST", std::string(c.url), "body");
    if (c.error.empty()) {
      ASSERT_TRUE(req) << req.error().message();
      EXPECT_EQ(req->url, c.url);
      EXPECT_EQ(req->content_length, 4);
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().message(), c.error);
    }
  }
}

TEST(ClientNames, AreUniqueAndFreedByStop) {
  auto base = DefaultClientNoTimeout();
  auto a = Client::NewClient({"datadog"}, base);
  auto b = Client::NewClient({"datadog"}, base);
  auto c = Client::NewClient({"datadog"}, base);
  EXPECT_EQ(a->Name(), "datadog");
  EXPECT_EQ(b->Name(), "datadog/1");
  EXPECT_EQ(c->Name(), "datadog/2");
  a->Stop();
  a->Stop();  // harmless
  auto d = Client::NewClient({"datadog"}, base);
  EXPECT_EQ(d->Name(), "datadog");
  auto e = Client::NewClient({"logzio", "logs"}, base);
  EXPECT_EQ(e->Name(), "logzio/logs");
  // A stopped client whose name was taken again does not free the new owner's name.
  a->Stop();
  auto f = Client::NewClient({"datadog"}, base);
  EXPECT_EQ(f->Name(), "datadog/3");
  for (auto& client : {b, c, d, e, f}) client->Stop();
}

TEST(ClientNames, AClientLetGoWithoutStopFreesItsNameOnce) {
  auto base = DefaultClientNoTimeout();
  auto forgotten = Client::NewClient({"never-stopped"}, base);
  ASSERT_EQ(forgotten->Name(), "never-stopped");
  forgotten.reset();
  auto again = Client::NewClient({"never-stopped"}, base);
  EXPECT_EQ(again->Name(), "never-stopped") << "the name is free once its client is gone";

  // A client stopped and then let go does not free the name a later client took.
  again->Stop();
  auto taker = Client::NewClient({"never-stopped"}, base);
  ASSERT_EQ(taker->Name(), "never-stopped");
  again.reset();
  auto next = Client::NewClient({"never-stopped"}, base);
  EXPECT_EQ(next->Name(), "never-stopped/1");
  taker->Stop();
  next->Stop();
}

TEST(ClientNames, ClientWithoutCertificateVerificationWarnsOnce) {
  CaptureLogger logger({.trace = true});
  auto tls = LoadTLSConfig({.DisableVerify = true});
  ASSERT_TRUE(tls);
  auto insecure = Client::NewClient({"insecure"}, CustomTLSClientNoTimeout(*tls),
                                    {WithRetry(1s, 1s, 1ms, DefaultRetryIf), WithLogger(logger)});
  auto secure =
      Client::NewClient({"secure"}, CustomTLSClientNoTimeout(std::nullopt), {WithLogger(logger)});
  std::vector<std::string> warnings;
  for (const auto& line : logger.Messages()) {
    if (line.starts_with("TLS certificate verification")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "TLS certificate verification is off for http client insecure"});
  insecure->Stop();
  secure->Stop();
}

// A server whose paths answer with a scripted list of statuses, recording every request.
class ScriptedServer {
 public:
  ScriptedServer() : server_({.address = "127.0.0.1", .threads = 4}) {
    server_.Handle("", "/", [this](const ServerRequest& req, ServerResponse& resp) {
      std::unique_lock lock(mu_);
      auto& seen = requests_[req.path];
      seen.push_back(req.body);
      const auto& script = scripts_[req.path];
      int n = static_cast<int>(seen.size());
      int status = script.empty() ? 200 : script[std::min<size_t>(n, script.size()) - 1];
      lock.unlock();
      if (hook_) hook_(req, n);
      resp.status = status;
      resp.body = Sprintf("answer %d", n);
    });
    EXPECT_TRUE(server_.Start());
  }
  ~ScriptedServer() { server_.Stop(5s); }

  void Script(const std::string& path, std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(statuses);
  }
  // Runs inside the handler, with the request's number on its path (1 for the first).
  void Hook(std::function<void(const ServerRequest&, int)> hook) { hook_ = std::move(hook); }
  std::vector<std::string> Bodies(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  int Count(const std::string& path) { return static_cast<int>(Bodies(path).size()); }
  std::string URL(const std::string& path) const { return server_.URL() + path; }

 private:
  HttpServer server_;
  std::mutex mu_;
  std::map<std::string, std::vector<int>> scripts_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::function<void(const ServerRequest&, int)> hook_;
};

std::shared_ptr<Client> RetryingClient(const std::string& name, RetryIfFunc retry_if,
                                       runtime::Logger& logger, Duration request_timeout = 10s) {
  return Client::NewClient(
      {name}, DefaultClientNoTimeout(),
      {WithMaxRetry(60s, request_timeout, 1ms, 3, std::move(retry_if)), WithLogger(logger)});
}

TEST(RetryLayer, ClientsOverOneBaseEachHaveOnlyTheirOwnLayers) {
  ScriptedServer server;
  CaptureLogger logger({.trace = true});
  auto base = DefaultClientNoTimeout();
  const auto bare = base->transport();
  auto first = Client::NewClient({"shared-base", "first"}, base,
                                 {WithMaxRetry(60s, 10s, 1ms, 3, DefaultRetryIf), WithLogger(logger)});
  auto second = Client::NewClient({"shared-base", "second"}, base,
                                  {WithMaxRetry(60s, 10s, 1ms, 3, DefaultRetryIf), WithLogger(logger)});
  EXPECT_EQ(base->transport(), bare) << "the given base keeps no layer";
  auto [done, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    std::string path;
    const Client* client;
    Context ctx;
    int want_requests;
  };
  const Case cases[] = {
      {"/first", first.get(), Context(), 3},
      {"/second", second.get(), Context(), 3},
      // Another client's retry layer below would try again under its attempt's fresh context.
      {"/first-done", first.get(), done, 1},
      {"/second-done", second.get(), done, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.Script(c.path, {503});
    auto resp = c.client->Get(c.ctx, server.URL(c.path));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 503);
    (void)resp->body->Close();
    EXPECT_EQ(server.Count(c.path), c.want_requests) << "attempts of one retry layer only";
  }
  first->Stop();
  second->Stop();
}

TEST(RetryLayer, RetriesByStatusUpToTheLimitAndLeavesTheLastAnswerReadable) {
  ScriptedServer server;
  CaptureLogger logger({.trace = true});
  struct Case {
    std::string path;
    std::vector<int> statuses;
    RetryIfFunc retry_if;
    int want_requests;
    int want_status;
  };
  const Case cases[] = {
      {"/busy", {503, 503, 503}, DefaultRetryIf, 3, 503},
      {"/ok", {200}, DefaultRetryIf, 1, 200},
      {"/recovers", {500, 200}, DefaultRetryIf, 2, 200},
      {"/not-implemented", {501, 200}, DefaultRetryIf, 1, 501},
      {"/throttled", {429, 429, 429}, DefaultRetryIf, 3, 429},
      {"/throttled-respected", {429, 200}, RetryOnFailureRespectRateLimit, 1, 429},
      {"/bad-request", {400, 200}, DefaultRetryIf, 1, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.Script(c.path, c.statuses);
    auto client = RetryingClient("retry" + c.path, c.retry_if, logger);
    auto resp = client->Get(Context(), server.URL(c.path) + "?sig=secret");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(server.Count(c.path), c.want_requests);
    EXPECT_EQ(resp->status_code, c.want_status);
    EXPECT_EQ(resp->header.Get("X-FQ-Retry-Count"), Sprintf("%d", c.want_requests));
    auto body = ReadAll(*resp->body);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, Sprintf("answer %d", c.want_requests));
    EXPECT_TRUE(resp->body->Close());
    client->Stop();
  }
  std::string expected = Sprintf(
      "Name retry/busy got response code: 503, request %q will be retried", server.URL("/busy"));
  EXPECT_TRUE(logger.Has(expected)) << "query strings stay out of log lines";
  EXPECT_FALSE(logger.Has("secret"));
}

TEST(RetryAfter, ReadsSecondsAndHttpDatesOfThrottledAndBusyAnswers) {
  const auto now = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01T00:00:00Z
  struct Case {
    int status;
    std::string header;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {429, "2", 2s},
      {503, " 120 ", 120s},
      {429, "0", 0s},
      {503, "Mon, 01 Jan 2024 00:00:05 GMT", 5s},
      {429, "Monday, 01-Jan-24 00:01:00 GMT", 60s},
      {429, "Mon Jan  1 00:00:07 2024", 7s},
      {429, "Sun, 31 Dec 2023 23:59:00 GMT", 0s},  // already past: no wait
      {429, "99999999999999999999", std::chrono::seconds(100LL * 365 * 24 * 3600)},
      {429, "", std::nullopt},
      {429, "-3", std::nullopt},
      {429, "2.5", std::nullopt},
      {429, "soon", std::nullopt},
      {500, "2", std::nullopt},  // only 429 and 503 ask for a pause
      {200, "2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d %q", c.status, c.header));
    Response r;
    r.status_code = c.status;
    if (!c.header.empty()) r.header.Set("Retry-After", c.header);
    EXPECT_EQ(RetryAfter(r, now), c.want);
  }
}

// A server that answers its first request with `status` and "Retry-After: `after`", and every
// later one with 200.
class ThrottlingServer {
 public:
  ThrottlingServer(int status, std::string after)
      : server_({.address = "127.0.0.1", .threads = 2}) {
    server_.Handle("", "/", [this, status, after](const ServerRequest&, ServerResponse& resp) {
      if (requests_.fetch_add(1) == 0) {
        resp.status = status;
        resp.header.Set("Retry-After", after);
      }
      resp.body = "answer";
    });
    EXPECT_TRUE(server_.Start());
  }
  ~ThrottlingServer() { server_.Stop(5s); }
  int Requests() const { return requests_.load(); }
  std::string URL() const { return server_.URL() + "/ingest"; }

 private:
  HttpServer server_;
  std::atomic<int> requests_{0};
};

// The pause after a throttled or busy answer is what the server asked for, not the backoff's
// milliseconds; an answer that asks for more than the budget holds ends the retries at once.
TEST(RetryLayer, AnAnswerThatSaysWhenToComeBackIsNotAskedAgainSooner) {
  struct Case {
    std::string name;
    int status;
    std::string after;
    Duration wait;  // zero: no further attempt
  };
  const Case cases[] = {
      {"seconds", 429, "2", 2s},
      {"date", 503, "Mon, 01 Jan 2024 00:00:03 GMT", 3s},  // the fake clock's start + 3 s
      {"beyond-budget", 429, "120", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    CaptureLogger logger;
    ThrottlingServer server(c.status, c.after);
    auto client =
        Client::NewClient({"throttled-" + c.name}, DefaultClientNoTimeout(),
                          {WithMaxRetry(60s, 10s, 1ms, 3, DefaultRetryIf), WithLogger(logger)});
    auto got = std::async(std::launch::async,
                          [&] { return client->Get(Background(clock), server.URL()); });
    if (c.wait > Duration::zero()) {
      ASSERT_TRUE(clock.WaitForArmed(1)) << "the retry waits on the clock";
      clock.Advance(c.wait - 1ms);
      EXPECT_EQ(server.Requests(), 1) << "no attempt before the time asked for";
      EXPECT_EQ(clock.Armed(), 1u);
      clock.Advance(1ms);
    }
    auto resp = got.get();
    ASSERT_TRUE(resp) << resp.error().message();
    if (c.wait > Duration::zero()) {
      EXPECT_EQ(server.Requests(), 2);
      EXPECT_EQ(resp->status_code, 200);
    } else {
      EXPECT_EQ(server.Requests(), 1);
      EXPECT_EQ(resp->status_code, c.status) << "the answer is the caller's failure to handle";
    }
    (void)resp->body->Close();
    client->Stop();
  }
}

// The pause a server asked for holds the next request too, not only the retries of the refused
// one: its first attempt waits for the same time. A pause beyond the next request's budget fails
// that request at once, carrying what is left of the pause.
TEST(RetryLayer, APauseTheServerAskedForHoldsTheNextRequestsFirstAttempt) {
  {
    FakeClock clock;
    CaptureLogger logger;
    ThrottlingServer server(429, "2");
    auto client =
        Client::NewClient({"held"}, DefaultClientNoTimeout(),
                          {WithMaxRetry(60s, 10s, 1ms, 3, DefaultRetryIf), WithLogger(logger)});
    auto refused = std::async(std::launch::async,
                              [&] { return client->Get(Background(clock), server.URL()); });
    ASSERT_TRUE(clock.WaitForArmed(1)) << "the refused request waits to be retried";
    auto next = std::async(std::launch::async,
                           [&] { return client->Get(Background(clock), server.URL()); });
    ASSERT_TRUE(clock.WaitForArmed(2)) << "the next request waits too";
    clock.Advance(2s - 1ms);
    EXPECT_EQ(server.Requests(), 1) << "nothing is sent before the time asked for";
    clock.Advance(1ms);
    for (auto* got : {&refused, &next}) {
      auto resp = got->get();
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status_code, 200);
      (void)resp->body->Close();
    }
    EXPECT_EQ(server.Requests(), 3);
    client->Stop();
  }
  FakeClock clock;
  CaptureLogger logger;
  ThrottlingServer server(429, "120");
  auto client =
      Client::NewClient({"held-long"}, DefaultClientNoTimeout(),
                        {WithMaxRetry(30s, 10s, 1ms, 3, DefaultRetryIf), WithLogger(logger)});
  auto refused = client->Get(Background(clock), server.URL());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_code, 429);
  (void)refused->body->Close();
  clock.Advance(20s);
  auto next = client->Get(Background(clock), server.URL());
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().message(), ::testing::HasSubstr("the server asked not to be sent to"));
  EXPECT_EQ(FindRetryAfter(next.error()), 100s);
  EXPECT_EQ(server.Requests(), 1);
  client->Stop();
}

TEST(RetryLayer, SendsTheSameBodyOnEveryAttempt) {
  ScriptedServer server;
  CaptureLogger logger({.trace = true});
  std::string payload(50000, 'p');
  payload += "end";
  for (bool replayable : {true, false}) {
    SCOPED_TRACE(replayable);
    std::string path = replayable ? "/replayable" : "/one-shot";
    server.Script(path, {503, 502, 200});
    auto client = RetryingClient("body" + path, DefaultRetryIf, logger);
    Request req = NewRequest("POST", server.URL(path), payload);
    if (!replayable) {
      req.get_body = nullptr;
      req.body = std::make_shared<testing::StreamBody>(payload);
      req.content_length = -1;
    }
    auto resp = client->Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    (void)resp->body->Close();
    EXPECT_EQ(server.Bodies(path), std::vector<std::string>(3, payload));
    client->Stop();
  }
}

TEST(RetryLayer, AttemptDeadlineIsItsOwnAndTheCallerOnlyStopsFurtherAttempts) {
  ScriptedServer server;
  CaptureLogger logger({.trace = true});
  std::latch entered(1), release(1);
  server.Hook([&](const ServerRequest& req, int n) {
    if (req.path != "/first-slow" || n != 1) return;
    entered.count_down();
    release.wait();
  });

  // The caller's cancellation does not cut the attempt in flight: its answer arrives.
  server.Script("/first-slow", {503, 200});
  auto client = RetryingClient("deadline", DefaultRetryIf, logger);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    entered.wait();
    cancel();
    release.count_down();
  });
  auto resp = client->Get(ctx, server.URL("/first-slow"));
  canceller.join();
  ASSERT_TRUE(resp) << resp.error().message();
  // ... but no further attempt is made once the caller gave up: the 503 comes back, drained.
  EXPECT_EQ(resp->status_code, 503);
  EXPECT_EQ(server.Count("/first-slow"), 1);
  EXPECT_EQ(resp->header.Get("X-FQ-Retry-Count"), "1");
  EXPECT_FALSE(ReadAll(*resp->body)) << "the retried answer was drained and closed";
  client->Stop();
}

// A deadline of the caller's that passes while an attempt is in flight (a stop's, set by hand, or
// one the caller's context was made with) ends that attempt at once, well before its own 30 s:
// its answer could no longer be used. No further attempt is made.
TEST(RetryLayer, ACallersPassedDeadlineCutsTheAttemptInFlight) {
  ScriptedServer server;
  CaptureLogger logger({.trace = true});
  std::latch release(1);
  std::atomic<int> entered{0};
  server.Hook([&](const ServerRequest& req, int) {
    if (req.path != "/silent") return;
    ++entered;
    release.wait();
  });
  server.Script("/silent", {200, 200, 200, 200});
  auto client = RetryingClient("cut", DefaultRetryIf, logger, 30s);
  for (bool by_hand : {true, false}) {
    SCOPED_TRACE(by_hand ? "expired by hand" : "a deadline of its own");
    const int before = entered.load();
    auto [root, cancel_root] = WithCancel(Background());
    auto [expiring, expire] = WithExpiry(root);
    auto [timed, cancel_timed] = WithTimeout(root, 300ms);
    Context ctx = by_hand ? expiring : timed;
    std::thread expirer([&, expire = expire] {
      while (entered.load() == before) std::this_thread::yield();
      if (by_hand) expire();
    });
    const auto start = std::chrono::steady_clock::now();
    auto resp = client->Get(ctx, server.URL("/silent"));
    const auto took = std::chrono::steady_clock::now() - start;
    expirer.join();
    ASSERT_FALSE(resp);
    EXPECT_LT(took, 20s) << "the attempt ran to its own timeout";
    EXPECT_EQ(entered.load(), before + 1) << "no further attempt after the deadline";
    cancel_timed();
    cancel_root();
  }
  release.count_down();
  client->Stop();
}

TEST(RetryLayer, AnAttemptThatOutlivesItsDeadlineIsRetried) {
  ScriptedServer server;
  CaptureLogger logger({.trace = true});
  std::latch release(1);
  server.Hook([&](const ServerRequest& req, int n) {
    if (req.path == "/hangs-once" && n == 1) release.wait();
  });
  auto client = RetryingClient("attempt-timeout", DefaultRetryIf, logger, 100ms);
  auto resp = client->Get(Context(), server.URL("/hangs-once"));
  release.count_down();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->header.Get("X-FQ-Retry-Count"), "2");
  EXPECT_TRUE(logger.Has("Transport_retry attempt-timeout got err: Get \""))
      << ::testing::PrintToString(logger.Messages());
  EXPECT_TRUE(logger.Has("context deadline exceeded"));
  client->Stop();
}

TEST(RetryLayer, FailuresAreRetriedAndTheLastErrorReturned) {
  CaptureLogger logger({.trace = true});
  auto client = RetryingClient("refused", DefaultRetryIf, logger);
  auto resp = client->Get(Context(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), TransportErrorKind::kConnect);
  int retried = 0;
  for (const auto& line : logger.Messages())
    retried += line.starts_with("Transport_retry refused") ? 1 : 0;
  EXPECT_EQ(retried, 2);
  client->Stop();
}

const runtime::UserError* UserErrorOf(const Error& err) {
  const auto* detail = err.Find<runtime::UserErrorDetail>();
  return detail != nullptr ? detail->user().get() : nullptr;
}

TEST(SendWithCaringResponseCode, TurnsFailuresIntoUserFacingErrors) {
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("", "/bad", [](const ServerRequest&, ServerResponse& resp) {
    resp.status = 400;
    resp.body = "bad";
  });
  server.Handle("", "/empty",
                [](const ServerRequest&, ServerResponse& resp) { resp.status = 400; });
  server.Handle("", "/fine", [](const ServerRequest&, ServerResponse& resp) { resp.status = 204; });
  ASSERT_TRUE(server.Start());
  auto client = Client::NewClient({"caring"}, DefaultClientNoTimeout());

  auto ok = SendWithCaringResponseCode(*client, NewRequest("POST", server.URL() + "/fine", "x"),
                                       "webhook");
  EXPECT_TRUE(ok);

  auto bad = SendWithCaringResponseCode(*client, NewRequest("POST", server.URL() + "/bad", "x"),
                                        "webhook");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "webhook returned unexpected status code: 400 response: bad");
  ASSERT_NE(UserErrorOf(bad.error()), nullptr);
  EXPECT_EQ(UserErrorOf(bad.error())->Message(), "bad");

  auto empty = SendWithCaringResponseCode(*client, NewRequest("POST", server.URL() + "/empty", "x"),
                                          "webhook");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "webhook returned unexpected status code: 400");
  EXPECT_EQ(UserErrorOf(empty.error()), nullptr);

  auto unknown = SendWithCaringResponseCode(
      *client, NewRequest("GET", "http://no-such-host.invalid/"), "webhook");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("no such host"));
  ASSERT_NE(UserErrorOf(unknown.error()), nullptr);
  EXPECT_EQ(UserErrorOf(unknown.error())->Message(), "Unknown endpoint host");

  const auto& pki = testing::TestPki::Get();
  auto tls = LoadTLSConfig({.CRTFile = pki.server_cert, .KeyFile = pki.server_key});
  ASSERT_TRUE(tls);
  HttpServer tls_server({.address = "127.0.0.1", .tls = *tls});
  tls_server.Handle("", "/", [](const ServerRequest&, ServerResponse&) {});
  ASSERT_TRUE(tls_server.Start());
  auto untrusted =
      SendWithCaringResponseCode(*client, NewRequest("GET", tls_server.URL() + "/"), "webhook");
  ASSERT_FALSE(untrusted);
  ASSERT_NE(UserErrorOf(untrusted.error()), nullptr);
  EXPECT_EQ(UserErrorOf(untrusted.error())->Message(), "TLS Verify needs to be false");
  EXPECT_THAT(untrusted.error().message(),
              HasSubstr("x509: certificate signed by unknown authority"));

  client->Stop();
  tls_server.Stop(5s);
  server.Stop(5s);
}

TEST(FanOut, KeepsAtMostFiveErrors) {
  CaptureLogger logger({.trace = true});
  std::atomic<int> sent{0};
  Do failing = [&](const Request& req) -> Result<void> {
    ++sent;
    return Errorf("failed %s", req.url);
  };
  std::vector<Request> requests;
  for (int i = 0; i < 10; ++i) requests.push_back(NewRequest("GET", Sprintf("http://h/%d", i)));
  auto result = FanOut(logger, failing, requests, 30, "fan");
  EXPECT_EQ(sent.load(), 10);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("5 errors occurred:\n"));
  EXPECT_TRUE(logger.Has("Fanout for fan with 30 limit, 10 requests and 5 errors, took "));

  Do fine = [](const Request&) -> Result<void> { return Ok(); };
  EXPECT_TRUE(FanOut(logger, fine, requests, 2, "fan"));
}

TEST(FanOut, UnboundedReturnsWithoutWaiting) {
  CaptureLogger logger({.trace = true});
  auto release = std::make_shared<std::latch>(1);
  auto done = std::make_shared<std::latch>(3);
  Do blocked = [release, done](const Request&) -> Result<void> {
    release->wait();
    done->count_down();
    return Error("late");
  };
  std::vector<Request> requests(3, NewRequest("GET", "http://h/"));
  auto result = FanOut(logger, blocked, requests, -1, "fan");
  EXPECT_TRUE(result) << "no send had failed when it returned";
  release->count_down();
  done->wait();
}

TEST(ResponseToError, DumpsNon2xxAnswersAndKeepsTheBodyReadable) {
  EXPECT_FALSE(ResponseToError("http://h/x", nullptr));
  Response ok;
  ok.status_code = 204;
  ok.body = StringBody("");
  EXPECT_FALSE(ResponseToError("http://h/x", &ok));

  Response missing;
  missing.status_code = 404;
  missing.status = "404 Not Found";
  missing.header.Add("X-Trace", "t1");
  missing.body = StringBody("nope");
  missing.content_length = 4;
  auto err = ResponseToError("http://h/x", &missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "url: http://h/x\nresponse: HTTP/1.1 404 Not Found\r\n"
            "Content-Length: 4\r\n"
            "X-Trace: t1\r\n\r\nnope");
  EXPECT_EQ(*ReadAll(*missing.body), "nope");
}

// A refused send whose answer said when to come back carries that pause, so that a later try
// of the same data (a kept record's) waits for it too; both ways of reading an answer do.
TEST(RetryAfter, ARefusedSendsErrorCarriesThePauseItsAnswerAskedFor) {
  struct Case {
    int status;
    std::string after;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {429, "7", 7s},
      {503, "Mon, 01 Jan 2024 00:00:04 GMT", 4s},  // the fake clock's start + 4 s
      {500, "7", std::nullopt},
      {429, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d %q", c.status, c.after));
    FakeClock clock;
    HttpServer server({.address = "127.0.0.1"});
    server.Handle("", "/", [&c](const ServerRequest&, ServerResponse& resp) {
      resp.status = c.status;
      if (!c.after.empty()) resp.header.Set("Retry-After", c.after);
      resp.body = "slow down";
    });
    ASSERT_TRUE(server.Start());
    auto client = Client::NewClient({"throttled"}, DefaultClientNoTimeout());
    Request req = NewRequest("POST", server.URL() + "/in", "x");
    req.ctx = Background(clock);
    auto sent = SendWithCaringResponseCode(*client, std::move(req), "collector");
    ASSERT_FALSE(sent);
    EXPECT_EQ(FindRetryAfter(sent.error()), c.want) << sent.error().message();
    EXPECT_NE(UserErrorOf(sent.error()), nullptr) << "the body still reaches the user";

    Response answer;
    answer.status_code = c.status;
    if (!c.after.empty()) answer.header.Set("Retry-After", c.after);
    auto err = ResponseToError("http://h/x", &answer, clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(FindRetryAfter(*err), c.want);
    EXPECT_THAT(err->message(),
                StartsWith(Sprintf("url: http://h/x\nresponse: HTTP/1.1 %d ", c.status)));
    client->Stop();
    server.Stop(5s);
  }
}

TEST(DumpLayer, LogsRequestAndResponseInWireForm) {
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("POST", "/in", [](const ServerRequest& req, ServerResponse& resp) {
    resp.status = 202;
    resp.header.Set("Content-Type", "text/plain");
    resp.body = "got " + req.body;
  });
  ASSERT_TRUE(server.Start());
  std::vector<std::string> lines;
  std::mutex mu;
  auto client = Client::NewClient({"dumped"}, DefaultClientNoTimeout(),
                                  {WithDump(true, [&](const Context&, std::string_view t) {
                                    std::lock_guard lock(mu);
                                    lines.emplace_back(t);
                                  })});
  Request req = NewRequest("POST", server.URL() + "/in?q=1", "hello");
  req.header.Set("Content-Type", "text/plain");
  auto resp = client->Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*ReadAll(*resp->body), "got hello") << "the body stays readable after the dump";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Sprintf("dumped request:\nPOST /in?q=1 HTTP/1.1\r\nHost: %s\r\n"
                              "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
                              server.Address()));
  EXPECT_THAT(lines[1],
              StartsWith("dumped response:\nHTTP/1.1 202 Accepted\r\nContent-Length: 9\r\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("\r\n\r\ngot hello"));
  client->Stop();
  server.Stop(5s);
}

}  // namespace
}  // namespace fq::net
