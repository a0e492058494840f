// The agent settings getters with their environment fall-backs and log lines, the settings
// checks, workflows, labels, the API key and what the adaptor derives from destinations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/workflow_env.h"
#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/config/size.h"
#include "fq/config/v2/apikey.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/labels.h"
#include "fq/model/pipeline_def.h"

namespace fq::config::v2 {
namespace {

using ::testing::ElementsAre;
using testing::FakeEnv;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kMiB = 1024 * 1024;

FQSetting Settings(std::string_view yaml) {
  auto cfg = Unmarshal(yaml);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? cfg->FQSettings : FQSetting{};
}

TEST(WorkflowSettings, DefaultsAndTheSectionAlone) {
  FakeEnv fake;
  const FQSetting empty;
  EXPECT_EQ(empty.TagString(fake.env()), "Brim");
  EXPECT_EQ(empty.GetAnomalyCaptureSize(), 100);
  EXPECT_EQ(empty.GetMultilineSize(), 250);
  EXPECT_EQ(empty.GetMultilineByteSize().Bytes(), 10000);
  EXPECT_EQ(empty.GetCaptureFlushMode(), "local_per_source");
  EXPECT_EQ(empty.GetCaptureFlushFallbackMode(), "local_per_source");
  EXPECT_EQ(empty.GetAnomalyConfidencePeriod(), std::chrono::minutes(30));
  EXPECT_EQ(empty.GetAnomalyTolerance(), 0.01);
  EXPECT_EQ(empty.GetAnomalyCoefficient(), 10);
  EXPECT_TRUE(empty.GetSkipEmptyIntervals());
  EXPECT_TRUE(empty.GetOnlyReportNonZero());
  EXPECT_FALSE(empty.GetArchiveFlushOnFQAC());
  EXPECT_TRUE(empty.GetArchiveFlushOnMetricFinding());
  EXPECT_FALSE(empty.GetAnomalyCaptureCentered());
  EXPECT_EQ(empty.GetMaxIncompleteLineBufferSize().Bytes(), 10000);
  EXPECT_EQ(empty.GetMaxSeekSize(fake.env()), 4.0 * kMiB);
  EXPECT_EQ(empty.GetTotalSeekCapacity(fake.env()), 5.0 * kMiB);
  EXPECT_EQ(empty.GetGracePeriod(fake.env()), Duration(0));
  EXPECT_EQ(empty.Archive.ByteSize(fake.env()), 10 * kMiB);
  EXPECT_THAT(fake.log.Lines(), IsEmpty());

  const auto cursor =
      Settings("agent_settings:\n  persisting_cursor_settings:\n    path: D:\\cur\n")
          .GetPersistingCursorSettings();
  EXPECT_EQ(cursor.Path, "D:\\cur");
  EXPECT_EQ(cursor.FileName, "cursor.json");
  EXPECT_EQ(cursor.FlushInterval, std::chrono::minutes(3));
  EXPECT_EQ(empty.GetPersistingCursorSettings().Path, "C:\\var\\lib\\fernquill");

  EXPECT_EQ(Settings("agent_settings:\n  anomaly_capture_duration: 1m\n").GetAnomalyCaptureSize(),
            100000);
  EXPECT_EQ(Settings("agent_settings:\n  multiline_max_size: 0\n").GetMultilineSize(), 0)
      << "a present zero is not the default";
  EXPECT_TRUE(Settings("agent_settings:\n  anomaly_capture_duration: 0s\n  "
                       "anomaly_capture_centered: true\n")
                  .GetAnomalyCaptureCentered());
  EXPECT_EQ(Settings("agent_settings:\n  grace_period: 5s\n").GetGracePeriod(fake.env()),
            std::chrono::seconds(5));

  FQSetting bad;
  bad.GracePeriod = "soon";
  bad.Archive.Size = "big";
  EXPECT_EQ(bad.GetGracePeriod(fake.env()), Duration(0));
  EXPECT_EQ(bad.Archive.ByteSize(fake.env()), -1);
  EXPECT_THAT(fake.log.Lines(),
              ElementsAre("ERROR Invalid input as grace period soon err: time: invalid duration "
                          "\"soon\"",
                          "ERROR Failed to parse size string -1 err: invalid size: 'big'"));
  FQSetting archive;
  archive.Archive.Size = "1.5k";
  EXPECT_EQ(archive.Archive.ByteSize(fake.env()), 1500) << "archive sizes count in thousands";
}

TEST(WorkflowSettings, SupervisedLearningDurationFallsBackToTheFrequency) {
  SupervisedLearning s;
  s.ReportingFrequency = std::chrono::minutes(2);
  EXPECT_EQ(s.GetDuration(), std::chrono::minutes(2));
  s.OnceEvery = "x";
  EXPECT_EQ(s.GetDuration(), std::chrono::minutes(2));
  s.OnceEvery = "5m";
  EXPECT_EQ(s.GetDuration(), std::chrono::minutes(5));
}

// One getter with the variable's text and where it is read.
struct FallbackCase {
  std::string_view name;
  std::string_view variable;
  bool process;  // read from the process environment, else from the settings table
  std::string value;
  std::function<double(const FQSetting&, const Environment&)> get;
  double want;
  std::vector<std::string> lines;
};

TEST(WorkflowSettings, EnvironmentFallbacksLogWhatTheyTake) {
  auto count = [](int64_t (FQSetting::*g)(const Environment&) const) {
    return [g](const FQSetting& s, const Environment& e) { return static_cast<double>((s.*g)(e)); };
  };
  auto seconds = [](Duration (FQSetting::*g)(const Environment&) const) {
    return [g](const FQSetting& s, const Environment& e) {
      return std::chrono::duration<double>((s.*g)(e)).count();
    };
  };
  const FallbackCase cases[] = {
      {"glob files zero",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       false,
       "0",
       count(&FQSetting::GetMaxFilePerGlobPath),
       100,
       {"WARN FQ_MAX_FILES_PER_GLOB_PATH=\"0\" cannot be negative, default value will be used: "
        "100"}},
      {"glob files not a number",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       false,
       "abc",
       count(&FQSetting::GetMaxFilePerGlobPath),
       100,
       {"WARN FQ_MAX_FILES_PER_GLOB_PATH=\"abc\" is invalid due to err: strconv.Atoi: parsing "
        "\"abc\": invalid syntax. Default value will be used: 100"}},
      {"glob files",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       false,
       "7",
       count(&FQSetting::GetMaxFilePerGlobPath),
       7,
       {"INFO maxFilePerGlobPath set to 7 by FQ_MAX_FILES_PER_GLOB_PATH"}},
      {"glob files with a sign",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       false,
       "+7",
       count(&FQSetting::GetMaxFilePerGlobPath),
       7,
       {"INFO maxFilePerGlobPath set to 7 by FQ_MAX_FILES_PER_GLOB_PATH"}},
      {"glob files with two signs",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       false,
       "+-7",
       count(&FQSetting::GetMaxFilePerGlobPath),
       100,
       {"WARN FQ_MAX_FILES_PER_GLOB_PATH=\"+-7\" is invalid due to err: strconv.Atoi: parsing "
        "\"+-7\": invalid syntax. Default value will be used: 100"}},
      {"glob files negative",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       false,
       "-3",
       count(&FQSetting::GetMaxFilePerGlobPath),
       100,
       {"WARN FQ_MAX_FILES_PER_GLOB_PATH=\"-3\" cannot be negative, default value will be used: "
        "100"}},
      {"glob files from the process are not read",
       "FQ_MAX_FILES_PER_GLOB_PATH",
       true,
       "7",
       count(&FQSetting::GetMaxFilePerGlobPath),
       100,
       {}},
      {"total seek capacity",
       "FQ_TOTAL_SEEK_CAPACITY",
       false,
       "10MB",
       [](const FQSetting& s, const Environment& e) { return s.GetTotalSeekCapacity(e); },
       10485760,
       {"INFO totalSeekCapacity set to 10MB by FQ_TOTAL_SEEK_CAPACITY"}},
      {"max seek size follows the capacity",
       "FQ_TOTAL_SEEK_CAPACITY",
       false,
       "10MB",
       [](const FQSetting& s, const Environment& e) { return s.GetMaxSeekSize(e); },
       8388608,
       {"INFO totalSeekCapacity set to 10MB by FQ_TOTAL_SEEK_CAPACITY"}},
      {"max seek size",
       "FQ_MAX_SEEK_SIZE",
       false,
       "1.5k",
       [](const FQSetting& s, const Environment& e) { return s.GetMaxSeekSize(e); },
       1536,
       {"INFO maxSeekSize set to 1.5k by FQ_MAX_SEEK_SIZE"}},
      {"max seek size unusable",
       "FQ_MAX_SEEK_SIZE",
       false,
       "-1",
       [](const FQSetting& s, const Environment& e) { return s.GetMaxSeekSize(e); },
       4194304,
       {"WARN FQ_MAX_SEEK_SIZE=-1 is invalid due to err: invalid size: '-1'. Default size will "
        "be used: 4MB"}},
      {"forget file after",
       "FQ_FORGET_FILE_AFTER",
       false,
       "90s",
       seconds(&FQSetting::GetForgetFileAFter),
       90,
       {"INFO forgetFileAfter is set to 90s by FQ_FORGET_FILE_AFTER"}},
      {"discovery interval may be negative",
       "FQ_SOURCE_DISCOVERY_INTERVAL",
       false,
       "-1s",
       seconds(&FQSetting::GetSourceDiscoveryInterval),
       -1,
       {"INFO Agent will use custom source discovery interval -1s as specified by "
        "FQ_SOURCE_DISCOVERY_INTERVAL env var"}},
      {"discovery interval unusable",
       "FQ_SOURCE_DISCOVERY_INTERVAL",
       false,
       "x",
       seconds(&FQSetting::GetSourceDiscoveryInterval),
       5,
       {"WARN FQ_SOURCE_DISCOVERY_INTERVAL=\"x\" is invalid due to err: time: invalid duration "
        "\"x\". Default interval will be used: 5s"}},
      {"tailer buffer",
       "FQ_FILE_TAILER_BUFFER_SIZE",
       false,
       "-3",
       count(&FQSetting::GetFileTailerBufferSize),
       1000,
       {"WARN FQ_FILE_TAILER_BUFFER_SIZE=\"-3\" cannot be negative, default size will be used: "
        "1000"}},
      {"router buffer",
       "FQ_ROUTER_PER_SRC_BUFFER_SIZE",
       false,
       "20",
       count(&FQSetting::GetRouterPerSrcBufferSize),
       20,
       {"INFO router per source buffsize is set to 20 by FQ_ROUTER_PER_SRC_BUFFER_SIZE"}},
      {"archive flush from the process",
       "FQ_ARCHIVE_FLUSH_INTERVAL",
       true,
       "5m",
       seconds(&FQSetting::GetArchiveFlushInterval),
       300,
       {"INFO archiveFlushInterval is set to 5m by FQ_ARCHIVE_FLUSH_INTERVAL"}},
      {"archive flush is not in the table",
       "FQ_ARCHIVE_FLUSH_INTERVAL",
       false,
       "5m",
       seconds(&FQSetting::GetArchiveFlushInterval),
       1800,
       {}},
      {"archive limit accepted",
       "FQ_ARCHIVE_MAX_BYTE_LIMIT",
       true,
       "16MiB",
       count(&FQSetting::GetArchiveMaxByteLimit),
       16 * kMiB,
       {"INFO archiveMaxByteLimit is set to 16MiB by FQ_ARCHIVE_MAX_BYTE_LIMIT"}},
      {"archive limit above the cap",
       "FQ_ARCHIVE_MAX_BYTE_LIMIT",
       true,
       "17MiB",
       count(&FQSetting::GetArchiveMaxByteLimit),
       16 * kMiB,
       {"WARN FQ_ARCHIVE_MAX_BYTE_LIMIT=17MiB > 16Mib. Default size will be used: 16MiB"}},
      {"archive limit zero",
       "FQ_ARCHIVE_MAX_BYTE_LIMIT",
       true,
       "0",
       count(&FQSetting::GetArchiveMaxByteLimit),
       0,
       {"INFO archiveMaxByteLimit is set to 0 by FQ_ARCHIVE_MAX_BYTE_LIMIT"}},
      {"eviction period",
       "FQ_SOURCE_DETECTION_EVICTION_PERIOD",
       true,
       "bad",
       seconds(&FQSetting::GetSourceDetectionEvictionPeriod),
       900,
       {"WARN FQ_SOURCE_DETECTION_EVICTION_PERIOD=bad is invalid due to err: time: invalid "
        "duration \"bad\". Default duration will be used: 15m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv fake;
    if (c.process) {
      fake.process[std::string(c.variable)] = c.value;
    } else {
      fake.vars.Set(c.variable, c.value);
    }
    EXPECT_EQ(c.get(FQSetting{}, fake.env()), c.want);
    EXPECT_EQ(fake.log.Lines(), c.lines);
  }

  FakeEnv fake;
  fake.vars.Set("FQ_MAX_FILES_PER_GLOB_PATH", "7");
  EXPECT_EQ(
      Settings("agent_settings:\n  max_file_per_glob_path: 3\n").GetMaxFilePerGlobPath(fake.env()),
      3);
  EXPECT_THAT(fake.log.Lines(), IsEmpty()) << "a setting in the document is not looked past";
}

TEST(WorkflowSettings, CustomTagsFromTheEnvironmentOverrideAttributes) {
  FakeEnv fake;
  fake.vars.Set("FQ_CUSTOM_TAGS", "team: a | environment : prod|bad");
  const FQSetting s = Settings("agent_settings:\n  attributes:\n    environment: dev\n");
  EXPECT_EQ(s.GetAttributes(fake.env()),
            (std::map<std::string, std::string>{{"environment", "prod"}, {"team", "a"}}));
  EXPECT_THAT(fake.log.Lines(),
              ElementsAre("WARN Invalid key/val pair found \"bad\", so will skip this pair.",
                          "INFO Custom tags to be used for outgoing data: map[environment:prod "
                          "team:a]"));
  FakeEnv quiet;
  EXPECT_THAT(FQSetting{}.GetAttributes(quiet.env()), IsEmpty());
  EXPECT_THAT(quiet.log.Lines(), IsEmpty());
}

TEST(WorkflowSettings, Checks) {
  const NameSet labels = {"", "app"};
  struct Case {
    std::string_view yaml;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"capture_flush_mode: weekly", {"capture flush mode weekly is not valid"}},
      {"capture_flush_mode: custom_local_per_group\n  capture_flush_custom:\n    fallback_mode: "
       "custom_local_per_group\n    label_grouping:\n      g: [app, nope]",
       {"fallback mode custom_local_per_group is not valid",
        "undefined label nope in label group g"}},
      {"capture_flush_mode: local_all\n  capture_flush_custom:\n    fallback_mode: "
       "custom_local_per_group",
       {}},
      {"grace_period: '5'", {"grace period 5 is not valid"}},
      {"grace_period: 5s", {}},
      {"anomaly_capture_duration: -5s", {"anomaly capture duration -5s should be positive"}},
      {"anomaly_capture_centered: true",
       {"anomaly capture duration should be set in order to make anomaly captures to be time "
        "sensitive"}},
      {"anomaly_capture_centered: true\n  anomaly_capture_duration: 0s", {}},
      {"persisting_cursor_settings:\n    flush_interval: 1m",
       {"persisting cursor setting should include path when flush_interval is set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    multierr::Error errs;
    ValidateFQSettings(labels, errs, Settings("agent_settings:\n  " + std::string(c.yaml) + "\n"));
    std::vector<std::string> got;
    for (const auto& e : errs.Errors()) got.push_back(e.message());
    EXPECT_EQ(got, c.errors);
  }
}

TEST(DecimalSize, ThousandBasedUnits) {
  struct Case {
    std::string_view text;
    int64_t bytes;  // -1: an error
  };
  const Case cases[] = {{"10MB", 10000000}, {"1.5k", 1500}, {"2 kib", 2000},
                        {"7", 7},           {"x", -1},      {"1 zb", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDecimalSize(c.text);
    if (c.bytes < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

TEST(WorkflowConfig, ExpiryIsReadOnTheClock) {
  FakeClock clock;  // 2024-01-01
  FakeEnv fake;
  struct Case {
    std::string_view expires_in;
    bool active;
  };
  const Case cases[] = {{"", true},
                        {"   ", true},
                        {"2999-01-01T00:00:00.000Z", true},
                        {"2024-01-01T00:00:00.001Z", true},
                        {"2024-01-01T00:00:00.000Z", false},
                        {"2000-01-01T00:00:00.000Z", false},
                        {"2999-01-01T00:00:00Z", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    WorkflowConfig w;
    w.Name = "w";
    w.ExpiresIn = c.expires_in;
    EXPECT_EQ(w.IsActive(clock, fake.env()), c.active);
  }
  ASSERT_EQ(fake.log.Lines().size(), 1u);
  EXPECT_THAT(fake.log.Lines()[0],
              ::testing::StartsWith("ERROR Failed to parse expires_in 2999-01-01T00:00:00Z "
                                    "feature, workflow w, err: parsing time"));
  clock.Advance(std::chrono::hours(24 * 365 * 2));
  WorkflowConfig later;
  later.ExpiresIn = "2025-06-01T00:00:00.000Z";
  EXPECT_FALSE(later.IsActive(clock, fake.env()));
}

TEST(WorkflowConfig, SourcesAndThresholdsInTheWorkflowsOrder) {
  WorkflowConfig w;
  w.InputLabels = {"b", "x", "a"};
  w.Thresholds = {"t2", "none", "t1"};
  std::map<std::string, Inputs> groups;
  groups["a"].SystemStats.Labels = "a";
  groups["b"].SystemStats.Labels = "b";
  auto sources = w.GetSources(groups);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].SystemStats.Labels, "b");
  EXPECT_EQ(sources[1].SystemStats.Labels, "a");
  std::map<std::string, model::ThresholdDef> defs;
  defs["t1"].Name = "t1";
  defs["t2"].Name = "t2";
  auto got = w.GetThresholdDefs(defs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "t2");
  EXPECT_EQ(got[1].Name, "t1");
}

TEST(WorkflowLabels, ParsingAndGrouping) {
  EXPECT_THAT(ParseLabels(" a , b ,"), ElementsAre("a", "b", ""));
  EXPECT_THAT(ParseLabels(""), ElementsAre(""));
  EXPECT_THAT(ParseLabels("a,,b"), ElementsAre("a", "", "b"));
  EXPECT_THAT(ParseLabels("\u00a0a\u3000"), ElementsAre("a")) << "Unicode white space";

  auto cfg = Unmarshal(
      "inputs:\n  files:\n    - {labels: 'a, a', path: /x}\n    - {path: /y}\n  ports:\n    - "
      "{labels: a, port: 1}\n  system_stats: {labels: 's,a', enabled: false, interval: 1m}\n  "
      "k8s_events: {labels: ev}\n  process_stats:\n    interval: 2m\n    groups:\n      - {labels: "
      "p}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Inputs& in = cfg->Sources;
  EXPECT_EQ(AllLabels(in), (NameSet{"", "a", "ev", "p", "s"}));

  auto groups = cfg->GetInputsMap(in);
  ASSERT_TRUE(groups.contains("a"));
  EXPECT_EQ(groups["a"].InputFiles.size(), 2u) << "a label named twice appends twice";
  EXPECT_EQ(groups["a"].Ports.size(), 1u);
  EXPECT_TRUE(groups["a"].SystemStats.Enabled) << "a labelled record is switched on";
  EXPECT_EQ(groups["a"].SystemStats.Interval, std::chrono::minutes(1));
  EXPECT_EQ(groups[""].InputFiles.size(), 1u) << "an input without labels";
  EXPECT_TRUE(groups[""].AgentHeartbeat.Enabled) << "the empty label's group always exists";
  EXPECT_TRUE(groups[""].ContainerStats.Enabled);
  EXPECT_TRUE(groups["ev"].K8sEvents.Enabled);
  EXPECT_TRUE(groups["ev"].InputFiles.empty());
  EXPECT_TRUE(groups["p"].ProcessStats.Enabled);
  EXPECT_EQ(groups["p"].ProcessStats.Interval, std::chrono::minutes(2));
  EXPECT_EQ(groups["p"].ProcessStats.ProcessGroups.size(), 1u);
  EXPECT_FALSE(in.SystemStats.Enabled) << "the document is not changed";

  auto all = in.GetAllLabels();
  EXPECT_EQ(all, (std::map<std::string, std::vector<std::string>>{{"File", {"a, a", ""}},
                                                                  {"Port", {"a"}}}));

  auto types = cfg->GetInputLabelsToTypesMap();
  ASSERT_TRUE(types);
  EXPECT_EQ(types->at("a"), "ports") << "the kind declared later wins";
  EXPECT_EQ(types->at(" a"), "files") << "split without trimming";
  EXPECT_EQ(types->at("s"), "system_stats");
  EXPECT_EQ(types->at("ev"), "k8s_events");
  EXPECT_FALSE(types->contains("p")) << "process groups are not scanned";
}

TEST(WorkflowLabels, UnnamedCommandInputsGetAFreshName) {
  InputExec named;
  named.Name = "n";
  EXPECT_EQ(named.GetName(), "n");
  InputExec unnamed;
  std::string a = unnamed.GetName();
  std::string b = unnamed.GetName();
  EXPECT_TRUE(a.starts_with("script_")) << a;
  EXPECT_NE(a, b);
}

class MapRegistry final : public RegistryReader {
 public:
  std::map<std::string, std::string, std::less<>> values;
  int reads = 0;
  Result<std::string> ReadString(std::string_view name) override {
    ++reads;
    auto it = values.find(name);
    if (it == values.end()) return Errorf("The system cannot find the file specified.");
    return it->second;
  }
};

TEST(APIKey, EnvironmentThenRegistry) {
  constexpr std::string_view kKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    std::optional<std::string> registry;
    std::string want;  // the key, when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"any environment text as given", "Not-A-Key", std::nullopt, "Not-A-Key", ""},
      {"a control character is refused", std::string(kKey) + "\r\n", std::nullopt, "",
       "invalid api token format: Invalid apiKey: invalid"},
      {"a 36-byte key with a line feed is masked", "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c6\n",
       std::nullopt, "", "invalid api token format: 3fa9e1c0-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
      {"registry trimmed and lower-cased", std::nullopt, "  3FA9E1C0-7D2B-4E86-9C1A-0E5F7B9D2C64 ",
       std::string(kKey), ""},
      {"registry in braces", std::nullopt, "{" + std::string(kKey) + "}", "",
       "invalid api token format: Invalid apiKey: invalid"},
      {"no registry value", std::nullopt, std::nullopt, "",
       "The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv fake;
    if (c.env) fake.process["FQ_API_KEY"] = *c.env;
    MapRegistry registry;
    if (c.registry) registry.values["ApiKey"] = *c.registry;
    auto got = APIKey("C:\\app", fake.env(), registry);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr("7d2b")));
    }
    if (c.env) {
      EXPECT_EQ(registry.reads, 0) << "the registry is not opened";
    }
  }
  FakeEnv fake;
  auto host = APIKey("", fake.env(), *NewRegistryReader());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "The system cannot find the file specified.");
  EXPECT_TRUE(ValidateAPIKey(kKey));
  EXPECT_FALSE(ValidateAPIKey(std::string(kKey) + "0"));
}

TEST(WorkflowOutputs, StorageAccessSessionSettingsAndPathPrefix) {
  struct Case {
    std::string type;
    std::vector<std::string> want;  // provider, region, access, secret, endpoint, role, ext, name
  };
  Destination d;
  d.Region = "eu-west-1";
  d.AccessKey = "ak";
  d.SecretKey = "sk";
  d.AWSKeyID = "aws-id";
  d.AWSSecretKey = "aws-secret";
  d.HMACAccessKey = "hk";
  d.HMACSecret = "hs";
  d.Endpoint = "http://store";
  d.RoleARN = "role";
  d.ExternalID = "ext";
  const Case cases[] = {
      {"MinIO", {"minio", "us-east-1", "ak", "sk", "http://store", "", "", "Minio"}},
      {"gcs", {"gcp", "auto", "hk", "hs", "https://storage.googleapis.com", "", "", "GCS"}},
      {"dos", {"dos", "auto", "ak", "sk", "http://store", "", "", "DigitalOceanSpaces"}},
      {"IBMOS", {"ibmos", "auto", "ak", "sk", "http://store", "", "", "IBMObjectStorage"}},
      {"zenko", {"zenko", "auto", "ak", "sk", "http://store", "", "", "ZenkoCloudServer"}},
      {"s3", {"aws", "eu-west-1", "aws-id", "aws-secret", "http://store", "role", "ext", "S3"}},
      {"s3stream",
       {"aws", "eu-west-1", "aws-id", "aws-secret", "http://store", "role", "ext", "S3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    d.Type = c.type;
    StorageAccess a = StorageAccessCreds(d);
    EXPECT_EQ((std::vector<std::string>{a.Provider, a.Region, a.AccessKey, a.SecretKey, a.Endpoint,
                                        a.RoleARN, a.ExternalID, a.DisplayName}),
              c.want);
  }

  Destination archive;
  EXPECT_FALSE(ParseTLSConfig(archive.TLS));
  S3SessionSettings plain = DestinationToSessionSettings(archive);
  EXPECT_FALSE(plain.DisableSSL || plain.ForcePathStyle || plain.TLSConfig || plain.Endpoint);
  archive.DisableSSL = true;
  archive.S3ForcePathStyle = false;
  archive.TLS.emplace();
  archive.TLS->DisableVerify = true;
  archive.TLS->CAFile = "/ca";
  archive.TLS->KeyPassword = "pw";
  S3SessionSettings s = DestinationToSessionSettings(archive);
  EXPECT_EQ(s.DisableSSL, true);
  EXPECT_EQ(s.ForcePathStyle, false);
  ASSERT_TRUE(s.TLSConfig);
  EXPECT_TRUE(s.TLSConfig->DisableVerify);
  EXPECT_EQ(s.TLSConfig->CAFile, "/ca");
  EXPECT_EQ(s.TLSConfig->KeyPassword, "pw");
  EXPECT_FALSE(s.Endpoint);

  EXPECT_EQ((PathPrefix{{"a", "b"}, "f"}.Serialize()), "a,b#f");
  EXPECT_EQ(PathPrefix{}.Serialize(), "#");
}

}  // namespace
}  // namespace fq::config::v2
