// The agent's own port pusher against the agent's port listener: what one agent sends, the
// other receives whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/destinations/port/pusher.h"
#include "fq/ingest/net/port_listener.h"
#include "ingest/net_fakes.h"
#include "output/output_test_support.h"
#include "support/started.h"

namespace fq::destinations::port {
namespace listener_peer_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts one observation per string into a single group, so the log type, name and source name are
// shared by every line. The timestamp is the same for all of them and is in nanoseconds.
model::Observations Lines(std::vector<std::string> lines) {
  auto g = std::make_shared<model::ObservationGroup>();
  g->Attributes = std::make_shared<model::ObservationAttributes>();
  g->Attributes->LogType = "log";
  g->Attributes->Name = "n";
  g->Attributes->SourceName = "app.log";
  for (auto& l : lines) {
    model::Observation o;
    o.StringValue = l;
    o.Timestamp = 1'700'000'000'000'000'000;
    g->Observations.push_back(std::make_shared<model::Observation>(o));
  }
  model::Observations b;
  b.Groups.push_back(g);
  return b;
}

// The listener is built and started first because its port is known only once it is bound; the
// pusher's settings are then filled from BoundPort(). The members rely on declaration order too:
// rt is made from sender_run, so sender_run must stay above it.
struct Pair {
  model::testing::FakeRun sender_run;
  output::StreamerView rt = output::testing::RuntimeFrom(sender_run);
  ingest::testing::Run receiver_run;
  std::shared_ptr<ingest::testing::MessageIngester> got =
      std::make_shared<ingest::testing::MessageIngester>();
  std::shared_ptr<ingest::net::PortListener> listener;
  std::unique_ptr<Pusher> pusher;

  Pair(std::string protocol, std::string schema, Settings settings) {
    model::SourceDef s;
    s.Type = "tcp";
    s.Protocol = std::move(protocol);
    s.Schema = std::move(schema);
    s.Listen = "127.0.0.1";
    auto made = ingest::net::NewPortTailer(ingest::net::RuntimeFrom(receiver_run.View()), got,
                                           nullptr, s);
    EXPECT_TRUE(made);
    listener = *made;
    EXPECT_TRUE(listener->Start(Context()));
    if (settings.Type.empty()) settings.Type = "fqport";
    settings.Name = "dest";
    settings.Features = "log,metric,fqac";
    settings.PoolSize = 1;
    if (settings.Endpoint.empty()) {
      settings.Host = "127.0.0.1";
      settings.Port = listener->BoundPort();
    } else {
      settings.Endpoint = Sprintf(settings.Endpoint, listener->BoundPort());
    }
    auto p = test::Started(NewPusher(rt, *model::NewFeatures(settings.Features), settings));
    EXPECT_TRUE(p) << p.error().message();
    pusher = std::move(*p);
  }
  // The sender stops first, while the receiver is still listening. Its deadline is ten seconds on
  // the sender run's own clock.
  ~Pair() {
    (void)pusher->Stop(WithTimeout(Background(sender_run.clock), 10s).first);
    (void)listener->Stop(Context());
  }
};

TEST(PortPusherToListener, RawLinesOverTcpAndHttp) {
  struct Case {
    std::string protocol, endpoint;
  };
  for (const auto& c : {Case{"tcp", ""}, Case{"http", "http://127.0.0.1:%d/v0/collect"}}) {
    SCOPED_TRACE(c.protocol);
    Pair p(c.protocol, "", {.Endpoint = c.endpoint});
    ASSERT_TRUE(p.pusher->BatchPush(Lines({"first", "second"})));
    ASSERT_TRUE(p.pusher->BatchPush(Lines({"third"})));
    ASSERT_TRUE(p.got->Wait(3));
    auto data = p.got->Data();
    // Sorting makes the check about content only: the lines come from two separate pushes, and
    // their order of arrival is not part of what is tested.
    std::sort(data.begin(), data.end());
    EXPECT_THAT(data, ElementsAre("first", "second", "third"));
  }
}

TEST(PortPusherToListener, FlattenedObservationsOverTcpAndHttp) {
  struct Case {
    std::string protocol, endpoint;
  };
  for (const auto& c : {Case{"tcp", ""}, Case{"http", "http://127.0.0.1:%d/v0/collect"}}) {
    SCOPED_TRACE(c.protocol);
    Pair p(c.protocol, "FlattenedObservation",
           {.Endpoint = c.endpoint, .Schema = "FlattenedObservation"});
    // The characters <, & and > may be escaped on the wire. The receiver has to hand back the
    // plain text, with both observations in the order they were pushed.
    ASSERT_TRUE(p.pusher->BatchPush(Lines({"<a&b>", "two"})));
    ASSERT_TRUE(p.got->Wait(2));
    auto messages = p.got->Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].Fields.at("_value"), "<a&b>");
    EXPECT_EQ(messages[1].Fields.at("_value"), "two");
    EXPECT_EQ(messages[0].Fields.at("logType"), "log");
    EXPECT_EQ(messages[0].Timestamp, 1'700'000'000'000'000'000);
  }
}

TEST(PortPusherToListener, FluentdOutputToTheForwardSchema) {
  // The receiving schema is set apart from the sending type: the pusher writes Fluentd groups as
  // MessagePack, and the listener reads them under its forward schema.
  Pair p("tcp", "FluentdForward", {.Type = "fluentd", .Encoder = "msgpack", .TagPrefix = "fq."});
  ASSERT_TRUE(p.pusher->BatchPush(Lines({"hello <fluent>"})));
  ASSERT_TRUE(p.got->Wait(1));
  auto m = p.got->Messages()[0];
  EXPECT_THAT(m.Fields.at("tag"), HasSubstr("fq."));
  const std::string json(m.Data.begin(), m.Data.end());
  EXPECT_THAT(json, HasSubstr(R"("message":"hello \u003cfluent\u003e")"));
  // 1'700'000'000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC, printed here with three
  // digits of milliseconds.
  EXPECT_THAT(json, HasSubstr(R"("@timestamp":"2023-11-14T22:13:20.000Z")"));
}

}  // namespace listener_peer_test
}  // namespace fq::destinations::port
