// The RPC server on a real listener: every method of both versions through the protobuf client,
// and what a Twirp server must answer to requests it cannot serve.
#include "fq/rpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/rpc/hosting.h"
#include "rpc/fakes.h"
#include "support/peers.h"

namespace fq::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingV1;
using testing::RecordingV2;

// Send uses this token by default, so a test that omits the argument is authorized. Tests whose
// server has no bearer_token pass "" instead, which leaves the header out.
constexpr std::string_view kToken = "s3cret-token";

// A request of type R whose "host" (when it has one) is "proc".
template <class R>
R Sample() {
  // Reflection lets one template serve request types with and without the field; a type that lacks
  // it is returned with its defaults. SetString needs a singular string field, so a "host" of
  // another type would abort the test program.
  R r;
  if (const auto* f = r.GetDescriptor()->FindFieldByName("host")) {
    r.GetReflection()->SetString(&r, f, "proc");
  }
  return r;
}

// Pairs a method's name with a call that flattens its typed response to text, so methods with
// different response types fit into one vector.
template <class Client>
using MethodCall = std::pair<std::string, std::function<Result<std::string>(Client&)>>;

// Expands to one braced pair with a trailing comma, so that a method-list macro can paste its rows
// straight into a vector's initializer. It relies on the request type being named after the
// method, as Ping and PingRequest are. A failed call hands on the client's error instead of text.
#define FQ_TEST_CALL(NS, M)                                             \
  {#M, [](NS::Aggregator& c) -> Result<std::string> {                   \
     auto r = c.M(Background(), Sample<NS::M##Request>());              \
     if (!r) return std::unexpected(r.error());                         \
     return r->ShortDebugString();                                      \
   }},
// The method lists apply their argument to a bare method name, so the namespace has to be bound
// beforehand, once per version.
#define FQ_TEST_CALL_V1(M) FQ_TEST_CALL(v1, M)
#define FQ_TEST_CALL_V2(M) FQ_TEST_CALL(v2, M)

// Checks a call from both ends: the response as the client decodes it and the request as the
// service recorded it. The service is held here as well as by the server, so that its record can
// be read after the calls.
template <class Service, class NewServer, class NewClient, class Client>
void ExpectEveryMethod(NewServer new_server, NewClient new_client,
                       const std::vector<MethodCall<Client>>& calls,
                       const google::protobuf::ServiceDescriptor* descriptor) {
  auto service = std::make_shared<Service>();
  Listener listener({.address = "127.0.0.1"},
                    new_server(service, ServerOptions{.bearer_token = std::string(kToken)}));
  ASSERT_TRUE(listener.Start());
  auto client = new_client(listener.URL(), WrapClient(net::DefaultClient(10s)),
                           ClientOptions{.bearer_token = std::string(kToken)});
  // The loop below indexes calls by descriptor position, so a list that is too short must stop the
  // helper here rather than be read past its end.
  ASSERT_EQ(static_cast<int>(calls.size()), descriptor->method_count());
  for (int i = 0; i < descriptor->method_count(); ++i) {
    const auto& [name, call] = calls[i];
    SCOPED_TRACE(name);
    auto answered = call(*client);
    ASSERT_TRUE(answered) << answered.error().message();
    const auto* response = descriptor->method(i)->output_type();
    // The expected text follows from the response's fields, with "status" taking precedence over
    // "host". A response with neither is expected to print as an empty string, which is how
    // ShortDebugString shows a message with nothing set.
    const std::string want = response->FindFieldByName("status")  ? "status: 7"
                             : response->FindFieldByName("host") ? "host: \"agg-host\""
                                                                  : "";
    EXPECT_EQ(*answered, want);
  }
  auto seen = service->Calls();
  // Guards the indexing of seen below. It also shows that a single client call reaches the service
  // exactly once, with no silent repeat.
  ASSERT_EQ(seen.size(), calls.size());
  for (int i = 0; i < descriptor->method_count(); ++i) {
    EXPECT_EQ(seen[i].method, descriptor->method(i)->name()) << "the rows follow the descriptor";
    if (descriptor->method(i)->input_type()->FindFieldByName("host")) {
      EXPECT_EQ(seen[i].request, "host: \"proc\"");
    }
  }
}

