// Loading, writing back and the interface operations of the workflow document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/workflow_env.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/record.h"
#include "fq/config/v2/config.h"
#include "fq/config/v3/config.h"

namespace fq::config::v2 {
namespace {

using testing::FakeEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFixture;

// Each row loads one document. A row with an error text must fail with a message that contains it.
// The match is by substring, since the two template rows give only the start of their message.
TEST(WorkflowUnmarshal, StrictDecodingNamesTheLineAndKeepsTheDocumentOut) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;  // empty: decodes
  };
  // Lines in the messages are counted from 1 in the document text: ignore_aftr stands on the sixth
  // line of its row, and the second inputs key on the third. An unknown key is reported with the
  // type that lacks it, a malformed value with its full path, list index included.
  const Case cases[] = {
      {"misspelt top-level key", "version: v2\nworkflow:\n  w: {}\n",
       "failed to unmarshal config content, err: yaml: line 2: field workflow not found in type "
       "Config"},
      {"repeated key", "inputs: {}\nversion: v2\ninputs: {}\n",
       "failed to unmarshal config content, err: yaml: line 3: mapping key \"inputs\" already "
       "defined at line 1"},
      {"misspelt key deep in an input entry",
       "inputs:\n  files:\n    - path: /a\n      late_arrival_handling:\n        patterns:\n       "
       " "
       "  ignore_aftr: 1h\n",
       "failed to unmarshal config content, err: yaml: line 6: field ignore_aftr not found in type "
       "LateArrivalHandlingOptions"},
      {"misspelt key of an inlined record", "filters:\n  - name: f\n    from_pth: {}\n",
       "failed to unmarshal config content, err: yaml: line 3: field from_pth not found in type "
       "Filter"},
      {"a duration without a unit", "processors:\n  regexes:\n    - name: r\n      interval: 60\n",
       "failed to unmarshal config content, err: yaml: line 4: invalid duration for "
       "ProcessingRules.RegexRules[0].RuleCommons.Interval: time: missing unit in duration "
       "\"60\""},
      // A secret that is of the wrong shape is named by its field, never shown.
      {"a secret of the wrong shape",
       "outputs:\n  streams:\n    - name: s\n      password: {hunter2: 1}\n",
       "failed to unmarshal config content, err: yaml: line 4: cannot decode a mapping into "
       "Outputs.Streams[0].Password (text)"},
      {"an unclosed action", "agent_settings:\n  tag: '{{ Env'\n",
       "replace environment failed, err: unable to parse template, err: "},
      {"a template that fails", "agent_settings:\n  tag: '{{ Env 5 }}'\n",
       "replace environment failed, err: unable to apply template, err: "},
      {"no version", "agent_settings:\n  tag: t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Unmarshal(c.text);
    // A document that loads has no error to read, so such a row must end before the message
    // checks.
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.error));
    // This runs for each failing row, but only the password row holds the word. There it is a
    // mapping key, so the message may not quote keys found under a secret field either.
    EXPECT_THAT(cfg.error().message(), Not(HasSubstr("hunter2")));
  }
}

TEST(WorkflowUnmarshal, ExpandedSecretsStayOutOfDecodingErrors) {
  FakeEnv fake;
  // The fake looks names up in this map at the time of the call, so entries may be added before or
  // after env() is taken. The fake must outlive the Environment, which points into it.
  fake.process["TOKEN"] = "expanded-secret";
  auto cfg = Unmarshal(
      "outputs:\n  streams:\n    - name: s\n      token: '{{ Env \"TOKEN\" }}'\n      oops: 1\n",
      fake.env());
  ASSERT_FALSE(cfg);
  // The token is valid and the unknown key oops is what fails. By then the text already holds the
  // expanded token, so quoting the surrounding lines in the message would leak it.
  EXPECT_THAT(cfg.error().message(), HasSubstr("field oops not found in type Destination"));
  EXPECT_THAT(cfg.error().message(), Not(HasSubstr("expanded-secret")));
}

