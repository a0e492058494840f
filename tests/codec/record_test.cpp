/*
 * Exercises the record codec end to end: YAML and JSON text is decoded into typed records,
 * rendered back, compared and printed. The larger records are declared in an included header,
 * while small local ones cover data sizes and key collisions. YAML decoding is strict and reports
 * unknown keys, repeated keys and bad values, whereas JSON decoding passes over unknown keys.
 * Tests that need the fixture decode it afresh, so no decoded record is shared between them.
 */
#include "fq/codec/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codec/records.h"

namespace fq::codec::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// FQ_SOURCE_DIR must be defined at compile time as a string. A file that cannot be opened gives an
// empty string, not an error, so the failure first shows in the checks on the decoded record.
std::string ReadFixture(std::string_view name) {
  std::ifstream in(std::string(FQ_SOURCE_DIR) + "/tests/fixtures/codec/" + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Records, FixtureDecodesEveryKeyAndRendersStably) {
  auto cfg = DecodeYaml<Config>(ReadFixture("graph_config.yml"));
  ASSERT_TRUE(cfg) << cfg.error().message();

  EXPECT_EQ(cfg->version, "v3");
  EXPECT_EQ(cfg->settings.log.level, "debug");
  EXPECT_EQ(cfg->settings.source_discovery_interval, 90s);
  EXPECT_EQ(cfg->settings.archive_max_byte_limit, ByteCount{16 << 20});
  EXPECT_EQ(cfg->settings.anomaly.anomaly_capture_window, 90s);
  EXPECT_EQ(cfg->settings.anomaly.anomaly_capture_byte_size, ByteCount{256000});
  EXPECT_TRUE(cfg->settings.anomaly.anomaly_capture_flush_mode);
  EXPECT_EQ(cfg->settings.multiline_max_size, 0);  // present and zero, not absent
  EXPECT_EQ(cfg->org_id, "org-1");
  EXPECT_EQ(FormatTime(cfg->last_updated), "2024-05-01T10:00:00.5Z");
  ASSERT_EQ(cfg->links.size(), 2u);
  EXPECT_EQ(cfg->links[1].path, "failure");
  ASSERT_EQ(cfg->nodes.size(), 3u);
  const Node& tail = cfg->nodes[0];
  EXPECT_EQ(tail.port, 5140);
  ASSERT_TRUE(tail.tls);
  EXPECT_EQ(tail.tls->key_password, "hunter2-key");
  const Node& ratio = cfg->nodes[1];
  EXPECT_EQ(ratio.commons.interval, 1min);
  EXPECT_EQ(ratio.commons.retention, 1h);
  EXPECT_EQ(ratio.operand.String(), "map[factor:2.5 unit:ms]");
  EXPECT_EQ(ratio.capture_bytesize, 0);
  ASSERT_EQ(ratio.paths.size(), 1u);
  EXPECT_TRUE(ratio.paths[0].exit_if_matched);
  const Node& out = cfg->nodes[2];
  EXPECT_EQ(out.mask_captured.at("email"), "<masked>");
  ASSERT_EQ(out.custom_fields.entries.size(), 2u);
  EXPECT_EQ(out.custom_fields.entries[0].first, "zeta");  // document order kept

  auto rendered = RenderYaml(*cfg);
  ASSERT_TRUE(rendered) << rendered.error().message();
  // These two keys are read from YAML but never written, so they have to be copied over before the
  // round trip is compared.
  EXPECT_THAT(*rendered, Not(HasSubstr("org_id")));
  EXPECT_THAT(*rendered, Not(HasSubstr("last_updated")));

  auto again = DecodeYaml<Config>(*rendered);
  ASSERT_TRUE(again) << again.error().message() << "\n" << *rendered;
  // Everything that is written comes back; the never-written keys are the difference.
  again->org_id = cfg->org_id;
  again->last_updated = cfg->last_updated;
  EXPECT_TRUE(RecordEqual(*cfg, *again)) << *rendered;
  EXPECT_EQ(RenderYaml(*again).value(), *rendered);
}

TEST(Records, RenderKeepsDeclaredOrderOmitsEmptyAndWritesAlwaysWrittenKeys) {
  Config cfg;
  cfg.version = "v3";
  cfg.settings.anomaly.anomaly_capture_window = 5min;
  Node n;
  n.name = "in";
  // A present optional record is written with its always-written keys even where they are empty,
  // so setting ca_file alone yields four lines, while the empty MinVersion stays out.
  n.tls = Tls{};
  n.tls->ca_file = "/ca";
  n.commons.interval = 30s;
  cfg.nodes.push_back(n);

  auto text = RenderYaml(cfg);
  ASSERT_TRUE(text);
  // Inline sections add no level of their own: interval sits directly in the node and
  // anomaly_capture_window directly under settings. Keys follow declared order, so nodes precedes
  // version although version was set first. Five minutes is written as 5m0s.
  EXPECT_EQ(*text,
            "nodes:\n"
            "  - name: in\n"
            "    tls:\n"
            "      ignore_certificate_check: false\n"
            "      ca_file: /ca\n"
            "      crt_file: \"\"\n"
            "      key_password: \"\"\n"
            "    interval: 30s\n"
            "version: v3\n"
            "settings:\n"
            "  anomaly_capture_window: 5m0s\n");
  // A record whose fields are all empty is left out, so an empty document is "{}".
  EXPECT_EQ(RenderYaml(Config{}).value(), "{}\n");
  // log was missing above because all of it was empty, despite its always-written level. One set
  // field makes the section appear, and level then comes with it as an empty string.
  cfg.settings.log.secure_logging = true;
  EXPECT_THAT(RenderYaml(cfg).value(),
              HasSubstr("settings:\n  log:\n    level: \"\"\n    secure_logging: true\n"));
}

TEST(Records, StrictDecodingNamesTheLine) {
  struct Case {
    std::string_view label;
    std::string_view yaml;
    std::string_view error;
  };
  // Error paths use declared field names and list indexes, not YAML keys, so
  // settings.log.secure_logging is reported as FQSettings.Logs.SecureLogging. A repeated key is
  // reported at its second use and points back to the first. updated is refused here although JSON
  // output carries it.
  const Case cases[] = {
      {"misspelt top-level key", "version: v3\nworkflow: {}\n",
       "yaml: line 2: field workflow not found in type Config"},
      {"repeated key", "nodes: []\nversion: v3\nnodes: []\n",
       "yaml: line 3: mapping key \"nodes\" already defined at line 1"},
      {"misspelt key in a node", "nodes:\n  - name: a\n    patern: x\n",
       "yaml: line 3: field patern not found in type Node"},
      {"misspelt key in settings", "settings:\n  log:\n    levle: info\n",
       "yaml: line 3: field levle not found in type FQLogs"},
      {"repeated key inside an inline section", "nodes:\n  - interval: 1m\n    interval: 2m\n",
       "yaml: line 3: mapping key \"interval\" already defined at line 2"},
      {"JSON-only key", "nodes:\n  - updated: x\n",
       "yaml: line 2: field updated not found in type Node"},
      {"text into a number", "nodes:\n  - port: abc\n",
       "yaml: line 2: cannot decode \"abc\" into Nodes[0].Port (unsigned integer)"},
      {"number out of range", "nodes:\n  - port: 70000\n",
       "cannot decode \"70000\" into Nodes[0].Port (unsigned integer)"},
      {"quoted number into an integer", "settings:\n  multiline_max_size: \"5\"\n",
       "line 2: cannot decode \"5\" into FQSettings.MultilineMaxSize (integer)"},
      {"bare integer into a duration", "nodes:\n  - interval: 60\n",
       "line 2: invalid duration for Nodes[0].RuleCommons.Interval: time: missing unit in "
       "duration \"60\""},
      {"size without a unit", "settings:\n  archive_max_byte_limit: 1024\n",
       "line 2: invalid value for FQSettings.ArchiveMaxByteLimit: invalid data size \"1024\""},
      {"quoted bool into a flag", "settings:\n  log:\n    secure_logging: \"true\"\n",
       "cannot decode \"true\" into FQSettings.Logs.SecureLogging (bool)"},
      {"yes is not a bool", "settings:\n  log:\n    secure_logging: yes\n",
       "cannot decode \"yes\" into FQSettings.Logs.SecureLogging (bool)"},
      {"list where a record belongs", "settings: [1]\n",
       "line 1: cannot decode a list into FQSettings (FQSetting)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = DecodeYaml<Config>(c.yaml);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.error));
  }
}

TEST(Records, CollectsEveryProblemOfADocument) {
  // Decoding goes on after a bad value or key, so one pass reports all three problems in line
  // order. Several problems get a header and an indented line each, while a single one follows the
  // "yaml:" prefix directly.
  auto cfg = DecodeYaml<Config>("nodes:\n  - port: x\n    bogus: 1\nversio: v3\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot decode \"x\" into Nodes[0].Port (unsigned integer)\n"
            "  line 3: field bogus not found in type Node\n"
            "  line 4: field versio not found in type Config");
}

TEST(Records, ScalarRulesForTypedFields) {
  // Quoting matters by type: score takes 1 but refuses '1', while a duration is text and may be
  // quoted. A bare 0 is a valid duration, but 5 is refused because it has no unit.
  struct Case {
    std::string_view yaml;
    bool ok;
  };
  // duration text, "0" as zero, null leaves the field absent
  const Case cases[] = {
      {"settings:\n  source_discovery_interval: 0\n", true},
      {"settings:\n  source_discovery_interval: \"1h30m\"\n", true},
      {"settings:\n  source_discovery_interval: 5\n", false},
      {"settings:\n  source_discovery_interval: null\n", true},
      {"settings:\n  log:\n    secure_logging: True\n", true},
      {"settings:\n  tag: 12\n", true},  // any scalar's text into a text field
      {"nodes:\n  - score: 1\n", true},
      {"nodes:\n  - score: '1'\n", false},
      {"nodes:\n  - port: 0x50\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = DecodeYaml<Config>(c.yaml);
    EXPECT_EQ(cfg.has_value(), c.ok) << (cfg ? "" : cfg.error().message());
  }
  auto zero = DecodeYaml<Config>("settings:\n  source_discovery_interval: 0\n");
  EXPECT_EQ(zero->settings.source_discovery_interval, Duration(0));
  auto null = DecodeYaml<Config>("settings:\n  source_discovery_interval: null\n");
  EXPECT_FALSE(null->settings.source_discovery_interval.has_value());
  EXPECT_EQ(DecodeYaml<Config>("settings:\n  tag: 12\n")->settings.tag, "12");
  // Integers may be written in hexadecimal: 0x50 is 5 * 16 = 80.
  EXPECT_EQ(DecodeYaml<Config>("nodes:\n  - port: 0x50\n")->nodes[0].port, 80);
}

TEST(Records, OptionalTellsAbsentFromZero) {
  auto absent = DecodeYaml<Config>("version: v3\n");
  auto zero = DecodeYaml<Config>("settings:\n  multiline_max_size: 0\n");
  ASSERT_TRUE(absent && zero);
  EXPECT_FALSE(absent->settings.multiline_max_size.has_value());
  EXPECT_EQ(zero->settings.multiline_max_size, 0);
  // An absent value and a present zero compare unequal, and the present zero is written out, so
  // rendering does not lose the difference.
  EXPECT_FALSE(RecordEqual(absent->settings, zero->settings));
  EXPECT_THAT(RenderYaml(*zero).value(), HasSubstr("multiline_max_size: 0\n"));
}

TEST(Records, MaskedPrintingNeverShowsSecrets) {
  auto cfg = DecodeYaml<Config>(ReadFixture("graph_config.yml"));
  ASSERT_TRUE(cfg);
  // Masking has to hold for each of these verbs and at depth, since key_password sits in an
  // optional record inside a list.
  for (std::string_view verb : {"%v", "%+v", "%#v", "%s"}) {
    std::string text = Sprintf(verb, *cfg);
    SCOPED_TRACE(verb);
    EXPECT_THAT(text, Not(HasSubstr("hunter2-key")));
    EXPECT_THAT(text, Not(HasSubstr("sk-secret-123")));
    EXPECT_THAT(text, HasSubstr("********"));
  }
  Tls tls;
  tls.ca_file = "/ca";
  tls.key_password = "pw";
  EXPECT_EQ(Sprintf("%+v", tls),
            "{IgnoreCertificateCheck:false CAFile:/ca CRTFile: KeyPassword:******** MinVersion:}");
  // Values are joined by single spaces and empty strings print as nothing. That gives the double
  // space before the mask, for CRTFile, and the space before the closing brace, for MinVersion.
  EXPECT_EQ(Sprintf("%v", tls), "{false /ca  ******** }");
  EXPECT_EQ(Sprintf("%#v", tls),
            R"(TLS{IgnoreCertificateCheck:false, CAFile:"/ca", CRTFile:"", KeyPassword:********, )"
            R"(MinVersion:""})");
  EXPECT_EQ(Sprintf("%T", tls), "TLS");
  Node n;
  n.port = 80;
  n.commons.interval = 1s;
  // Printing keeps the inline record as a nested RuleCommons value, unlike YAML and JSON, where
  // its keys join the node's own.
  EXPECT_THAT(Sprintf("%+v", n), HasSubstr("Port:80 RuleCommons:{Interval:1s Retention:0s}"));
}

TEST(Records, DeepEqualityComparesFieldByField) {
  auto a = DecodeYaml<Config>(ReadFixture("graph_config.yml"));
  auto b = DecodeYaml<Config>(ReadFixture("graph_config.yml"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RecordEqual(*a, *b));
  b->nodes[1].operand.Set("factor", Value(3.0));
  EXPECT_FALSE(RecordEqual(*a, *b));
  // Copying a over b undoes the previous change, so each comparison tests a single difference.
  b = a;
  b->nodes[2].custom_fields.entries[0].second = "changed";
  EXPECT_FALSE(RecordEqual(*a, *b));
  b = a;
  // Equality looks inside the optional record, and a masked field still counts: changing the
  // password makes the records differ.
  b->nodes[0].tls->key_password = "other";
  EXPECT_FALSE(RecordEqual(*a, *b));
}

TEST(Records, JsonFlattensInlineRecordsAndHonoursFlags) {
  Node n;
  n.name = "n<1>";
  n.commons.interval = 2s;
  n.updated = "2024";
  n.replaced_type = "never";
  n.score = 1e21;
  auto json = EncodeJson(n);
  ASSERT_TRUE(json) << json.error().message();
  // Durations are written as whole nanoseconds, so 2s becomes 2000000000. Angle brackets are
  // escaped, an absent capture_bytesize is written as null, and replaced_type is left out although
  // it is set.
  EXPECT_EQ(*json, R"({"name":"n\u003c1\u003e","interval":2000000000,"score":1e+21,)"
                   R"("capture_bytesize":null,"updated":"2024"})");

  // An unknown key is skipped together with its nested value, and a bare 5 is a valid duration of
  // 5 nanoseconds, which YAML would refuse. Numbers in the dynamic operand become doubles, hence
  // 1.0.
  auto back = DecodeJson<Node>(
      R"({"name":"x","interval":5,"unknown":{"deep":[1]},"capture_bytesize":7,"operand":[1,"a"]})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, "x");
  EXPECT_EQ(back->commons.interval, Duration(5));
  EXPECT_EQ(back->capture_bytesize, 7);
  EXPECT_EQ(back->operand, Value::List({Value(1.0), Value("a")}));

  auto wrong = DecodeJson<Node>(R"({"port":"80"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot decode \"80\" into Port (unsigned integer)");
}

struct Limits {
  std::optional<Size> max_byte_limit;
};
const Record<Limits>& DescribeRecord(const Limits*) {
  static const auto r = Record<Limits>("Limits")
                            .Field("max_byte_limit", "MaxByteLimit", &Limits::max_byte_limit)
                            .Done();
  return r;
}

TEST(Records, DataSizesAreUnitText) {
  auto ok = DecodeYaml<Limits>("max_byte_limit: 16MiB\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->max_byte_limit->Bytes(), 16 << 20);
  // The expected text is built with Size::String, which ties rendering to that method without
  // fixing how 16 MiB is spelled.
  EXPECT_EQ(RenderYaml(*ok).value(), "max_byte_limit: " + Size(16 << 20).String() + "\n");
  auto zero = DecodeYaml<Limits>("max_byte_limit: 0 B\n");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->max_byte_limit->Bytes(), 0);  // present, not absent
  auto bare = DecodeYaml<Limits>("max_byte_limit: 1024\n");
  ASSERT_FALSE(bare);
  EXPECT_THAT(bare.error().message(), HasSubstr("line 1: invalid value for MaxByteLimit"));
}

// Left and Right use the same key, which collides once both are inlined into one record.
struct Left {
  std::string a;
};
struct Right {
  std::string a;
};
struct Clash {
  Left left;
  Right right;
};
const Record<Left>& DescribeRecord(const Left*) {
  static const auto r = Record<Left>("Left").Field("a", "A", &Left::a).Done();
  return r;
}
const Record<Right>& DescribeRecord(const Right*) {
  static const auto r = Record<Right>("Right").Field("a", "A", &Right::a).Done();
  return r;
}
// The static local delays building the descriptor until the first call, so merely defining this
// colliding record does not stop the other tests.
const Record<Clash>& DescribeRecord(const Clash*) {
  static const auto r =
      Record<Clash>("Clash").Inline("Left", &Clash::left).Inline("Right", &Clash::right).Done();
  return r;
}

TEST(RecordsDeathTest, CollidingInlineKeysStopTheProgram) {
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the test program itself carries on.
  EXPECT_DEATH(DescriptorOf<Clash>(), "record Clash declares the YAML key \"a\" twice");
}

}  // namespace
}  // namespace fq::codec::testing