TEST(AggregatorRPC, EveryMethodOfBothVersionsRoundTrips) {
  // Only the service type is spelled out; the client type is deduced from the element type of the
  // vector. The factories are wrapped in lambdas so that the helper can pass them the listener's
  // URL and the options it builds itself.
  ExpectEveryMethod<RecordingV1>(
      [](auto s, ServerOptions o) { return v1::NewAggregatorServer(s, o); },
      [](std::string url, auto http, ClientOptions o) {
        return v1::NewAggregatorProtobufClient(url, http, o);
      },
      std::vector<MethodCall<v1::Aggregator>>{FQ_RPC_V1_METHODS(FQ_TEST_CALL_V1)},
      internal::V1Service().descriptor);
  ExpectEveryMethod<RecordingV2>(
      [](auto s, ServerOptions o) { return v2::NewAggregatorServer(s, o); },
      [](std::string url, auto http, ClientOptions o) {
        return v2::NewAggregatorProtobufClient(url, http, o);
      },
      std::vector<MethodCall<v2::Aggregator>>{FQ_RPC_V2_METHODS(FQ_TEST_CALL_V2)},
      internal::V2Service().descriptor);
}

TEST(AggregatorRPC, PathPrefixAndDescriptor) {
  auto v1s = v1::NewAggregatorServer(std::make_shared<RecordingV1>());
  // The configured prefix is normalized: "x//y/" gains a leading slash, its double slash collapses
  // and its trailing slash is not doubled, which gives "/x/y/" before the service name. Without
  // the option the prefix is "/twirp".
  auto v2s = v2::NewAggregatorServer(std::make_shared<RecordingV2>(), {.path_prefix = "x//y/"});
  EXPECT_EQ(v1s->PathPrefix(), "/twirp/aggregator.Aggregator/");
  EXPECT_EQ(v2s->PathPrefix(), "/x/y/aggregator_v2.Aggregator/");
  EXPECT_EQ(v1s->ProtocGenTwirpVersion(), "v8.1.2");
  // The first part is the compressed descriptor of the proto file and the second the position of
  // the service within it.
  auto [gz, index] = v1s->ServiceDescriptor();
  EXPECT_EQ(index, 0);
  EXPECT_GT(gz.size(), 100u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f) << "gzip";
}

// An exchange that fails before any response arrives is reported as status 0 with the error text
// in body, so a mismatch on status can print its cause.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  std::string connection;
};

// Builds the request by hand instead of using the generated client, so that tests can send
// methods, paths, headers and bodies which that client would not produce. An empty type or token
// leaves its header out altogether, rather than sending it empty.
Answer Send(const std::string& method, const std::string& url, std::string_view type,
            std::string body, std::string_view token = kToken) {
  // Created on the first call and kept for later ones, so any connection state the client holds
  // carries over between requests and between tests.
  static auto http = net::DefaultClient(10s);
  net::Request req = net::NewRequest(method, url, std::move(body));
  if (!type.empty()) req.header.Set("Content-Type", type);
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  auto resp = http->Do(std::move(req));
  if (!resp) return {0, "", resp.error().message(), ""};
  auto text = net::ReadAll(*resp->body);
  // A body that cannot be read becomes empty text, while the status and headers that did arrive
  // are kept.
  return {resp->status_code, resp->header.Get("Content-Type"), text ? *text : "",
          resp->header.Get("Connection")};
}

