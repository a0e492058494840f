// The RPC against an independent peer (tests/peers/twirp_peer.js: protobufjs over Node's http):
// the peer calls the agent's server, and the agent's client calls the peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <map>

#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/rpc/hosting.h"
#include "rpc/fakes.h"
#include "support/peers.h"

namespace fq::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The path is built from the source directory fixed at compile time, so it holds whatever
// directory the test is run from.
std::string PeerScript() { return std::string(FQ_SOURCE_DIR) + "/tests/peers/twirp_peer.js"; }

// Returns an empty string unless both needs are met: the protobufjs package is installed and node
// can be run. Callers use the result just to tell whether the peer is available, since the
// commands below name node themselves.
std::string FindPeer() {
  if (!std::filesystem::exists(std::string(FQ_SOURCE_DIR) + "/tests/peers/node_modules/protobufjs")) {
    return "";
  }
  return test::RunShell("node --version").exit_code == 0 ? "node" : "";
}

// The zero status matters: looking up an unknown name with operator[] would insert a line like
// this one, which is why the tests ask contains first.
struct PeerLine {
  int status = 0;
  std::string type;
  boost::json::value body;
};

// The peer's answers by call name.
std::map<std::string, PeerLine> RunCalls(const std::string& base, const std::string& version,
                                         const std::string& token) {
  // The words are joined with spaces and given to a shell without quoting, so base, version and
  // token must hold neither spaces nor shell characters.
  auto r = test::RunShell("node " + PeerScript() + " call " + base + " " + version + " " + token);
  // A failing peer is noted but its output is still read, so the lines it did print can be checked
  // as well.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, PeerLine> out;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    // The last line may lack its newline. It then reaches to the end of the output, and the step
    // past it puts the position beyond the size, which ends the loop.
    if (end == std::string::npos) end = r.output.size();
    boost::system::error_code ec;
    auto v = boost::json::parse(r.output.substr(at, end - at), ec);
    at = end + 1;
    // Output that isn't a JSON object, such as an empty line or a notice from node, is skipped and
    // doesn't fail the run.
    if (ec || !v.is_object()) continue;
    auto& o = v.as_object();
    // The name and type must be strings and the status a number, or the conversions throw. A
    // missing body is tolerated: operator[] adds it as null. If a name is printed twice, the later
    // line wins.
    out[std::string(o["name"].as_string())] = {static_cast<int>(o["status"].to_number<int64_t>()),
                                               std::string(o["type"].as_string()), o["body"]};
  }
  return out;
}