TEST(WorkflowFixture, EverySectionDecodesWritesBackAndDecodesAgainToAnEqualDocument) {
  FakeEnv fake;
  auto cfg = Unmarshal(ReadFixture("workflow_all_sections.yml"), fake.env());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->FQSettings.Tag, "fixture") << "the Env default";
  // Param and the message template's index action are still template text after loading. Only Env
  // is resolved at this stage, so expansion has to leave other actions as they are.
  EXPECT_EQ(cfg->Workflows.at("main").Processors[1], "{{ Param \"proc\" }}");
  EXPECT_EQ(cfg->Outputs.Streams[0].MessageTemplate.at("labels").AsText(),
            "{{ index .Labels \"app\" }}");
  ASSERT_TRUE(cfg->Outputs.Triggers[0].NotifyContent);
  EXPECT_EQ(cfg->Outputs.Triggers[0].NotifyContent->CustomFields.entries.front().first, "host")
      << "custom fields keep document order";

  auto text = cfg->GetConfigYmlContent();
  ASSERT_TRUE(text) << text.error().message();
  // The fixture's imports and conditions are loaded but not written, which is why they are put
  // back by hand before the comparison below.
  for (std::string_view never : {"imports:", "workflow_conditions:", "last_updated", "org_id"}) {
    EXPECT_THAT(*text, Not(HasSubstr(never)));
  }
  // Eight sections in their order, an empty line between two.
  size_t at = 0;
  // Each search starts at the previous hit, so a section that comes too early is not found and the
  // test fails. The two newlines in front of a name demand the empty line before it.
  for (std::string_view s :
       {"workflows:", "\n\ninputs:", "\n\nfilters:", "\n\nprocessors:", "\n\nthresholds:",
        "\n\noutputs:", "\n\nversion:", "\n\nagent_settings:"}) {
    size_t next = text->find(s, at);
    // This has to stop the test: going on would set the start position to npos and make the later
    // searches fail as well.
    ASSERT_NE(next, std::string::npos) << s;
    at = next;
  }
  auto again = Unmarshal(*text, fake.env());
  ASSERT_TRUE(again) << again.error().message() << "\n" << *text;
  // The written text lacks these two sections, so the reloaded document has them empty. Copying
  // them over lets the comparison cover the remaining fields.
  again->Imports = cfg->Imports;
  again->WorkflowConditions = cfg->WorkflowConditions;
  EXPECT_TRUE(codec::RecordEqual<Config>(*cfg, *again));
  // Writing the reloaded document must give the same text, so repeated load and save does not
  // drift. The restored imports must not show up here either.
  EXPECT_EQ(*again->GetConfigYmlContent(), *text);

  std::string printed = Sprintf("%+v", *cfg);
  // These are values from the fixture's secret fields. A new secret field needs a value in the
  // fixture as well as an entry here, because a value absent from the fixture would pass without
  // proving anything.
  for (std::string_view secret :
       {"archive-secret", "tls-key-password", "storage-secret",    "hub-secret",
        "sasl-secret",    "sqs-secret",       "cloudwatch-secret", "pubsub-secret",
        "fluentd-secret", "stream-token",     "metric-token",      "stream-api-key",
        "stream-secret",  "minio-access",     "minio-secret",      "hmac-key",
        "hmac-secret",    "apm-secret",       "elastic-user",      "elastic-password",
        "influx-user",    "influx-password",  "account-name",      "account-key",
        "gcp-key",        "hook-user",        "hook-password",     "hook-api-key",
        "hook-token",     "hook-app-key",     "header-secret",     "archive-key-id",
        "stream-key-id"}) {
    EXPECT_THAT(printed, Not(HasSubstr(secret)));
  }
  // The field name must still be printed with a mask as its value, so leaving the field out is not
  // enough.
  EXPECT_THAT(printed, HasSubstr("KeyPassword:********"));
  EXPECT_THAT(printed, HasSubstr("broker:9092")) << "the rest prints as it is";
}