// Gives each test a fresh v1 server that demands the token. Tests keep access to the service
// through v1_ and set its hooks after the server has started but before the request that needs
// them. The listener is declared after the service, so it is destroyed first.
class ServerEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    v1_ = std::make_shared<RecordingV1>();
    v1_listener_ = std::make_unique<Listener>(
        ListenOptions{.address = "127.0.0.1"},
        v1::NewAggregatorServer(v1_, {.bearer_token = std::string(kToken)}));
    // A fatal failure in SetUp keeps the test body from running, so no test uses a listener that
    // is not up. The URL is asked for only once Start has succeeded.
    ASSERT_TRUE(v1_listener_->Start());
    base_ = v1_listener_->URL() + "/twirp/aggregator.Aggregator/";
  }

  std::shared_ptr<RecordingV1> v1_;
  std::unique_ptr<Listener> v1_listener_;
  std::string base_;
};

TEST_F(ServerEdges, RequestsItCannotServe) {
  // Rows are filled by position, so the order of these members is part of the table below.
  struct Case {
    const char* name;
    std::string method, path, type, body, token;
    int status;
    std::string answer;  // the whole body
  };
  const std::string t(kToken);
  // Rows that are not about the token carry the valid one, so that the fault under test decides
  // the answer. The GET row needs the R"j( delimiter because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early. An empty body is
  // malformed as JSON, though the next test shows that it is a valid protobuf message.
  const Case cases[] = {
      {"GET", "GET", "Ping", "application/json", "", t, 404,
       R"j({"code":"bad_route","msg":"unsupported method \"GET\" (only POST is allowed)",)j"
       R"("meta":{"twirp_invalid_route":"GET /twirp/aggregator.Aggregator/Ping"}})"},
      {"lower-case method", "POST", "ping", "application/json", "{}", t, 404,
       R"({"code":"bad_route","msg":"no handler for path \"/twirp/aggregator.Aggregator/ping\"",)"
       R"("meta":{"twirp_invalid_route":"POST /twirp/aggregator.Aggregator/ping"}})"},
      {"trailing slash", "POST", "Ping/", "application/json", "{}", t, 404,
       R"({"code":"bad_route","msg":"no handler for path \"/twirp/aggregator.Aggregator/Ping/\"",)"
       R"("meta":{"twirp_invalid_route":"POST /twirp/aggregator.Aggregator/Ping/"}})"},
      {"no content type", "POST", "Ping", "", "{}", t, 404,
       R"({"code":"bad_route","msg":"unexpected Content-Type: \"\"",)"
       R"("meta":{"twirp_invalid_route":"POST /twirp/aggregator.Aggregator/Ping"}})"},
      {"text content type", "POST", "Ping", "text/plain", "{}", t, 404,
       R"({"code":"bad_route","msg":"unexpected Content-Type: \"text/plain\"",)"
       R"("meta":{"twirp_invalid_route":"POST /twirp/aggregator.Aggregator/Ping"}})"},
      {"json empty body", "POST", "Ping", "application/json", "", t, 400,
       R"({"code":"malformed","msg":"the json request could not be decoded"})"},
      {"json of another shape", "POST", "Ping", "application/json", R"({"host":5})", t, 400,
       R"({"code":"malformed","msg":"the json request could not be decoded"})"},
      {"protobuf garbage", "POST", "Ping", "application/protobuf", "\xff\xff\xff", t, 400,
       R"({"code":"malformed","msg":"the protobuf request could not be decoded"})"},
      {"no token", "POST", "Ping", "application/json", "{}", "", 401,
       R"({"code":"unauthenticated","msg":"missing or invalid bearer token"})"},
      {"wrong token", "POST", "Ping", "application/json", "{}", t + "x", 401,
       R"({"code":"unauthenticated","msg":"missing or invalid bearer token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(c.method, base_ + c.path, c.type, c.body, c.token);
    EXPECT_EQ(a.status, c.status);
    // Errors are sent as JSON whatever the request's type was, including the protobuf row.
    EXPECT_EQ(a.type, "application/json");
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_TRUE(v1_->Calls().empty()) << "no refused request reaches the service";
  // The counters add up to the ten rows: five routing faults (GET, lower-case method, trailing
  // slash, two content types), three bodies that do not decode and two bad tokens. A new row above
  // must be added to one of these counts.
  const ServerStats stats = v1_listener_->server().Stats();
  EXPECT_EQ(stats.unauthenticated, 2u);
  EXPECT_EQ(stats.bad_route, 5u);
  EXPECT_EQ(stats.malformed, 3u);

  // Outside the prefix the router answers, not the server.
  Answer other = Send("POST", v1_listener_->URL() + "/twirp/aggregator_v2.Aggregator/Ping",
                      "application/json", "{}");
  EXPECT_EQ(other.status, 404);
  // Plain text instead of a Twirp error object shows that the request did not get as far as the
  // aggregator server.
  EXPECT_EQ(other.body, "404 page not found\n");
}