// Gives an empty string for a body that is no object, a missing key or a value of another type, so
// a comparison fails with a readable message where direct access would throw.
std::string Text(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return "";
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// For both versions the peer makes a fixed set of calls in one run, and its printed answers are
// then looked up by name. The recorders are kept as shared pointers so that the requests they
// received can be read after the calls.
TEST(TwirpPeer, CallsTheServerOfEachVersion) {
  FQ_REQUIRE_PEER(FindPeer(), "node with protobufjs (tests/peers)");
  auto v1s = std::make_shared<testing::RecordingV1>();
  auto v2s = std::make_shared<testing::RecordingV2>();
  Listener l1({.address = "127.0.0.1"}, v1::NewAggregatorServer(v1s, {.bearer_token = "tok"}));
  Listener l2({.address = "127.0.0.1"}, v2::NewAggregatorServer(v2s, {.bearer_token = "tok"}));
  ASSERT_TRUE(l1.Start());
  ASSERT_TRUE(l2.Start());

  for (const auto& [listener, version, service] :
       {std::tuple{&l1, "v1", &internal::V1Service()},
        std::tuple{&l2, "v2", &internal::V2Service()}}) {
    SCOPED_TRACE(version);
    auto lines = RunCalls(listener->URL(), version, "tok");
    // Walks the service's own descriptor, so a method added to the .proto file fails here until
    // the peer has a "proto" call for it.
    for (int i = 0; i < service->descriptor->method_count(); ++i) {
      const std::string name = "proto " + service->descriptor->method(i)->name();
      SCOPED_TRACE(name);
      ASSERT_TRUE(lines.contains(name));
      EXPECT_EQ(lines[name].status, 200);
      EXPECT_EQ(lines[name].type, "application/protobuf");
      const auto& body = lines[name].body.as_object();
      // The values are the recorders' defaults. A response with neither field is checked only for
      // its status code and content type.
      if (body.contains("host")) {
        EXPECT_EQ(Text(lines[name].body, "host"), "agg-host");
      } else if (body.contains("status")) {
        EXPECT_EQ(body.at("status").to_number<int>(), 7);
      }
    }
    struct Want {
      const char* name;
      int status;
      std::string code;  // of an error body
    };
    // An empty body is fine as protobuf, where it means a message of defaults, but malformed as
    // JSON. Errors of method, path or content type all count as bad_route with 404, while a
    // missing and a wrong token look the same to the caller.
    const Want wants[] = {
        {"json int64 as text", 200, ""},     {"json camel names", 200, ""},
        {"json then other bytes", 200, ""},  {"json unknown key", 200, ""},
        {"json charset", 200, ""},           {"protobuf empty body", 200, ""},
        {"json empty body", 400, "malformed"}, {"text content type", 404, "bad_route"},
        {"no content type", 404, "bad_route"}, {"GET", 404, "bad_route"},
        {"lower-case method", 404, "bad_route"}, {"trailing slash", 404, "bad_route"},
        {"no token", 401, "unauthenticated"}, {"wrong token", 401, "unauthenticated"},
    };
    for (const auto& w : wants) {
      SCOPED_TRACE(w.name);
      ASSERT_TRUE(lines.contains(w.name));
      EXPECT_EQ(lines[w.name].status, w.status);
      if (!w.code.empty()) {
        EXPECT_EQ(Text(lines[w.name].body, "code"), w.code);
      }
    }
    // The lookup can't insert a blank line here, as the loop above has already required "GET" to
    // be there.
    EXPECT_THAT(Text(lines["GET"].body, "msg"),
                HasSubstr("unsupported method \"GET\" (only POST is allowed)"));
  }
  // What the peer encoded reached the services as it meant it.
  bool saw_int64 = false, saw_camel = false;
  // The flags gather over all recorded calls, so one matching request is enough and the order of
  // the peer's calls doesn't matter. The timestamp 1700000000123 needs more than 32 bits and would
  // be changed by a narrower conversion. Requests are recorded with the .proto field names, so a
  // camel-case JSON key that was understood shows up as stat_name_prefix.
  for (const auto& c : v2s->Calls()) {
    saw_int64 |= c.request.find("timestamp: 1700000000123") != std::string::npos;
    saw_camel |= c.method == "AddToHistogram" &&
                 c.request.find(R"(stat_name_prefix: "svc|m")") != std::string::npos;
  }
  EXPECT_TRUE(saw_int64);
  EXPECT_TRUE(saw_camel);
  bool saw_seq = false;
  // Equality on the whole text also shows that no other field was set in that request.
  for (const auto& c : v1s->Calls()) saw_seq |= c.request == "from_seq_no: 5";
  EXPECT_TRUE(saw_seq);
}

// The peer's server, read from its first line; ended by POST /quit.
class PeerServer {
 public:
  PeerServer() {
    // With exec the shell is replaced by node, so the process behind the pipe is the server
    // itself.
    pipe_ = ::popen(("exec node " + PeerScript() + " serve").c_str(), "r");
    if (pipe_ == nullptr) return;
    char line[64] = {};
    // Blocks until the server prints its first line or ends, so no separate wait for readiness is
    // needed. On any other output the URL stays empty, which the test checks before it goes on.
    if (std::fgets(line, sizeof(line), pipe_) != nullptr) {
      int port = 0;
      if (std::sscanf(line, "PORT %d", &port) == 1) url_ = "http://127.0.0.1:" + std::to_string(port);
    }
  }
  ~PeerServer() {
    // Must come before pclose, which waits for the process to end: a server that was never told to
    // quit would keep it waiting. The answer is ignored, since a destructor has nobody to report
    // it to.
    if (!url_.empty()) (void)net::DefaultClient(5s)->Post(Background(), url_ + "/quit", "text/plain", "");
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  const std::string& url() const { return url_; }

 private:
  FILE* pipe_ = nullptr;
  std::string url_;
};

TEST(TwirpPeer, AnswersTheClient) {
  FQ_REQUIRE_PEER(FindPeer(), "node with protobufjs (tests/peers)");
  PeerServer peer;
  ASSERT_FALSE(peer.url().empty());
  auto http = WrapClient(net::DefaultClient(10s));

  v2::PingRequest ping;
  // The peer puts "peer-" before the host it decoded, so "peer-proc-1" proves that the field
  // survived both directions. The v1 call sends no host and gets the bare prefix.
  ping.set_host("proc-1");
  auto pong = v2::NewAggregatorProtobufClient(peer.url(), http)->Ping(Background(), ping);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->host(), "peer-proc-1");
  auto v1pong = v1::NewAggregatorProtobufClient(peer.url(), http)->Ping(Background(), {});
  ASSERT_TRUE(v1pong) << v1pong.error().message();
  EXPECT_EQ(v1pong->host(), "peer-");

  struct Case {
    const char* mode;
    std::string code;  // empty: success
    std::string msg_start;
    std::string meta_key;
  };
  // Each mode is a path under the peer's URL that makes it answer in one particular way. An empty
  // meta key means that the meta isn't checked.
  const Case cases[] = {
      {"redirect", "internal", "unexpected HTTP status code 302 \"Found\" received", "location"},
      {"proxy503", "unavailable", "Error from intermediary with HTTP status code 503", "body"},
      {"notfound", "not_found", "no bundle for reporter r and group g", ""},
      {"badcode", "internal", "invalid type returned from server error response: boom", "body"},
      {"extrakey", "unknown", "Error from intermediary with HTTP status code 500", "body"},
      {"nocontent", "unknown", "Error from intermediary with HTTP status code 204", "body"},
      {"empty", "", "", ""},
      {"token", "unauthenticated", "missing or invalid bearer token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode becomes part of the base URL, and the client appends its usual route after it.
    auto client = v2::NewAggregatorProtobufClient(peer.url() + "/" + c.mode, http);
    auto answered = client->AddToTopKRecords(Background(), {});
    if (c.code.empty()) {
      ASSERT_TRUE(answered) << answered.error().message();
      EXPECT_EQ(answered->status(), 0);
      continue;
    }
    ASSERT_FALSE(answered);
    const TwirpError* t = AsTwirpError(answered.error());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->code, c.code);
    EXPECT_THAT(t->msg, ::testing::StartsWith(c.msg_start));
    if (!c.meta_key.empty()) {
      // Only the key is required. For "nocontent" this means that "body" is listed even though a
      // 204 carries none.
      EXPECT_TRUE(t->meta.contains(c.meta_key));
    }
  }
  // Same path as the failing "token" case, now with a token, so the header is what makes the
  // difference.
  auto with_token =
      v2::NewAggregatorProtobufClient(peer.url() + "/token", http, {.bearer_token = "secret"});
  EXPECT_TRUE(with_token->UpsertMetricBundle(Background(), {}));
}

}  // namespace
}  // namespace fq::rpc