TEST(WorkflowRender, SectionsAndVersion) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view rendered;
    std::string_view version;
  };
  // The text is compared exactly, so a row also fixes which empty keys are written. A missing
  // version is left out of the text, yet GetVersion still answers v2.
  const Case cases[] = {
      {"only the version", "version: v2\n", "version: v2\n", "v2"},
      {"no version", "agent_settings:\n  tag: t\n", "agent_settings:\n  tag: t\n", "v2"},
      {"nothing", "", "", "v2"},
      {"imports and conditions are never written",
       "imports:\n  - name: a\nworkflow_conditions:\n  - name: c\norg_id: o\n", "", "v2"},
      {"an archive block writes every key but the credential path",
       "agent_settings:\n  archive:\n    name: a\n",
       "agent_settings:\n  archive:\n    name: a\n    aws_key_id: \"\"\n    aws_sec_key: \"\"\n    "
       "s3_bucket: \"\"\n    s3_region: \"\"\n    compress: \"\"\n    size: \"\"\n    buffer:\n    "
       " "
       " path: \"\"\n",
       "v2"},
      {"a filter always writes its name", "filters:\n  - type: regex\n",
       "filters:\n  - name: \"\"\n    type: regex\n", "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Unmarshal(c.text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto text = cfg->GetConfigYmlContent();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.rendered);
    EXPECT_EQ(cfg->GetVersion(), c.version);
  }
}

TEST(WorkflowConfig, TagOverrideWinsOverTheStoredTag) {
  FakeEnv fake;
  Config cfg;
  cfg.SetTag("y");
  EXPECT_EQ(cfg.FQSettings.TagString(fake.env()), "y");
  // The override is read on each TagString call. The stored tag stays y while the answer becomes
  // x, and with neither an override nor a stored tag the answer is the default.
  fake.process["FQ_TAG_OVERRIDE"] = "x";
  EXPECT_EQ(cfg.FQSettings.TagString(fake.env()), "x");
  fake.process.clear();
  EXPECT_EQ(Config{}.FQSettings.TagString(fake.env()), "Brim");

  cfg.SetOrgID("org");
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  cfg.SetLastUpdated(t);
  cfg.FQSettings.Logs.Level = "debug";
  EXPECT_EQ(cfg.GetOrgID(), "org");
  EXPECT_EQ(cfg.GetLastUpdated(), t);
  EXPECT_EQ(cfg.GetLogLevel(), "debug");
}

TEST(WorkflowImports, ChecksInOrderAndIdentifiers) {
  auto imp = [](std::string name, std::string pack, std::string conf, std::string prefix) {
    Import i;
    i.Name = std::move(name);
    i.PackID = std::move(pack);
    i.ConfigID = std::move(conf);
    i.Prefix = std::move(prefix);
    return i;
  };
  // The imports are numbered from 1 in the messages. The first is accepted, the second repeats its
  // name n, the third its prefix p, the fourth has neither id, and the fifth has no name. Several
  // have an empty prefix, and none is reported as a repeat for it.
  std::vector<Import> imports = {imp("n", "", "a", "p"), imp("n", "b", "", ""),
                                 imp("m", "", "c", "p"), imp("z", "", "", ""),
                                 imp("", "d", "", "")};
  multierr::Error errs;
  ValidateImports(imports, errs);
  ASSERT_EQ(errs.Len(), 4u);
  EXPECT_EQ(errs.Errors()[0].message(),
            "import no. 2 cannot be imported: another import with same name already exists");
  EXPECT_EQ(errs.Errors()[1].message(),
            "import no. 3 cannot be imported: another import with same prefix already exists");
  EXPECT_EQ(errs.Errors()[2].message(),
            "import no. 4 cannot be imported: its conf_id or pack_id is empty");
  EXPECT_EQ(errs.Errors()[3].message(), "import no. 5 cannot be imported: its name is empty");

  // The config id wins when both ids are set, and the pack id is used when the config id is empty.
  EXPECT_EQ(imp("", "b", "a", "").ID(), "a");
  EXPECT_EQ(imp("", "b", "", "").ID(), "b");
}

TEST(CastConfigToV2, ReturnsTheRecordOrNamesTheGraphType) {
  Config cfg;
  const model::IConfig& held = cfg;
  auto got = CastConfigToV2(held);
  ASSERT_TRUE(got);
  // The pointer must be to the same object, so changes made through it reach the caller's
  // document.
  EXPECT_EQ(*got, &cfg);
  v3::Config graph;
  auto other = CastConfigToV2(graph);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "this is not a v2 config, config type is fq::config::v3::Config");
}

}  // namespace
}  // namespace fq::config::v2
