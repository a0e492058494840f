// The curl transport against the project's own server, plain and TLS, on 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/net/http_server.h"
#include "fq/net/internal/openssl_tls.h"
#include "net/stream_body.h"
#include "net/test_pki.h"
#include "support/listener_probe.h"

// Settings records are written with designated initializers, naming only what a case sets.

namespace fq::net {
namespace {

using test::ReadFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestPki;

// Builds a server whose three routes repeat back what the handler received, so a test can compare
// both ends of an exchange. The server comes back not yet started: callers run Start first and
// read URL() after it, and the TLS fixture further down uses the same routes with a TLS
// configuration in the options. Tests that must hold a request open or look at its headers build
// their own HttpServer with a handler of their own, using latches or a mutex to coordinate it with
// the test body. Where connection reuse matters, ConnectionsAccepted() gives the server's count to
// hold against what the client saw.
std::unique_ptr<HttpServer> StartServer(ServerOptions options) {
  options.address = "127.0.0.1";
  auto server = std::make_unique<HttpServer>(std::move(options));
  server->Handle("GET", "/hello", [](const ServerRequest& req, ServerResponse& resp) {
    resp.header.Set("X-Query", req.query);
    resp.body = "hello " + req.header.Get("X-Name");
  });
  // Answers 201 rather than 200, so a test can tell that the status set by a handler is the one
  // that arrives.
  server->Handle("POST", "/echo", [](const ServerRequest& req, ServerResponse& resp) {
    resp.status = 201;
    resp.header.Set("Content-Type", req.header.Get("Content-Type"));
    resp.body = req.body;
  });
  // An empty method takes a request of any method, and the trailing slash takes the paths below
  // it: PUT /tree/a/b is answered with "tree PUT /tree/a/b".
  server->Handle("", "/tree/", [](const ServerRequest& req, ServerResponse& resp) {
    resp.body = "tree " + req.method + " " + req.path;
  });
  return server;
}

// Reads the body to its end and then closes it, so it yields the text once per response. A failed
// result hands its own error on, and a read error comes back in the returned result. Tests that
// count connections call it after each response, so one exchange is finished before the next
// begins.
Result<std::string> BodyOf(Result<Response>& resp) {
  if (!resp) return resp.error();
  auto text = ReadAll(*resp->body);
  (void)resp->body->Close();
  return text;
}

TEST(ServerAndTransport, RoutesMethodsBodiesAndHeaders) {
  auto server = StartServer({});
  ASSERT_TRUE(server->Start());
  auto client = DefaultClientNoTimeout();
  const std::string base = server->URL();

  Request get = NewRequest("GET", base + "/hello?a=1&b=2");
  // Set in lower case here and read as "X-Name" by the handler: header names must match whatever
  // their case.
  get.header.Set("x-name", "fern");
  auto r1 = client->Do(get);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->status_code, 200);
  EXPECT_EQ(r1->status, "200 OK");
  EXPECT_EQ(r1->header.Get("X-Query"), "a=1&b=2");
  EXPECT_EQ(*BodyOf(r1), "hello fern");

