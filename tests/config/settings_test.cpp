// The settings getters with their defaults, environment fall-backs and log lines; the size text
// of the environment; the archive output's store access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fq/config/size.h"
#include "fq/config/v3/config.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::config::v3 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines of the default logger while it lives, as "LEVEL message".
class LogLines {
 public:
  LogLines() {
    runtime::DefaultInstance().SetLevelWithName("info");
    runtime::DefaultInstance().SetRecordSelfLogFunc(
        [this](std::string_view text, runtime::Level l) {
          lines_.push_back(std::string(l == runtime::Level::kWarn ? "WARN " : "INFO ") +
                           std::string(text));
        });
  }
  ~LogLines() { runtime::DefaultInstance().SetRecordSelfLogFunc(runtime::NoOpRecordSelfLog); }
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

// Sets one variable in the settings table or the process environment for a scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value, bool process) : name_(name), process_(process) {
    if (process) {
      setenv(name, value, 1);
    } else {
      runtime::env::Set(name, value);
    }
  }
  ~ScopedVar() {
    if (process_) {
      unsetenv(name_);
    } else {
      runtime::env::Set(name_, "");
    }
  }

 private:
  const char* name_;
  bool process_;
};

constexpr int64_t kMiB = 1024 * 1024;

TEST(Settings, SectionGettersAndDefaults) {
  unsetenv("FQ_TAG_OVERRIDE");
  FQSetting empty;
  EXPECT_EQ(empty.TagString(), "Brim");
  EXPECT_EQ(empty.GetItemSchema(), "fq");
  EXPECT_EQ(empty.GetMultilineSize(), 250);
  EXPECT_EQ(empty.GetMultilineByteSize().Bytes(), 10000);
  EXPECT_EQ(empty.GetMaxIncompleteLineBufferSize().Bytes(), 10000);
  EXPECT_EQ(empty.GetAnomalyTolerance(), 0.01);
  EXPECT_EQ(empty.GetAnomalyConfidencePeriod(), std::chrono::minutes(30));
  EXPECT_TRUE(empty.GetSkipEmptyIntervals());
  EXPECT_EQ(empty.GetAnomalyCoefficient(), 10);
  EXPECT_TRUE(empty.GetOnlyReportNonZero());
  EXPECT_FALSE(empty.GetPersistingCursorSettings());

  auto cfg = Unmarshal(
      "settings:\n  multiline_max_size: 0\n  multiline_max_byte_size: 2KiB\n  "
      "skip_empty_intervals: "
      "false\n  persisting_cursor_settings:\n    path: /data\n  metric_column_opts:\n    "
      "drop_columns:\n      - {name: host, exceptions: [a], metric_categories: [b]}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const FQSetting& s = cfg->FQSettings;
  EXPECT_EQ(s.GetMultilineSize(), 0) << "a present zero is not the default";
  EXPECT_EQ(s.GetMultilineByteSize().Bytes(), 2048);
  EXPECT_FALSE(s.GetSkipEmptyIntervals());
  auto cursor = s.GetPersistingCursorSettings();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->Path, "/data");
  EXPECT_EQ(cursor->FileName, "cursor.json");
  EXPECT_EQ(cursor->FlushInterval, std::chrono::seconds(10));
  EXPECT_FALSE(s.PersistingCursorSettings->FileName) << "the section is not changed";

  auto def = s.MetricColumnOptions.ToDef();
  ASSERT_EQ(def.DroppedColumns.size(), 1u);
  EXPECT_EQ(def.DroppedColumns[0].Name, "host");
  EXPECT_THAT(def.DroppedColumns[0].Exceptions, ElementsAre("a"));
  EXPECT_THAT(def.DroppedColumns[0].MetricCategories, ElementsAre("b"));
  EXPECT_TRUE(MetricColumnOptions{}.ToDef().DroppedColumns.empty());
}

struct EnvCase {
  std::string_view value;
  int64_t want;  // nanoseconds or bytes
  std::vector<std::string> lines;
};