TEST_F(ServerEdges, JsonBodiesAndAnswers) {
  // The hook is handed the response of whichever method is running, so the name has to be checked
  // before the cast; casting another response type would be undefined behaviour.
  v1_->customize = [](std::string_view method, google::protobuf::Message& m) {
    if (method != "GetAlerts") return;
    auto& alerts = static_cast<v1::GetAlertsResponse&>(m);
    alerts.set_next_seq_no(5);
    alerts.add_alerts()->set_fqac("cap");
  };
  struct Case {
    const char* name;
    std::string path, type, body;
    std::string answer;   // the whole body
    std::string request;  // what the service received
  };
  // The content type is matched without regard to case or parameters, and decoding stops after the
  // first JSON value. Either spelling of a field name is accepted, while answers use the declared
  // one. In the last row 0x0a is the tag of field 1 and 0x08 the length of "agg-host"; the literal
  // is split because "\x08a" would be read as one longer hex escape.
  const Case cases[] = {
      {"charset parameter", "Ping", " Application/JSON; charset=utf-8", R"({"host":"a"})",
       R"({"host":"agg-host"})", R"(host: "a")"},
      {"other bytes after the value", "Ping", "application/json", R"({"host":"b"} trailing)",
       R"({"host":"agg-host"})", R"(host: "b")"},
      {"unknown keys ignored", "Ping", "application/json", R"({"host":"c","nope":[1]})",
       R"({"host":"agg-host"})", R"(host: "c")"},
      {"declared name", "AddToHistogram", "application/json", R"({"stat_name_prefix":"a|b"})",
       R"({"status":7})", R"(stat_name_prefix: "a|b")"},
      {"JSON name", "AddToHistogram", "application/json", R"({"statNamePrefix":"a|b"})",
       R"({"status":7})", R"(stat_name_prefix: "a|b")"},
      {"int64 as text, defaults and null written", "GetAlerts", "application/json",
       R"({"from_seq_no":"5"})",
       R"({"alerts":[{"fqac":"cap","metric_name":"","stat_type":"","source_type":"",)"
       R"("source_name":"","timestamp_millisec":"0","logical_source_name":"","custom_tags":{},)"
       R"("custom_source_tags":null}],"next_seq_no":"5"})",
       "from_seq_no: 5"},
      {"protobuf empty body", "Ping", "application/protobuf", "", "\x0a\x08" "agg-host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one service whose record keeps growing, so each row checks that it added
    // exactly one call. Only then is calls.back() known to belong to this row.
    const size_t before = v1_->Calls().size();
    Answer a = Send("POST", base_ + c.path, c.type, c.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, c.answer);
    auto calls = v1_->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().request, c.request);
  }
}