  std::string big(300000, 'x');
  // Every seventh byte gets a letter that changes with its position (0 gives 'a', 7 gives 'h', 14
  // gives 'o', 28 gives 'c'), so a piece of the body that lands in the wrong place can show up in
  // the comparison, which a run of one letter would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto r2 = client->Post(Context(), base + "/echo", "application/octet-stream", big);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->status_code, 201);
  EXPECT_EQ(r2->header.Get("content-type"), "application/octet-stream");
  EXPECT_EQ(r2->content_length, static_cast<int64_t>(big.size()));
  EXPECT_EQ(*BodyOf(r2), big);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // An unknown path gives 404, while a known path asked with another method gives 405. HEAD is
  // accepted on a route registered for GET only: the status is 200, but the "hello " a GET would
  // return must not arrive.
  const Case cases[] = {
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"DELETE", "/hello", 405, "Method Not Allowed\n"},
      {"PUT", "/tree/a/b", 200, "tree PUT /tree/a/b"},
      {"HEAD", "/hello", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client->Do(NewRequest(c.method, base + c.path));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(*BodyOf(r), c.body);
  }
  // Every exchange above used the one kept-alive connection.
  EXPECT_EQ(server->ConnectionsAccepted(), 1u);
  server->Stop(std::chrono::seconds(5));
}

TEST(ServerAndTransport, ConnectionsAreReusedOnlyWithKeepAlive) {
  auto server = StartServer({});
  ASSERT_TRUE(server->Start());
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive);
    // Both passes share one server and its counter keeps growing, so each pass checks the
    // difference: the first goes from 0 to 1, the second from 1 to 6.
    uint64_t before = server->ConnectionsAccepted();
    TransportOptions options;
    options.keep_alive = keep_alive;
    // A new transport for each pass starts without open connections, so the second pass cannot
    // pick up the one the first kept alive.
    HttpClient client(NewCurlTransport(options), Duration::zero());
    int reused = 0;
    for (int i = 0; i < 5; ++i) {
      auto r = client.Post(Context(), server->URL() + "/echo", "text/plain", "ping");
      ASSERT_TRUE(r) << r.error().message();
      reused += r->connection.reused ? 1 : 0;
      EXPECT_THAT(r->connection.remote_addr, StartsWith("127.0.0.1:"));
      EXPECT_EQ(*BodyOf(r), "ping");
    }
    EXPECT_EQ(server->ConnectionsAccepted() - before, keep_alive ? 1u : 5u);
    // The first of the five requests has to dial even with keep-alive, which leaves four that can
    // report a reused connection.
    EXPECT_EQ(reused, keep_alive ? 4 : 0);
  }
  server->Stop(std::chrono::seconds(5));
}