TEST(Settings, MaxFilesPerGlobComesOnlyFromTheSettingsTable) {
  LogLines log;
  FQSetting s;
  const EnvCase cases[] = {
      {"", 100, {}},
      {"0",
       100,
       {"WARN FQ_MAX_FILES_PER_GLOB_PATH=\"0\" cannot be negative, default value will be used: "
        "100"}},
      {"x",
       100,
       {"WARN FQ_MAX_FILES_PER_GLOB_PATH=\"x\" is invalid due to err: strconv.Atoi: parsing "
        "\"x\": invalid syntax. Default value will be used: 100"}},
      {"7", 7, {"INFO maxFilePerGlobPath set to 7 by FQ_MAX_FILES_PER_GLOB_PATH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedVar v("FQ_MAX_FILES_PER_GLOB_PATH", std::string(c.value).c_str(), false);
    EXPECT_EQ(s.GetMaxFilePerGlobPath(), c.want);
    EXPECT_EQ(log.Take(), c.lines);
  }
  ScopedVar process("FQ_MAX_FILES_PER_GLOB_PATH", "9", true);
  EXPECT_EQ(s.GetMaxFilePerGlobPath(), 100) << "the live environment is not read";
}

TEST(Settings, PeriodsFromTheEnvironment) {
  LogLines log;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Getter {
    const char* var;
    bool process;
    Duration (FQSetting::*get)() const;
    std::vector<EnvCase> cases;
  };
  const Getter getters[] = {
      {"FQ_FORGET_FILE_AFTER",
       false,
       &FQSetting::GetForgetFileAFter,
       {{"", Duration(hours(1)).count(), {}},
        {"90s",
         Duration(seconds(90)).count(),
         {"INFO forgetFileAfter is set to 90s by FQ_FORGET_FILE_AFTER"}},
        {"-5m",
         Duration(hours(1)).count(),
         {"WARN FQ_FORGET_FILE_AFTER=-5m must be positive. Default interval will be used: 1h"}},
        {"soon",
         Duration(hours(1)).count(),
         {"WARN FQ_FORGET_FILE_AFTER=soon is invalid due to err: time: invalid duration "
          "\"soon\". Default interval will be used: 1h"}}}},
      {"FQ_SOURCE_DISCOVERY_INTERVAL",
       false,
       &FQSetting::GetSourceDiscoveryInterval,
       {{"", Duration(seconds(5)).count(), {}},
        {"90s",
         Duration(seconds(90)).count(),
         {"INFO Agent will use custom source discovery interval 1m30s as specified by "
          "FQ_SOURCE_DISCOVERY_INTERVAL env var"}},
        {"0s",
         Duration(seconds(5)).count(),
         {"WARN FQ_SOURCE_DISCOVERY_INTERVAL=\"0s\" must be positive. Default interval will be "
          "used: 5s"}},
        {"1ns",
         Duration(seconds(5)).count(),
         {"WARN FQ_SOURCE_DISCOVERY_INTERVAL=\"1ns\" is shorter than 1s. Default interval will "
          "be used: 5s"}},
        {"x",
         Duration(seconds(5)).count(),
         {"WARN FQ_SOURCE_DISCOVERY_INTERVAL=\"x\" is invalid due to err: time: invalid duration "
          "\"x\". Default interval will be used: 5s"}}}},
      {"FQ_ARCHIVE_FLUSH_INTERVAL",
       true,
       &FQSetting::GetArchiveFlushInterval,
       {{"", Duration(minutes(30)).count(), {}},
        {"1m",
         Duration(minutes(1)).count(),
         {"INFO archiveFlushInterval is set to 1m by FQ_ARCHIVE_FLUSH_INTERVAL"}},
        {"5",
         Duration(minutes(30)).count(),
         {"WARN FQ_ARCHIVE_FLUSH_INTERVAL=5 is invalid due to err: time: missing unit in "
          "duration \"5\". Default interval will be used: 30m"}}}},
      {"FQ_LOG_BUFFER_FLUSH_INTERVAL",
       true,
       &FQSetting::GetItemBufferFlushInterval,
       {{"", Duration(seconds(5)).count(), {}},
        {"2s",
         Duration(seconds(2)).count(),
         {"INFO itemBufferFlushInterval is set to 2s by FQ_LOG_BUFFER_FLUSH_INTERVAL"}},
        {"-1s",
         Duration(seconds(5)).count(),
         {"WARN FQ_LOG_BUFFER_FLUSH_INTERVAL=-1s must be positive. Default interval will be "
          "used: 5s"}}}},
  };
  FQSetting s;
  for (const auto& g : getters) {
    for (const auto& c : g.cases) {
      SCOPED_TRACE(std::string(g.var) + "=" + std::string(c.value));
      ScopedVar v(g.var, std::string(c.value).c_str(), g.process);
      EXPECT_EQ(((s.*g.get)()).count(), c.want);
      EXPECT_EQ(log.Take(), c.lines);
    }
  }
}

TEST(Settings, SizesFromTheEnvironmentAreCapped) {
  LogLines log;
  struct Getter {
    const char* var;
    Size (FQSetting::*get)() const;
    std::vector<EnvCase> cases;
  };
  const Getter getters[] = {
      {"FQ_LOG_BUFFER_SIZE",
       &FQSetting::GetItemBufferMaxByteLimit,
       {{"", kMiB, {}},
        {"2MiB", kMiB, {"WARN FQ_LOG_BUFFER_SIZE=2MiB > 1MiB. Default size will be used: 1MiB"}},
        {"512KiB", 524288, {"INFO itemBufferMaxByteLimit is set to 512KiB by FQ_LOG_BUFFER_SIZE"}},
        {"lots",
         kMiB,
         {"WARN FQ_LOG_BUFFER_SIZE=lots is invalid due to err: invalid size: 'lots'. Default size "
          "will be used: 1MiB"}}}},
      {"FQ_ARCHIVE_MAX_BYTE_LIMIT",
       &FQSetting::GetArchiveMaxByteLimit,
       {{"", 16 * kMiB, {}},
        {"8 mb",
         8 * kMiB,
         {"INFO archiveMaxByteLimit is set to 8 mb by FQ_ARCHIVE_MAX_BYTE_LIMIT"}},
        {"17m",
         16 * kMiB,
         {"WARN FQ_ARCHIVE_MAX_BYTE_LIMIT=17m > 16Mib. Default size will be used: 16MiB"}},
        {"3 xb",
         16 * kMiB,
         {"WARN FQ_ARCHIVE_MAX_BYTE_LIMIT=3 xb is invalid due to err: invalid suffix: 'xb'. "
          "Default size will be used: 16MiB"}}}},
  };
  FQSetting s;
  for (const auto& g : getters) {
    for (const auto& c : g.cases) {
      SCOPED_TRACE(std::string(g.var) + "=" + std::string(c.value));
      ScopedVar v(g.var, std::string(c.value).c_str(), true);
      EXPECT_EQ(((s.*g.get)()).Bytes(), c.want);
      EXPECT_EQ(log.Take(), c.lines);
    }
  }
}

TEST(Settings, ADocumentValueWinsWithoutRangeCheckOrLogLine) {
  LogLines log;
  ScopedVar size("FQ_ARCHIVE_MAX_BYTE_LIMIT", "1MiB", true);
  ScopedVar period("FQ_SOURCE_DISCOVERY_INTERVAL", "1m", false);
  auto cfg = Unmarshal(
      "settings:\n  archive_max_byte_limit: 64MiB\n  source_discovery_interval: 2s\n  "
      "item_buffer_flush_interval: 1s\n  item_buffer_max_byte_limit: 4MiB\n  "
      "archive_flush_interval: 1h\n");
  ASSERT_TRUE(cfg);
  const FQSetting& s = cfg->FQSettings;
  EXPECT_EQ(s.GetArchiveMaxByteLimit().Bytes(), 64 * kMiB);
  EXPECT_EQ(s.GetSourceDiscoveryInterval(), std::chrono::seconds(2));
  EXPECT_EQ(s.GetItemBufferFlushInterval(), std::chrono::seconds(1));
  EXPECT_EQ(s.GetItemBufferMaxByteLimit().Bytes(), 4 * kMiB);
  EXPECT_EQ(s.GetArchiveFlushInterval(), std::chrono::hours(1));
  EXPECT_THAT(log.Take(), IsEmpty());
}

TEST(Settings, TagOverrideFromTheLiveEnvironmentWins) {
  FQSetting s;
  s.Tag = "doc";
  EXPECT_EQ(s.TagString(), "doc");
  ScopedVar v("FQ_TAG_OVERRIDE", "forced", true);
  EXPECT_EQ(s.TagString(), "forced");
}

TEST(BinarySize, UnitsAre1024Based) {
  struct Case {
    std::string_view text;
    int64_t bytes;  // -1: error
    std::string_view error;
  };
  const Case cases[] = {
      {"512KiB", 524288, ""},
      {"1.5k", 1536, ""},
      {"2 MB", 2 * kMiB, ""},
      {"10", 10, ""},
      {"7b", 7, ""},
      {"1g", 1024 * kMiB, ""},
      {"1P", int64_t(1) << 50, ""},
      {"-1k", -1, "invalid size: '-1k'"},
      {"k", -1, "invalid size: 'k'"},
      {"1kibb", -1, "invalid suffix: 'kibb'"},
      {"1  k", -1, "invalid suffix: ' k'"},
      {"9000000p", -1, "invalid size: '9000000p'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseBinarySize(c.text);
    if (c.bytes >= 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ArchiveOutput, AccessCredentialsByType) {
  auto node = [](std::string_view type) {
    Node n;
    n.Type = type;
    Output& o = n.Output;
    o.Region = "eu-west-1";
    o.Endpoint = "https://own.example";
    o.AccessKey = "ak";
    o.SecretKey = "sk";
    o.AWSKeyID = "aws-id";
    o.AWSSecretKey = "aws-secret";
    o.HMACAccessKey = "hmac-a";
    o.HMACSecret = "hmac-s";
    o.RoleARN = "arn:role";
    o.ExternalID = "ext";
    return n;
  };
  struct Case {
    std::string_view type;
    ArchiveAccessCredentials want;
  };
  const Case cases[] = {
      {"gcs_output", {"gcp", "auto", "hmac-a", "hmac-s", "https://storage.googleapis.com", "", ""}},
      {"minio_output", {"minio", "us-east-1", "ak", "sk", "https://own.example", "", ""}},
      {"zenko_output", {"zenko", "auto", "ak", "sk", "https://own.example", "", ""}},
      {"ibm_object_storage_output", {"ibmos", "auto", "ak", "sk", "https://own.example", "", ""}},
      {"digitalocean_spaces_output", {"dos", "auto", "ak", "sk", "https://own.example", "", ""}},
      {"s3_output",
       {"aws", "eu-west-1", "aws-id", "aws-secret", "https://own.example", "arn:role", "ext"}},
      {"http_output", {"aws", "eu-west-1", "aws-id", "aws-secret", "", "arn:role", "ext"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = OutputArchiveAccessCredentials(node(c.type));
    EXPECT_EQ(got.Provider, c.want.Provider);
    EXPECT_EQ(got.Region, c.want.Region);
    EXPECT_EQ(got.AccessKey, c.want.AccessKey);
    EXPECT_EQ(got.SecretKey, c.want.SecretKey);
    EXPECT_EQ(got.Endpoint, c.want.Endpoint);
    EXPECT_EQ(got.RoleARN, c.want.RoleARN);
    EXPECT_EQ(got.ExternalID, c.want.ExternalID);
  }
}

TEST(ArchiveOutput, SessionSettingsKeepAbsentFlagsAbsent) {
  auto cfg = Unmarshal(
      "nodes:\n  - {name: a, type: s3_output}\n  - {name: b, type: minio_output, disable_ssl: "
      "false, s3_force_path_style: true, tls: {ignore_certificate_check: true}}\n");
  ASSERT_TRUE(cfg);
  auto a = OutputS3SessionSettings(cfg->Nodes[0]);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Endpoint);
  EXPECT_FALSE(a->DisableSSL);
  EXPECT_FALSE(a->ForcePathStyle);
  EXPECT_FALSE(a->TLSConfig);
  auto b = OutputS3SessionSettings(cfg->Nodes[1]);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->DisableSSL, std::optional<bool>(false));
  EXPECT_EQ(b->ForcePathStyle, std::optional<bool>(true));
  ASSERT_TRUE(b->TLSConfig);
  EXPECT_TRUE(b->TLSConfig->DisableVerify);
  EXPECT_TRUE(b->TLSConfig->CAFile.empty());
  EXPECT_TRUE(b->TLSConfig->KeyPassword.empty());
}

}  // namespace
}  // namespace fq::config::v3
