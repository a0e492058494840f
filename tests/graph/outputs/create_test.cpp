// Output nodes into pushers: the port rows' options, the backend rows, and the errors that name
// the node.
#include "fq/graph/outputs/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/destinations/port/register.h"
#include "fq/destinations/port/sender.h"
#include "fq/graph/outputs/pusher.h"
#include "graph/outputs/support.h"
#include "support/closed_port.h"
#include "support/recording_pusher.h"

namespace fq::graph::outputs {
namespace {

using ::testing::HasSubstr;

// Supplies what a node type needs to build an output, and builds one from a line of YAML. `port`
// and `endpoint` are derived from `closed`, so the three must stay in this order.
struct Adaptor {
  // The outputs made here dial it: it refuses them.
  test::ClosedPort closed;
  const std::string port = closed.str();
  // The double quotes are part of the value, so the URL can be pasted into a YAML flow mapping as
  // one string.
  const std::string endpoint = "\"http://127.0.0.1:" + port + "/\"";
  testing::Run run;
  FlowServices rt;
  Adaptor() {
    // `rt` keeps pointers into `run`, such as its clock, so `run` is declared first and an Adaptor
    // must not be copied or moved.
    rt.node =
        node::NodeView{run.fake.health, "tag-1", run.factory, run.fake.log.logger, &run.fake.clock};
    rt.services = item::GraphServices{run.fake.Services(), run.factory};
    rt.agent_mode = "standalone";
    // The one pusher that backend outputs are expected to hand out, kept here so that a test can
    // compare pointers with it.
    rt.fq_pusher = std::make_shared<test::RecordingPusher>("", "shared");
  }
  // Wraps the line into a one-node document, parses it, looks up the type and calls its `Make`.
  // Errors from parsing and from making are passed on unchanged, so tests can check their text.
  Result<PusherAndArchive> Create(const std::string& yaml) {
    auto cfg = config::v3::Unmarshal("nodes:\n  - " + yaml + "\n");
    if (!cfg) return cfg.error();
    const auto& node = cfg->Nodes.at(0);
    auto made = TypeOf(node.Type).Make(rt, node);
    if (!made) return std::unexpected(made.error());
    return std::get<PusherAndArchive>(*made);
  }
  // The node type of the output the flow would build.
  static NodeType TypeOf(const std::string& type) {
    // Backend types are recognised by their prefix. The others are looked up in a registry filled
    // with the port destinations, and an unknown name aborts the test program, as it is a mistake
    // in the test itself.
    if (type.starts_with("fq_")) return BackendOutputNodeType(type);
    destinations::DestinationRegistry destinations("destination");
    if (!destinations::port::Register({.graph = &destinations})) std::abort();
    auto destination = destinations.Find(type);
    if (!destination) std::abort();
    return DestinationNodeType(**destination);
  }
  // Gets at the strategy behind a pusher to read its settings. A pusher of another class aborts,
  // and a destination of another class throws `std::bad_cast`.
  static destinations::port::PortDestination& StrategyOf(const PusherAndArchive& p) {
    auto* pusher = dynamic_cast<Pusher*>(p.pusher.get());
    if (pusher == nullptr) std::abort();
    return dynamic_cast<destinations::port::PortDestination&>(pusher->destination());
  }
};

TEST(CreatePusher, PortRows) {
  Adaptor a;
  auto fluentd = a.Create(
      "{name: n, type: fluentd_output, host: 127.0.0.1, port: " + a.port + ", encoder: json, schema: "
      "FlattenedObservation}");
  ASSERT_TRUE(fluentd) << fluentd.error().message();
  // The node asks for the json encoder, yet a fluentd output reports msgpack: the type's own
  // format wins over the setting.
  EXPECT_EQ(Adaptor::StrategyOf(*fluentd).encoder().DataFormat(), "msgpack");
  EXPECT_FALSE(Adaptor::StrategyOf(*fluentd).object_streaming());
  EXPECT_EQ((*fluentd).pusher->Name(), "Pusher-FQ-Port-Strategy:n");
  EXPECT_FALSE(fluentd->archive_def);

  auto tags =
      a.Create("{name: n, type: tcp_output, host: 127.0.0.1, port: " + a.port + ", custom_tags: {team: x}}");
  ASSERT_TRUE(tags) << tags.error().message();
  // Custom tags without legacy formatting are accepted but dropped. The next output adds that one
  // setting and gets one template for its one tag.
  EXPECT_TRUE(Adaptor::StrategyOf(*tags).custom_templates().empty())
      << "custom tags only with legacy formatting";
  EXPECT_FALSE(Adaptor::StrategyOf(*tags).use_legacy());

  auto legacy = a.Create(
      "{name: n, type: tcp_output, host: 127.0.0.1, port: " + a.port + ", use_legacy_formatting: true, "
      "custom_tags: {team: x}}");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(Adaptor::StrategyOf(*legacy).custom_templates().size(), 1u);
  EXPECT_TRUE(Adaptor::StrategyOf(*legacy).use_legacy());

  auto http_only =
      a.Create("{name: n, type: tcp_output, host: 127.0.0.1, endpoint: " + a.endpoint + "}");
  ASSERT_TRUE(http_only) << http_only.error().message();
  EXPECT_FALSE(Adaptor::StrategyOf(*http_only).is_tcp()) << "no port: no TCP option";

  // The schema is written in small letters here and in mixed case above, and both are accepted.
  // With a port and an endpoint the strategy has the TCP option and the HTTP endpoint at once.
  auto both = a.Create(
      "{name: n, type: http_output, host: 127.0.0.1, port: " + a.port +
      ", endpoint: " + a.endpoint + ", schema: flattenedobservation, encoder: json}");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_TRUE(Adaptor::StrategyOf(*both).is_tcp());
  EXPECT_EQ(Adaptor::StrategyOf(*both).Endpoint(), "http://127.0.0.1:" + a.port + "/");
  EXPECT_TRUE(Adaptor::StrategyOf(*both).object_streaming());
  // The node sets no pool size, so this is the default.
  EXPECT_EQ(Adaptor::StrategyOf(*both).pool_size(), 5);
  // The outputs are stopped while the Adaptor, whose run and services they were built with, still
  // exists.
  for (auto* p : {&*fluentd, &*tags, &*legacy, &*http_only, &*both}) {
    ASSERT_TRUE(p->pusher->Stop(Background()));
  }
}

TEST(CreatePusher, ErrorsNameTheNode) {
  struct Case {
    std::string yaml, error;
  };
  test::ClosedPort closed;
  const std::string port = closed.str();
  // Each row breaks one setting: an unknown encoder, a port above 65535, a schema the port
  // strategy lacks, and an unknown feature on a port output and on a backend one.
  const Case cases[] = {
      {"{name: n, type: http_output, endpoint: \"http://127.0.0.1:" + port + "/\", encoder: xml}",
       "failed to create HTTP push strategy for: n, err: data format xml not supported as encoder "
       "by port push strategy"},
      {"{name: n, type: fluentd_output, host: 127.0.0.1, port: 70000}",
       "failed to create fluentD push strategy for: n, err: output node n: port 70000 is out of "
       "range 1-65535"},
      {"{name: n, type: tcp_output, host: 127.0.0.1, port: " + port + ", schema: raw}",
       "failed to create TCP push strategy for: n, err: schema raw is unsupported by port push "
       "strategy"},
      {"{name: n, type: tcp_output, host: 127.0.0.1, port: " + port + ", features: bogus}",
       "unknown feature type bogus"},
      {"{name: n, type: fq_metrics_output, features: bogus}", "unknown feature type bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Adaptor a;
    auto p = a.Create(c.yaml);
    ASSERT_FALSE(p);
    // A substring match, so context put around the message does not break the test.
    EXPECT_THAT(p.error().message(), HasSubstr(c.error));
  }
}

TEST(CreatePusher, BackendRowsShareTheRunsPusher) {
  Adaptor a;
  auto m = a.Create("{name: m, type: fq_metrics_output, features: metric}");
  auto h = a.Create("{name: h, type: fq_health_output}");
  ASSERT_TRUE(m && h);
  // Pointer equality: backend outputs do not build a pusher of their own, so "m" and "h" push
  // through the same object.
  EXPECT_EQ(m->pusher, a.rt.fq_pusher);
  EXPECT_EQ(h->pusher, a.rt.fq_pusher);
  EXPECT_FALSE(m->archive_def);
}

TEST(NotificationDefOf, DefaultsAndContent) {
  auto cfg = config::v3::Unmarshal(
      "nodes:\n"
      "  - {name: a, type: webhook_output, endpoint: \"http://127.0.0.1:1/\"}\n"
      "  - {name: b, type: slack_output, endpoint: \"http://127.0.0.1:1/\", suppression_window: "
      "5m, notify_content: {title: \"\", advanced_content: x, disable_default_fields: true}}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto a = NotificationDefOf(cfg->Nodes[0]);
  EXPECT_EQ(a.Endpoint, "http://127.0.0.1:1/");
  // The first node sets no suppression window and gets the default of 20 minutes; the second one's
  // "5m" replaces it.
  EXPECT_EQ(a.SuppressionWindow, std::chrono::minutes(20));
  auto b = NotificationDefOf(cfg->Nodes[1]);
  EXPECT_EQ(b.SuppressionWindow, std::chrono::minutes(5));
  EXPECT_TRUE(b.Title.empty()) << "an empty title keeps the definition's";
  EXPECT_EQ(b.AdvancedContent, "x");
  EXPECT_TRUE(b.DisableDefaultFields);
}

}  // namespace
}  // namespace fq::graph::outputs
