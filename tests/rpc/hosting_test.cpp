// The aggregator's listener and the security settings both sides read: a token is required
// unless serving without one is asked for, TLS comes from a certificate and key, and processors
// verify an https:// aggregator.
#include "fq/rpc/hosting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/runtime/env.h"
#include "net/test_pki.h"
#include "rpc/fakes.h"
#include "support/listener_probe.h"

namespace fq::rpc {
namespace {

using namespace std::chrono_literals;
using net::testing::TestPki;
using ::testing::HasSubstr;

// Lets a table row build its settings in place; an empty list gives a table in which nothing is
// set.
runtime::Vars VarsOf(std::initializer_list<std::pair<const char*, std::string>> entries) {
  runtime::Vars vars;
  for (const auto& [k, v] : entries) vars.Set(k, v);
  return vars;
}

// The rows without a token count on FQ_AGGREGATOR_TOKEN being absent from the environment of the
// test process too, because the settings fall back to it when the table has no entry.
TEST(AggregatorSecurity, FromTheSettings) {
  const TestPki& pki = TestPki::Get();
  struct Case {
    const char* name;
    runtime::Vars vars;
    // Empty means that the settings must be accepted; otherwise it is a part of the message that
    // must appear. The two flags below are read only for accepted rows, so failing rows leave them
    // out.
    std::string error;
    bool tls = false;
    bool insecure = false;
  };
  // The value "true" does not ask for insecure serving, only "1" does, so that row ends in the
  // same complaint as having no token. The paths in the last row are given as a pair and thus pass
  // the pairing check; they fail later, when the files are loaded.
  const Case cases[] = {
      {"a token", VarsOf({{"FQ_AGGREGATOR_TOKEN", "t"}}), ""},
      {"no token", VarsOf({}),
       "FQ_AGGREGATOR_TOKEN must be set when agent is running in "
       "'aggregator' mode"},
      {"no token, insecure asked for", VarsOf({{"FQ_AGGREGATOR_INSECURE", "1"}}), "", false, true},
      {"insecure only for 1", VarsOf({{"FQ_AGGREGATOR_INSECURE", "true"}}), "FQ_AGGREGATOR_TOKEN"},
      {"certificate and key",
       VarsOf({{"FQ_AGGREGATOR_TOKEN", "t"},
               {"FQ_AGGREGATOR_TLS_CERT_FILE", pki.server_cert},
               {"FQ_AGGREGATOR_TLS_KEY_FILE", pki.server_key}}),
       "", true},
      {"certificate alone",
       VarsOf({{"FQ_AGGREGATOR_TOKEN", "t"}, {"FQ_AGGREGATOR_TLS_CERT_FILE", pki.server_cert}}),
       "FQ_AGGREGATOR_TLS_CERT_FILE and FQ_AGGREGATOR_TLS_KEY_FILE must be set together"},
      {"missing files",
       VarsOf({{"FQ_AGGREGATOR_TOKEN", "t"},
               {"FQ_AGGREGATOR_TLS_CERT_FILE", "/nonexistent.crt"},
               {"FQ_AGGREGATOR_TLS_KEY_FILE", "/nonexistent.key"}}),
       "failed to load the aggregator's TLS certificate, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ServerSecurityFromVars(c.vars);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
      // A refused row has no settings to look at, so the checks after this block are skipped.
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->tls.has_value(), c.tls);
    EXPECT_EQ(s->insecure, c.insecure);
  }
  // On the client's side an unreadable CA file is an error in its own right and isn't passed over
  // in favour of default authorities.
  auto bad_ca = ClientSecurityFromVars(VarsOf({{"FQ_AGGREGATOR_TLS_CA_FILE", "/nonexistent"}}));
  ASSERT_FALSE(bad_ca);
  EXPECT_THAT(bad_ca.error().message(), HasSubstr("failed to load FQ_AGGREGATOR_TLS_CA_FILE"));
}

// The token and key file stay out of the settings table, whose report leaves the agent: they
// come from the process environment unless the table was given them.
TEST(AggregatorSecurity, TheTokenIsNoListedSetting) {
  for (std::string_view name : runtime::VarNames()) {
    EXPECT_NE(name, "FQ_AGGREGATOR_TOKEN");
    EXPECT_NE(name, "FQ_AGGREGATOR_TLS_KEY_FILE");
  }
  // Sets the variable for the length of this test. The destructor also runs when an ASSERT returns
  // early, so the token can't leak into tests that expect none. It removes the variable and does
  // not restore an earlier value.
  struct Env {
    Env() { ::setenv("FQ_AGGREGATOR_TOKEN", "from-process", 1); }
    ~Env() { ::unsetenv("FQ_AGGREGATOR_TOKEN"); }
  } env;
  // The process value is in place for both rows, so the second one shows that an entry in the
  // table wins over the environment.
  const struct {
    runtime::Vars vars;
    const char* token;
  } cases[] = {{VarsOf({}), "from-process"},
               {VarsOf({{"FQ_AGGREGATOR_TOKEN", "from-file"}}), "from-file"}};
  // Server and client are asked with the same table because both ends must arrive at the same
  // token to talk to each other.
  for (const auto& c : cases) {
    auto server = ServerSecurityFromVars(c.vars);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(server->token, c.token);
    auto client = ClientSecurityFromVars(c.vars);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->token, c.token);
  }
}

// Runs the settings end to end: the server's TLS comes from its variables, and two clients that
// differ in the authority they trust call it. One must get through and the other must fail.
TEST(AggregatorSecurity, ProcessorsVerifyAnHttpsAggregator) {
  const TestPki& pki = TestPki::Get();
  auto server = ServerSecurityFromVars(VarsOf({{"FQ_AGGREGATOR_TOKEN", "t"},
                                               {"FQ_AGGREGATOR_TLS_CERT_FILE", pki.server_cert},
                                               {"FQ_AGGREGATOR_TLS_KEY_FILE", pki.server_key}}));
  ASSERT_TRUE(server) << server.error().message();
  // No port is named, so the clients below take the address from the listener once it has started.
  Listener listener(
      {.address = "127.0.0.1", .tls = server->tls},
      v2::NewAggregatorServer(std::make_shared<testing::RecordingV2>(), {.bearer_token = "t"}));
  ASSERT_TRUE(listener.Start());
  // Makes sure the certificate really took effect; over plain HTTP the calls below would say
  // nothing about verification.
  ASSERT_THAT(listener.URL(), ::testing::StartsWith("https://"));

  auto trusted = ClientSecurityFromVars(
      VarsOf({{"FQ_AGGREGATOR_TOKEN", "t"}, {"FQ_AGGREGATOR_TLS_CA_FILE", pki.ca_cert}}));
  ASSERT_TRUE(trusted) << trusted.error().message();
  // The temporary client lives until the end of this statement, and the result it returns stands
  // on its own afterwards.
  auto ok = v2::NewAggregatorProtobufClient(listener.URL(),
                                            WrapClient(net::CustomTLSClient(trusted->tls, 10s)),
                                            {.bearer_token = trusted->token})
                ->Ping(Background(), {});
  ASSERT_TRUE(ok) << ok.error().message();
  // This host name is the fake service's default answer, so the reply came from the service behind
  // TLS and the token check.
  EXPECT_EQ(ok->host(), "agg-host");

  // This client trusts a different authority and is handed the right token directly, which leaves
  // the certificate as the only reason to be refused.
  auto other = ClientSecurityFromVars(VarsOf({{"FQ_AGGREGATOR_TLS_CA_FILE", pki.other_ca_cert}}));
  ASSERT_TRUE(other);
  auto refused =
      v2::NewAggregatorProtobufClient(
          listener.URL(), WrapClient(net::CustomTLSClient(other->tls, 10s)), {.bearer_token = "t"})
          ->Ping(Background(), {});
  ASSERT_FALSE(refused) << "an aggregator whose certificate no trusted authority signed";
  // The wording marks a transport failure: no HTTP answer was received. A rejected token would
  // have come back as a Twirp error from the server instead.
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to do request"));
}

// Every connection has 10 s (shortened here) for its headers, body, answer and idle wait.
TEST(AggregatorListener, DropsSilentAndTricklingClientsAtItsTimeOut) {
  using test::Holding;
  // Pins the default separately, since the listener below is given 1 s to keep the test short.
  EXPECT_EQ(ListenOptions{}.timeout, 10s);
  Listener listener({.address = "127.0.0.1", .timeout = 1s},
                    v2::NewAggregatorServer(std::make_shared<testing::RecordingV2>()));
  ASSERT_TRUE(listener.Start());
  // The local address must carry the port actually bound, although the options named none.
  EXPECT_EQ(listener.Local().address, Sprintf("127.0.0.1:%d", listener.Port()));
  // A complete header block that promises 40 bytes of body, so a server that has read it still has
  // to wait.
  const std::string head =
      "POST /twirp/aggregator_v2.Aggregator/Ping HTTP/1.1\r\nHost: a\r\n"
      "Content-Length: 40\r\n\r\n";
  // The cases stall at different points of a request. The 20 bytes cut from the head end inside
  // the request line, at "POST /twirp/aggregat". The last case has the full head as its prefix and
  // a body of exactly the promised 40 bytes. The closing 1s in each row equals the listener's
  // time-out and must change together with it.
  const test::HoldingCase cases[] = {
      {"aggregator", listener.Port(), {.how = Holding::kSilent}, 1s},
      {"aggregator", listener.Port(), {.how = Holding::kHalf, .bytes = head.substr(0, 20)}, 1s},
      {"aggregator", listener.Port(), {.how = Holding::kTrickle, .bytes = head}, 1s},
      {"aggregator",
       listener.Port(),
       {.how = Holding::kTrickle, .bytes = std::string(40, 'b'), .prefix = head},
       1s},
  };
  test::ExpectDroppedOrKept(cases);
}

// The first listener stays in scope to the end and so keeps its port taken while the second one
// tries it.
TEST(AggregatorListener, BindErrorsComeBack) {
  Listener first({.address = "127.0.0.1"},
                 v2::NewAggregatorServer(std::make_shared<testing::RecordingV2>()));
  ASSERT_TRUE(first.Start());
  // The port is known only after the first listener has started, so the second can't be set up any
  // earlier.
  Listener second({.address = "127.0.0.1", .port = first.Port()},
                  v2::NewAggregatorServer(std::make_shared<testing::RecordingV2>()));
  // The clash is reported as a result of Start, where the caller can handle it, and not by an
  // exception from the constructor.
  auto bound = second.Start();
  ASSERT_FALSE(bound);
  EXPECT_THAT(bound.error().message(), HasSubstr("listen tcp"));
}

}  // namespace
}  // namespace fq::rpc
