// The protobuf client against canned answers: the routes it forms from base URLs, the headers it
// sends, and how every kind of failure becomes a Twirp error.
#include "fq/rpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "aggregator.pb.h"
#include "aggregator_v2.pb.h"
#include "fq/net/http.h"

namespace fq::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records the requests it gets and answers each with the canned response.
class FakeHTTP final : public HTTPClient {
 public:
  // The canned answer is set by the test before it makes a call. The mutex guards only the
  // recorded requests, not these fields, so they must not change while a call is running.
  int status = 200;
  net::Headers header;
  std::string body;
  // When set, it takes the place of the whole response: status, headers and body are then ignored.
  std::optional<Error> transport_error;

  // The request is recorded before the outcome is chosen, so one that ends in a transport error
  // still counts as sent. An empty Requests() therefore proves that the client gave up before it
  // reached HTTP.
  Result<net::Response> Do(net::Request request) const override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (transport_error) return std::unexpected(*transport_error);
    net::Response r;
    r.status_code = status;
    r.header = header;
    // A new body is made from the string for each answer, so one fake can serve several calls.
    r.body = net::StringBody(body);
    return r;
  }
  // Hands out a copy taken under the lock; a reference into the vector could dangle once another
  // request is recorded.
  std::vector<net::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Both members are mutable because Do is const and still has to record.
  mutable std::mutex mu_;
  mutable std::vector<net::Request> requests_;
};

TEST(AggregatorClient, RoutesFromBaseURLs) {
  struct Case {
    const char* base;
    std::string v1_url;  // empty: no request is sent
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/twirp/aggregator.Aggregator/Ping", ""},
      {"agg.internal", "http://agg.internal/twirp/aggregator.Aggregator/Ping", ""},
      {"//agg.internal:9", "http://agg.internal:9/twirp/aggregator.Aggregator/Ping", ""},
      {"https://agg/", "https://agg//twirp/aggregator.Aggregator/Ping", ""},
      {"agg:8080", "",
       "twirp error internal: failed to do request: unsupported protocol scheme \"agg\""},
      {"127.0.0.1:8080", "", "twirp error internal: could not build request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto http = std::make_shared<FakeHTTP>();
    auto v1c = v1::NewAggregatorProtobufClient(c.base, http);
    auto pong = v1c->Ping(Background(), {});
    if (c.error.empty()) {
      ASSERT_TRUE(pong) << pong.error().message();
      ASSERT_EQ(http->Requests().size(), 1u);
      EXPECT_EQ(http->Requests()[0].url, c.v1_url);
    } else {
      ASSERT_FALSE(pong);
      // Only the start is compared, because the table leaves out the detail that follows "could
      // not build request: ".
      EXPECT_THAT(pong.error().message(), StartsWith(c.error));
      // Both bad bases must be refused before the HTTP client is asked for anything.
      EXPECT_TRUE(http->Requests().empty());
    }
  }
  auto http = std::make_shared<FakeHTTP>();
  auto v2c = v2::NewAggregatorProtobufClient("http://h:1", http, {.bearer_token = "tok"});
  ASSERT_TRUE(v2c->UpsertTopKBundle(Background(), {}));
  // The copy has to be kept in a variable, since the reference taken below points into it.
  const auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const net::Request& sent = requests[0];
  EXPECT_EQ(sent.url, "http://h:1/twirp/aggregator_v2.Aggregator/UpsertTopKBundle");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/protobuf");
  EXPECT_EQ(sent.header.Get("Accept"), "application/protobuf");
  EXPECT_EQ(sent.header.Get("Twirp-Version"), "v8.1.2");
  EXPECT_EQ(sent.header.Get("Authorization"), "Bearer tok");
}

// Two families of failure are told apart here. A JSON body with a known code and no foreign keys
// is the server's own error and keeps its code, message and meta. Other bad statuses are blamed on
// an intermediary, and the code then follows from the HTTP status.
TEST(AggregatorClient, FailuresBecomeTwirpErrors) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string code;  // empty: the call succeeds
    std::string msg;
    // Compared as a whole map, so an entry too many fails the test as surely as a missing one.
    std::map<std::string, std::string> meta;
  };
  const std::string html = "<html><body>503 Service Unavailable</body></html>";
  // Without a Twirp body 503 becomes unavailable, 429 resource_exhausted, and 500 and 204 unknown,
  // while a redirect is internal. One extra key is enough to make a body with a valid code count
  // as an intermediary's. The 204 case wants "body" present in the meta though it is empty. The
  // bytes 0xff 0xff both announce a further byte that never comes, so they can't be parsed as
  // protobuf.
  const Case cases[] = {
      {"redirect not followed",
       302,
       {{"Location", "http://elsewhere/x"}},
       "",
       "internal",
       R"(unexpected HTTP status code 302 "Found" received, Location="http://elsewhere/x")",
       {{"http_error_from_intermediary", "true"},
        {"status_code", "302"},
        {"location", "http://elsewhere/x"}}},
      {"proxy's HTML",
       503,
       {{"Content-Type", "text/html"}},
       html,
       "unavailable",
       R"(Error from intermediary with HTTP status code 503 "Service Unavailable")",
       {{"http_error_from_intermediary", "true"}, {"status_code", "503"}, {"body", html}}},
      {"Twirp not_found kept", 404, {}, R"({"code":"not_found","msg":"no bundle"})", "not_found",
       "no bundle", {}},
      {"Twirp meta kept", 400, {}, R"({"code":"malformed","msg":"m","meta":{"a":"b"}})",
       "malformed", "m", {{"a", "b"}}},
      {"unknown code",
       500,
       {},
       R"({"code":"boom","msg":"x"})",
       "internal",
       "invalid type returned from server error response: boom",
       {{"body", R"({"code":"boom","msg":"x"})"}}},
      {"extra key: an intermediary",
       500,
       {},
       R"({"code":"internal","msg":"x","extra":"y"})",
       "unknown",
       R"(Error from intermediary with HTTP status code 500 "Internal Server Error")",
       {{"http_error_from_intermediary", "true"},
        {"status_code", "500"},
        {"body", R"({"code":"internal","msg":"x","extra":"y"})"}}},
      {"204 is no success",
       204,
       {},
       "",
       "unknown",
       R"(Error from intermediary with HTTP status code 204 "No Content")",
       {{"http_error_from_intermediary", "true"}, {"status_code", "204"}, {"body", ""}}},
      {"429 from a proxy",
       429,
       {},
       "slow down",
       "resource_exhausted",
       R"(Error from intermediary with HTTP status code 429 "Too Many Requests")",
       {{"http_error_from_intermediary", "true"}, {"status_code", "429"}, {"body", "slow down"}}},
      {"empty 200", 200, {}, "", "", "", {}},
      {"undecodable 200", 200, {}, "\xff\xff", "internal",
       "failed to unmarshal proto response: proto: cannot parse invalid wire-format data", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeHTTP>();
    http->status = c.status;
    for (const auto& [k, v] : c.headers) http->header.Set(k, v);
    http->body = c.body;
    auto client = v2::NewAggregatorProtobufClient("http://agg", http);
    auto answered = client->AddToHistogram(Background(), {});
    if (c.code.empty()) {
      ASSERT_TRUE(answered) << answered.error().message();
      // An empty body is a valid protobuf message with each field at its default, hence success
      // and a status of 0.
      EXPECT_EQ(answered->status(), 0);
      continue;
    }
    ASSERT_FALSE(answered);
    const TwirpError* t = AsTwirpError(answered.error());
    // Stops here when the error isn't a Twirp one, since the lines below dereference the pointer.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->code, c.code);
    EXPECT_EQ(t->msg, c.msg);
    EXPECT_EQ(t->meta, c.meta);
    // The text form joins code and message only; the meta is reachable just through the
    // TwirpError.
    EXPECT_EQ(answered.error().message(), "twirp error " + c.code + ": " + c.msg);
  }
}