TEST(AggregatorServer, JsonOptions) {
  auto service = std::make_shared<RecordingV1>();
  service->customize = [](std::string_view method, google::protobuf::Message& m) {
    if (method == "GetAlerts") static_cast<v1::GetAlertsResponse&>(m).set_next_seq_no(5);
    // Overrides the usual status of 7 with the default value 0, since otherwise json_skip_defaults
    // would have nothing to leave out.
    if (method == "AddToHistogram") static_cast<v1::AddToHistogramResponse&>(m).set_status(0);
  };
  // Both listeners serve the same service object, so any difference between the answers comes from
  // the options alone.
  Listener camel({.address = "127.0.0.1"},
                 v1::NewAggregatorServer(service, {.json_camel_case = true}));
  Listener skip({.address = "127.0.0.1"},
                v1::NewAggregatorServer(service, {.json_skip_defaults = true}));
  ASSERT_TRUE(camel.Start());
  ASSERT_TRUE(skip.Start());
  // Camel case changes only the keys: the empty list is still written, and the 64-bit number is
  // still text.
  EXPECT_EQ(Send("POST", camel.URL() + "/twirp/aggregator.Aggregator/GetAlerts",
                 "application/json", "{}", "")
                .body,
            R"({"alerts":[],"nextSeqNo":"5"})");
  EXPECT_EQ(Send("POST", skip.URL() + "/twirp/aggregator.Aggregator/AddToHistogram",
                 "application/json", "{}", "")
                .body,
            "{}");
}

TEST_F(ServerEdges, OperationErrorsAndCrashes) {
  // Ten characters over the million that the server lets through in a message.
  const std::string long_text(1'000'010, 'x');
  // Returning nullopt lets the call proceed, an Error is returned as the operation's failure, and
  // the throw stands for a crash inside the service. The hook refers to long_text by reference, so
  // requests must end before the test body does.
  v1_->fail = [&](std::string_view method) -> std::optional<Error> {
    if (method == "Ping") return Error("startup is not finished yet");
    if (method == "GetAlerts") return NewTwirpError(kNotFound, "no alerts", {{"k", "v"}});
    if (method == "AddToTopK") return Error(long_text);
    if (method == "AddToHistogram") throw std::runtime_error("index out of range");
    return std::nullopt;
  };
  for (const char* type : {"application/json", "application/protobuf"}) {
    SCOPED_TRACE(type);
    // An empty body is a valid protobuf message but not valid JSON, hence the different bodies.
    // The string_view makes the comparison look at the characters, not at the pointers.
    Answer a = Send("POST", base_ + "Ping", type, type == std::string_view("application/json") ? "{}" : "");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.type, "application/json");
    // An ordinary Error is mapped to "internal" with its own text as the message, and the metadata
    // names the error type.
    EXPECT_EQ(a.body,
              R"({"code":"internal","msg":"startup is not finished yet","meta":{"cause":"fq::Error"}})");
  }
  Answer twirp = Send("POST", base_ + "GetAlerts", "application/protobuf", "");
  // An error that is already a Twirp error keeps its code, message and metadata, and the status
  // follows from the code.
  EXPECT_EQ(twirp.status, 404);
  EXPECT_EQ(twirp.body, R"({"code":"not_found","msg":"no alerts","meta":{"k":"v"}})");

  Answer cut = Send("POST", base_ + "AddToTopK", "application/protobuf", "");
  EXPECT_EQ(cut.status, 500);
  // The closing quote directly after the millionth x proves that the last ten characters were cut
  // off.
  EXPECT_THAT(cut.body, HasSubstr("\"msg\":\"" + std::string(1'000'000, 'x') + "\","));

  Answer crashed = Send("POST", base_ + "AddToHistogram", "application/protobuf", "");
  EXPECT_EQ(crashed.status, 500);
  // The text of the exception, "index out of range", does not appear in the answer.
  EXPECT_EQ(crashed.body, R"({"code":"internal","msg":"Internal service panic"})");
  EXPECT_EQ(crashed.connection, "close") << "the crashed request's connection is not reused";
  Answer next = Send("POST", base_ + "RemovePipelineDef", "application/protobuf", "");
  EXPECT_EQ(next.status, 200) << "the next connection is served";
  EXPECT_EQ(v1_listener_->server().Stats().panics, 1u);
}