// One connection serves requests of every shape in turn; each must reach the server as it was
// made, with nothing left over from the request before it on that connection.
TEST(ServerAndTransport, AReusedConnectionCarriesNothingOverFromThePreviousRequest) {
  // What the handler saw of the latest request. Only the names of the headers are kept, since the
  // steps check which headers were sent and not their values.
  struct Seen {
    std::string method;
    std::vector<std::string> header_names;
    std::string body;
  };
  // Guards seen, which the handler writes and the test body reads. Both are declared before the
  // server, so they are destroyed after it and the handler's references stay valid for as long as
  // the server exists.
  std::mutex mu;
  Seen seen;
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("", "/", [&](const ServerRequest& req, ServerResponse& resp) {
    std::lock_guard lock(mu);
    // Replaces the whole record, so a header or body from an earlier step cannot pass for part of
    // this one.
    seen = Seen{req.method, {}, req.body};
    for (const auto& [name, value] : req.header.Entries()) seen.header_names.push_back(name);
    // Sorting makes the check independent of the order on the wire; want_headers therefore has to
    // be listed in sorted order too.
    std::sort(seen.header_names.begin(), seen.header_names.end());
    resp.body = req.method + " " + std::to_string(req.body.size());
  });
  ASSERT_TRUE(server.Start());
  // A request the server waits on for good fails within the time-out instead of hanging.
  HttpClient client(NewCurlTransport(), std::chrono::seconds(10));

  const std::string big(300000, 'b');  // beyond what goes out with the headers
  // One request and the full set of header names the server must see for it. The sets are compared
  // for equality, so a header that libcurl adds by itself, such as Accept, or Expect on a large
  // upload, fails the step just as a missing one does.
  struct Step {
    std::string name;
    std::string method;
    std::string body;
    bool unsized = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want_headers;
  };
  // The order matters, because each step could expose what the one before it left set. A GET after
  // the POST would show a leftover Content-Type or X-One, and a GET after the HEAD would come back
  // without a body if the transport still expected none. The empty POST must still send a
  // Content-Length, while GET, HEAD and DELETE without a body must not.
  const Step steps[] = {
      {"small POST",
       "POST",
       "a",
       false,
       {{"Content-Type", "text/plain"}, {"X-One", "1"}},
       {"Content-Length", "Content-Type", "Host", "X-One"}},
      {"GET after a POST", "GET", "", false, {}, {"Host"}},
      {"HEAD", "HEAD", "", false, {}, {"Host"}},
      {"GET after a HEAD", "GET", "", false, {{"Accept", "text/plain"}}, {"Accept", "Host"}},
      {"streamed PUT", "PUT", big, false, {}, {"Content-Length", "Host"}},
      {"DELETE after an upload", "DELETE", "", false, {}, {"Host"}},
      {"chunked POST", "POST", "chunked body", true, {}, {"Host", "Transfer-Encoding"}},
      {"empty POST", "POST", "", false, {}, {"Content-Length", "Host"}},
      {"small PATCH", "PATCH", "p", false, {{"X-Two", "2"}}, {"Content-Length", "Host", "X-Two"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Request req = NewRequest(step.method, server.URL() + "/r", step.body);
    // Turns the sized request into a stream: no function to replay the body, a body object that is
    // read once, and -1 for a length not known in advance. The transport then has to send it
    // chunked, which is why that step wants Transfer-Encoding in place of Content-Length.
    if (step.unsized) {
      req.get_body = nullptr;
      req.body = std::make_shared<testing::StreamBody>(step.body);
      req.content_length = -1;
    }
    for (const auto& [k, v] : step.headers) req.header.Set(k, v);
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    auto body = BodyOf(resp);
    ASSERT_TRUE(body) << body.error().message();
    // The handler replies with the method and the number of body bytes it received, so the chunked
    // step must yield "POST 12". A HEAD reply carries no body, whatever the handler wrote.
    EXPECT_EQ(*body,
              step.method == "HEAD" ? "" : step.method + " " + std::to_string(step.body.size()));
    // The response has already arrived, so the handler has run for this step and seen describes
    // this request.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, step.method);
    EXPECT_EQ(seen.body, step.body);
    EXPECT_EQ(seen.header_names, step.want_headers);
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 1u);
  server.Stop(std::chrono::seconds(5));
}

TEST(ServerAndTransport, FailuresCarryTheirKind) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind picks a free port; getsockname then writes the
  // chosen one back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  int port = ntohs(addr.sin_port);

  auto client = DefaultClientNoTimeout();
  // The query holds a value that must not reach the error text: the message quotes the URL only as
  // far as /x.
  auto refused = client->Get(Context(), Sprintf("http://127.0.0.1:%d/x?token=secret", port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(KindOf(refused.error()), TransportErrorKind::kConnect);
  EXPECT_THAT(refused.error().message(),
              StartsWith(Sprintf("Get \"http://127.0.0.1:%d/x\": dial tcp", port)));
  EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("secret")));

  // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
  // network.
  auto unknown = client->Get(Context(), "http://no-such-host.invalid/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(KindOf(unknown.error()), TransportErrorKind::kNoSuchHost);
  EXPECT_THAT(unknown.error().message(), HasSubstr("no such host"));

  auto scheme = client->Get(Context(), "ftp://127.0.0.1/");
  ASSERT_FALSE(scheme);
  EXPECT_THAT(scheme.error().message(), HasSubstr("unsupported protocol scheme \"ftp\""));
}

TEST(ServerAndTransport, CancellingTheContextEndsAnExchangeInFlight) {
  // entered opens once the handler is running, so the cancel hits a request in flight and not one
  // still being set up. release keeps the handler from answering until the client has returned, so
  // the reply cannot win the race.
  std::latch entered(1), release(1);
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("GET", "/slow", [&](const ServerRequest&, ServerResponse& resp) {
    entered.count_down();
    release.wait();
    resp.body = "late";
  });
  ASSERT_TRUE(server.Start());
  auto [ctx, cancel] = WithCancel(Background());
  // The thread cancels while the test body is blocked in Get; it captures its own copy of the
  // cancel function.
  std::thread canceller([&, cancel = cancel] {
    entered.wait();
    cancel();
  });
  auto client = DefaultClientNoTimeout();
  auto r = client->Get(ctx, server.URL() + "/slow");
  canceller.join();
  // Lets the handler go before the first assertion, since a failed ASSERT leaves the test at once
  // and the handler would stay blocked. Stop below also needs the request to be able to finish.
  release.count_down();
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportErrorKind::kCanceled);
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
  server.Stop(std::chrono::seconds(5));
}

TEST(ServerAndTransport, AServerThatNeverAnswersTheTlsHandshakeFailsAtTheHandshakeBound) {
  // Listens (the kernel completes the TCP handshake) but never reads or writes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = Sprintf("https://127.0.0.1:%d/", ntohs(addr.sin_port));

  TransportOptions options;
  // Short, so the test ends quickly. The failure has to be reported as a TLS error with its own
  // message, which tells it apart from a refused connection.
  options.tls_handshake_timeout = std::chrono::milliseconds(300);
  HttpClient client(NewCurlTransport(options), Duration::zero());
  auto r = client.Get(Background(), url);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportErrorKind::kTls) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("TLS handshake timeout"));
  // Checks the default as well, since the client above replaced it with 300 ms.
  EXPECT_EQ(TransportOptions{}.tls_handshake_timeout, std::chrono::seconds(10));
  ::close(fd);
}

