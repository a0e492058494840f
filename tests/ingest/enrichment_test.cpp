/*
 * Checks enrichment from the smallest pieces up: template expansion, regex capture and the choice
 * made on failure, then whole runs over path, dynamic and log fields. The larger tests build a
 * fixture holding a fake clock, a real attribute provider and counting metadata clients, and drive
 * one enricher through it. Results are read back from the tag set passed in, or from the provider
 * once tags are registered under a source name. A recurring pattern puts a failing field beside a
 * good one, so that stopping, skipping and dropping give visibly different tags.
 */
#include "fq/ingest/enrichment/enrichment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/ingest/attributes/provider.h"
#include "support/capture_logger.h"

namespace fq::ingest::enrichment {
namespace enrichment_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The result is dereferenced unchecked, so the pattern passed in must be one that NewTransformer
// accepts.
model::Transformer Replace(std::string from, std::string to) {
  return *model::NewTransformer(std::move(from), std::move(to), "");
}

model::PathFieldMappings PathField(std::string name, std::string pattern,
                                   std::vector<model::Transformer> t = {}) {
  model::PathFieldMappings m;
  m.FieldName = std::move(name);
  m.Pattern = std::move(pattern);
  m.Transformers = std::move(t);
  return m;
}

model::DynamicFieldMappings Dynamic(std::string name, std::string value, std::string fallback = "",
                                    std::string json_path = "") {
  model::DynamicFieldMappings m;
  m.FieldName = std::move(name);
  m.Value = std::move(value);
  m.FallbackValue = std::move(fallback);
  m.JSONPath = std::move(json_path);
  return m;
}

model::LogsFieldMappings LogField(std::string name, std::string pattern, std::string json_path = "",
                                  std::string fallback = "") {
  model::LogsFieldMappings m;
  m.FieldName = std::move(name);
  m.Pattern = std::move(pattern);
  m.JSONPath = std::move(json_path);
  m.FallbackValue = std::move(fallback);
  return m;
}

// A metadata client with fixed answers that counts its calls.
class FixedMetadata final : public expr::MetadataGetter {
 public:
  explicit FixedMetadata(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  Result<std::string> Get(const Context&, std::string_view key) override {
    // Counted before the lookup, so a key that is not found counts as a call too.
    ++calls;
    auto it = values_.find(std::string(key));
    // The failure table for dynamic fields matches this wording, so changing it breaks the row for
    // the key "missing".
    if (it == values_.end()) return Errorf("no value for %s", key);
    return it->second;
  }
  int calls = 0;
  int forgotten = 0;

 private:
  std::map<std::string, std::string> values_;
};

// Member order matters. The provider is built from log and clock, and the enricher keeps their
// addresses, so both must be declared first; being last, the enricher is also destroyed first. Its
// callbacks capture this, so a fixture must stay where it was built and not be copied or moved.
struct Fixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<attributes::Provider> provider = attributes::NewProvider(log, clock, {});
  std::shared_ptr<FixedMetadata> ec2 = std::make_shared<FixedMetadata>(
      std::map<std::string, std::string>{{"instance-id", "i-123"}, {"region", "eu-west-1"}});
  std::shared_ptr<FixedMetadata> gcp =
      std::make_shared<FixedMetadata>(std::map<std::string, std::string>{{"instance.zone", "z1"}});
  int ec2_made = 0;
  bool ec2_fails = false;
  // Both factories return the fixture's own FixedMetadata objects, which is what makes the
  // downcast in forget valid. A factory returning another client type would break it.
  Enricher enricher{EnricherRuntime{
      .logger = &log,
      .clock = &clock,
      .attributes = provider,
      .cloud = {
          .ec2 = [this]() -> Result<std::shared_ptr<expr::MetadataGetter>> {
            // Counted ahead of the failure check, so failed attempts show in ec2_made as well.
            ++ec2_made;
            if (ec2_fails) return Errorf("no instance here");
            // The same object is handed out each time, so its counters add up over repeated
            // creation.
            return std::shared_ptr<expr::MetadataGetter>(ec2);
          },
          .gcp = [this]() -> Result<std::shared_ptr<expr::MetadataGetter>> { return gcp; },
          .forget = [](expr::MetadataGetter& g) { ++static_cast<FixedMetadata&>(g).forgotten; }}}};
  // The destructor body runs before the members are destroyed, so the provider stops while the log
  // and clock it was given still exist.
  ~Fixture() { (void)provider->Stop(Context()); }
};

TEST(Enrichment, TemplatesChooseDelimitersAndFallBackToHiddenTags) {
  const StringMap tags{{"app", "web"}};
  const StringMap hidden{{"secret_zone", "z9"}};
  struct Case {
    std::string_view text;
    // No value means the call must fail, and error then holds a part of the expected message.
    std::optional<std::string_view> want;
    std::string_view error;
  };
  // The last two rows separate the stages: a key found in neither map parses but fails when
  // applied, while an unclosed action already fails in parsing.
  const Case cases[] = {
      {"plain", "plain", ""},
      {"{{.app}}-x", "web-x", ""},
      {"[[.app]]", "web", ""},
      {"[[.app]] tail", "[[.app]] tail", ""},  // not enclosed: curly delimiters, kept as text
      {"a [[.app]] {{.app}}", "a [[.app]] web", ""},
      {"{{.secret_zone}}", "z9", ""},  // the tags lack it, the hidden tags have it
      {"{{.missing}}", std::nullopt, "failed to apply value {{.missing}} for fieldName f"},
      {"{{.app", std::nullopt, "failed to parse value {{.app for fieldName f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ApplyTemplate("f", c.text, tags, hidden);
    if (c.want) {
      // ASSERT leaves the whole test, which protects the dereference below but also means later
      // rows are not run after a failure here.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(Enrichment, ExtractWithRegexTakesTheFirstGroup) {
  // A named group counts like a plain one: the match is "app-web/" and the group holds "web".
  EXPECT_EQ(*ExtractWithRegex("/var/log/app-web/x.log", "app-(?P<n>\\w+)/"), "web");
  EXPECT_EQ(*ExtractWithRegex("abc", "a(x)?bc"), "");  // the group took no part
  // The pattern matches the whole text but has no group, and that is an error. The optional group
  // above is different: it exists but is unset, so it gives an empty success.
  auto none = ExtractWithRegex("abc", "abc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not captured from value abc with pattern abc");
  // An unclosed parenthesis does not compile, which is reported with different wording from a
  // failed capture.
  auto bad = ExtractWithRegex("abc", "(");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to get regex from pattern ("));
}

// A fallback that evaluates settles the field, with no error and both flags false. Otherwise the
// behaviour decides: skip_failing_fields sets cont, drop_source sets drop, and an unknown
// behaviour sets neither, just like stopping.
TEST(Enrichment, ErrorHandlingFollowsTheBehaviour) {
  const StringMap tags{{"app", "web"}};
  struct Case {
    std::string_view behaviour, fallback;
    std::optional<std::string_view> value;
    bool cont, drop;
    std::string_view error;
  };
  const Case cases[] = {
      {"stop_enrichment", "{{.app}}", "web", false, false, ""},
      {"skip_failing_fields", "{{.nope}}", std::nullopt, true, false,
       "failed to apply template of fallback_value {{.nope}} for fieldName f"},
      {"drop_source", "{{.nope}}", std::nullopt, false, true, "failed to apply template"},
      {"", "{{.nope}}", std::nullopt, false, false, "failed to apply template"},
      {"skip_failing_fields", "", std::nullopt, true, false, "no fallback_value found"},
      {"drop_source", "", std::nullopt, false, true, "no fallback_value found"},
      {"whatever", "", std::nullopt, false, false, "no fallback_value found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.behaviour) + "/" + std::string(c.fallback));
    FieldDecision d = ErrorHandling(c.behaviour, "f", c.fallback, tags, {});
    // Compares optionals, so a missing value and an empty string stay distinct.
    EXPECT_EQ(d.value, c.value ? std::optional<std::string>(*c.value) : std::nullopt);
    EXPECT_EQ(d.cont, c.cont);
    EXPECT_EQ(d.drop, c.drop);
    if (c.error.empty()) {
      EXPECT_FALSE(d.error);
    } else {
      ASSERT_TRUE(d.error);
      EXPECT_THAT(d.error->message(), HasSubstr(c.error));
    }
  }
}

TEST(Enrichment, PathFieldsApplyTransformersAndHonourTheBehaviour) {
  Fixture f;
  model::SourceDef def;
  def.Path = "/var/log/team-core/app-web.log";
  model::FromPath from;
  // The failing field sits between two good ones, so the tags show whether the run went on. On
  // this path "team-(\w+)/" captures "core", which the transformer turns into "CORE"; "app" has no
  // group and fails; "app-(\w+)" captures "web", ending at the dot because \w does not match it.
  from.FieldMappings = {PathField("team", "team-(\\w+)/", {Replace("core", "CORE")}),
                        PathField("nogroup", "app"), PathField("app", "app-(\\w+)")};
  {
    model::TagsData tags;
    Outcome out =
        f.enricher.PopulateFromPathsEnrichmentFields(&from, "skip_failing_fields", tags, def);
    EXPECT_FALSE(out.drop);
    // Skipping does not hide the failure: the error comes back even though the field after it was
    // set.
    ASSERT_TRUE(out.error);
    EXPECT_THAT(out.error->message(), HasSubstr("could not captured from value"));
    EXPECT_THAT(tags.Tags, UnorderedElementsAre(Pair("team", "CORE"), Pair("app", "web")));
    EXPECT_EQ(tags.Metadata["app"].Type, "enrichment");
  }
  for (std::string_view behaviour : {"stop_enrichment", "drop_source"}) {
    model::TagsData tags;
    Outcome out = f.enricher.PopulateFromPathsEnrichmentFields(&from, behaviour, tags, def);
    // Both behaviours end at the second field with the same error and keep the tag already set;
    // only the drop flag differs.
    EXPECT_EQ(out.drop, behaviour == "drop_source");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(),
              "could not captured from value /var/log/team-core/app-web.log with pattern app");
    EXPECT_THAT(tags.Tags, UnorderedElementsAre(Pair("team", "CORE")));  // stopped there
  }
  model::TagsData tags;
  // A null mapping means there is nothing to do, not a failure.
  EXPECT_FALSE(f.enricher.PopulateFromPathsEnrichmentFields(nullptr, "", tags, def).error);
}

TEST(Enrichment, DynamicFieldsLookUpLabelsAnnotationsAndCloudValues) {
  Fixture f;
  model::TagsData tags;
  // Label tags are stored flat under their full dotted name, so "labels.app" and "labels" are two
  // separate tags.
  tags.Add("labels.app", "web", "source");
  tags.Add("labels", "all", "source");
  const StringMap hidden{{"annotations.cfg", R"({"team":{"name":"core"},"ids":[]})"},
                         {"annotations.raw", "not json"}};
  model::DynamicFields fields;
  // The part after the source prefix is the lookup key, and a trailing dot is removed:
  // ".gcp.instance.zone." asks the client for "instance.zone". Order counts as well, since the
  // templated entry needs app and team to be set by earlier entries.
  fields.FieldMappings = {
      Dynamic("app", ".labels.app"),
      Dynamic("all", ".labels."),  // the tag "labels"
      Dynamic("team", ".annotations.cfg", "", "team.name"),
      Dynamic("raw", ".annotations.raw"),
      Dynamic("instance", ".aws-instance.instance-id"),
      Dynamic("zone", ".gcp.instance.zone."),
      Dynamic("{{.app}}_copy", "{{.app}}-{{.team}}"),  // sees the fields set before it
      Dynamic("static", "fixed"),
  };
  Outcome out = f.enricher.PopulateDynamicFields(&fields, "stop_enrichment", tags, hidden);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(tags.Tags["app"], "web");
  EXPECT_EQ(tags.Tags["all"], "all");
  EXPECT_EQ(tags.Tags["team"], "core");
  // Without a JSON path the annotation is used as it stands, so text that is not JSON is fine
  // here.
  EXPECT_EQ(tags.Tags["raw"], "not json");
  EXPECT_EQ(tags.Tags["instance"], "i-123");
  EXPECT_EQ(tags.Tags["zone"], "z1");
  // The field name is a template too: "{{.app}}_copy" becomes "web_copy", and the value joins
  // "web" and "core".
  EXPECT_EQ(tags.Tags["web_copy"], "web-core");
  EXPECT_EQ(tags.Tags["static"], "fixed");
  EXPECT_EQ(tags.Metadata["instance"].Type, "enrichment");
}

TEST(Enrichment, DynamicFieldFailuresUseFallbacksAndWordTheirCause) {
  Fixture f;
  const StringMap hidden{{"annotations.cfg", R"({"ids":[]})"}, {"annotations.raw", "x"}};
  struct Case {
    model::DynamicFieldMappings mapping;
    std::string_view error;
  };
  // No row has a fallback, so the cause itself must surface. The credential path is refused with
  // its own message instead of the client's "no value for" error, which tells the two failures
  // apart. The last row fails in the field name, not in the value.
  const Case cases[] = {
      {Dynamic("a", ".labels.nope"), "value .labels.nope of fieldName a doesn't exist"},
      {Dynamic("a", ".annotations.raw", "", "k"),
       "failed to parse value .annotations.raw for fieldName a as JSON object"},
      {Dynamic("a", ".annotations.cfg", "", "ids[*].x"),
       "empty array detected, please verify the JSON path ids[*].x"},
      {Dynamic("a", ".annotations.cfg", "", "nope"),
       "failed to extract value from given JSON path nope"},
      {Dynamic("a", ".aws-instance.iam/security-credentials/role"),
       "refusing to read the credential metadata path"},
      {Dynamic("a", ".aws-instance.missing"), "no value for missing"},
      {Dynamic("a", "{{.nope}}"), "failed to apply template of value {{.nope}} for fieldName a"},
      {Dynamic("{{.nope}}", "x"), "failed to apply value {{.nope}} for fieldName "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping.Value);
    model::DynamicFields fields;
    // The second field would succeed, so its presence shows whether the run continued past the
    // failure.
    fields.FieldMappings = {c.mapping, Dynamic("later", "ok")};
    {  // stop: the later field is not set
      model::TagsData tags;
      Outcome out = f.enricher.PopulateDynamicFields(&fields, "stop_enrichment", tags, hidden);
      ASSERT_TRUE(out.error);
      EXPECT_THAT(out.error->message(), HasSubstr(c.error));
      EXPECT_FALSE(out.drop);
      EXPECT_THAT(tags.Tags, IsEmpty());
    }
    {  // skip: the later field still runs
      model::TagsData tags;
      Outcome out = f.enricher.PopulateDynamicFields(&fields, "skip_failing_fields", tags, hidden);
      ASSERT_TRUE(out.error);
      EXPECT_THAT(tags.Tags, UnorderedElementsAre(Pair("later", "ok")));
    }
    {  // drop
      model::TagsData tags;
      EXPECT_TRUE(f.enricher.PopulateDynamicFields(&fields, "drop_source", tags, hidden).drop);
    }
  }
  // A fallback that evaluates stands in for the value, transformers included.
  model::DynamicFields fields;
  // The label is missing, so the fallback expands to "fb-ok" and the transformer makes it "FB-ok".
  // The failed lookup is then not reported.
  auto m = Dynamic("a", ".labels.nope", "fb-{{.later}}");
  m.Transformers = {Replace("fb", "FB")};
  // The field "later" must come first, because the fallback template reads its tag.
  fields.FieldMappings = {Dynamic("later", "ok"), m};
  model::TagsData tags;
  EXPECT_FALSE(f.enricher.PopulateDynamicFields(&fields, "stop_enrichment", tags, hidden).error);
  EXPECT_EQ(tags.Tags["a"], "FB-ok");
}

TEST(Enrichment, CloudClientIsMadeAgainAfterAFailureAndForgetsOnStop) {
  Fixture f;
  f.ec2_fails = true;
  model::DynamicFields fields;
  fields.FieldMappings = {Dynamic("i", ".aws-instance.instance-id")};
  model::TagsData tags;
  auto out = f.enricher.PopulateDynamicFields(&fields, "stop_enrichment", tags, {});
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error->message(), HasSubstr("no instance here"));
  f.ec2_fails = false;
  EXPECT_FALSE(f.enricher.PopulateDynamicFields(&fields, "stop_enrichment", tags, {}).error);
  EXPECT_FALSE(f.enricher.PopulateDynamicFields(&fields, "stop_enrichment", tags, {}).error);
  // One failed creation plus one successful one. The third run reuses the client from the second,
  // so a failure is not remembered but a success is.
  EXPECT_EQ(f.ec2_made, 2);
  // The first run never got a client, and the other two each asked it for the value, so the value
  // itself is fetched again on each run.
  EXPECT_EQ(f.ec2->calls, 2);
  f.enricher.Stop();
  EXPECT_EQ(f.ec2->forgotten, 1);
  // The fixture's gcp object exists, but no field asked for it, so its factory never ran and there
  // was nothing to forget.
  EXPECT_EQ(f.gcp->forgotten, 0);  // never made
}

TEST(Enrichment, AsFilterRegistersOnlyWhatTheBehaviourAllows) {
  struct Case {
    std::string behaviour;
    bool registered;
    bool drop;
  };
  // The path field fails in each row while the dynamic field could succeed, so registration
  // depends on the behaviour alone.
  const Case cases[] = {
      {"skip_failing_fields", true, false},
      {"stop_enrichment", false, false},
      {"", false, false},
      {"drop_source", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // A new fixture per row keeps tags registered for "src" from leaking into the next row.
    Fixture f;
    model::TagsData known;
    known.Add("env", "prod", "source");
    // Registered beforehand because the template "{{.env}}-x" reads the source's known tags,
    // giving "prod-x".
    f.provider->RegisterCustomTags("src", known);
    auto from = std::make_shared<model::FromPath>();
    from->FieldMappings = {PathField("bad", "nomatch(\\d)")};
    auto dynamic = std::make_shared<model::DynamicFields>();
    dynamic->FieldMappings = {Dynamic("where", "{{.env}}-x")};
    model::Enrichments e;
    e.FromPath = from;
    e.DynamicFields = dynamic;
    e.FailureBehavior = c.behaviour;
    model::SourceDef def;
    def.Path = "/x";
    Outcome out = f.enricher.AsFilter("src", e, def);
    // Expected in the skip row too: tags can be registered and an error returned by the same call.
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.drop, c.drop);
    if (!c.registered) {
      EXPECT_THAT(out.error->message(),
                  HasSubstr("failed to populate enrichment from_path fields, err: "));
    }
    auto tags = f.provider->GetCustomTags("src").Tags;
    if (c.registered) {
      // The tag known before survives next to the new one.
      EXPECT_THAT(tags, UnorderedElementsAre(Pair("env", "prod"), Pair("where", "prod-x")));
    } else {
      EXPECT_THAT(tags, UnorderedElementsAre(Pair("env", "prod")));
    }
  }
}

TEST(Enrichment, FromLogsRunsUntilEveryFieldIsFoundWithinTheFirstMinute) {
  Fixture f;
  auto logs = std::make_shared<model::FromLogs>();
  // One field is found by regex on the raw line, the other by a JSON path, so a plain text line
  // can satisfy only the first.
  logs->FieldMappings = {LogField("user", "user=(\\w+)"), LogField("svc", "", "service.name")};
  model::Enrichments e;
  e.FromLogs = logs;
  e.FailureBehavior = "skip_failing_fields";
  // Holds progress per source name, so "src" and "src2" advance independently. In the outcomes
  // below, the first flag means the source is finished and the second that it is to be dropped.
  EnricherMap states;
  // Partial: what was found is registered, the next line tries again.
  EXPECT_EQ(f.enricher.FromLogEnrichment(&e, states, "user=ann no json", "src"),
            (LogOutcome{false, false}));
  EXPECT_THAT(f.provider->GetCustomTags("src").Tags, UnorderedElementsAre(Pair("user", "ann")));
  // Nothing found: nothing registered.
  EXPECT_EQ(f.enricher.FromLogEnrichment(&e, states, "nothing", "src2"),
            (LogOutcome{false, false}));
  EXPECT_THAT(f.provider->GetCustomTags("src2").Tags, IsEmpty());
  // Exactly 60 s later it still tries; everything found finishes the source.
  f.clock.Advance(60s);
  // The regex also runs over JSON text: it takes "bob" and ends at the quote, while service.name
  // gives "api".
  EXPECT_EQ(f.enricher.FromLogEnrichment(&e, states, R"({"m":"user=bob","service":{"name":"api"}})",
                                         "src"),
            (LogOutcome{true, false}));
  // The retry looked for both fields again, so "bob" replaces the "ann" found earlier.
  EXPECT_THAT(f.provider->GetCustomTags("src").Tags,
              UnorderedElementsAre(Pair("user", "bob"), Pair("svc", "api")));
  EXPECT_TRUE(states.at("src").AllEnriched());
  // Once finished, a source ignores further lines, even one that would match.
  EXPECT_EQ(f.enricher.FromLogEnrichment(&e, states, "user=zed", "src"), (LogOutcome{true, false}));
  EXPECT_EQ(f.provider->GetCustomTags("src").Tags.at("user"), "bob");
  // src2 is past its window: finished without looking at the line.
  f.clock.Advance(1s);
  // This line would match the user field, so the empty tags checked next show that it was not
  // used. The source was first seen 61 s ago.
  EXPECT_EQ(f.enricher.FromLogEnrichment(&e, states, "user=x", "src2"), (LogOutcome{true, false}));
  EXPECT_THAT(f.provider->GetCustomTags("src2").Tags, IsEmpty());
  // No from-logs settings: finished, the map untouched.
  model::Enrichments none;
  EnricherMap empty;
  EXPECT_EQ(f.enricher.FromLogEnrichment(&none, empty, "x", "k"), (LogOutcome{true, false}));
  EXPECT_EQ(f.enricher.FromLogEnrichment(nullptr, empty, "x", "k"), (LogOutcome{true, false}));
  EXPECT_TRUE(empty.empty());
}

TEST(Enrichment, FromLogsDropAndStopBehaviours) {
  Fixture f;
  model::FromLogs logs;
  // The fallback reads the env tag, so that tag must be registered for "src" before the calls
  // below.
  logs.FieldMappings = {LogField("user", "user=(\\w+)"), LogField("lvl", "", "level", "{{.env}}")};
  model::TagsData known;
  known.Add("env", "prod", "source");
  f.provider->RegisterCustomTags("src", known);
  // One state serves the next three calls. The drop outcome does not close it: the calls after it
  // still examine their lines.
  SourceBasedEnrichment state(f.clock.Now());
  // The fallback of the JSON field counts as found; the regex field fails.
  EXPECT_EQ(f.enricher.ExtractAndEnrichAttributesIfNever(state, "nope", logs, "drop_source", "src"),
            (LogOutcome{true, true}));
  // Stopping leaves the source unfinished, so a later line may still succeed. Nothing is
  // registered meanwhile, not even the level its fallback could supply.
  EXPECT_EQ(
      f.enricher.ExtractAndEnrichAttributesIfNever(state, "nope", logs, "stop_enrichment", "src"),
      (LogOutcome{false, false}));
  EXPECT_THAT(f.provider->GetCustomTags("src").Tags, UnorderedElementsAre(Pair("env", "prod")));
  // The regex finds "al" and the fallback gives "prod", so the source finishes although the line
  // is not JSON.
  EXPECT_EQ(f.enricher.ExtractAndEnrichAttributesIfNever(state, "user=al, not json", logs,
                                                         "stop_enrichment", "src"),
            (LogOutcome{true, false}));
  EXPECT_THAT(f.provider->GetCustomTags("src").Tags,
              UnorderedElementsAre(Pair("env", "prod"), Pair("user", "al"), Pair("lvl", "prod")));
  f.clock.Advance(61s);
  // Starts 61 s in the past, just beyond the 60 s limit. Expiry takes precedence over drop_source:
  // the same line and behaviour that dropped the source above now merely finish it.
  SourceBasedEnrichment late(f.clock.Now() - 61s);
  EXPECT_EQ(f.enricher.ExtractAndEnrichAttributesIfNever(late, "nope", logs, "drop_source", "src"),
            (LogOutcome{true, false}));
}

}  // namespace enrichment_test
}  // namespace fq::ingest::enrichment