TEST(AggregatorServer, RefusesLargeBodiesBeforeReadingThem) {
  auto service = std::make_shared<RecordingV2>();
  Listener listener({.address = "127.0.0.1"},
                    v2::NewAggregatorServer(service, {.max_body_bytes = 1024}));
  ASSERT_TRUE(listener.Start());
  const std::string url = listener.URL() + "/twirp/aggregator_v2.Aggregator/UpsertMetricBundle";
  // 4096 bytes exceed the limit of 1024. The bytes are not meant to be a message; the request is
  // turned away by size, before decoding could matter.
  Answer big = Send("POST", url, "application/protobuf", std::string(4096, 'x'), "");
  EXPECT_EQ(big.status, 413);
  EXPECT_THAT(big.body, HasSubstr(R"("code":"resource_exhausted")"));
  EXPECT_EQ(Send("POST", url, "application/protobuf", "", "").status, 200);
  // Only the empty request got through to the service; the large one shows up in the too_large
  // counter instead.
  EXPECT_EQ(service->Calls().size(), 1u);
  EXPECT_EQ(listener.server().Stats().too_large, 1u);
}

TEST(AggregatorServer, AnswersCurlJsonCalls) {
  const std::string curl = test::FindProgram("curl");
  FQ_REQUIRE_PEER(curl, "curl");
  auto service = std::make_shared<RecordingV2>();
  Listener listener({.address = "127.0.0.1"},
                    v2::NewAggregatorServer(service, {.bearer_token = std::string(kToken)}));
  ASSERT_TRUE(listener.Start());
  const std::string url = listener.URL() + "/twirp/aggregator_v2.Aggregator/";
  // The -w option prints a space and the status after the body, so one string holds both, as in
  // "{...} 200". Body and token are placed between single quotes in a shell command, so neither
  // may contain a single quote.
  auto run = [&](const std::string& method, const std::string& body, const std::string& token) {
    return test::RunShell(curl + " -s -w ' %{http_code}' -X POST -H 'Content-Type: "
                                 "application/json' -H 'Authorization: Bearer " +
                          token + "' -d '" + body + "' " + url + method);
  };
  auto pong = run("Ping", R"({"host":"curl"})", std::string(kToken));
  EXPECT_EQ(pong.output, R"({"host":"agg-host"} 200)");
  // Mixes a JSON name and a declared name in one request; both must end up in the recorded
  // message.
  auto records = run("AddToTopKRecords",
                     R"({"reporterName":"r","group_name":"g","records":[{"key":"k","count":3}]})",
                     std::string(kToken));
  EXPECT_EQ(records.output, R"({"status":7} 200)");
  auto refused = run("Ping", "{}", "wrong");
  EXPECT_EQ(refused.output, R"({"code":"unauthenticated","msg":"missing or invalid bearer token"} 401)");
  auto calls = service->Calls();
  // Three commands were run, but the one with the wrong token is not recorded. The assertion also
  // protects the access to calls[1].
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request,
            R"(reporter_name: "r" group_name: "g" records { key: "k" count: 3 })");
}

// Over a listener the router would answer such a path itself, so the handler is called directly to
// reach its own prefix check. The path is split into prefix, service and method, here "/other",
// "aggregator.Aggregator" and "Ping", and only the first part is wrong. No token is configured, so
// the request needs none.
TEST(AggregatorServer, WrongPrefixReachesOnlyADirectCall) {
  auto server = v1::NewAggregatorServer(std::make_shared<RecordingV1>());
  net::ServerRequest req;
  req.method = "POST";
  req.path = "/other/aggregator.Aggregator/Ping";
  req.header.Set("Content-Type", "application/json");
  req.body = "{}";
  net::ServerResponse resp;
  server->ServeHTTP(req, resp);
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body,
            R"({"code":"bad_route","msg":"invalid path prefix \"/other\", expected \"/twirp\", on )"
            R"(path \"/other/aggregator.Aggregator/Ping\"","meta":{"twirp_invalid_route":)"
            R"("POST /other/aggregator.Aggregator/Ping"}})");
}

}  // namespace
}  // namespace fq::rpc