TEST(ServerAndTransport, GracefulStopFinishesRequestsInProgressAndRefusesNewOnes) {
  std::latch entered(1), release(1);
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("GET", "/slow", [&](const ServerRequest&, ServerResponse& resp) {
    entered.count_down();
    release.wait();
    resp.body = "done";
  });
  ASSERT_TRUE(server.Start());
  std::string url = server.URL();
  auto client = DefaultClientNoTimeout();
  // Holds a placeholder error until the caller thread stores the real result; it is read only
  // after that thread has been joined.
  Result<Response> in_flight = Error("not run");
  std::thread caller([&] { in_flight = client->Get(Context(), url + "/slow"); });
  entered.wait();
  // Stop waits for the request in progress, so it runs on its own thread while this one releases
  // the handler. The loop below waits until the server reports that it is stopping, so the handler
  // finishes during the stop and its reply must carry "Connection: close".
  std::thread stopper([&] { server.Stop(std::chrono::seconds(30)); });
  while (!server.Stopping()) std::this_thread::yield();
  release.count_down();
  caller.join();
  stopper.join();
  ASSERT_TRUE(in_flight) << in_flight.error().message();
  EXPECT_EQ(in_flight->header.Get("Connection"), "close");
  EXPECT_EQ(*BodyOf(in_flight), "done");

  // A new client has no connection left over from the first request, so it must dial, and the
  // refusal shows as a connect error.
  auto after = DefaultClientNoTimeout()->Get(Context(), url + "/slow");
  ASSERT_FALSE(after);
  EXPECT_EQ(KindOf(after.error()), TransportErrorKind::kConnect);
}