// Three steps share one fake and one client, and their order matters: the check that nothing was
// sent works only while no earlier step has recorded a request.
TEST(AggregatorClient, LocalFailures) {
  auto http = std::make_shared<FakeHTTP>();
  auto client = v1::NewAggregatorProtobufClient("http://agg", http, {.max_response_bytes = 8});
  auto [ended, cancel] = WithCancel(Background());
  // The context is ended before the call, so the client has to notice it by itself and not through
  // a failing transport.
  cancel();
  auto aborted = client->Ping(ended, {});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(),
            "twirp error internal: aborted because context was done: context canceled");
  EXPECT_TRUE(http->Requests().empty()) << "nothing is sent for an ended context";

  http->transport_error = Error("connection refused");
  auto refused = client->Ping(Background(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "twirp error internal: failed to do request: connection refused");
  ASSERT_NE(refused.error().cause(), nullptr) << "the cause is kept";

  // Without this reset the fake would go on returning the refusal and never get as far as the
  // body.
  http->transport_error.reset();
  // Nine bytes are one more than the limit of 8 given to the client above. The error wanted is
  // about size, which shows that the limit is applied while reading and before any decoding.
  http->body = std::string(9, '\x08');
  auto big = client->Ping(Background(), {});
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(),
              HasSubstr("failed to read response body: the answer is larger than 8 bytes"));
}

// This client is built without a URL or an HTTP client, so its default answer can only come from
// the process itself.
TEST(AggregatorClient, NoOpAnswersLocally) {
  v2::NoOpAggClient noop;
  auto answered = noop.AddToHistogram(Background(), {});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status(), 0);
}

}  // namespace
}  // namespace fq::rpc