TEST(ServerAndTransport, ReadTimeoutClosesASilentConnection) {
  HttpServer server({.address = "127.0.0.1", .read_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(server.Start());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd, "GET / HTTP/1.1\r\n", 16, 0);  // and never the rest
  char buf[64];
  // A return of 0 means the peer closed the connection in an orderly way; a reset would give -1
  // and fail the check. The call blocks until the 50 ms read time-out makes the server act.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the server closes the connection";
  ::close(fd);
  server.Stop(std::chrono::seconds(5));
}

// A request's headers are due within the header time-out of its start, its body within the read
// time-out, however slowly they trickle in; a kept-alive connection waits the idle time-out.
TEST(ServerAndTransport, TimeOutsDropSilentAndTricklingClients) {
  using namespace std::chrono_literals;
  using test::Holding;
  // Starts a server that differs from the others only in its three time-outs, so a dropped
  // connection can be put down to one of them. EXPECT is used because ASSERT returns without a
  // value, which a function returning a pointer cannot do.
  auto server = [](Duration header, Duration read, Duration idle) {
    auto s = std::make_unique<HttpServer>(ServerOptions{.address = "127.0.0.1",
                                                        .header_timeout = header,
                                                        .read_timeout = read,
                                                        .idle_timeout = idle});
    s->Handle("POST", "/in", [](const ServerRequest&, ServerResponse&) {});
    EXPECT_TRUE(s->Start());
    return s;
  };
  auto headers_due = server(1s, 0s, 0s);
  // With only the read time-out set, the cases below expect silent and half-sent requests to be
  // dropped after 1s as well, so this limit covers the headers too.
  auto body_due = server(0s, 1s, 0s);
  // The header limit is ten times the idle one, so a close after about 1s can only come from the
  // idle time-out.
  auto idle_due = server(10s, 0s, 1s);
  // Announces 80 body bytes, while the case that trickles a body sends 40 of them, so that request
  // stays incomplete. The first 20 bytes, used by the half-sent case, are the 19-byte request line
  // with its line end plus the "H" of Host.
  const std::string head = "POST /in HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(80, 'p') +
                           "\r\nContent-Length: 80\r\n\r\n";
  const std::string request = "POST /in HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
  // The last field is when the connection must be dropped, counted from the limit named in the
  // case; an empty one means it must be kept.
  const test::HoldingCase cases[] = {
      {"header 1s", headers_due->Port(), {.how = Holding::kSilent}, 1s},
      {"header 1s", headers_due->Port(), {.how = Holding::kHalf, .bytes = head.substr(0, 20)}, 1s},
      {"header 1s", headers_due->Port(), {.how = Holding::kTrickle, .bytes = head}, 1s},
      // No read time-out: a body may come as slowly as it likes.
      {"header 1s",
       headers_due->Port(),
       {.how = Holding::kTrickle, .bytes = std::string(40, 'b'), .prefix = head},
       {}},
      {"read 1s", body_due->Port(), {.how = Holding::kSilent}, 1s},
      {"read 1s", body_due->Port(), {.how = Holding::kHalf, .bytes = head}, 1s},
      {"read 1s", body_due->Port(), {.how = Holding::kTrickle, .bytes = head}, 1s},
      // Answered at once, then idle: closed at the idle time-out, long before the header one.
      {"idle 1s", idle_due->Port(), {.how = Holding::kHalf, .bytes = request}, 1s},
  };
  test::ExpectDroppedOrKept(cases);
}

TEST(ServerAndTransport, BindFailureNamesTheAddress) {
  HttpServer first({.address = "127.0.0.1"});
  ASSERT_TRUE(first.Start());
  // Asks for the port the first server still holds, so the failure comes from bind itself. The
  // check below stops after "bind: " and leaves the system's own wording open.
  HttpServer second({.address = "127.0.0.1", .port = first.Port()});
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              StartsWith(Sprintf("listen tcp 127.0.0.1:%d: bind: ", first.Port())));
  first.Stop(std::chrono::seconds(5));
}

class TlsServerTest : public ::testing::Test {
 protected:
  const TestPki& pki = TestPki::Get();

  // Returns a server that is already running on the test PKI's server certificate, with
  // client_auth handed on as the client certificate policy. Problems are recorded with EXPECT, as
  // a function that returns a value cannot use ASSERT.
  std::unique_ptr<HttpServer> StartTls(const std::string& client_auth) {
    auto tls = LoadTLSConfig({.CAFile = pki.ca_cert,
                              .CRTFile = pki.server_cert,
                              .KeyFile = pki.server_key,
                              .ClientAuthType = client_auth});
    EXPECT_TRUE(tls) << tls.error().message();
    auto server = StartServer({.tls = *tls});
    EXPECT_TRUE(server->Start());
    return server;
  }
};

TEST_F(TlsServerTest, VerificationFollowsTheConfiguredRoots) {
  auto server = StartTls("");
  std::string url = server->URL() + "/hello";
  ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));

  // One client configuration tried against the same server; an empty error means the request must
  // succeed.
  struct Case {
    std::string name;
    TLS settings;
    std::optional<TransportErrorKind> error;
  };
  const Case cases[] = {
      {"trusted CA", {.CAFile = pki.ca_cert}, std::nullopt},
      {"system roots", {}, TransportErrorKind::kUnknownAuthority},
      {"other CA", {.CAFile = pki.other_ca_cert}, TransportErrorKind::kUnknownAuthority},
      {"verification off", {.DisableVerify = true}, std::nullopt},
      {"TLS 1.3 only", {.CAFile = pki.ca_cert, .MinVersion = "TLSv1_3"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = LoadTLSConfig(c.settings);
    ASSERT_TRUE(tls);
    auto r = CustomTLSClientNoTimeout(*tls)->Get(Context(), url);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      // No X-Name header is sent, so the greeting ends after the space.
      EXPECT_EQ(*BodyOf(r), "hello ");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(KindOf(r.error()), *c.error) << r.error().message();
      EXPECT_THAT(r.error().message(), HasSubstr("x509: certificate signed by unknown authority"));
    }
  }
  server->Stop(std::chrono::seconds(5));
}

// The pool's store is shared by every connection made with the configuration: a connection
// leaves it as it was, with the configured roots only (the system's roots added there would be
// trusted too, and several connections would change it at once).
TEST_F(TlsServerTest, ConnectionsLeaveTheConfiguredRootsAlone) {
  auto server = StartTls("");
  auto tls = LoadTLSConfig({.CAFile = pki.ca_cert});
  ASSERT_TRUE(tls);
  // A borrowed pointer into the configuration's root pool: tls stays in scope to the end of the
  // test, and nothing here frees the store.
  const X509_STORE* store = tls->root_cas->rep().store;
  // The one object is the CA loaded from CAFile. Checking it before any connection gives the later
  // count its meaning: a root added during a handshake would raise it above 1.
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  auto client = CustomTLSClientNoTimeout(*tls);
  for (int i = 0; i < 2; ++i) {
    auto r = client->Get(Context(), server->URL() + "/hello");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*BodyOf(r), "hello ");
  }
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  server->Stop(std::chrono::seconds(5));
}

TEST_F(TlsServerTest, RequiredClientCertificateIsChecked) {
  // The setting is given with a leading space and must still take effect, which the refusal of the
  // client without a certificate shows.
  auto server = StartTls(" Require_And_Verify_Client_Cert");
  std::string url = server->URL() + "/hello";
  auto without = LoadTLSConfig({.CAFile = pki.ca_cert});
  auto with =
      LoadTLSConfig({.CAFile = pki.ca_cert, .CRTFile = pki.client_cert, .KeyFile = pki.client_key});
  ASSERT_TRUE(without && with);
  auto refused = CustomTLSClientNoTimeout(*without)->Get(Context(), url);
  // Only the failure is checked, not its kind: in TLS 1.3 a client can finish its side of the
  // handshake before the server's refusal arrives, so the error may surface at a later point.
  EXPECT_FALSE(refused);
  auto accepted = CustomTLSClientNoTimeout(*with)->Get(Context(), url);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->status_code, 200);
  server->Stop(std::chrono::seconds(5));
}

TEST_F(TlsServerTest, KeyLogHasLinesOnlyFromConfigurationsBuiltAfterIt) {
  // The server's configuration is built before the key log is set, like the first client's. As
  // both ends run in this process, lines from the server would otherwise spoil the check for an
  // empty file.
  auto server = StartTls("");
  std::string url = server->URL() + "/hello";
  auto before = LoadTLSConfig({.CAFile = pki.ca_cert});
  ASSERT_TRUE(before);
  std::string path = pki.Path("session-keys.log");
  ASSERT_TRUE(SetKeyLogFile(path));

  // The client is created after the log was set, but from a configuration built before it: the
  // time the configuration was built decides, so nothing may be written.
  auto old_client = CustomTLSClientNoTimeout(*before);
  auto r1 = old_client->Get(Context(), url);
  ASSERT_TRUE(r1) << r1.error().message();
  (void)BodyOf(r1);
  EXPECT_EQ(ReadFile(path), "");

  auto after = LoadTLSConfig({.CAFile = pki.ca_cert});
  ASSERT_TRUE(after);
  auto r2 = CustomTLSClientNoTimeout(*after)->Get(Context(), url);
  ASSERT_TRUE(r2) << r2.error().message();
  (void)BodyOf(r2);
  // Ends the logging before the file is read, so the setting does not carry over into tests that
  // run later in this process.
  ResetKeyLogFileForTesting();
  std::string log = ReadFile(path);
  // TLS 1.3 writes its traffic secrets, one per line, each with the client random.
  EXPECT_THAT(log, HasSubstr("CLIENT_HANDSHAKE_TRAFFIC_SECRET "));
  EXPECT_THAT(log, HasSubstr("CLIENT_TRAFFIC_SECRET_0 "));
  // The log must end with a complete line.
  EXPECT_EQ(log.back(), '\n');
  server->Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace fq::net
